// Standard Base64 (RFC 4648: "+", "/", "=" padding, no line breaks). The decoder is
// strict because its input comes from outside: it never guesses at missing padding,
// stray characters or non-canonical trailing bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Throws bv::Error naming the offending offset when `text` is not canonical Base64.
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace bv
