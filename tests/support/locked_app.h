// An application in-process, as it starts with local encryption on: an encrypted
// database in the data directory, the state locked, and every event recorded.
// Calls that refresh the badge after their reply are waited for, so no task of the
// runtime outlives the shell.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/app_fixture.h"

namespace bv::test {

class LockedApp {
 public:
  LockedApp(std::string_view password, std::string_view seed_sql);
  ~LockedApp();

  AppFixture& fixture() { return fixture_; }
  AppState& state() { return *fixture_.state(); }

  CallResult call(std::string_view command, Json payload = Json::object());
  // unlock_local_encryption; on success waits until the badge refresh it started is done.
  CallResult unlock(std::string_view password);

  std::vector<std::pair<std::string, Json>> events();
  void clear_events();

 private:
  std::size_t badge_refreshes();
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  AppFixture fixture_;  // last: its shell goes first, before what the event sink fills
};

}  // namespace bv::test
