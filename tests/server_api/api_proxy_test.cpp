// bv_api_request as the windows call it, against the fake server: what each kind of
// window may reach, the exact refusal otherwise, and that a refused call sends
// nothing; from the main window the request goes through unchanged.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/window_contexts.h"
#include "app/window_guards.h"
#include "server_api/api_proxy.h"
#include "storage/db.h"
#include "support/app_fixture.h"
#include "support/brivant_server_fake.h"
#include "support/server_windows.h"

namespace bv {
namespace {

constexpr const char* kComposeRefused = "This API endpoint is not allowed from the compose window.";
constexpr const char* kReaderRefused = "This API endpoint is not allowed from the reader window.";
constexpr const char* kOtherAccount = "API access to another account is not allowed from the reader window.";
constexpr const char* kSummaryRefused = "AI summary in the reader window is only allowed for the open message.";

TEST(OpenMessageSegmentTest, MatchesTheIdRawOrEncodedAndNothingUnsafe) {
  const struct {
    const char* segment;
    const char* remote_id;
    bool expected;
  } cases[] = {
      {"42", "42", true},
      {"43", "42", false},
      {"", "", false},
      {"42", "", false},
      {"", "42", false},
      {"msg+1@x", "msg+1@x", true},
      {"msg%2B1%40x", "msg+1@x", true},
      {"msg%2b1%40x", "msg+1@x", false},  // the encoder writes upper case only
      {"a..b", "a..b", false},
      {"a\\b", "a\\b", false},
      {"a\tb", "a\tb", false},
      {"a\x7f", "a\x7f", false},
      {"a\xc2\x85", "a\xc2\x85", false},   // U+0085, a C1 control
      {"a\xc2\xa0", "a\xc2\xa0", true},    // U+00A0 is no control
      {"a%2Fb", "a/b", true},              // the encoded form has no "/"; the path check refuses it later
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_open_message_segment(c.segment, c.remote_id), c.expected) << c.segment << " / " << c.remote_id;
  }
  EXPECT_FALSE(is_open_message_segment("a/b", "a/b"));
}

class ApiProxyTest : public ::testing::Test {
 protected:
  ApiProxyTest() {
    test::seed_server_windows(f_, fake_, {{"m42", "42"}, {"m-enc", "msg+1@x"}});
    auto& state = *f_.state();
    state.window_contexts->record("reader-enc", ReaderContext{"m-enc"});
    state.window_contexts->record("reader-gone", ReaderContext{"deleted"});
    for (const char* path : {"/api/files/list", "/api/files/link", "/api/mail/ai-assistant/summarize",
                             "/api/mail/ai-assistant/status", "/api/mail/modules", "/api/mail/messages/42/report-spam",
                             "/api/mail/messages/42/calendar-response", "/api/mail/messages/msg+1@x/report-ham",
                             "/api/mail/messages/msg%2B1%40x/report-ham", "/api/notes/n1"}) {
      for (const char* method : {"GET", "POST", "PATCH"}) fake_.echo_route(method, path);
    }
  }

  test::CallResult call(std::string_view window, std::string_view account, std::string_view method,
                        std::string_view path, const char* body_text = nullptr) {
    Json payload{{"accountId", account}, {"method", method}, {"path", path}};
    if (body_text != nullptr) payload["body"] = Json::parse(body_text);
    return f_.invoke(window, "bv_api_request", std::move(payload));
  }

  struct Case {
    const char* window;
    const char* account;
    const char* method;
    const char* path;
    const char* body;      // JSON text, or nothing
    const char* refusal;   // nothing: the call reaches the server
  };

  void check(const Case& c) {
    const auto before = fake_.api_requests().size();
    const auto r = call(c.window, c.account, c.method, c.path, c.body);
    const auto sent = fake_.api_requests().size() - before;
    const std::string label = fmt::format("{} {} {} {}", c.window, c.method, c.path, c.body ? c.body : "");
    if (c.refusal != nullptr) {
      EXPECT_EQ(r.error(), c.refusal) << label;
      EXPECT_EQ(sent, 0u) << label;
    } else {
      EXPECT_TRUE(r.ok) << label << ": " << r.value;
      EXPECT_EQ(sent, 1u) << label;
    }
  }

  test::BrivantServerFake fake_;
  test::AppFixture f_;
};

TEST_F(ApiProxyTest, EachWindowReachesOnlyItsEndpoints) {
  const Case cases[] = {
      // Compose: the listed pairs, the query ignored by the list and forwarded.
      {"compose-1", "srv-a", "GET", "/api/files/list?space=x", nullptr, nullptr},
      {"compose-1", "srv-a", " get ", "/api/files/list", nullptr, nullptr},
      {"compose-1", "srv-a", "POST", "/api/files/link", R"({"path":"/a"})", nullptr},
      {"compose-1", "srv-a", "GET", "/api/files/list/", nullptr, kComposeRefused},
      {"compose-1", "srv-a", "PUT", "/api/files/link", nullptr, kComposeRefused},
      {"compose-1", "srv-a", "GET", "/api/files/LIST", nullptr, kComposeRefused},
      {"compose-1", "srv-a", "POST", "/api/mail/messages/42/report-spam", nullptr, kComposeRefused},
      // Reader: its own account first, then its endpoints on its own message.
      {"reader-42", "srv-a", "POST", "/api/mail/messages/42/report-spam", nullptr, nullptr},
      {"reader-42", "srv-a", "post", "/api/mail/messages/42/calendar-response?reply=yes", R"({"r":1})", nullptr},
      {"reader-42", "srv-b", "POST", "/api/mail/messages/42/report-spam", nullptr, kOtherAccount},
      {"reader-42", "srv-b", "GET", "not even a path", nullptr, kOtherAccount},
      {"reader-42", "srv-a", "POST", "/api/mail/messages/43/report-spam", nullptr, kReaderRefused},
      {"reader-42", "srv-a", "POST", "/api/mail/messages/42/report-spam/x", nullptr, kReaderRefused},
      {"reader-42", "srv-a", "POST", "/api/mail/messages/42", nullptr, kReaderRefused},
      {"reader-42", "srv-a", "POST", "/api/mail/messages/42/delete", nullptr, kReaderRefused},
      {"reader-42", "srv-a", "GET", "/api/mail/messages/42/report-spam", nullptr, kReaderRefused},
      {"reader-42", "srv-a", "POST", "/api/mail/messages/../42/report-spam", nullptr, kReaderRefused},
      {"reader-42", "srv-a", "GET", "/api/mail/modules", nullptr, nullptr},
      {"reader-42", "srv-a", "GET", "/api/mail/ai-assistant/status", nullptr, nullptr},
      {"reader-42", "srv-a", "GET", "/api/mail/settings", nullptr, kReaderRefused},
      {"reader-enc", "srv-a", "POST", "/api/mail/messages/msg+1@x/report-ham", nullptr, nullptr},
      {"reader-enc", "srv-a", "POST", "/api/mail/messages/msg%2B1%40x/report-ham", nullptr, nullptr},
      {"reader-enc", "srv-a", "POST", "/api/mail/messages/42/report-ham", nullptr, kReaderRefused},
      {"reader-gone", "srv-a", "GET", "/api/mail/modules", nullptr, "Message not found."},
      // Summaries from a reader window name the open message or nothing.
      {"reader-42", "srv-a", "POST", "/api/mail/ai-assistant/summarize", R"({"messageId":"42"})", nullptr},
      {"reader-42", "srv-a", "POST", "/api/mail/ai-assistant/summarize", R"({"messageId":42})", nullptr},
      {"reader-42", "srv-a", "POST", "/api/mail/ai-assistant/summarize", nullptr, nullptr},
      {"reader-42", "srv-a", "POST", "/api/mail/ai-assistant/summarize", R"({"messageId":null,"t":1})", nullptr},
      {"reader-42", "srv-a", "POST", "/api/mail/ai-assistant/summarize", R"({"text":"hi"})", nullptr},
      {"reader-42", "srv-a", "POST", "/api/mail/ai-assistant/summarize", R"(["messageId"])", nullptr},
      {"reader-42", "srv-a", "POST", "/api/mail/ai-assistant/summarize", R"({"messageId":"43"})", kSummaryRefused},
      {"reader-42", "srv-a", "POST", "/api/mail/ai-assistant/summarize", R"({"messageId":43})", kSummaryRefused},
      {"reader-42", "srv-a", "POST", "/api/mail/ai-assistant/summarize?x=1", R"({"messageId":42.0})", kSummaryRefused},
      {"reader-42", "srv-a", "POST", "/api/mail/ai-assistant/summarize", R"({"messageId":true})", kSummaryRefused},
      {"reader-42", "srv-a", "POST", "/api/mail/ai-assistant/summarize", R"({"messageId":["42"]})", kSummaryRefused},
      {"reader-42", "srv-a", "GET", "/api/mail/ai-assistant/summarize", nullptr, kReaderRefused},
      // Windows outside the application never get this far.
      {"meeting-1", "srv-a", "GET", "/api/mail/modules", nullptr, kExternalWindowText.en.data()},
      // The main window meets only the path rules.
      {"main", "srv-b", "GET", "/api/mail/messages/42/report-spam", nullptr, nullptr},
      {"main", "srv-a", "GET", "/api/../admin", nullptr, "Pfad-Traversal nicht zulässig."},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(ApiProxyTest, TheMainWindowForwardsTheRequestUnchangedAndSurvivesAnExpiredToken) {
  const auto r = call("main", "srv-a", "patch", " /api/notes/n1?rev=2&q=a%20b ", R"({"title":"Grüße","n":[1,2]})");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, Json({{"method", "PATCH"},
                           {"target", "/api/notes/n1?rev=2&q=a%20b"},
                           {"body", R"({"title":"Grüße","n":[1,2]})"},
                           {"contentType", "application/json"}}));
  ASSERT_EQ(fake_.api_requests().size(), 1u);
  EXPECT_EQ(fake_.api_requests()[0].header("authorization"), "Bearer " + fake_.issued_tokens().at(0));

  fake_.expire_all_tokens();
  const auto again = call("main", "srv-a", "GET", "/api/notes/n1");
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value.at("method"), "GET");
  EXPECT_EQ(again.value.at("contentType"), nullptr);
  EXPECT_EQ(fake_.login_count(), 2u);
  EXPECT_EQ(fake_.api_requests().back().header("authorization"), "Bearer " + fake_.issued_tokens().at(1));
}

TEST_F(ApiProxyTest, TheAccountCheckComesAfterTheWindowRules) {
  f_.state()->db->locked.store(true);
  EXPECT_EQ(call("main", "srv-a", "GET", "/api/mail/modules").error(), "Vault is locked. Please unlock first.");
  EXPECT_EQ(call("compose-1", "srv-a", "PUT", "/api/files/link").error(), kComposeRefused);
  f_.state()->db->locked.store(false);
  EXPECT_EQ(call("main", "nobody", "GET", "/api/mail/modules").error(), "Account not found.");
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace bv
