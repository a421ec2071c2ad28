#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/mailto.h"
#include "storage/db.h"
#include "support/app_fixture.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

TEST(MailtoTest, PercentDecoding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Hi+there", "Hi there"},
      {"Hi%20there", "Hi there"},
      {"1%2B1", "1+1"},
      {"%41%62%7a%7A", "Abzz"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%4g!", "%4g!"},
      {"%%41", "%A"},
      {"%C3%BC", "\xC3\xBC"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%C3b", "a\xEF\xBF\xBD" "b"},
      {"raw\xFF", "raw\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(MailtoTest, LinkParsing) {
  using Subject = std::optional<std::string>;
  struct Case {
    const char* argument;
    bool is_link;
    const char* to;
    Subject subject;
  } cases[] = {
      {"mailto:anna@example.org", true, "anna@example.org", std::nullopt},
      {"MAILTO:anna@example.org", true, "anna@example.org", std::nullopt},
      {"MailTo:a%2Bb@x?SUBJECT=Hi+there", true, "a+b@x", "Hi there"},
      {"mailto", false, "", std::nullopt},
      {"mailtoanna@example.org", false, "", std::nullopt},
      {"--mailto:anna@example.org", false, "", std::nullopt},
      {"mailto:", true, "", std::nullopt},
      {"mailto:?subject=Only", true, "", "Only"},
      {"mailto:a+b@x", true, "a b@x", std::nullopt},
      {"mailto:x?subject=", true, "x", ""},
      {"mailto:x?SuBjEcT=mixed", true, "x", "mixed"},
      {"mailto:x?subjects=no&subj=no&subject", true, "x", std::nullopt},
      {"mailto:x?subject=first&subject=second", true, "x", "second"},
      {"mailto:x?body=b&subject=a%3Db=c&cc=y", true, "x", "a=b=c"},
      {"mailto:x?%73ubject=encoded-name", true, "x", std::nullopt},
      {"mailto:x?subject=a?b", true, "x", "a?b"},
      {"mailto:x%FF?subject=%E2%82", true, "x\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto link = parse_mailto_argument(c.argument);
    ASSERT_EQ(link.has_value(), c.is_link) << c.argument;
    if (!link) continue;
    EXPECT_EQ(link->to, c.to) << c.argument;
    EXPECT_EQ(link->subject, c.subject) << c.argument;
  }
}

// Compose windows are opened by detached tasks; wait until `count` exist.
std::vector<std::string> wait_for_compose_windows(HeadlessShell& shell, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::vector<std::string> urls;
    for (const auto& label : shell.window_labels()) {
      if (label.starts_with("compose-")) urls.push_back(shell.window(label)->desc.url);
    }
    if (urls.size() >= count || std::chrono::steady_clock::now() > deadline) return urls;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(MailtoTest, EveryForwardedLinkOpensItsOwnComposeWindow) {
  test::AppFixture f;
  f.shell().set_window_state("main", false, true);
  handle_second_instance_args(f.app(),
                              {"/usr/bin/brivant-desktop", "mailto:A%2Bb@x?SUBJECT=Hi+there", "--flag",
                               "mailto:?subject=", "mailto:"},
                              "/tmp");
  const auto main = f.shell().window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_EQ(main->focus_count, 1);
  auto urls = wait_for_compose_windows(f.shell(), 3);
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"compose.html?mode=new", "compose.html?mode=new&subject=",
                                            "compose.html?mode=new&to=A%2Bb%40x&subject=Hi%20there"}));
}

TEST(MailtoTest, ProgramPathAloneAndLockedVaultOnlyBringTheMainWindowForward) {
  test::AppFixture f;
  // The program path is never taken for a link, whatever it looks like.
  handle_second_instance_args(f.app(), {"mailto:first@x"}, "/");
  f.state()->db->locked.store(true);
  handle_second_instance_args(f.app(), {"/usr/bin/brivant-desktop", "mailto:locked@x"}, "/");
  EXPECT_EQ(f.shell().window("main")->focus_count, 2);
  // Links were dropped before any task started; one later link shows the others
  // would have arrived by now.
  f.state()->db->locked.store(false);
  handle_second_instance_args(f.app(), {"/usr/bin/brivant-desktop", "mailto:open@x"}, "/");
  const auto urls = wait_for_compose_windows(f.shell(), 1);
  EXPECT_EQ(urls, (std::vector<std::string>{"compose.html?mode=new&to=open%40x"}));
}

}  // namespace
}  // namespace bv
