// Ports on 127.0.0.1 for test peers that bind their own listeners: a port that was
// free a moment ago, and whether something accepts connections on a port yet.
#pragma once

#include <cstdint>

namespace bv::test {

// Throws std::runtime_error when none can be had.
std::uint16_t free_loopback_port();
bool accepts_connections(std::uint16_t port);

}  // namespace bv::test
