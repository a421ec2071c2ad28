// An event's repetition in the two forms it travels in: the RRULE value text kept on
// local events, and the recurrence object the maker's server reads and writes
// ({freq, interval, byDay, count, until}). Both directions are pure and never fail;
// what cannot be read is left out rather than guessed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace bv {

// The server's recurrence (an object, or a plain rule text) as RRULE value text.
std::optional<std::string> api_recurrence_to_rrule(const Json& recurrence);

// The recurrence object of an RRULE value (leading "RRULE:" prefixes allowed), every
// member present; nothing without FREQ.
std::optional<Json> rrule_to_api_recurrence(std::string_view rrule);

}  // namespace bv
