#include <gtest/gtest.h>

#include "sync/html_text.h"

namespace bv {
namespace {

TEST(HtmlTextTest, HtmlToText) {
  const struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"a<br>b<br><br><br>c", "a\nb\n\nc"},
      {"<div>x   y\n\tz</div><div>next</div>", "x y z\nnext"},
      {"<ul><li>one</li><li>two &amp; three</li></ul>", "- one\n- two & three"},
      {"<pre>  keep\n    this</pre>after", "  keep\n    this\n\nafter"},
      {"<head><title>t</title><style>p{}</style></head><body><script>x()</script>shown</body>", "shown"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
      {"", ""},
      {"plain &lt;text&gt;", "plain <text>"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(HtmlTextTest, DocumentsTooDeepForTheParserAreStripped) {
  // Nesting that would make the parser quadratic goes to the tag stripper, which
  // leaves character references as they are.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  EXPECT_EQ(html_to_text(deep + "a&amp;b"), "a&amp;b");
  // Elements that close themselves or hold nothing do not count as nesting.
  std::string flat;
  for (int i = 0; i < 5000; ++i) flat += "<p>x<br>";
  EXPECT_NE(html_to_text(flat + "a&amp;b").find("a&b"), std::string::npos);
}

TEST(HtmlTextTest, TextToHtmlAndStripTags) {
  EXPECT_EQ(text_to_html("a < b & \"c\" 'd'\r\nnext\nlast\r"), "a &lt; b &amp; &quot;c&quot; &#39;d&#39;<br>\nnext<br>\nlast<br>");
  EXPECT_EQ(strip_tags("<p>a</p>b > c<br/>d<unclosed"), " a b  c d ");
}

}  // namespace
}  // namespace bv
