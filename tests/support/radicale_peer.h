// A Radicale CalDAV/CardDAV server over plain http on a free loopback port, started
// from a throw-away configuration when a test first asks for it and stopped when
// the process ends. Users: alice (alice-secret) and bob (bob-secret), each with only
// their own collections.
#pragma once

#include <cstdint>
#include <string>

namespace bv::test {

struct RadicalePeer {
  std::uint16_t port = 0;
  std::string base_url;  // "http://127.0.0.1:PORT"
  std::string user = "alice";
  std::string password = "alice-secret";
};

const RadicalePeer& radicale_peer();

}  // namespace bv::test
