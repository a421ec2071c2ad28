// JSON for the whole core. Records are written with their keys in the order the
// record defines, so the ordered object is the only JSON type we use.
#pragma once

#include <nlohmann/json.hpp>

namespace bv {

using Json = nlohmann::ordered_json;

// Compact text, UTF-8 kept as is (invalid UTF-8 is replaced, never thrown on).
std::string json_to_text(const Json& value);

}  // namespace bv
