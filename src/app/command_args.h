// Named command arguments: their types, the decoding rules and the shell's error
// texts for them. Decoding runs before any guard, so a malformed call never reaches
// a check that could answer differently.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command_call.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"

namespace bv {

enum class ArgType {
  text,
  secret_text,  // a text that is a secret: decoded into a SecretString
  opt_text,
  boolean,
  opt_boolean,
  i64,
  opt_i64,
  u32,
  opt_u32,
  u64,
  opt_u64,
  text_list,
  u32_list,
  json_list,
  opt_json,
  record,
};

// Reads a record argument from its JSON object; throws bv::Error with the reason.
using RecordReader = std::any (*)(const Json& value);

struct ArgSpec {
  std::string_view key;
  ArgType type;
  std::string_view record_name = {};  // for ArgType::record
};

// The reader of each record argument, by record name; records whose reader is not
// built yet are kept as their JSON object.
RecordReader record_reader_for(std::string_view record_name);

using ArgValue = std::variant<std::monostate, std::string, bool, std::int64_t, std::uint32_t, std::uint64_t,
                              std::vector<std::string>, std::vector<std::uint32_t>, std::vector<Json>, Json, std::any,
                              SecretString>;

// Decoded arguments, read by key. Reading a key with the wrong accessor is a
// programming fault (std::logic_error).
class Args {
 public:
  Args() = default;
  Args(std::span<const ArgSpec> descs, std::vector<ArgValue> values) : specs_(descs), values_(std::move(values)) {}

  const std::string& text(std::string_view key) const;
  const SecretString& secret(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  const std::vector<std::string>& text_list(std::string_view key) const;
  const std::vector<std::uint32_t>& u32_list(std::string_view key) const;
  const std::vector<Json>& json_list(std::string_view key) const;
  std::optional<Json> opt_json(std::string_view key) const;
  // A record read by its reader.
  template <typename R>
  const R& record(std::string_view key) const {
    const auto* a = std::get_if<std::any>(&value(key, ArgType::record));
    const R* r = a != nullptr ? std::any_cast<R>(a) : nullptr;
    if (r == nullptr) throw std::logic_error("record argument read with the wrong type");
    return *r;
  }
  // A record argument whose reader is not built yet: its JSON object.
  const Json& record_json(std::string_view key) const;

 private:
  const ArgValue& value(std::string_view key, ArgType type) const;
  std::span<const ArgSpec> specs_;
  std::vector<ArgValue> values_;
};

// The shell's argument errors. Each names the key and the command.
class ArgumentError : public Error {
 public:
  using Error::Error;
};

// Members that carry a secret, as arguments or inside a record argument: "password",
// "currentPassword", "newPassword", "passphrase", "totpCode".
bool is_secret_argument_key(std::string_view key);

// Decodes every argument in order; throws ArgumentError at the first that fails.
// Whether it succeeds or not, the texts of the secret arguments and of the secret
// members of record arguments are wiped in `payload` afterwards: the decoded values
// are then their only copies.
Args decode_args(std::string_view command, std::span<const ArgSpec> descs, CommandPayload& payload);

}  // namespace bv
