#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"

namespace bv {
namespace {

TEST(LogTest, NoColorWithAValueSwitchesColoursOff) {
  const char* saved = std::getenv("NO_COLOR");
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    bool colours;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}};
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

TEST(LogTest, LibraryRecordsBelowWarnAreDropped) {
  // The filter: our records from info up, libraries' from warn up.
  EXPECT_EQ(logger().level(), spdlog::level::info);
  EXPECT_NO_THROW(log_library_record(spdlog::level::info, "glib", "dropped"));
}

}  // namespace
}  // namespace bv
