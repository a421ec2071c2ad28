#include "base/json.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json_call.h"

namespace bv {

std::string json_to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Builds the value while it is read. Strict: a key that its object already holds is
// refused. For a call (`record_depth` set): objects that deep keep both members, the
// ones above let the last one count, and a syntax error is thrown as Json::parse would.
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  StrictBuilder() = default;
  explicit StrictBuilder(std::size_t record_depth) : record_depth_(record_depth) {}
  Json root;
  std::string failure;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    Json* object = place(Json::object());
    open_.push_back(object);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    Json& object = *open_.back();
    if (record_depth_) {
      if (open_.size() - 1 >= *record_depth_) {
        // The map's own insert would merge the key; its vector keeps both.
        auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>());
        members.emplace_back(std::move(k), nullptr);
        member_ = &members.back().second;
      } else {
        member_ = &object[k];
      }
      return true;
    }
    if (!keys_.back().insert(k).second) {
      failure = fmt::format("duplicate key `{}`", k);
      return false;
    }
    member_ = &object[k];
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(place(Json::array()));
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (record_depth_) throw ex;
    // Drop the library's "[json.exception.parse_error.101] " prefix, and the bytes it
    // quotes from the input ("; last read: '...'"): reasons end up in error texts and
    // must not carry what the text held.
    std::string what = ex.what();
    if (auto close = what.find("] "); what.rfind('[', 0) == 0 && close != std::string::npos) what.erase(0, close + 2);
    if (auto quoted = what.find("; last read: "); quoted != std::string::npos) {
      const auto expected = what.rfind("; expected ");
      what = what.substr(0, quoted) + (expected != std::string::npos && expected > quoted ? what.substr(expected) : "");
    }
    failure = std::move(what);
    return false;
  }

 private:
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  // Stores a value where the reader stands and returns where it lives. Pointers stay
  // valid: a container on the stack is only appended to while it is the innermost.
  Json* place(Json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json* parent = open_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *member_ = std::move(value);
    return member_;
  }

  std::optional<std::size_t> record_depth_;
  std::vector<Json*> open_;
  std::vector<std::unordered_set<std::string>> keys_;  // empty sets for arrays
  Json* member_ = nullptr;
};

std::string found_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer: return value.get<std::int64_t>() < 0 ? "negative integer" : "integer";
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "binary";
  }
}

[[noreturn]] void wrong_type(const Json& value, std::string_view expected) {
  fail("invalid type: {}, expected {}", found_kind(value), expected);
}

// The value reader's reason with the field named, as one message.
template <typename F>
auto in_field(std::string_view key, F&& read) {
  try {
    return read();
  } catch (const Error& e) {
    fail("{} at field `{}`", e.message(), key);
  }
}

}  // namespace

Json parse_json_strict(std::string_view text) {
  // The parser would skip a byte order mark; JSON text allows none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") fail_text("parse error: byte order mark before the value");
  StrictBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false)) {
    fail_text(builder.failure.empty() ? std::string("invalid JSON") : builder.failure);
  }
  return std::move(builder.root);
}

Json parse_call_json(std::string_view text, std::size_t record_depth) {
  StrictBuilder builder(record_depth);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return std::move(builder.root);
}

void refuse_duplicate_fields(const Json& object) {
  if (!object.is_object()) return;
  std::unordered_set<std::string_view> seen;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!seen.insert(it.key()).second) fail("duplicate field `{}`", it.key());
  }
}

std::string json_text_value(const Json& value) {
  if (!value.is_string()) wrong_type(value, "a string");
  return value.get<std::string>();
}

bool json_bool_value(const Json& value) {
  if (!value.is_boolean()) wrong_type(value, "a boolean");
  return value.get<bool>();
}

std::uint64_t json_unsigned_value(const Json& value, std::uint64_t max) {
  const std::string expected = fmt::format("an integer from 0 to {}", max);
  // Read text gives non-negative integers as unsigned; values built in code may hold
  // them signed.
  const bool non_negative =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  if (!non_negative) wrong_type(value, expected);
  const auto n = value.get<std::uint64_t>();
  if (n > max) fail("invalid value: integer {}, expected {}", n, expected);
  return n;
}

std::int64_t json_signed_value(const Json& value, std::int64_t min, std::int64_t max) {
  const std::string expected = fmt::format("an integer from {} to {}", min, max);
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (max < 0 || n > static_cast<std::uint64_t>(max)) fail("invalid value: integer {}, expected {}", n, expected);
    return static_cast<std::int64_t>(n);
  }
  if (!value.is_number_integer()) wrong_type(value, expected);
  const auto n = value.get<std::int64_t>();
  if (n < min || n > max) fail("invalid value: integer {}, expected {}", n, expected);
  return n;
}

JsonFieldReader::JsonFieldReader(const Json& object) : object_(object) {
  if (!object.is_object()) wrong_type(object, "a map");
  refuse_duplicate_fields(object);
}

JsonFieldReader::JsonFieldReader(const Json& value, std::string_view record, std::span<const std::string_view> fields)
    : object_(value) {
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      fail("invalid length {}, expected struct {} with {} elements", value.size(), record, fields.size());
    }
    fields_ = fields;
  } else if (!value.is_object()) {
    fail_json_type(value, fmt::format("struct {}", record));
  } else {
    refuse_duplicate_fields(value);
  }
}

const Json* JsonFieldReader::find(std::string_view key) const {
  if (object_.is_array()) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == key) return &object_[i];
    }
    return nullptr;
  }
  auto it = object_.find(std::string(key));
  return it == object_.end() ? nullptr : &*it;
}

const Json& JsonFieldReader::required(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) fail("missing field `{}`", key);
  return *v;
}

const Json* JsonFieldReader::present(std::string_view key) const {
  const Json* v = find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::string JsonFieldReader::text(std::string_view key) const {
  const Json& v = required(key);
  return in_field(key, [&] { return json_text_value(v); });
}

std::optional<std::string> JsonFieldReader::optional_text(std::string_view key) const {
  const Json* v = present(key);
  if (v == nullptr) return std::nullopt;
  return in_field(key, [&] { return json_text_value(*v); });
}

bool JsonFieldReader::boolean(std::string_view key) const {
  const Json& v = required(key);
  return in_field(key, [&] { return json_bool_value(v); });
}

std::uint64_t JsonFieldReader::unsigned_integer(std::string_view key, std::uint64_t max) const {
  const Json& v = required(key);
  return in_field(key, [&] { return json_unsigned_value(v, max); });
}

std::optional<std::uint64_t> JsonFieldReader::optional_unsigned_integer(std::string_view key,
                                                                        std::uint64_t max) const {
  const Json* v = present(key);
  if (v == nullptr) return std::nullopt;
  return in_field(key, [&] { return json_unsigned_value(*v, max); });
}

std::optional<std::int64_t> JsonFieldReader::optional_signed_integer(std::string_view key, std::int64_t min,
                                                                     std::int64_t max) const {
  const Json* v = present(key);
  if (v == nullptr) return std::nullopt;
  return in_field(key, [&] { return json_signed_value(*v, min, max); });
}

std::string JsonFieldReader::text_or(std::string_view key, std::string_view fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return std::string(fallback);
  return in_field(key, [&] { return json_text_value(*v); });
}

bool JsonFieldReader::boolean_or(std::string_view key, bool fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  return in_field(key, [&] { return json_bool_value(*v); });
}

std::string json_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return "string " + json_to_text(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void fail_json_type(const Json& got, std::string_view expected) {
  fail("invalid type: {}, expected {}", json_unexpected(got), expected);
}

}  // namespace bv
