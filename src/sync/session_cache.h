// The remote sessions reused across requests: the bearer tokens of accounts on the
// maker's server and the discovered JMAP sessions, each cached per account in the
// shared HTTP session pool. Every secret in them is wiped when its entry goes.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/poison_mutex.h"
#include "base/secret.h"

namespace bv {

// One server-API token: base URL without trailing '/', the token, when it was stored.
struct ApiSessionEntry {
  std::string base_url;
  SecretString token;
  std::chrono::steady_clock::time_point fetched;
};

struct JmapBearerAuth {
  SecretString token;
};
struct JmapBasicAuth {
  SecretString username;
  SecretString password;
};
using JmapAuth = std::variant<JmapBearerAuth, JmapBasicAuth>;

// A discovered JMAP session; URL templates keep their placeholders as the server
// wrote them.
struct JmapSession {
  std::string api_url;
  std::string upload_url;    // empty when the server gave none
  std::string download_url;  // empty when the server gave none
  std::string account_id;    // the mail account
  std::optional<std::string> event_source_url;
  std::optional<std::string> calendars_account_id;
  std::optional<std::string> contacts_account_id;
  std::optional<std::string> identity_id;  // learned by sending, never by discovery
  JmapAuth auth;
  std::set<std::string> capabilities;
};

struct JmapSessionEntry {
  JmapSession session;
  std::chrono::steady_clock::time_point fetched;
};

// Account id to entry; a poisoned lock counts as a miss for readers.
using ApiSessionCache = PoisonMutex<std::map<std::string, ApiSessionEntry>>;
using JmapSessionCache = PoisonMutex<std::map<std::string, JmapSessionEntry>>;

}  // namespace bv
