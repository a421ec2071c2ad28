// Small text helpers over UTF-8 that several subsystems share.
#pragma once

#include <string_view>

namespace bv {

// `text` without Unicode white space (the White_Space property: tab to carriage
// return, blank, U+0085, no-break spaces, the U+2000 spaces, line and paragraph
// separators, U+3000 ...) at either end. Bytes that are not valid UTF-8 stop the trim.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace bv
