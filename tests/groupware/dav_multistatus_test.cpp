#include <gtest/gtest.h>

#include "base/xml_events.h"
#include "groupware/dav_multistatus.h"

namespace bv {
namespace {

std::string response(std::string_view prefix, std::string_view href, std::string_view data) {
  const std::string p(prefix);
  return "<" + p + "response><" + p + "href>" + std::string(href) + "</" + p + "href><" + p + "propstat><" + p +
         "prop><" + p + "getetag>\"e\"</" + p + "getetag><C:calendar-data>" + std::string(data) +
         "</C:calendar-data></" + p + "prop></" + p + "propstat></" + p + "response>";
}

std::string multistatus(std::string_view body) {
  return R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)" +
         std::string(body) + "</D:multistatus>";
}

TEST(DavMultistatusTest, ReadsHrefAndDataWhateverThePrefix) {
  const auto resources = parse_multistatus(
      multistatus(response("D:", "\n  /cal/a.ics \n", "BEGIN:VCALENDAR&#13;\n&lt;x&gt; &amp; &#x263A;\n") +
                  response("", "/cal/b.ics", "<![CDATA[B <raw> &amp;]]>") + response("x:", "/cal/c.ics", "C") +
                  "<D:Response><D:href>/cal/d.ics</D:href><C:calendar-data>D</C:calendar-data></D:Response>" +
                  response("D:", "/cal/gone.ics", "  \n ") + response("D:", "  ", "data") +
                  "<D:response><D:href>/cal/none.ics</D:href><D:status>HTTP/1.1 404 Not Found</D:status>"
                  "</D:response>"),
      "calendar-data");
  ASSERT_EQ(resources.size(), 3u);
  EXPECT_EQ(resources[0], (DavResource{"/cal/a.ics", "BEGIN:VCALENDAR\r\n<x> & \xE2\x98\xBA\n"}));
  EXPECT_EQ(resources[1], (DavResource{"/cal/b.ics", "B <raw> &amp;"}));
  EXPECT_EQ(resources[2], (DavResource{"/cal/c.ics", "C"}));
  EXPECT_TRUE(parse_multistatus(multistatus(response("D:", "/a", "x")), "address-data").empty());
}

TEST(DavMultistatusTest, AnUnknownEntitySkipsItsTextPieceOnly) {
  const auto resources = parse_multistatus(
      multistatus(response("D:", "/cal/a.ics", "kept<![CDATA[ and ]]>&nbsp;dropped")), "calendar-data");
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].data, "kept and ");
  // Declared entities are never expanded, and no DTD is read.
  const std::string with_dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e SYSTEM \"file:///etc/passwd\"><!ENTITY i \"inner\">]>" +
      multistatus(response("D:", "/cal/a.ics", "<![CDATA[x]]>&e;&i;"));
  const auto guarded = parse_multistatus(with_dtd, "calendar-data");
  ASSERT_EQ(guarded.size(), 1u);
  EXPECT_EQ(guarded[0].data, "x");
}

TEST(DavMultistatusTest, KeepsOnlyResponsesThatEndedBeforeAnError) {
  const std::string three =
      multistatus(response("D:", "/1", "one") + response("D:", "/2", "two") + response("D:", "/3", "three"));
  const std::size_t third = three.find("<D:response><D:href>/3");
  for (std::size_t cut : {third + 5, third + 40, three.find("three") + 3, three.rfind("</D:response>") + 4}) {
    const auto resources = parse_multistatus(three.substr(0, cut), "calendar-data");
    ASSERT_EQ(resources.size(), 2u) << three.substr(0, cut);
    EXPECT_EQ(resources[1].href, "/2");
  }
  // Only the document's own end is missing: all three ended.
  EXPECT_EQ(parse_multistatus(three.substr(0, three.rfind("</D:multistatus>")), "calendar-data").size(), 3u);
  // A mismatched end tag inside the third response.
  std::string mismatched = three;
  mismatched.replace(mismatched.find("</C:calendar-data>", third), 18, "</C:calendar-date>");
  EXPECT_EQ(parse_multistatus(mismatched, "calendar-data").size(), 2u);
  EXPECT_TRUE(parse_multistatus("", "calendar-data").empty());
  EXPECT_TRUE(parse_multistatus("not xml at all", "calendar-data").empty());
}

TEST(DavMultistatusTest, LocalNames) {
  EXPECT_EQ(xml_local_name("D:response"), "response");
  EXPECT_EQ(xml_local_name("a:b:href"), "href");
  EXPECT_EQ(xml_local_name("href"), "href");
  EXPECT_EQ(xml_local_name("x:\xFF"), "\xEF\xBF\xBD");
  std::string scratch;
  EXPECT_EQ(xml_local_name("D:href", scratch), "href");
  EXPECT_EQ(xml_local_name("x:a\xFF", scratch), "a\xEF\xBF\xBD");
  // A name that is only valid once replaced still matches the replaced text.
  const auto odd =
      parse_multistatus("<m><response><href>/a</href><x:d\xFF>data</x:d\xFF></response></m>", "d\xEF\xBF\xBD");
  EXPECT_EQ(odd.size(), 1u);
}

}  // namespace
}  // namespace bv
