#include <gtest/gtest.h>

#include "base/error.h"
#include "imap/imap_client.h"
#include "imap/imap_parser.h"

namespace bv {
namespace {

std::string parse_error_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(ImapQuoting, EscapesBackslashBeforeQuoteAndRefusesControlBytes) {
  EXPECT_EQ(quote_imap_string(R"(a\b"c)"), R"(a\\b\"c)");
  EXPECT_EQ(quote_imap_string(""), "");
  EXPECT_EQ(quote_imap_string("Entw&APw-rfe"), "Entw&APw-rfe");
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    EXPECT_EQ(parse_error_of([&] { quote_imap_string(bad); }), "Ungültige Steuerzeichen in IMAP-Parameter abgelehnt");
  }
  EXPECT_FALSE(imap_value_needs_literal("plain ascii \"\\"));
  EXPECT_TRUE(imap_value_needs_literal("pässwort"));
}

TEST(ImapQuoting, TagsArePaddedToFourDigits) {
  EXPECT_EQ(imap_tag(1), "A0001");
  EXPECT_EQ(imap_tag(2), "A0002");
  EXPECT_EQ(imap_tag(9999), "A9999");
  EXPECT_EQ(imap_tag(10000), "A10000");
}

// Names that encode and decode into each other.
struct Utf7Pair {
  std::string encoded;
  std::string display;
};
const Utf7Pair kUtf7RoundTrip[] = {
    {"Entw&APw-rfe", "Entwürfe"},
    {"Gel&APY-schte Elemente", "Gelöschte Elemente"},
    {"INBOX", "INBOX"},
    {"Tom &- Jerry", "Tom & Jerry"},
    {"A&-B", "A&B"},
    {"&2D3eAA-", "\xF0\x9F\x98\x80"},  // surrogate pair (U+1F600)
    {"&A,8-", "\xCF\xBF"},               // "," stands for "/" (U+03FF)
    {"&AOQA9gD8-", "äöü"},                 // three units: no "=" padding
    {"&AOQ-x&APY-", "äxö"},                // one unit: two bytes, three characters
    {"a&AAkACg-b", "a\t\nb"},              // control characters are encoded too
    {"&AH8-", "\x7F"},
    {"B&APw-ro &- Ablage/2024", "Büro & Ablage/2024"},
    {"", ""},
};

TEST(ImapUtf7, EncodesAndDecodesEachOther) {
  for (const auto& p : kUtf7RoundTrip) {
    EXPECT_EQ(encode_imap_utf7(p.display), p.encoded) << p.display;
    EXPECT_EQ(decode_imap_utf7(p.encoded), p.display) << p.encoded;
  }
  EXPECT_EQ(encode_imap_utf7("caf\xE9"), "caf&,,0-");  // ill-formed UTF-8 reads as U+FFFD
}

TEST(ImapUtf7, DecodeKeepsMalformedRuns) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a&b", "a&b"},                  // no "-" after the "&"
      {"trailing&", "trailing&"},
      {"&AA-", "&AA-"},                // one byte: odd count
      {"&2D0-", "&2D0-"},              // unpaired high surrogate
      {"&3gA-", "&3gA-"},              // lone low surrogate
      {"&A!8-x", "&A!8-x"},            // not Base64
      {"Grüße", "Grüße"},              // UTF-8 text is kept as it is
      {"caf\xE9", "café"},             // a stray byte is read as Latin-1
  };
  for (const auto& c : cases) EXPECT_EQ(decode_imap_utf7(c.in), c.out) << c.in;
}

TEST(ImapResponses, CapabilitiesOfUntaggedLines) {
  const std::vector<std::string> lines{"* OK [CAPABILITY IMAP4rev1 X] hi\r\n", "* CAPABILITY IMAP4rev1 UIDPLUS  MOVE\r\n",
                                       "* capability AUTH=PLAIN\r\n", "* 2 EXISTS\r\n"};
  EXPECT_EQ(parse_imap_capabilities(lines), (std::vector<std::string>{"IMAP4rev1", "UIDPLUS", "MOVE", "AUTH=PLAIN"}));
}

TEST(ImapResponses, ExistsCountsAndLiteralAnnouncements) {
  EXPECT_EQ(parse_imap_exists("* 12 EXISTS\r\n"), 12u);
  EXPECT_EQ(parse_imap_exists("* 13 exists\r\n"), 13u);
  EXPECT_EQ(parse_imap_exists("* +7 EXISTS\r\n"), 7u);
  EXPECT_EQ(parse_imap_exists("* 0 EXISTS"), 0u);
  EXPECT_EQ(parse_imap_exists("* 18446744073709551615 EXISTS\r\n"), 18446744073709551615ull);
  EXPECT_EQ(parse_imap_exists("* 18446744073709551616 EXISTS\r\n"), std::nullopt);
  EXPECT_EQ(parse_imap_exists("* 2 RECENT\r\n"), std::nullopt);
  EXPECT_EQ(parse_imap_exists("* x EXISTS\r\n"), std::nullopt);
  EXPECT_EQ(parse_imap_exists("A0001 5 EXISTS\r\n"), std::nullopt);

  EXPECT_EQ(parse_imap_uidvalidity("* OK [UIDVALIDITY 1765432100] UIDs valid\r\n"), 1765432100u);
  EXPECT_EQ(parse_imap_uidvalidity("* ok [uidvalidity 7]\r\n"), 7u);
  EXPECT_EQ(parse_imap_uidvalidity("* OK [UIDVALIDITY 4294967295] max\r\n"), 4294967295u);
  EXPECT_EQ(parse_imap_uidvalidity("* OK [UIDVALIDITY 4294967296] too large\r\n"), std::nullopt);
  EXPECT_EQ(parse_imap_uidvalidity("* OK [UIDVALIDITY 0] zero\r\n"), std::nullopt);
  EXPECT_EQ(parse_imap_uidvalidity("* OK [UIDNEXT 5] next\r\n"), std::nullopt);
  EXPECT_EQ(parse_imap_uidvalidity("A0002 OK [UIDVALIDITY 5] tagged\r\n"), std::nullopt);

  EXPECT_EQ(imap_trailing_literal_size("* 1 FETCH (BODY[] {42}\r\n"), 42u);
  EXPECT_EQ(imap_trailing_literal_size("* LIST () \"/\" {5}\n"), 5u);
  EXPECT_EQ(imap_trailing_literal_size("* 1 FETCH (BINARY[] ~{3}\r\n"), 3u);
  EXPECT_EQ(imap_trailing_literal_size("A1 APPEND x {7+}\r\n"), 7u);
  EXPECT_EQ(imap_trailing_literal_size("* OK {5}"), std::nullopt);  // no line end: nothing follows
  EXPECT_EQ(imap_trailing_literal_size("* OK {x}\r\n"), std::nullopt);
  EXPECT_EQ(imap_trailing_literal_size("* OK done\r\n"), std::nullopt);
}

TEST(ImapResponses, FramerNeverTakesLiteralContentForAResponseStart) {
  const std::vector<std::string> lines = {
      "* 1 FETCH (BODY[] {24}\r\n",
      "A0002 OK looks tagged\r\n",  // 23 bytes of literal ...
      "x) {4}\r\n",                 // ... 1 more, then another literal
      "ab\r\n",                     // exactly the 4 bytes: the response goes on
      ")\r\n",
      "A0002 OK done\r\n",
  };
  ImapResponseFramer framer;
  std::vector<bool> starts;
  for (const auto& line : lines) starts.push_back(framer.starts_response(line));
  EXPECT_EQ(starts, (std::vector<bool>{true, false, false, false, false, true}));

  const auto joined = imap_join_responses(lines);
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0], "* 1 FETCH (BODY[] {24}\r\nA0002 OK looks tagged\r\nx) {4}\r\nab\r\n)\r\n");
}

TEST(ImapListParsing, TokenizesFlagsDelimiterAndNames) {
  struct Case {
    std::string line;
    std::vector<std::string> flags;
    std::optional<std::string> delimiter;
    std::string mailbox;
  } cases[] = {
      {"* LIST (\\HasNoChildren \\Drafts) \"/\" Drafts\r\n", {"\\hasnochildren", "\\drafts"}, "/", "Drafts"},
      {"* LIST () \".\" \"Sent Items\"\r\n", {}, ".", "Sent Items"},
      {"* LIST (\\Noselect) NIL Archiv\r\n", {"\\noselect"}, std::nullopt, "Archiv"},
      {"* LIST () \"\" flat\r\n", {}, std::nullopt, "flat"},
      {"* LIST () \"\\\\\" \"a\\\\b\"\r\n", {}, "\\", "a\\b"},
      {"* LIST () \"/\" \"Say \\\"hi\\\"\"\r\n", {}, "/", "Say \"hi\""},
      {"* LIST () \"/\" \"Q1) Plans (draft) \"\r\n", {}, "/", "Q1) Plans (draft) "},
      {"* LIST () \"/\" {9}\r\nTwo\r\nLine\r\n", {}, "/", "Two\r\nLine"},
      {"* LIST (\\HasChildren) \"/\" Foo (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n", {"\\haschildren"}, "/", "Foo"},
  };
  for (const auto& c : cases) {
    auto entry = parse_imap_list_response(c.line);
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(entry->flags, c.flags) << c.line;
    EXPECT_EQ(entry->delimiter, c.delimiter) << c.line;
    EXPECT_EQ(entry->mailbox, c.mailbox) << c.line;
  }
  for (std::string bad : {"* LIST \"/\" x\r\n", "* LIST () \"/\" \"open\r\n", "* LIST () \"/\" {20}\r\nshort\r\n",
                          "* LIST (\\x \"/\" y\r\n", "* LSUB () \"/\" x\r\n"}) {
    EXPECT_FALSE(parse_imap_list_response(bad)) << bad;
  }
}

struct FolderRow {
  std::string remote_id;
  std::string name;
  std::string special_use;
  std::optional<std::string> parent;
  int sort_order;
  bool operator==(const FolderRow&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FolderRow& r) {
  return os << r.remote_id << " | " << r.name << " | " << r.special_use << " | " << r.parent.value_or("-") << " | "
            << r.sort_order;
}

std::vector<FolderRow> rows_of(const std::vector<std::string>& lines) {
  std::vector<FolderRow> rows;
  for (const auto& f : imap_folders_from_list(lines)) {
    rows.push_back({f.remote_id, f.name, f.special_use, f.parent_remote_id, f.sort_order});
  }
  return rows;
}

TEST(ImapFolderListing, BuildsRecordsFromAServerWithSpecialUseFlags) {
  const std::vector<std::string> lines = {
      "* LIST (\\HasChildren) \"/\" INBOX\r\n",
      "* LIST (\\HasNoChildren) \"/\" INBOX/inbox\r\n",
      "* LIST (\\HasNoChildren \\Drafts) \"/\" Drafts\r\n",
      "* LIST (\\HasNoChildren \\Sent) \"/\" \"Gesendet\"\r\n",
      "* LIST (\\HasNoChildren) \"/\" \"Sent Items\"\r\n",  // the flag above decides "sent"
      "* LIST (\\HasNoChildren) \"/\" Entw&APw-rfe\r\n",   // and here "drafts"
      "* LIST (\\NoSelect \\HasChildren) \"/\" Projekte\r\n",
      "* LIST (\\HasNoChildren) \"/\" Projekte/Papierkorb\r\n",
      "* LIST (\\HasNoChildren \\Archive) \"/\" Projekte/2024\r\n",
      "* LIST (\\HasNoChildren \\Trash) \"/\" \"Gel&APY-schte Elemente\"\r\n",
      "* LIST (\\NonExistent) \"/\" Gone\r\n",
      "* list () \"/\" lowercase\r\n",
      "* STATUS INBOX (MESSAGES 2)\r\n",
  };
  const std::vector<FolderRow> expected = {
      {"INBOX", "Posteingang", "inbox", std::nullopt, 1},
      {"INBOX/inbox", "inbox", "custom", "INBOX", 50},
      {"Drafts", "Drafts", "drafts", std::nullopt, 2},
      {"Gesendet", "Gesendet", "sent", std::nullopt, 3},
      {"Sent Items", "Sent Items", "custom", std::nullopt, 50},
      {"Entw&APw-rfe", "Entwürfe", "custom", std::nullopt, 50},
      {"Projekte/Papierkorb", "Papierkorb", "custom", "Projekte", 50},
      {"Projekte/2024", "2024", "archive", "Projekte", 4},
      {"Gel&APY-schte Elemente", "Gelöschte Elemente", "trash", std::nullopt, 6},
  };
  EXPECT_EQ(rows_of(lines), expected);
}

TEST(ImapFolderListing, NamesDecideWithoutFlagsAndQuotedNamesStayExact) {
  const std::vector<std::string> lines = {
      "* LIST () \".\" inbox\r\n",
      "* LIST () \".\" Entw&APw-rfe\r\n",
      "* LIST () \".\" \"Sent Drafts\"\r\n",
      "* LIST () \".\" \"Sent Items\"\r\n",
      "* LIST () \".\" \"Gesendete Objekte\"\r\n",
      "* LIST () \".\" \"Junk E-Mail\"\r\n",
      "* LIST () \".\" \"Deleted Items\"\r\n",
      "* LIST () \".\" Archiv\r\n",
      "* LIST () \".\" Presentations\r\n",
      "* LIST () \".\" Entwicklung\r\n",
      "* LIST () \".\" Sentinel\r\n",
      "* LIST () \".\" \"Say \\\"hi\\\") now\"\r\n",
      "* LIST () \".\" \"Archiv.Sent\"\r\n",
      "* LIST () \".\" {11}\r\n",
      "Kunden.Spam\r\n",
      "* LIST () NIL \"a.b\"\r\n",
      "* LIST () \"\" \"c.d\"\r\n",
      "* LIST () \".\" .Hidden\r\n",
  };
  const std::vector<FolderRow> expected = {
      {"inbox", "Posteingang", "inbox", std::nullopt, 1},
      {"Entw&APw-rfe", "Entwürfe", "drafts", std::nullopt, 2},
      {"Sent Drafts", "Sent Drafts", "drafts", std::nullopt, 2},
      {"Sent Items", "Sent Items", "sent", std::nullopt, 3},
      {"Gesendete Objekte", "Gesendete Objekte", "sent", std::nullopt, 3},
      {"Junk E-Mail", "Junk E-Mail", "junk", std::nullopt, 5},
      {"Deleted Items", "Deleted Items", "trash", std::nullopt, 6},
      {"Archiv", "Archiv", "archive", std::nullopt, 4},
      {"Presentations", "Presentations", "custom", std::nullopt, 50},
      {"Entwicklung", "Entwicklung", "custom", std::nullopt, 50},
      {"Sentinel", "Sentinel", "custom", std::nullopt, 50},
      {"Say \"hi\") now", "Say \"hi\") now", "custom", std::nullopt, 50},
      {"Archiv.Sent", "Sent", "custom", "Archiv", 50},  // sub-folders go by flags only
      {"Kunden.Spam", "Spam", "custom", "Kunden", 50},
      {"a.b", "a.b", "custom", std::nullopt, 50},
      {"c.d", "c.d", "custom", std::nullopt, 50},
      {".Hidden", "Hidden", "custom", std::nullopt, 50},  // an empty parent is none
  };
  EXPECT_EQ(rows_of(lines), expected);
}

TEST(ImapFolderListing, FallsBackToTheInbox) {
  const FolderRow inbox{"INBOX", "Posteingang", "inbox", std::nullopt, 1};
  EXPECT_EQ(rows_of({}), std::vector<FolderRow>{inbox});
  EXPECT_EQ(rows_of({"* LIST (\\Noselect) \"/\" Public\r\n", "* LIST (\\NOSELECT) \"/\" \"\"\r\n",
                     "* LIST () \"/\" \"\"\r\n"}),
            std::vector<FolderRow>{inbox});
}

TEST(ImapSpecialUse, FlagsAndWordsInRuleOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string use;
    int order;
  } cases[] = {
      {"INBOX", {"\\sent"}, "inbox", 1},
      {"Irgendwas", {"\\sent"}, "sent", 3},
      {"Drafts", {"\\sent"}, "drafts", 2},  // the drafts rule comes first
      {"Outbox", {"\\junk"}, "junk", 5},
      {"ENTWÜRFE", {}, "drafts", 2},        // Unicode lower case
      {"Entwurf", {}, "drafts", 2},
      {"Sent-Mail", {}, "sent", 3},
      {"Mail/Sent", {}, "sent", 3},
      {"Archive 2024", {}, "archive", 4},
      {"Spam", {}, "junk", 5},
      {"GELÖSCHTE OBJEKTE", {}, "trash", 6},
      {"Trash", {}, "trash", 6},
      {"Papierkorb", {}, "trash", 6},
      {"Represent", {}, "custom", 50},
      {"Unsent", {}, "custom", 50},
      {"Notizen", {}, "custom", 50},
      {"Notizen", {"\\sentx"}, "custom", 50},  // flags match whole
  };
  for (const auto& c : cases) {
    auto use = special_use_for_folder(c.name, c.flags);
    EXPECT_EQ(use.special_use, c.use) << c.name;
    EXPECT_EQ(use.sort_order, c.order) << c.name;
  }
  ImapNameRules no_sent_names;
  no_sent_names.sent = false;
  EXPECT_EQ(special_use_for_folder("Sent", {}, no_sent_names).special_use, "custom");
  EXPECT_EQ(special_use_for_folder("Sent", {"\\sent"}, no_sent_names).special_use, "sent");
  EXPECT_EQ(special_use_for_folder("Sent Drafts", {}, no_sent_names).special_use, "drafts");
}

TEST(ImapConnectSettings, DerivesFromAccountFields) {
  auto s = imap_connect_settings("  imap.example.org \t", std::nullopt, std::nullopt, std::nullopt, "a@example.org");
  EXPECT_EQ(s.host, "imap.example.org");
  EXPECT_EQ(s.tls_mode, "tls");
  EXPECT_EQ(s.port, 993);
  EXPECT_EQ(s.username, "a@example.org");

  s = imap_connect_settings("h", std::string(" STARTTLS "), 143, std::string("  bob  "), "b@example.org");
  EXPECT_EQ(s.tls_mode, " STARTTLS ");  // kept as stored
  EXPECT_EQ(s.port, 143);
  EXPECT_EQ(s.username, "bob");

  EXPECT_EQ(imap_connect_settings("h", {}, {}, std::string("   "), "c@example.org").username, "c@example.org");
  EXPECT_EQ(parse_error_of([] { imap_connect_settings(std::string("   "), {}, {}, {}, "x"); }), "IMAP-Host fehlt");
  EXPECT_EQ(parse_error_of([] { imap_connect_settings(std::nullopt, {}, {}, {}, "x"); }), "IMAP-Host fehlt");

  // Trimmed in the Unicode sense: no-break space, em space, ideographic space.
  s = imap_connect_settings("\u00A0imap.example.org\u2003", {}, {}, std::string("\u3000bob\u00A0"), "d@example.org");
  EXPECT_EQ(s.host, "imap.example.org");
  EXPECT_EQ(s.username, "bob");
  EXPECT_EQ(imap_connect_settings("h", {}, {}, std::string("\u00A0"), "e@example.org").username, "e@example.org");
  EXPECT_EQ(parse_error_of([] { imap_connect_settings(std::string("\u2003"), {}, {}, {}, "x"); }), "IMAP-Host fehlt");
}

TEST(ImapUidSets, RunsSortedDedupedAndSplitBelowTheLimit) {
  EXPECT_EQ(imap_uid_sets({"3", "1", "2", "2", "10", "12", "11", "20"}, 100),
            (std::vector<std::string>{"1:3,10:12,20"}));
  // Only UIDs: no letters, signs, blanks, zero, or numbers beyond 32 bits.
  EXPECT_EQ(imap_uid_sets({"", "x", "+4", "-4", "4 5", "0", "4294967296", "123456789012345678901", "4294967295", "7"}, 100),
            (std::vector<std::string>{"7,4294967295"}));
  EXPECT_TRUE(imap_uid_sets({"local-1", "abc"}, 100).empty());
  // Every set stays within the limit and together they name every UID once.
  std::vector<std::string> uids;
  for (int i = 1; i <= 3000; i += 2) uids.push_back(std::to_string(i));
  const auto sets = imap_uid_sets(uids, 64);
  ASSERT_GT(sets.size(), 1u);
  std::string joined;
  for (const auto& set : sets) {
    EXPECT_LE(set.size(), 64u);
    joined += (joined.empty() ? "" : ",") + set;
  }
  std::string expected;
  for (const auto& uid : uids) expected += (expected.empty() ? "" : ",") + uid;
  EXPECT_EQ(joined, expected);
}

TEST(ImapResponseCodes, CopyuidTargetAndSearchHits) {
  const std::pair<std::string, std::optional<std::string>> copyuid[] = {
      {"* OK [COPYUID 1700000000 5 41] Moved UIDs.\r\n", "41"},
      {"A0007 OK [copyuid 9 5 42] Done\r\n", "42"},
      {"A0007 OK [COPYUID 9 5:6 41:42] Done\r\n", std::nullopt},
      {"A0007 OK [COPYUID 9 5,7 41,43] Done\r\n", std::nullopt},
      {"A0007 OK [COPYUID 9 5 0] Done\r\n", std::nullopt},
      {"A0007 OK [COPYUID 9 5 41 Done\r\n", std::nullopt},
      {"A0007 OK Done\r\n", std::nullopt},
  };
  for (const auto& [line, uid] : copyuid) EXPECT_EQ(parse_imap_copyuid_target(line), uid) << line;
  const std::pair<std::string, std::optional<std::string>> appenduid[] = {
      {"A0007 OK [APPENDUID 1700000000 42] Append completed.\r\n", "42"},
      {"A0007 OK [appenduid 9 4294967295] Done\r\n", "4294967295"},
      {"A0007 OK [APPENDUID 9 4294967296] Done\r\n", std::nullopt},
      {"A0007 OK [APPENDUID 9 41:42] Done\r\n", std::nullopt},
      {"A0007 OK [APPENDUID 9] Done\r\n", std::nullopt},
      {"A0007 OK [COPYUID 9 5 41] Done\r\n", std::nullopt},
  };
  for (const auto& [line, uid] : appenduid) EXPECT_EQ(parse_imap_appenduid(line), uid) << line;

  EXPECT_EQ(parse_imap_search({"* SEARCH 4 17\r\n", "* 3 EXISTS\r\n", "* search 9\r\n"}),
            (std::vector<std::string>{"4", "17", "9"}));
  EXPECT_TRUE(parse_imap_search({"* SEARCH\r\n", "* SEARCHING 5\r\n"}).empty());
}

}  // namespace
}  // namespace bv
