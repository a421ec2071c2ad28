// Lenient member readers for the objects JMAP servers send: a missing member, or one
// of another type, reads as absent or empty and never fails.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace bv {

// The member, or nullptr when `object` is no object or lacks the key.
inline const Json* jmap_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member's string value; empty for a missing member or another type.
inline std::string jmap_text(const Json& object, std::string_view key) {
  const Json* value = jmap_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace bv
