// Clock and the one RFC 3339 writer. All stored times are UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace bv {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime now_utc();

// Whole seconds since the Unix epoch from the real-time clock; 0 when the clock
// reads before the epoch.
std::uint64_t unix_now_secs();

// "2026-12-16T21:20:25+00:00": UTC written with "+00:00" (never "Z"); the fraction
// is left out when zero, else written with 3, 6 or 9 digits, the fewest that hold it.
std::string to_rfc3339(UtcTime t);

}  // namespace bv
