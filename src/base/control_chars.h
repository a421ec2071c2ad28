// Control characters in UTF-8 text from outside: C0 controls, DEL and the C1 controls
// (U+0080..U+009F, written 0xC2 0x80..0x9F).
#pragma once

#include <string>
#include <string_view>

namespace bv {

bool has_control_character(std::string_view text);
// The text with every such control character left out.
std::string without_control_characters(std::string_view text);

}  // namespace bv
