// Whole-word tests on lower-cased names, for telling a folder's use by its name:
// "sent" must not match "Presentations", nor "entw" "Entwicklung".
#pragma once

#include <string_view>

namespace bv {

// `word` occurs in the lower-cased `lower` at the start of a word (not after a
// letter, digit or non-ASCII byte); with `whole`, it also ends one there.
bool has_word_start(std::string_view lower, std::string_view word, bool whole = false);

}  // namespace bv
