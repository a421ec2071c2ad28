#include <gtest/gtest.h>

#include "groupware/vcard_reader.h"

namespace bv {
namespace {

std::string card(std::string_view lines) { return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + std::string(lines) + "END:VCARD\r\n"; }

TEST(VcardReaderTest, ReadsTheKnownPropertiesOfEachCard) {
  const auto contacts = parse_vcards(
      card("UID:42\r\nFN:Jürgen\\, Beispiel\r\nN:Beispiel;Jürgen;;;\r\nEMAIL;TYPE=INTERNET:  \r\n"
           "EMAIL;TYPE=INTERNET: j\\,b@example.test \r\nEMAIL:second@example.test\r\nTEL:+49 30 1\r\nTEL:+49 30 2\r\n"
           "ORG:Beispiel GmbH;Vertrieb;;\r\nTITLE:Leiter\r\nNOTE:Erste Zeile\\nzweite\r\n  Zeile\r\n") +
          "begin:vcard\r\nfn:Lower Case\r\nend:vcard\r\n" + card("EMAIL:only@example.test\r\n") +
          card("N:Nobody;;;;\r\n"),
      "acc1");
  ASSERT_EQ(contacts.size(), 3u);
  const Contact& a = contacts[0];
  EXPECT_EQ(a.id, "vcf-acc1-42");
  EXPECT_EQ(a.account_id, "acc1");
  EXPECT_EQ(a.display_name, "Jürgen, Beispiel");
  EXPECT_EQ(a.email, "j\\,b@example.test");  // the first non-blank one, trimmed, not unescaped
  EXPECT_EQ(a.phone, "+49 30 1");
  EXPECT_EQ(a.organization, "Beispiel GmbH;Vertrieb");
  EXPECT_EQ(a.role, "Leiter");
  EXPECT_EQ(a.notes, "Erste Zeile\nzweite Zeile");
  EXPECT_EQ(a.department, "");
  EXPECT_FALSE(a.remote_href);
  EXPECT_FALSE(a.photo_data_url);
  EXPECT_EQ(contacts[1].display_name, "Lower Case");
  EXPECT_EQ(contacts[1].email, "");
  EXPECT_EQ(contacts[1].id.size(), 36u);  // no UID: a random id
  EXPECT_EQ(contacts[2].display_name, "only@example.test");
}

TEST(VcardReaderTest, GroupedLinesQuotedParametersAndUnfinishedCards) {
  const auto contacts = parse_vcards(
      "BEGIN:VCARD\r\nFN:Lost\r\n" +
          card("FN:Grouped\r\nitem1.EMAIL;TYPE=\"work:main\":labelled@example.test\r\nitem1.X-ABLABEL:Work\r\n"
               "ITEM2.TEL:+1 555\r\nORG:Firma \\; Co;\r\n") +
          "BEGIN:VCARD\r\nFN:Never ended\r\n",
      "acc1");
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].display_name, "Grouped");
  EXPECT_EQ(contacts[0].email, "labelled@example.test");
  EXPECT_EQ(contacts[0].phone, "+1 555");
  EXPECT_EQ(contacts[0].organization, "Firma ; Co");
}

}  // namespace
}  // namespace bv
