#include "app/command_args.h"

#include <limits>
#include <stdexcept>

namespace bv {
namespace {

ArgumentError invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

[[noreturn]] void wrong_type(std::string_view command, std::string_view key, const Json& v,
                             std::string_view expected) {
  throw invalid(command, key, fmt::format("invalid type: {}, expected {}", json_unexpected(v), expected));
}

// Integers must be written without fraction or exponent; the JSON reader keeps them
// as integer kinds, and everything else arrives as a float.
std::int64_t read_i64(std::string_view c, std::string_view k, const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    throw invalid(c, k, fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  wrong_type(c, k, v, "i64");
}

std::uint64_t read_u64(std::string_view c, std::string_view k, const Json& v, std::uint64_t max,
                       std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= max) return u;
    throw invalid(c, k, fmt::format("invalid value: integer `{}`, expected {}", u, expected));
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (s >= 0 && static_cast<std::uint64_t>(s) <= max) return static_cast<std::uint64_t>(s);
    throw invalid(c, k, fmt::format("invalid value: integer `{}`, expected {}", s, expected));
  }
  wrong_type(c, k, v, expected);
}

ArgValue decode_present(std::string_view c, const ArgSpec& desc, const Json& v) {
  switch (desc.type) {
    case ArgType::text:
    case ArgType::opt_text:
      if (!v.is_string()) wrong_type(c, desc.key, v, "a string");
      return v.get<std::string>();
    case ArgType::secret_text:
      if (!v.is_string()) wrong_type(c, desc.key, v, "a string");
      return SecretString(v.get<std::string>());
    case ArgType::boolean:
    case ArgType::opt_boolean:
      if (!v.is_boolean()) wrong_type(c, desc.key, v, "a boolean");
      return v.get<bool>();
    case ArgType::i64:
    case ArgType::opt_i64:
      return read_i64(c, desc.key, v);
    case ArgType::u32:
    case ArgType::opt_u32:
      return static_cast<std::uint32_t>(read_u64(c, desc.key, v, std::numeric_limits<std::uint32_t>::max(), "u32"));
    case ArgType::u64:
    case ArgType::opt_u64:
      return read_u64(c, desc.key, v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ArgType::text_list: {
      if (!v.is_array()) wrong_type(c, desc.key, v, "a sequence");
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        if (!e.is_string()) wrong_type(c, desc.key, e, "a string");
        out.push_back(e.get<std::string>());
      }
      return out;
    }
    case ArgType::u32_list: {
      if (!v.is_array()) wrong_type(c, desc.key, v, "a sequence");
      std::vector<std::uint32_t> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        out.push_back(
            static_cast<std::uint32_t>(read_u64(c, desc.key, e, std::numeric_limits<std::uint32_t>::max(), "u32")));
      }
      return out;
    }
    case ArgType::json_list:
      if (!v.is_array()) wrong_type(c, desc.key, v, "a sequence");
      return v.get<std::vector<Json>>();
    case ArgType::opt_json:
      return v;
    case ArgType::record: {
      if (!v.is_object()) wrong_type(c, desc.key, v, fmt::format("struct {}", desc.record_name));
      const RecordReader reader = record_reader_for(desc.record_name);
      if (reader == nullptr) return v;
      try {
        return reader(v);
      } catch (const Error& e) {
        throw invalid(c, desc.key, e.message());
      }
    }
  }
  throw std::logic_error("unknown argument type");
}

bool is_optional(ArgType t) {
  switch (t) {
    case ArgType::opt_text:
    case ArgType::opt_boolean:
    case ArgType::opt_i64:
    case ArgType::opt_u32:
    case ArgType::opt_u64:
    case ArgType::opt_json:
      return true;
    default:
      return false;
  }
}

void wipe_text(Json& value) {
  if (value.is_string()) wipe_string(value.get_ref<std::string&>());
}

// Runs when decoding ends, however it ends.
struct SecretWipe {
  std::span<const ArgSpec> descs;
  Json* object;
  ~SecretWipe() {
    if (object == nullptr) return;
    for (const auto& desc : descs) {
      auto it = object->find(desc.key);
      if (it == object->end()) continue;
      if (desc.type == ArgType::secret_text) wipe_text(*it);
      if (desc.type == ArgType::record && it->is_object()) {
        for (auto member = it->begin(); member != it->end(); ++member) {
          if (is_secret_argument_key(member.key())) wipe_text(*member);
        }
      }
    }
  }
};

}  // namespace

bool is_secret_argument_key(std::string_view key) {
  return key == "password" || key == "currentPassword" || key == "newPassword" || key == "passphrase" ||
         key == "totpCode";
}

Args decode_args(std::string_view command, std::span<const ArgSpec> descs, CommandPayload& payload) {
  std::vector<ArgValue> values;
  values.reserve(descs.size());
  Json* object = nullptr;
  if (auto* json = std::get_if<Json>(&payload)) {
    if (json->is_object()) object = json;
  }
  const SecretWipe wipe{descs, object};
  for (const auto& desc : descs) {
    if (std::holds_alternative<RawBytes>(payload)) {
      throw invalid(command, desc.key,
                    fmt::format("expected a value for key `{}` but the call carried raw bytes", desc.key));
    }
    const Json* v = nullptr;
    if (object != nullptr) {
      auto it = object->find(desc.key);
      if (it != object->end()) v = &*it;
    }
    if (is_optional(desc.type)) {
      if (v == nullptr || v->is_null()) {
        values.emplace_back(std::monostate{});
        continue;
      }
    } else if (v == nullptr) {
      throw invalid(command, desc.key, fmt::format("command {} missing required key {}", command, desc.key));
    }
    values.push_back(decode_present(command, desc, *v));
  }
  return Args(descs, std::move(values));
}

const ArgValue& Args::value(std::string_view key, ArgType type) const {
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    if (specs_[i].key == key) {
      if (specs_[i].type != type) throw std::logic_error("argument read with the wrong type");
      return values_[i];
    }
  }
  throw std::logic_error("argument key not declared for this command");
}

namespace {

template <typename T>
std::optional<T> opt(const ArgValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<T>(v);
}

}  // namespace

const std::string& Args::text(std::string_view key) const { return std::get<std::string>(value(key, ArgType::text)); }
const SecretString& Args::secret(std::string_view key) const {
  return std::get<SecretString>(value(key, ArgType::secret_text));
}
std::optional<std::string> Args::opt_text(std::string_view key) const {
  return opt<std::string>(value(key, ArgType::opt_text));
}
bool Args::boolean(std::string_view key) const { return std::get<bool>(value(key, ArgType::boolean)); }
std::optional<bool> Args::opt_boolean(std::string_view key) const { return opt<bool>(value(key, ArgType::opt_boolean)); }
std::int64_t Args::i64(std::string_view key) const { return std::get<std::int64_t>(value(key, ArgType::i64)); }
std::optional<std::int64_t> Args::opt_i64(std::string_view key) const {
  return opt<std::int64_t>(value(key, ArgType::opt_i64));
}
std::uint32_t Args::u32(std::string_view key) const { return std::get<std::uint32_t>(value(key, ArgType::u32)); }
std::optional<std::uint32_t> Args::opt_u32(std::string_view key) const {
  return opt<std::uint32_t>(value(key, ArgType::opt_u32));
}
std::uint64_t Args::u64(std::string_view key) const { return std::get<std::uint64_t>(value(key, ArgType::u64)); }
std::optional<std::uint64_t> Args::opt_u64(std::string_view key) const {
  return opt<std::uint64_t>(value(key, ArgType::opt_u64));
}
const std::vector<std::string>& Args::text_list(std::string_view key) const {
  return std::get<std::vector<std::string>>(value(key, ArgType::text_list));
}
const std::vector<std::uint32_t>& Args::u32_list(std::string_view key) const {
  return std::get<std::vector<std::uint32_t>>(value(key, ArgType::u32_list));
}
const std::vector<Json>& Args::json_list(std::string_view key) const {
  return std::get<std::vector<Json>>(value(key, ArgType::json_list));
}
std::optional<Json> Args::opt_json(std::string_view key) const { return opt<Json>(value(key, ArgType::opt_json)); }
const Json& Args::record_json(std::string_view key) const { return std::get<Json>(value(key, ArgType::record)); }

}  // namespace bv
