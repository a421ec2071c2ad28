// The one percent-encoder of the core, for page parameters and URL path segments.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// Copies A-Z a-z 0-9 - . _ ~ and writes every other byte as "%XX" (upper-case hex).
std::string url_encode_component(std::string_view text);

}  // namespace bv
