// Small text helpers shared by every module: UTF-8 checks, Unicode white-space
// trimming and ASCII case mapping. Byte-exact; no locale is consulted.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace bv {

// Removes leading and trailing Unicode White_Space characters (valid UTF-8 input;
// invalid sequences are left in place).
std::string_view trim_unicode_whitespace(std::string_view s);
std::string ascii_lowercase(std::string_view s);
// Number of Unicode scalar values in valid UTF-8.
std::size_t utf8_scalar_count(std::string_view s);

}  // namespace bv
