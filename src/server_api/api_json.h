// Lenient readers of the lists and records the maker's server sends to the
// synchronisation. A member of the wrong type reads as absent and never fails; where
// a field has two member names, the first one present decides, even when it holds
// no text, so a server's null never lets an older spelling slip in.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "jmap/jmap_json.h"

namespace bv {

// The text of the first of `names` that is present; nothing when that member is no
// string or none is present.
inline std::optional<std::string> api_text(const Json& object, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    const Json* value = jmap_member(object, name);
    if (value == nullptr) continue;
    if (!value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }
  return std::nullopt;
}

// The member's text, else `fallback`.
inline std::string api_text_or(const Json& object, std::initializer_list<std::string_view> names,
                               std::string_view fallback) {
  auto text = api_text(object, names);
  return text ? std::move(*text) : std::string(fallback);
}

// True only for a JSON true.
inline bool api_flag(const Json& object, std::string_view name) {
  const Json* value = jmap_member(object, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The entries of a list answer: the answer itself when it is an array, else the first
// of `members` that holds an array, else an empty array.
inline const Json& api_list(const Json& answer, std::initializer_list<std::string_view> members) {
  static const Json kEmpty = Json::array();
  if (answer.is_array()) return answer;
  for (const std::string_view name : members) {
    const Json* value = jmap_member(answer, name);
    if (value != nullptr && value->is_array()) return *value;
  }
  return kEmpty;
}

}  // namespace bv
