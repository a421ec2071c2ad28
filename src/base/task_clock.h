// The sense of time of the long-running background tasks: every pause they take and
// every clock they read goes through one record, so tests can drive hours of their
// schedule by hand without waiting for any of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/runtime.h"

namespace bv {

struct TaskClock {
  // Suspends the caller for the duration; honours TaskHandle::abort.
  std::function<Task<void>(std::chrono::steady_clock::duration)> sleep;
  // The monotonic clock that times schedules and connections.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The millisecond part (0 to 999) of the wall clock, a cheap source of spread.
  std::function<std::uint32_t()> wall_millis;
};

// sleep_for on the caller's executor, the steady clock and the system clock.
TaskClock system_task_clock();

}  // namespace bv
