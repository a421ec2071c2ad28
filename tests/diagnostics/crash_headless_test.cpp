// Real crashes of brivant-headless: every kind on the main thread, on a thread never
// named and on a named one leaves exactly one crash record, in the written form, and
// the process still ends as it did without the hook.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "app/panic_hook.h"
#include "diagnostics/crash_records.h"
#include "diagnostics/redaction.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

struct CrashRun {
  test::HeadlessEnd end;
  std::vector<fs::path> files;
  std::string text;  // the one file's bytes
};

CrashRun crash_headless(const std::string& kind, const std::string& message, const std::string& thread) {
  test::TempDir xdg;
  Json line = {{"id", 1}, {"dev", "crash_for_tests"}, {"args", {{"kind", kind}, {"message", message}, {"thread", thread}}}};
  CrashRun run;
  run.end = test::run_headless_to_end({line.dump()}, {{"XDG_DATA_HOME", xdg.path().string()}});
  const fs::path dir = xdg / "de.brivant.brivant.desktop" / "crash-reports";
  for (const auto& e : fs::directory_iterator(dir)) run.files.push_back(e.path());
  if (run.files.size() == 1) {
    std::ifstream in(run.files[0], std::ios::binary);
    run.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return run;
}

TEST(CrashHeadless, EveryKindOnEveryThreadLeavesOneRecord) {
  const struct {
    std::string kind;
    int signal;  // 0: exit status 101
    std::string stored_message;
  } kinds[] = {
      {"panic", 0, "Absturz mit Ansage"},
      {"exception", 0, "Absturz mit Ansage"},
      {"segv", SIGSEGV, "Absturz durch Signal SIGSEGV (Speicherzugriffsfehler)"},
      {"abort", SIGABRT, "Absturz durch Signal SIGABRT (Programmabbruch)"},
  };
  const struct {
    std::string arg, recorded;
  } threads[] = {{"main", "main"}, {"", "unnamed"}, {"sync-worker", "sync-worker"}};
  for (const auto& k : kinds) {
    for (const auto& t : threads) {
      SCOPED_TRACE(k.kind + " on " + t.recorded);
      const CrashRun run = crash_headless(k.kind, "Absturz mit Ansage", t.arg);
      if (k.signal == 0) {
        EXPECT_TRUE(WIFEXITED(run.end.status) && WEXITSTATUS(run.end.status) == 101) << run.end.status;
      } else {
        EXPECT_TRUE(WIFSIGNALED(run.end.status) && WTERMSIG(run.end.status) == k.signal) << run.end.status;
      }
      EXPECT_NE(run.end.standard_error.find(k.stored_message), std::string::npos) << run.end.standard_error;
      EXPECT_TRUE(run.end.lines.empty()) << "no reply comes";
      ASSERT_EQ(run.files.size(), 1u);

      const Json parsed = Json::parse(run.text);
      EXPECT_EQ(parsed.dump(2), run.text) << "the pretty form, no line break at the end";
      std::vector<std::string> keys;
      for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestampUtc", "appVersion", "os", "arch", "thread", "location",
                                                "message", "backtrace"}));
      const auto entry = crash_report_from_text(run.text);
      ASSERT_TRUE(entry);
      EXPECT_EQ(run.files[0].filename().string(), entry->id + ".json");
      EXPECT_TRUE(std::regex_match(entry->id, std::regex("crash-[0-9]{8}-[0-9]{6}")));
      EXPECT_TRUE(std::regex_match(entry->timestamp_utc,
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
      EXPECT_EQ(entry->id.substr(6), fmt::format("{}{}{}-{}{}{}", entry->timestamp_utc.substr(0, 4),
                                                 entry->timestamp_utc.substr(5, 2), entry->timestamp_utc.substr(8, 2),
                                                 entry->timestamp_utc.substr(11, 2), entry->timestamp_utc.substr(14, 2),
                                                 entry->timestamp_utc.substr(17, 2)));
      EXPECT_EQ(entry->app_version, "1.2.17");
      EXPECT_EQ(entry->os, "linux");
      EXPECT_EQ(entry->arch, "x86_64");
      EXPECT_EQ(entry->thread, t.recorded);
      if (k.kind == "panic") {
        EXPECT_TRUE(std::regex_match(entry->location, std::regex(R"(.*dev_calls_diagnostics\.cpp:\d+:\d+)")))
            << entry->location;
      } else {
        EXPECT_EQ(entry->location, "unknown");
      }
      EXPECT_EQ(entry->message, k.stored_message);
      EXPECT_FALSE(entry->backtrace.empty());
      EXPECT_LE(utf8_scalar_count(entry->backtrace), 2200u);
    }
  }
}

TEST(CrashHeadless, TheRecordHoldsNoSecretsPathsOrAddresses) {
  const std::string vendor_token = std::string(kVendorTokenPrefix) + "abcdefghijkl";
  const std::string message =
      "Authorization: Bearer sekret-1\npassword=hunter2 jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0 vendor " + vendor_token +
      " path /home/anna/notes user anna.muster@example.com";
  const CrashRun run = crash_headless("panic", message, "");
  ASSERT_EQ(run.files.size(), 1u);
  const auto entry = crash_report_from_text(run.text);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->message,
            "Authorization: [REDACTED]\npassword=[REDACTED] jwt [REDACTED] vendor [REDACTED] path /home/<USER>/notes "
            "user <EMAIL>");
  for (const std::string& leak : {std::string("sekret"), std::string("hunter2"), std::string("eyJhbGci"), vendor_token,
                                  std::string("anna")}) {
    EXPECT_EQ(run.text.find(leak), std::string::npos) << leak;
  }

  const CrashRun long_run = crash_headless("exception", std::string(590, 'x') + "/home/anna", "named");
  const auto long_entry = crash_report_from_text(long_run.text);
  ASSERT_TRUE(long_entry);
  EXPECT_EQ(long_entry->message, std::string(500, 'x'));
}

using CrashHeadlessDeathTest = ::testing::Test;

TEST_F(CrashHeadlessDeathTest, AnExceptionOfUnknownTypeIsHandedOnWithTheFixedText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_panic_hook([](const PanicInfo& info) {
          std::fprintf(stderr, "%.*s at %s on %.*s\n", static_cast<int>(info.message.size()), info.message.data(),
                       info.location ? "a position" : "no position", static_cast<int>(info.thread.size()),
                       info.thread.data());
        });
        route_terminate_to_panic_hook();
        std::thread([] { throw 42; }).join();
      },
      ::testing::ExitedWithCode(101), "\\(unbekannte Payload\\) at no position on unnamed");
}

}  // namespace
}  // namespace bv
