// A TaskClock that moves only when the test says: sleeps wait until advance() passes
// their end, so a test drives minutes of a schedule at once and sees each pause that
// a task takes, with its length, while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async_sync.h"
#include "base/task_clock.h"

namespace bv::test {

class ManualClock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The clock for the tasks; it keeps this object alive.
  static std::shared_ptr<ManualClock> create();
  TaskClock task_clock();

  // The lengths of the sleeps waiting now, oldest first.
  std::vector<Duration> pending();
  // How many sleeps of exactly `length` are waiting now.
  std::size_t pending_count(Duration length);
  // Waits (in real time, bounded) until a sleep of `length` is waiting.
  bool wait_for_sleep(Duration length);
  // Moves time on and wakes every sleep whose end has come.
  void advance(Duration d);
  std::chrono::steady_clock::time_point now();
  // What wall_millis answers.
  void set_wall_millis(std::uint32_t ms);

 private:
  ManualClock() = default;
  struct Sleeper {
    std::chrono::steady_clock::time_point end;
    Duration length;
    std::shared_ptr<Notify> wake;
  };
  Task<void> sleep(Duration d);

  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::uint32_t wall_millis_ = 0;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
  std::weak_ptr<ManualClock> self_;
};

}  // namespace bv::test
