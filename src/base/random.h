// The one secure random source of the core (OpenSSL's DRBG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bv {

// Fills `out` with cryptographically secure random bytes; throws bv::Error when the
// generator fails, never returns weak bytes.
void secure_random_fill(std::span<std::uint8_t> out);
std::vector<std::uint8_t> secure_random_bytes(std::size_t count);

}  // namespace bv
