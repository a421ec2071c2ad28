// Base64 in the standard alphabet with "=" padding (RFC 4648, section 4). The reader
// is strict: it accepts only the canonical form, so one value has one spelling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Nothing unless `text` is canonical Base64: length a multiple of 4, only alphabet
// characters, at most two "=" at the end, and zero bits where padding leaves them.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace bv
