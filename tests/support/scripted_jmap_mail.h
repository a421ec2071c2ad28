// A JMAP mail account in memory behind the fixture server's API URL: mailboxes,
// Emails, the Email/changes answer for each since-state, result references resolved
// as a server does, and per-call-id answers a test forces. For what a real server
// will not do on demand (changes it cannot calculate, endless batches, failures).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/jmap_fixture_server.h"

namespace bv::test {

class ScriptedJmapMail {
 public:
  explicit ScriptedJmapMail(JmapFixtureServer& fixture);

  // Read by the server thread while a request is answered; change them between passes.
  Json mailboxes = Json::parse(R"([{"id":"mI","name":"Inbox","role":"inbox"},{"id":"mA","name":"Archive","role":"archive"}])");
  std::string mailbox_state = "M1";
  std::map<std::string, Json> emails;  // id → full Email
  std::string email_state = "S1";
  // sinceState → the Email/changes arguments answered for it; any other since-state
  // gets "cannotCalculateChanges".
  std::map<std::string, Json> changes;
  // call id → the whole response entry answered instead (null: leave it out).
  std::map<std::string, Json> forced;
  // Called with each request's number (from 0); true answers HTTP 500.
  std::function<bool(int request_number)> fail_request = [](int) { return false; };

  void add_email(const std::string& id, const std::string& mailbox, bool seen = false);
  int requests() const;
  std::vector<Json> bodies() const;  // every request body, parsed

 private:
  Json get_emails(const Json& ids, const Json& properties) const;
  TestHttpResponse answer(const TestHttpRequest& request);

  mutable std::mutex mutex_;
  int count_ = 0;
  std::vector<Json> bodies_;
};

}  // namespace bv::test
