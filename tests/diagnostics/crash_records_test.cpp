// Crash record files: the exact written form, replacing and pruning, and the strict
// reading that only ever skips.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "diagnostics/crash_records.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

UtcTime at_utc(int hour, int minute, int second, int millis = 0) {
  using namespace std::chrono;
  return UtcTime(sys_days{year{2026} / 12 / 18} + hours(hour) + minutes(minute) + seconds(second) +
                 milliseconds(millis));
}

bool write_record(const fs::path& dir, UtcTime when, std::string_view message = "m",
                  std::string_view backtrace = "load 0x1") {
  const CrashFields fields{"main", "src/a.cpp:1:2", message, backtrace};
  std::vector<char> scratch(crash_record_capacity(fields));
  return write_crash_record(dir.c_str(), fields, when, scratch);
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A record file of an earlier crash at second `n` of 05:22, written as the hook writes it.
void earlier_crash(const fs::path& dir, int n) {
  CrashReportEntry e{fmt::format("crash-20261218-0522{:02}", n), fmt::format("2026-12-18T05:22:{:02}+00:00", n),
                     "1.2.17", "linux", "x86_64", "main", "unknown", fmt::format("crash {}", n), ""};
  std::ofstream(dir / (e.id + ".json")) << crash_report_to_json(e).dump(2);
}

TEST(CrashRecords, TheFileIsThePrettyFormWithNineKeysInOrder) {
  test::TempDir root;
  const fs::path dir = root / "data" / "crash-reports";  // made by the write, parents included
  ASSERT_TRUE(write_record(dir, at_utc(5, 22, 16, 250), "say \"hi\" \\ \x01\tä\x7f", "load 0x1\n#0 0x2"));
  const fs::path file = dir / "crash-20261218-052216.json";
  const std::string expected =
      "{\n"
      "  \"id\": \"crash-20261218-052216\",\n"
      "  \"timestampUtc\": \"2026-12-18T05:22:16.250+00:00\",\n"
      "  \"appVersion\": \"1.2.17\",\n"
      "  \"os\": \"linux\",\n"
      "  \"arch\": \"x86_64\",\n"
      "  \"thread\": \"main\",\n"
      "  \"location\": \"src/a.cpp:1:2\",\n"
      "  \"message\": \"say \\\"hi\\\" \\\\ \\u0001\\tä\x7f\",\n"
      "  \"backtrace\": \"load 0x1\\n#0 0x2\"\n"
      "}";
  const std::string written = file_text(file);
  EXPECT_EQ(written, expected);
  // The same form as an independent JSON writer's.
  EXPECT_EQ(Json::parse(written).dump(2), written);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"crash-20261218-052216.json"});

  const auto read = read_crash_reports(dir);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].timestamp_utc, "2026-12-18T05:22:16.250+00:00");
  EXPECT_EQ(read[0].message, "say \"hi\" \\ \x01\tä\x7f");
}

TEST(CrashRecords, TwoCrashesInOneSecondLeaveTheLaterFile) {
  test::TempDir dir;
  ASSERT_TRUE(write_record(dir.path(), at_utc(5, 22, 16, 100), "first"));
  ASSERT_TRUE(write_record(dir.path(), at_utc(5, 22, 16, 900), "second"));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"crash-20261218-052216.json"});
  const auto read = read_crash_reports(dir.path());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].message, "second");
}

TEST(CrashRecords, PruningKeepsTheTenGreatestJsonNames) {
  test::TempDir dir;
  for (int n = 1; n <= 12; ++n) earlier_crash(dir.path(), n);
  ASSERT_TRUE(write_record(dir.path(), at_utc(6, 0, 0)));
  std::set<std::string> expected{"crash-20261218-060000.json"};
  for (int n = 4; n <= 12; ++n) expected.insert(fmt::format("crash-20261218-0522{:02}.json", n));
  EXPECT_EQ(names_in(dir.path()), expected);

  // Another .json file takes part (and goes first); an upper-case extension never does.
  std::ofstream(dir / "a.json") << "{}";
  std::ofstream(dir / "UPPER.JSON") << "{}";
  std::ofstream(dir / ".json") << "{}";
  ASSERT_TRUE(write_record(dir.path(), at_utc(6, 0, 1)));
  const auto names = names_in(dir.path());
  EXPECT_FALSE(names.contains("a.json"));
  EXPECT_FALSE(names.contains("crash-20261218-052204.json"));
  EXPECT_TRUE(names.contains("UPPER.JSON"));
  EXPECT_TRUE(names.contains(".json"));
  EXPECT_EQ(names.size(), 12u);  // 10 records and the two files that are none

  std::ofstream(dir / "a.json") << "{}";
  EXPECT_EQ(read_crash_reports(dir.path()).size(), 10u);  // a.json sorts last of 11 and is skipped
  EXPECT_EQ(delete_crash_files(dir.path()), 11u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"UPPER.JSON", ".json"}));
}

TEST(CrashRecords, ADamagedNewestFileStillTakesOneOfTheTenPlaces) {
  test::TempDir dir;
  for (int n = 1; n <= 10; ++n) earlier_crash(dir.path(), n);
  std::ofstream(dir / "crash-20261218-052259.json") << "{\"id\": ";
  const auto read = read_crash_reports(dir.path());
  ASSERT_EQ(read.size(), 9u);
  EXPECT_EQ(read.front().message, "crash 10");
  EXPECT_EQ(read.back().message, "crash 2");
}

TEST(CrashRecords, ReadingIsStrict) {
  const CrashReportEntry entry{"crash-1", "t", "1.2.17", "linux", "x86_64", "main", "unknown", "m", "b"};
  const std::string good = crash_report_to_json(entry).dump(2);
  const std::string members = good.substr(1, good.size() - 2);
  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {good, true},
      {good + "\n \t", true},
      {"{\"extra\": 1," + members + "}", true},
      {good + "x", false},
      {good + good, false},
      {"{\"id\": \"again\"," + members + "}", false},
      {"{" + members.substr(members.find(',') + 1) + "}", false},  // no id
      {"{\"id\": 1" + members.substr(members.find(',')) + "}", false},
      {"[" + good + "]", false},
      {"\xEF\xBB\xBF" + good, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crash_report_from_text(c.text).has_value(), c.parses) << c.text;
  }
  const auto read = crash_report_from_text(good);
  ASSERT_TRUE(read);
  EXPECT_EQ(crash_report_to_json(*read), crash_report_to_json(entry));
}

TEST(CrashRecords, AMissingOrUnlistableDirectoryGivesNothing) {
  test::TempDir root;
  std::ofstream(root / "file") << "x";
  for (const fs::path& dir : {root / "missing", root / "file"}) {
    EXPECT_FALSE(list_crash_json_files(dir).has_value()) << dir;
    EXPECT_TRUE(read_crash_reports(dir).empty()) << dir;
    EXPECT_EQ(delete_crash_files(dir), 0u) << dir;
  }
  // A record that cannot be created is no failure of the caller's.
  EXPECT_FALSE(write_record(root / "file" / "crash-reports", at_utc(1, 2, 3)));
}

}  // namespace
}  // namespace bv
