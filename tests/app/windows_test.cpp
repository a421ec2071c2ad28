#include <gtest/gtest.h>

#include <regex>

#include "app/window_contexts.h"
#include "app/windows.h"
#include "storage/db.h"
#include "support/app_fixture.h"

namespace bv {
namespace {

using test::AppFixture;

TEST(ComposeWindowTest, PageAddressEncodesGivenParametersInOrder) {
  struct Case {
    ComposeWindowParams params;
    const char* address;
  } cases[] = {
      {{}, "compose.html"},
      {{"a1", std::nullopt, "reply", std::nullopt, "Re: Grüße & mehr"},
       "compose.html?accountId=a1&mode=reply&subject=Re%3A%20Gr%C3%BC%C3%9Fe%20%26%20mehr"},
      {{std::nullopt, "m7", std::nullopt, std::nullopt, std::nullopt}, "compose.html?replyTo=m7"},
      {{std::nullopt, std::nullopt, std::nullopt, "", std::nullopt}, "compose.html?to="},
      {{"a b", "x/y", "new", "a+b@c.de", "100%"},
       "compose.html?accountId=a%20b&replyTo=x%2Fy&mode=new&to=a%2Bb%40c.de&subject=100%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_page_address(c.params), c.address);
}

TEST(ComposeWindowTest, OpensWithLabelTitleSizeAndContext) {
  AppFixture f;
  auto r = f.invoke("main", "open_compose_window", Json{{"mode", "draft"}, {"replyToMessageId", "m1"}});
  ASSERT_TRUE(r.ok) << r.value;
  const std::string label = r.value.get<std::string>();
  EXPECT_TRUE(std::regex_match(label, std::regex("^compose-[0-9a-f]{32}$"))) << label;
  const auto w = f.shell().window(label);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->desc.url, "compose.html?replyTo=m1&mode=draft");
  EXPECT_EQ(w->desc.title, "Edit Draft - brivant Desktop");
  EXPECT_EQ(w->desc.width, 900);
  EXPECT_EQ(w->desc.height, 720);
  EXPECT_EQ(w->desc.min_width, 620);
  EXPECT_EQ(w->desc.min_height, 480);
  // The window may touch its reply-to message and nothing else.
  EXPECT_NO_THROW(check_window_message_access(label, *f.state()->db, *f.state()->window_contexts, "m1"));
  EXPECT_THROW(check_window_message_access(label, *f.state()->db, *f.state()->window_contexts, "m2"), Error);

  auto plain = f.invoke("main", "open_compose_window", Json{{"mode", "Draft"}});
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(f.shell().window(plain.value.get<std::string>())->desc.title, "New Email - brivant Desktop");
  // Opened for no message: refused for every message.
  EXPECT_THROW(check_window_message_access(plain.value.get<std::string>(), *f.state()->db,
                                           *f.state()->window_contexts, "m1"),
               Error);
}

TEST(ComposeWindowTest, WhoMayOpenWhat) {
  AppFixture f;
  auto reader = f.invoke("main", "open_reader_window", Json{{"messageId", "m1"}});
  ASSERT_TRUE(reader.ok);
  const std::string r = reader.value.get<std::string>();
  struct Case {
    std::string window;
    Json args;
    const char* error;  // nullptr: a window is opened
  } cases[] = {
      {"compose-1", Json{{"mode", "new"}}, "Compose windows cannot open additional compose windows."},
      {r, Json{{"mode", "reply"}, {"replyToMessageId", "m1"}}, nullptr},
      {r, Json{{"mode", "reply"}, {"replyToMessageId", "m2"}}, "Access to this message is not allowed in this window."},
      {r, Json{{"mode", "edit"}}, "Invalid compose mode from reader window."},
      {r, Json{{"mode", "edit"}, {"replyToMessageId", "m2"}}, "Access to this message is not allowed in this window."},
      {r, Json::object(), nullptr},
      {r, Json{{"mode", "reply_all"}, {"to", "x@y"}}, nullptr},
      {"main", Json{{"mode", "anything goes"}}, nullptr},
      {"meeting-1", Json::object(), "Disallowed call from an external window."},
  };
  for (const auto& c : cases) {
    auto res = f.invoke(c.window, "open_compose_window", c.args);
    if (c.error == nullptr) {
      EXPECT_TRUE(res.ok) << c.window << " " << c.args << " " << res.value;
    } else {
      EXPECT_EQ(res.error(), c.error) << c.window << " " << c.args;
    }
  }
}

TEST(ReaderWindowTest, TitleLabelAndGuards) {
  AppFixture f;
  struct Case {
    Json title;
    const char* expected;
  } cases[] = {
      {nullptr, "Message - brivant Desktop"},
      {"  ", "Message - brivant Desktop"},
      {" Hello ", " Hello  - brivant Desktop"},
      {"Rechnung", "Rechnung - brivant Desktop"},
  };
  for (const auto& c : cases) {
    auto res = f.invoke("main", "open_reader_window", Json{{"messageId", "a b/c"}, {"title", c.title}});
    ASSERT_TRUE(res.ok) << res.value;
    const std::string label = res.value.get<std::string>();
    EXPECT_TRUE(std::regex_match(label, std::regex("^reader-[0-9a-f]{32}$"))) << label;
    const auto w = f.shell().window(label);
    EXPECT_EQ(w->desc.title, c.expected);
    EXPECT_EQ(w->desc.url, "reader.html?id=a%20b%2Fc");
    EXPECT_EQ(w->desc.width, 1040);
    EXPECT_EQ(w->desc.height, 760);
    EXPECT_EQ(reader_window_message_id(label, *f.state()->db, *f.state()->window_contexts), "a b/c");
  }
  EXPECT_EQ(f.invoke("compose-1", "open_reader_window", Json{{"messageId", "m"}}).error(),
            "Disallowed call from a restricted window.");
  EXPECT_EQ(f.invoke("reader-1", "open_reader_window", Json{{"messageId", "m"}}).error(),
            "Disallowed call from a restricted window.");
}

TEST(WindowContextTest, LookupsByWindowKind) {
  AppFixture f;
  auto& db = *f.state()->db;
  auto& map = *f.state()->window_contexts;
  map.record("compose-x", ComposeContext{std::nullopt});
  map.record("reader-y", ComposeContext{"m1"});  // a compose context under a reader label
  EXPECT_NO_THROW(check_window_message_access("main", db, map, "no-such-id"));
  EXPECT_EQ(reader_window_message_id("compose-x", db, map), std::nullopt);
  EXPECT_EQ(reader_window_message_id("main", db, map), std::nullopt);
  try {
    reader_window_message_id("reader-y", db, map);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "No valid message context for this reader window.");
  }
  try {
    reader_window_message("compose-x", db, map);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Not a reader window.");
  }
  map.remove("reader-y");
  EXPECT_THROW(check_window_message_access("reader-y", db, map, "m1"), Error);
}

TEST(WindowContextTest, FailedBuildLeavesNoContext) {
  AppFixture f;
  ASSERT_TRUE(f.invoke("main", "open_reader_window", Json{{"messageId", "m1"}}).ok);
  f.shell().fail_next_window_creation("no display");
  EXPECT_EQ(f.invoke("main", "open_reader_window", Json{{"messageId", "m2"}}).error(), "no display");
  f.shell().fail_next_window_creation("no display");
  EXPECT_EQ(f.invoke("main", "open_compose_window", Json::object()).error(), "no display");
  EXPECT_EQ(f.state()->window_contexts->raw().lock()->size(), 1u);
}

}  // namespace
}  // namespace bv
