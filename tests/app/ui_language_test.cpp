#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "app/ui_language.h"

namespace bv {
namespace {

// Runs `probe` in a child process with exactly these locale variables (nullptr =
// unset), so the process-wide flag and environment of the test runner stay as they are.
bool in_child(const char* lc_all, const char* lc_messages, const char* lang, const std::function<bool()>& probe) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::pair<const char*, const char*> vars[] = {{"LC_ALL", lc_all}, {"LC_MESSAGES", lc_messages}, {"LANG", lang}};
    for (const auto& [name, value] : vars) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    }
    _exit(probe() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(UiLanguageTest, GermanRuleOnLanguageTexts) {
  for (auto t : {"de", "  DE \t", "de-AT", "de_CH", "De-de", "\xE2\x80\x83" "de\xC2\xA0"}) {
    EXPECT_TRUE(language_text_is_german(t)) << t;
  }
  for (auto t : {"deu", "d", "en", "german", "", " ", "de.UTF-8", "dex"}) EXPECT_FALSE(language_text_is_german(t)) << t;
}

TEST(UiLanguageTest, LocaleEnvironmentTable) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    bool german;
  } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", true},
      {"C", nullptr, "de_DE", true},           // "C" is skipped
      {"C.UTF-8", nullptr, "de_DE", false},    // not skipped: it decides
      {nullptr, nullptr, "d", false},
      {nullptr, nullptr, nullptr, false},      // nothing decides: not German here
      {"", " POSIX ", "de", true},
      {"en_US.UTF-8", "de_DE", "de_DE", false},
      {nullptr, "de_AT.UTF-8", "en_GB", true},
      {"\xFF\xFE", nullptr, "de", true},       // not valid UTF-8: skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_child(c.lc_all, c.lc_messages, c.lang, [] { return system_locale_is_german(); }), c.german)
        << (c.lc_all ? c.lc_all : "-") << " / " << (c.lc_messages ? c.lc_messages : "-") << " / "
        << (c.lang ? c.lang : "-");
  }
}

TEST(UiLanguageTest, LocaleEnvironmentAsLanguageTag) {
  struct Case {
    const char* lc_all;
    const char* lang;
    const char* tag;
  } cases[] = {
      {nullptr, "de_DE.UTF-8", "de-DE"},
      {nullptr, "fr_FR.UTF-8@euro", "fr-FR"},
      {nullptr, "sr_RS@latin", "sr-RS"},
      {nullptr, "nb_NO", "nb-NO"},
      {nullptr, "pt", "pt"},
      {"C", "zh_TW.Big5", "zh-TW"},   // "C" is skipped, LANG decides
      {"C.UTF-8", "de_DE", ""},       // C decides, and gives no language
      {"POSIX", nullptr, ""},
      {nullptr, nullptr, ""},
      {nullptr, "de_DE;rm -rf", ""},  // not a tag
      {nullptr, "_DE", ""},
  };
  for (const auto& c : cases) {
    const std::string expected = c.tag;
    EXPECT_TRUE(in_child(c.lc_all, nullptr, c.lang, [&] { return system_locale_language_tag() == expected; }))
        << (c.lc_all ? c.lc_all : "-") << " / " << (c.lang ? c.lang : "-") << " should give \"" << expected << '"';
  }
}

// Runs only in a fresh process (see below): the flag must start unknown.
TEST(UiLanguageFreshProcess, DISABLED_FlagStartsUnknownAndIsSetOnlyFromSettings) {
  EXPECT_EQ(ui_language_flag(), 0);
  EXPECT_TRUE(cached_ui_is_german());  // LANG=de_DE decides while the flag is unknown
  EXPECT_EQ(ui_language_flag(), 0);
  set_ui_language_cache("en");
  EXPECT_EQ(ui_language_flag(), 2);
  EXPECT_FALSE(cached_ui_is_german());
  set_ui_language_cache("de-AT");
  EXPECT_EQ(ui_language_flag(), 1);
}

TEST(UiLanguageTest, FlagStartsUnknownInAFreshProcess) {
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "de_DE", 1);
    execl("/proc/self/exe", "brivant_tests", "--gtest_also_run_disabled_tests",
          "--gtest_filter=UiLanguageFreshProcess.*", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace bv
