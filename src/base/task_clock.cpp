#include "base/task_clock.h"

namespace bv {

TaskClock system_task_clock() {
  TaskClock clock;
  clock.sleep = [](std::chrono::steady_clock::duration d) { return sleep_for(d); };
  clock.now = [] { return std::chrono::steady_clock::now(); };
  clock.wall_millis = [] {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000);
  };
  return clock;
}

}  // namespace bv
