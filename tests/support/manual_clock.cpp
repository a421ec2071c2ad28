#include "support/manual_clock.h"

#include <algorithm>

#include "support/eventually.h"

namespace bv::test {

std::shared_ptr<ManualClock> ManualClock::create() {
  std::shared_ptr<ManualClock> clock(new ManualClock());
  clock->self_ = clock;
  return clock;
}

TaskClock ManualClock::task_clock() {
  auto self = self_.lock();
  TaskClock clock;
  clock.sleep = [self](Duration d) { return self->sleep(d); };
  clock.now = [self] { return self->now(); };
  clock.wall_millis = [self] {
    std::lock_guard lock(self->mutex_);
    return self->wall_millis_;
  };
  return clock;
}

Task<void> ManualClock::sleep(Duration d) {
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->length = d;
  sleeper->wake = std::make_shared<Notify>();
  const std::uint64_t ticket = sleeper->wake->epoch();
  {
    std::lock_guard lock(mutex_);
    if (d <= Duration::zero()) co_return;
    sleeper->end = now_ + d;
    sleepers_.push_back(sleeper);
  }
  // Leaves the list however the wait ends (woken, or the task aborted).
  struct Unlist {
    ManualClock* clock;
    std::shared_ptr<Sleeper> sleeper;
    ~Unlist() {
      std::lock_guard lock(clock->mutex_);
      std::erase(clock->sleepers_, sleeper);
    }
  } unlist{this, sleeper};
  auto waiting = sleeper->wake->wait(ticket);
  co_await std::move(waiting);
}

std::vector<ManualClock::Duration> ManualClock::pending() {
  std::lock_guard lock(mutex_);
  std::vector<Duration> out;
  for (const auto& s : sleepers_) out.push_back(s->length);
  return out;
}

std::size_t ManualClock::pending_count(Duration length) {
  const auto all = pending();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), length));
}

bool ManualClock::wait_for_sleep(Duration length) {
  return eventually([&] { return pending_count(length) > 0; });
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    for (const auto& s : sleepers_) {
      if (s->end <= now_) due.push_back(s);
    }
    std::erase_if(sleepers_, [&](const auto& s) { return s->end <= now_; });
  }
  for (const auto& s : due) s->wake->notify_all();
}

std::chrono::steady_clock::time_point ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set_wall_millis(std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  wall_millis_ = ms;
}

}  // namespace bv::test
