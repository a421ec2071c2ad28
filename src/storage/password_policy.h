// The rule every new master password must meet before it wraps a database key. It
// judges the text exactly as entered (no trimming, no normalisation) and never
// keeps, logs or echoes the password.
#pragma once

#include <string_view>

namespace bv {

inline constexpr std::string_view kPasswordTooShortText = "Das Passwort muss mindestens 12 Zeichen lang sein.";
inline constexpr std::string_view kPasswordCompositionText =
    "Das Passwort muss Groß- und Kleinbuchstaben, mindestens eine Ziffer und ein Sonderzeichen enthalten.";

// At least 12 Unicode scalar values; then at least one upper-case and one lower-case
// character (Unicode Uppercase/Lowercase), one ASCII digit, and one character that is
// neither Alphabetic nor a numeral (general category N). Throws bv::Error with the
// length text first, else the composition text.
void check_master_password_policy(std::string_view password);

}  // namespace bv
