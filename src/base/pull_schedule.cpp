#include "base/pull_schedule.h"

#include <utility>

namespace bv {

bool PullSchedule::claim(const std::string& key) {
  std::lock_guard guard(mutex_);
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  const auto it = started_.find(key);
  if (it != started_.end() && now - it->second < interval_) return false;
  started_[key] = now;
  return true;
}

void PullSchedule::set_clock(Clock now) {
  std::lock_guard guard(mutex_);
  clock_ = std::move(now);
}

}  // namespace bv
