#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"

namespace bv {
namespace {

TEST(LogTest, NoColorWithAValidValueSwitchesColoursOff) {
  const char* saved = std::getenv("NO_COLOR");
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    bool colours;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"\xC3\xA9", false}, {"\xFF", true}, {"1\xC3", true}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("NO_COLOR");
    } else {
      setenv("NO_COLOR", c.value, 1);
    }
    EXPECT_EQ(colours_enabled_by_environment(), c.colours) << (c.value ? c.value : "unset");
  }
  if (saved) {
    setenv("NO_COLOR", keep.c_str(), 1);
  } else {
    unsetenv("NO_COLOR");
  }
}

TEST(LogTest, FilterKeepsOurInfoAndLibraryWarnings) {
  std::ostringstream seen;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(seen);
  logger().sinks().push_back(sink);
  logger().debug("own debug");
  logger().info("own info");
  log_library_record(spdlog::level::info, "glib", "library info");
  log_library_record(spdlog::level::warn, "glib", "library warning");
  logger().flush();
  logger().sinks().pop_back();
  const std::string text = seen.str();
  EXPECT_EQ(text.find("own debug"), std::string::npos);
  EXPECT_NE(text.find("own info"), std::string::npos);
  EXPECT_EQ(text.find("library info"), std::string::npos);
  EXPECT_NE(text.find("[glib] library warning"), std::string::npos);
}

}  // namespace
}  // namespace bv
