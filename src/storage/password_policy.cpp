#include "storage/password_policy.h"

#include <cstdint>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/error.h"

namespace bv {

namespace {

constexpr std::size_t kMinimumScalars = 12;

bool is_numeral(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }

}  // namespace

void check_master_password_policy(std::string_view password) {
  bool upper = false;
  bool lower = false;
  bool digit = false;
  bool special = false;
  std::size_t scalars = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(password.data());
  const auto length = static_cast<std::int32_t>(password.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    ++scalars;
    if (c < 0) c = 0xFFFD;  // a broken sequence reads as the replacement character, a symbol
    upper = upper || u_hasBinaryProperty(c, UCHAR_UPPERCASE);
    lower = lower || u_hasBinaryProperty(c, UCHAR_LOWERCASE);
    digit = digit || (c >= '0' && c <= '9');
    special = special || (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !is_numeral(c));
  }
  if (scalars < kMinimumScalars) fail_text(std::string(kPasswordTooShortText));
  if (!(upper && lower && digit && special)) fail_text(std::string(kPasswordCompositionText));
}

}  // namespace bv
