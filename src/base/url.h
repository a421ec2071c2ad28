// The one percent-encoder and -decoder of the core, for page parameters and URL path
// segments.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// Copies A-Z a-z 0-9 - . _ ~ and writes every other byte as "%XX" (upper-case hex).
std::string url_encode_component(std::string_view text);

// Replaces every "%XX" (either hex case) by its byte; a "%" not followed by two hex
// digits stays as it is. "+" is not touched. The result is bytes, not checked UTF-8.
std::string percent_decode_bytes(std::string_view text);

}  // namespace bv
