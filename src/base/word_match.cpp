#include "base/word_match.h"

namespace bv {
namespace {

bool is_word_byte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80; }

}  // namespace

bool has_word_start(std::string_view lower, std::string_view word, bool whole) {
  for (std::size_t at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + 1)) {
    if (at > 0 && is_word_byte(static_cast<unsigned char>(lower[at - 1]))) continue;
    const std::size_t end = at + word.size();
    if (whole && end < lower.size() && is_word_byte(static_cast<unsigned char>(lower[end]))) continue;
    return true;
  }
  return false;
}

}  // namespace bv
