// "At most once in this interval" per key, for background pulls that need not run on
// every pass. Timed on the monotonic clock; a claim records its start at once, so a
// pull that fails waits out the interval too.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace bv {

class PullSchedule {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PullSchedule(std::chrono::seconds interval) : interval_(interval) {}
  PullSchedule(const PullSchedule&) = delete;
  PullSchedule& operator=(const PullSchedule&) = delete;

  // True when the key's last start lies the interval or more back, or there was none;
  // the start is then recorded. A start that lies after now (a clock set back) counts
  // as recent.
  bool claim(const std::string& key);

  // Tests install their own clock; an empty function restores the steady clock.
  void set_clock(Clock now);

 private:
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> started_;
  Clock clock_;
  const std::chrono::seconds interval_;
};

}  // namespace bv
