// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF. Texts that cross into secrets and files are checked with it.
#pragma once

#include <string_view>

namespace bv {

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace bv
