#include <gtest/gtest.h>

#include <string>

#include "storage/password_policy.h"
#include "support/error_message.h"

namespace bv {
namespace {

constexpr std::string_view kShort = kPasswordTooShortText;
constexpr std::string_view kComposition = kPasswordCompositionText;
constexpr std::string_view kPasses = "no error";

struct PolicyCase {
  const char* password;
  std::string_view expected;
  const char* why;
};

TEST(PasswordPolicyTest, LengthFirstThenEachKindOfCharacter) {
  const PolicyCase cases[] = {
      {"", kShort, "empty"},
      {"Abcdefgh1!x", kShort, "11 characters with every kind"},
      {"Abcdefgh1 xy", kPasses, "12 characters, the blank is special"},
      {"Abcdefgh1\txy", kPasses, "a control character is special"},
      {"Abcdefgh\u0663 xy", kComposition, "an Arabic-Indic digit is no digit"},
      {"Abcdefgh1\u00e9xy", kComposition, "a letter with a diacritic is not special"},
      {"Abcdefgh1\u216bxy", kComposition, "a Roman numeral is not special"},
      {"\u00c4\u00f6\u00fc\u00df\u00e4\u00f6\u00fc1!abc", kPasses, "12 characters, more than 12 bytes"},
      {"Abcdefgh1xy\U0001F600", kPasses, "a character beyond the BMP counts once and is special"},
      {"Abcdefgh1x\U0001F600", kShort, "11 characters though 14 bytes"},
      {"\u03a9bcdefgh1!xy", kPasses, "a Greek capital is upper case"},
      {"abcdefgh1!xy", kComposition, "no upper case"},
      {"ABCDEFGH1!XY", kComposition, "no lower case"},
      {"Abcdefghi!xy", kComposition, "no digit"},
      {"Abcdefgh1xyz", kComposition, "nothing special"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::error_message_of([&] { check_master_password_policy(c.password); }), c.expected) << c.why;
  }
}

}  // namespace
}  // namespace bv
