// One text member of a JSON object read from a secret's own locked pages: the vault
// entry of an own key is checked as JSON and its member decoded straight into other
// locked pages, so no JSON value or string ever holds a copy of the key.
#pragma once

#include <optional>
#include <string_view>

#include "storage/locked_buffer.h"

namespace bv {

// Nothing when `json` is not one JSON value. Otherwise the text of the top-level
// object's first member `name` with its escapes decoded; empty when the value is no
// object or the member is missing or no text.
std::optional<LockedBuffer> locked_json_text_member(std::string_view json, std::string_view name);

}  // namespace bv
