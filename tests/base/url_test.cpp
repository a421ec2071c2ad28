#include <gtest/gtest.h>

#include "base/url.h"

namespace bv {
namespace {

TEST(UrlTest, PercentDecodingTakesOnlyWholeEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"/reader%2Ehtml", "/reader.html"},
      {"%2f%2F", "//"},
      {"a+b", "a+b"},          // "+" is no blank in a path
      {"%zz%4", "%zz%4"},      // not an escape: kept as written
      {"100%", "100%"},
      {"%25%32%35", "%25"},    // decoded once, never twice
      {"%C3%A4", "\xC3\xA4"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_bytes(c.in), c.out) << c.in;
  EXPECT_EQ(percent_decode_bytes("%00").size(), 1u);
  const std::string all = "A-z 0~9/?&=%";
  EXPECT_EQ(percent_decode_bytes(url_encode_component(all)), all);
}

TEST(UrlTest, UserInformationIsLeftOutOfTheAuthorityOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:secret@jmap.example.org/x", "https://jmap.example.org/x"},
      {"HTTPS://a@b@jmap.example.org:8443", "HTTPS://jmap.example.org:8443"},
      {"user:secret@jmap.example.org/.well-known/jmap", "jmap.example.org/.well-known/jmap"},
      {"https://jmap.example.org/path@x?q=a@b#c@d", "https://jmap.example.org/path@x?q=a@b#c@d"},
      {"jmap.example.org/?next=https://u@evil", "jmap.example.org/?next=https://u@evil"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_user_info(in), out) << in;
}

}  // namespace
}  // namespace bv
