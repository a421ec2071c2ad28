#include <gtest/gtest.h>

#include <string>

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

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(HtmlTextTest, NestingIsCountedAsTheTreeBuilderBuildsIt) {
  // Each of these builds a tree thousands of levels deep, where the parser's cost
  // grows with the square of the size: the tag stripper takes them.
  const std::string deep[] = {
      repeated("<rb>", 100'000),                          // no ruby around: rb nests
      repeated("<div></b>", 50'000),                      // an end tag that closes nothing
      repeated("<div/>", 5'000),                          // "/>" closes no div
      repeated("<span><div></span>", 5'000),              // a block stops the span's end tag
      repeated("<form><div></form>", 5'000),              // a form's end tag leaves its content open
      repeated("<b><div></b>", 5'000),                    // misnested formatting keeps its depth
      repeated("<div><textarea></div></textarea>", 5'000),  // end tags inside text close nothing
      repeated("<div><script><!--<script></script></div>--></script>", 5'000),
      repeated("<div title='>' </div>", 5'000),           // a quoted ">" ends no tag
      "<div><!-- x --!></div>" + repeated("<div>", 5'000),  // "--!>" ends a comment too
      repeated("<table><td><svg><td>", 2'000),            // foreign content has no table rules
      // Formatting elements closed by a paragraph reopen in the next one, node by node
      // (those with equal attributes only three times).
      [] {
        std::string fonts = "<p>";
        for (int i = 0; i < 200; ++i) fonts += "<font size=" + std::to_string(i) + ">";
        return fonts + repeated("</p><p>x", 2'000);
      }(),
  };
  for (const auto& html : deep) {
    SCOPED_TRACE(html.substr(0, 60));
    EXPECT_FALSE(suits_html_parser(html));
  }
  // What the builder closes implicitly stays shallow and goes to the parser.
  const std::string shallow[] = {
      repeated("<p>x<br>", 5'000),
      repeated("<ul><li>a<li>b</ul>", 5'000),
      "<dl>" + repeated("<dt>t<dd>d", 5'000) + "</dl>",
      "<table>" + repeated("<tr><td>a<td><font>b", 5'000) + "</table>",
      "<select>" + repeated("<option>o", 5'000) + "</select>",
      repeated("<ruby>x<rp>(<rt>y<rp>)</ruby>", 5'000),
      repeated("<svg><path d='M0 0'/><g/></svg>", 5'000),
      repeated("<div><b>x</b><a href=x/>y</a></div>", 5'000),
      repeated("<h1>a<h2>b", 5'000),
      repeated("<p><font color=red>x", 5'000),  // reopened at most three times
      repeated("<script>if (a < b) document.write('<div>');</script>", 5'000),
  };
  for (const auto& html : shallow) {
    SCOPED_TRACE(html.substr(0, 60));
    EXPECT_TRUE(suits_html_parser(html));
  }
}

TEST(HtmlTextTest, TextToHtmlAndStripTags) {
  EXPECT_EQ(text_to_html("a < b & \"c\" 'd'\r\nnext\nlast\r"), "a &lt; b &amp; &quot;c&quot; &#39;d&#39;<br>\nnext<br>\nlast<br>");
  EXPECT_EQ(strip_tags("<p>a</p>b > c<br/>d<unclosed"), " a b  c d ");
}

}  // namespace
}  // namespace bv
