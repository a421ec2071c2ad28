// JSON for the whole core. Records are written with their keys in the order the
// record defines, so the ordered object is the only JSON type we use. Text from
// outside is read only through parse_json_strict, and records are read field by
// field through JsonFieldReader, so every reader refuses the same faults.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bv {

using Json = nlohmann::ordered_json;

// Compact text, UTF-8 kept as is (invalid UTF-8 is replaced, never thrown on).
std::string json_to_text(const Json& value);

// The value, or null when absent: records write every key, absent ones as null.
template <typename T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Reads one JSON text strictly: exactly one value with only JSON white space around
// it, valid UTF-8 in strings, and no object naming a key twice (a plain parse keeps
// the last duplicate silently). Throws bv::Error with the reason.
Json parse_json_strict(std::string_view text);

// Strict readers of a single value. Each throws bv::Error whose message says what
// was found and what was expected ("invalid type: floating point, expected ...");
// integers must be written without fraction or exponent.
std::string json_text_value(const Json& value);
bool json_bool_value(const Json& value);
std::uint64_t json_unsigned_value(const Json& value, std::uint64_t max);
std::int64_t json_signed_value(const Json& value, std::int64_t min, std::int64_t max);

// Reads the fields of one record from a JSON object. A missing required key
// ("missing field `name`"), a value of the wrong type or an integer out of range
// throws bv::Error. Optional fields treat a missing key and null alike. Keys the
// record does not read are ignored.
class JsonFieldReader {
 public:
  // Throws when `object` is not a JSON object.
  explicit JsonFieldReader(const Json& object);
  // A named record, written as an object or as the array of its values in the order
  // of `fields` (which must outlive the reader). Anything else fails with "invalid
  // type: ..., expected struct {record}"; an array of another length with "invalid
  // length N, expected struct {record} with M elements".
  JsonFieldReader(const Json& value, std::string_view record, std::span<const std::string_view> fields);

  // The member, or nullptr when the key is missing.
  const Json* find(std::string_view key) const;

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key, std::uint64_t max) const;
  std::optional<std::uint64_t> optional_unsigned_integer(std::string_view key, std::uint64_t max) const;
  std::optional<std::int64_t> optional_signed_integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  // Keys that may be left out: a missing key gives `fallback`, a present one (null
  // included) must have the type.
  std::string text_or(std::string_view key, std::string_view fallback) const;
  bool boolean_or(std::string_view key, bool fallback) const;

 private:
  const Json& required(std::string_view key) const;
  const Json* present(std::string_view key) const;  // nullptr for missing or null
  const Json& object_;
  std::span<const std::string_view> fields_;  // set for a record in array form
};

// How a reader names a value it did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_unexpected(const Json& value);
// Throws bv::Error "invalid type: {json_unexpected(got)}, expected {expected}".
[[noreturn]] void fail_json_type(const Json& got, std::string_view expected);

}  // namespace bv
