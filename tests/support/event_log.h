// The events a shell sends, recorded for a test to read from its own thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace bv::test {

class EventLog {
 public:
  // The shell's event sink.
  void record(std::string_view name, const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
  }
  // The payloads of every event of that name, as compact JSON texts.
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.first == name) out.push_back(json_to_text(e.second));
    }
    return out;
  }
  std::size_t count(std::string_view name) { return payloads(name).size(); }
  // "sync:progress" events of one phase, optionally of one account.
  std::size_t phases(std::string_view phase, std::string_view account_id = {}) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) {
      if (e.first != "sync:progress" || e.second["phase"] != phase) continue;
      if (account_id.empty() || e.second["accountId"] == account_id) ++n;
    }
    return n;
  }
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace bv::test
