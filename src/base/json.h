// JSON for the whole core. Records are written with their keys in the order the
// record defines, so the ordered object is the only JSON type we use.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace bv {

using Json = nlohmann::ordered_json;

// Compact text, UTF-8 kept as is (invalid UTF-8 is replaced, never thrown on).
std::string json_to_text(const Json& value);

// Parses outside input. Throws bv::Error for text that is not JSON and, unlike the
// library's own reader (which keeps the last of two equal keys silently), for an
// object that names a key twice: "duplicate field `{key}`".
Json parse_json_strict(std::string_view text);

// How a reader names a value it did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_unexpected(const Json& value);
// Throws bv::Error "invalid type: {json_unexpected(got)}, expected {expected}".
[[noreturn]] void fail_json_type(const Json& got, std::string_view expected);

}  // namespace bv
