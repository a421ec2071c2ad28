#include <gtest/gtest.h>

#include "base/xml_events.h"

namespace bv {
namespace {

// The events as one line: "<a" start, "</a" end, "<a/>" empty, "'t'" text, "[c]" CDATA.
std::string trace(std::string_view xml, std::size_t stop_after = 0) {
  std::string out;
  std::size_t seen = 0;
  read_xml_events(xml, [&](const XmlEvent& e) {
    if (!out.empty()) out += ' ';
    switch (e.kind) {
      case XmlEventKind::start: out += "<" + std::string(e.name); break;
      case XmlEventKind::end: out += "</" + std::string(e.name); break;
      case XmlEventKind::empty: out += "<" + std::string(e.name) + "/>"; break;
      case XmlEventKind::text: out += "'" + std::string(e.text) + "'"; break;
      case XmlEventKind::cdata: out += "[" + std::string(e.text) + "]"; break;
    }
    return ++seen != stop_after;
  });
  return out;
}

TEST(XmlEventsTest, EventsInDocumentOrder) {
  struct Case {
    const char* xml;
    const char* events;
  } cases[] = {
      {"<a><b>x</b><c/><d></d></a>", "<a <b 'x' </b <c/> <d </d </a"},
      {"<a k='/>' j=\"x>\"/>", "<a/>"},
      // "<b/ >" is malformed: the element has begun, and never ends.
      {"<a k='x'  /><b/ >", "<a/> <b"},
      {"<p:a>t&amp;u<!--c--><?pi x?><![CDATA[<raw>]]></p:a>", "<p:a 't&amp;u' [<raw>] </p:a"},
      {"<!DOCTYPE a [<!ENTITY e 'boom'>]><a>&e;</a>", "<a '&e;' </a"},
      // Cut inside the second element: it and the root never close; the first did.
      {"<r><i>1</i><i>2", "<r <i '1' </i <i '2'"},
      {"<r><i>1</i></r", "<r <i '1' </i"},
      {"<r><i>1</i></r>", "<r <i '1' </i </r"},
      // An end tag inside a comment that never ends closes nothing; what was complete
      // before the fault stays as written.
      {"<a><c/><!-- cut </a>", "<a <c/>"},
      {"<a><c/></a></b>", "<a <c/> </a"},
      // Text outside the root element is no event; a CDATA section there is.
      {"\xEF\xBB\xBF lead<a>x</a>tail<![CDATA[z]]>", "<a 'x' </a [z]"},
      {"<!DOCTYPE a [<!ENTITY b '>'> <!-- > --> <![ IGNORE [ > ]]>]><a/>", "<a/>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(trace(c.xml), c.events);
  }
  EXPECT_EQ(trace("<a><b/><c/></a>", 2), "<a <b/>") << "the reader stops when asked";
  EXPECT_EQ(trace(std::string_view("<a>x\0</a>", 9)), "<a 'x'") << "a NUL byte ends the document";
}

TEST(XmlEventsTest, TextDecoding) {
  EXPECT_EQ(decode_xml_text("a &lt;&gt;&amp;&apos;&quot; &#65;&#x263A;"), "a <>&'\" A\xE2\x98\xBA");
  for (const char* bad : {"&nbsp;", "&#0;", "&#xD800;", "&#x110000;", "&amp", "\xFF", "&#12a;"}) {
    EXPECT_FALSE(decode_xml_text(bad)) << bad;
    // Appending takes back what a good start of the piece had already added.
    std::string out = "kept";
    EXPECT_FALSE(append_decoded_xml_text(out, std::string("&lt;ok ") + bad)) << bad;
    EXPECT_EQ(out, "kept") << bad;
  }
  std::string out = "kept";
  EXPECT_TRUE(append_decoded_xml_text(out, " &amp; \xE2\x98\xBA"));
  EXPECT_EQ(out, "kept & \xE2\x98\xBA");
}

}  // namespace
}  // namespace bv
