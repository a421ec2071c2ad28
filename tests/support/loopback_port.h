// Loopback ports for the test peers that tests start themselves.
#pragma once

#include <cstdint>

namespace bv::test {

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();
// Whether something accepts connections on 127.0.0.1 at that port.
bool accepts_connections(std::uint16_t port);

}  // namespace bv::test
