#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/text.h"
#include "support/error_message.h"

namespace bv {
namespace {

std::string failure_of(std::string_view text) {
  return test::error_message_of([&] { parse_json_strict(text); });
}

TEST(StrictJsonTest, AcceptsOneValueWithWhiteSpaceAround) {
  const Json v = parse_json_strict(" \r\n\t{\"b\":[1,{\"x\":null}],\"a\":\"\\u00fc\"}\n ");
  EXPECT_EQ(json_to_text(v), "{\"b\":[1,{\"x\":null}],\"a\":\"\xc3\xbc\"}");  // key order kept
  EXPECT_EQ(parse_json_strict("[{\"k\":1},{\"k\":2}]").size(), 2u);           // same key in sibling objects
  EXPECT_TRUE(parse_json_strict("20.0").is_number_float());
  EXPECT_TRUE(parse_json_strict("20").is_number_unsigned());
}

TEST(StrictJsonTest, RefusesWhatAPlainParseWouldLetThrough) {
  EXPECT_EQ(failure_of(R"({"a":1,"a":2})"), "duplicate key `a`");
  EXPECT_EQ(failure_of(R"({"o":{"x":1,"y":2,"x":3}})"), "duplicate key `x`");
  EXPECT_EQ(failure_of(R"([{"x":1,"x":1}])"), "duplicate key `x`");
  for (const char* bad : {"{} x", "{}}", "", "  ", "{\"a\":1,}", "{'a':1}", "\"\xff\"", "[1] [2]", "// c\n{}"}) {
    EXPECT_NE(failure_of(bad), "no error") << bad;
  }
  EXPECT_NE(failure_of("\xEF\xBB\xBF{}"), "no error");  // the parser alone would skip the mark
  // Reasons name the place and the fault but quote nothing of the text.
  EXPECT_EQ(failure_of(R"({"password":"hunter2" x})"),
            "parse error at line 1, column 23: syntax error while parsing object - invalid literal; expected '}'");
}

TEST(JsonFieldReaderTest, ReasonsNameTheFieldAndTheFault) {
  const Json record =
      parse_json_strict(R"({"s":"x","b":true,"neg":-5,"frac":2.5,"whole":20.0,"big":70000,"n":null,"u":7})");
  const JsonFieldReader r(record);
  auto reason = [](auto&& read) { return test::error_message_of(read); };
  EXPECT_EQ(reason([&] { r.text("missing"); }), "missing field `missing`");
  EXPECT_EQ(reason([&] { r.text("b"); }), "invalid type: boolean, expected a string at field `b`");
  EXPECT_EQ(reason([&] { r.boolean("n"); }), "invalid type: null, expected a boolean at field `n`");
  EXPECT_EQ(reason([&] { r.unsigned_integer("neg", 100); }),
            "invalid type: negative integer, expected an integer from 0 to 100 at field `neg`");
  EXPECT_EQ(reason([&] { r.unsigned_integer("frac", 100); }),
            "invalid type: floating point, expected an integer from 0 to 100 at field `frac`");
  EXPECT_EQ(reason([&] { r.unsigned_integer("whole", 100); }),
            "invalid type: floating point, expected an integer from 0 to 100 at field `whole`");
  EXPECT_EQ(reason([&] { r.optional_unsigned_integer("big", 65535); }),
            "invalid value: integer 70000, expected an integer from 0 to 65535 at field `big`");
  EXPECT_EQ(r.unsigned_integer("u", 7), 7u);
  EXPECT_EQ(r.optional_text("n"), std::nullopt);
  EXPECT_EQ(r.optional_text("missing"), std::nullopt);
  EXPECT_EQ(reason([&] { JsonFieldReader not_object(Json::array()); }), "invalid type: sequence, expected a map");
  // Values built in code carry non-negative integers signed; they read the same.
  EXPECT_EQ(json_unsigned_value(Json(int{5}), 10), 5u);
  EXPECT_EQ(json_unsigned_value(parse_json_strict("18446744073709551615"), std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_THROW(
      json_unsigned_value(parse_json_strict("18446744073709551616"), std::numeric_limits<std::uint64_t>::max()), Error);
}

TEST(TrimUnicodeWhitespaceTest, BothEndsOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t a b \n"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\u00a0\u2000\u205f\u3000x\u0085\u2028\u202f"), "x");
  EXPECT_EQ(trim_unicode_whitespace("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_whitespace("\u3000\u3000"), "");
  EXPECT_EQ(trim_unicode_whitespace("x\xe3\x80"), "x\xe3\x80");  // a cut-off sequence stays
  EXPECT_EQ(trim_unicode_whitespace("\xc2 x"), "\xc2 x");
}

TEST(SecretStringTest, MovingLeavesNothingBehind) {
  SecretString a(std::string("correct horse battery staple"));
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(b.view(), "correct horse battery staple");
  SecretString c;
  c = b;
  EXPECT_EQ(c, b);
  c = SecretString(std::string("short"));
  EXPECT_EQ(c.view(), "short");
}

}  // namespace
}  // namespace bv
