// The vault entry's JSON read in place: the whole text checked, one member's escapes
// decoded into locked pages.
#include <gtest/gtest.h>

#include "mail_crypto/locked_json.h"

namespace bv {
namespace {

TEST(LockedJsonTextMember, TheMemberIsDecodedAndAnythingButJsonRefused) {
  struct Case {
    const char* name;
    std::string_view json;
    std::optional<std::string_view> member;  // none: not JSON
  };
  const Case cases[] = {
      {"the vault form", R"({"certDerB64":"AAAA","keyDerB64":"MIIE+/=","kind":"smime_pkcs8"})", "MIIE+/="},
      {"escapes", R"( { "keyDerB64" : "a\/b\\c\"d\u00e9\ud83d\ude00\n" } )", "a/b\\c\"d\xC3\xA9\xF0\x9F\x98\x80\n"},
      {"an unpaired surrogate", R"({"keyDerB64":"\ud800x"})", "\xEF\xBF\xBDx"},
      {"the first of two", R"({"keyDerB64":"one","keyDerB64":"two"})", "one"},
      {"nested members are not it", R"({"x":{"keyDerB64":"inner"},"y":[1,-2.5e3,true,null]})", ""},
      {"not a text", R"({"keyDerB64":42})", ""},
      {"not an object", R"(["keyDerB64"])", ""},
      {"missing", R"({})", ""},
      {"text after the value", R"({"keyDerB64":"a"} x)", std::nullopt},
      {"a cut-off text", R"({"keyDerB64":"a)", std::nullopt},
      {"a bad escape", R"({"keyDerB64":"\x"})", std::nullopt},
      {"a control character", "{\"keyDerB64\":\"a\nb\"}", std::nullopt},
      {"a bad number", R"({"a":01})", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = locked_json_text_member(c.json, "keyDerB64");
    ASSERT_EQ(got.has_value(), c.member.has_value());
    if (got) {
      EXPECT_EQ(got->text(), *c.member);
    }
  }
  // Nesting deeper than any vault entry is refused, not followed without end.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_FALSE(locked_json_text_member(deep, "keyDerB64"));
}

}  // namespace
}  // namespace bv
