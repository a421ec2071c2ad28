// JMAP Emails as stored messages: the field readers over canned Email JSON, the
// batch store against the fixture JMAP server (counting, inbox fallback, the raw
// download with its renewal and its size cap) and one signed message from Cyrus.
#include <gtest/gtest.h>

#include "jmap/jmap_call.h"
#include "jmap/jmap_email.h"
#include "jmap/jmap_session.h"
#include "net/http_session_pool.h"
#include "storage/db.h"
#include "storage/vault.h"
#include "store/accounts.h"
#include "store/folder_store.h"
#include "store/message_store.h"
#include "support/cyrus_peer.h"
#include "support/jmap_fixture_server.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace bv {
namespace {

using test::query_integer;
using test::query_texts;

TEST(JmapEmailFieldsTest, AddressesBodiesKeywordsAndFolders) {
  const std::tuple<const char*, std::string, std::string> addresses[] = {
      {R"([{"name":" Ann ","email":" ann@x.test "},{"name":"","email":"bob@x.test"}])", "Ann",
       "Ann <ann@x.test>, bob@x.test"},
      {R"([{"name":"Ann","email":"ann@x.test"}])", "Ann", "ann@x.test"},
      {R"([{"name":"ANN@X.test","email":"ann@x.test"},{"email":""},{"name":"C","email":"c@x.test"}])", "ANN@X.test",
       "ann@x.test, C <c@x.test>"},
      {R"([{"name":"No address"},{"email":"d@x.test"}])", "No address", "d@x.test"},
      {R"([])", "", ""},
      {R"("a@x.test")", "", ""},
  };
  for (const auto& [json, name, text] : addresses) {
    const auto got = parse_jmap_addresses(Json::parse(json));
    EXPECT_EQ(got.first_name, name) << json;
    EXPECT_EQ(got.text, text) << json;
  }

  const Json email = Json::parse(R"({"bodyValues":{"1":{"value":"one"},"2":{"value":"two"},"3":{"x":1}},
      "textBody":[{"partId":"1"},{"partId":"3"},{"partId":5},"x",{"partId":"2"}],"htmlBody":{"partId":"1"}})");
  EXPECT_EQ(jmap_body_text(email, "textBody"), "one\ntwo");
  EXPECT_EQ(jmap_body_text(email, "htmlBody"), "");
  EXPECT_EQ(jmap_body_text(Json::parse(R"({"textBody":[{"partId":"1"}]})"), "textBody"), "");

  const auto keywords = read_jmap_keywords(
      Json::parse(R"({"zeta":true,"$seen":true,"$flagged":true,"$junk":true,"$custom":true,"Alpha":true,"off":false})"));
  EXPECT_TRUE(keywords.is_read);
  EXPECT_TRUE(keywords.is_flagged);
  EXPECT_EQ(keywords.labels, (std::vector<std::string>{"Alpha", "zeta"}));
  EXPECT_FALSE(read_jmap_keywords(Json::parse(R"({"$seen":"true"})")).is_read);

  const JmapFolderMap folders{{"mI", {"fI", "inbox"}}, {"mT", {"fT", "trash"}}, {"mC", {"fC", "custom"}},
                              {"mC2", {"fC2", "custom"}}, {"mJ", {"fJ", "junk"}}};
  const std::pair<const char*, std::string> choices[] = {
      {R"({"mT":true,"mC":true,"mJ":true})", "fC"},
      {R"({"mT":true,"mI":true})", "fI"},
      {R"({"mC2":true,"mC":true})", "fC"},  // equal ranks: the first key in byte order
      {R"({"mI":false,"mT":true,"zz":true})", "fT"},
      {R"({"zz":true})", "none"},
      {R"(["mI"])", "none"},
  };
  for (const auto& [ids, expected] : choices) {
    const auto chosen = choose_jmap_folder(Json::parse(ids), folders);
    EXPECT_EQ(chosen ? chosen->folder_id : "none", expected) << ids;
  }
}

TEST(JmapEmailFieldsTest, RawMessageWantedForCryptoAndEinvoices) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"header:Content-Type:asText":" Multipart/Signed; protocol=\"application/pgp-signature\""})", true},
      {R"({"header:Content-Type:asText":"application/x-pkcs7-mime"})", true},
      {R"({"header:Content-Type:asText":"multipart/mixed"})", false},
      // Servers that refuse the text form give the raw field.
      {R"({"header:Content-Type":" multipart/encrypted;\r\n protocol=\"application/pgp-encrypted\""})", true},
      {R"({"attachments":[{"name":"SMIME.P7S"}]})", true},
      {R"({"attachments":[{"name":"x.bin","type":"application/PGP-keys"}]})", true},
      {R"({"attachments":[{"name":"factur-x.XML","size":5242880}]})", true},
      {R"({"attachments":[{"name":"big.xml","size":5242881}]})", false},
      {R"({"attachments":[{"name":"data","type":"text/xml"}]})", true},
      {R"({"attachments":[{"name":"scan.pdf","size":2000000}]})", false},
      {R"({"attachments":[{"name":"Rechnung_Mai.pdf","size":2000000}]})", true},
      {R"({"attachments":[{"name":"scan","type":"application/pdf","size":1500000}]})", true},
      {R"({"attachments":[{"name":"empty.pdf","size":0}]})", false},
      {R"({"attachments":[{"name":"photo.jpg","type":"image/jpeg","size":10}]})", false},
  };
  for (const auto& [json, wanted] : cases) EXPECT_EQ(needs_raw_message(Json::parse(json), ""), wanted) << json;
  EXPECT_TRUE(needs_raw_message(Json::object(), "text\n-----BEGIN PGP MESSAGE-----\n"));
}

TEST(JmapEmailFieldsTest, RecordFromTheEmailAlone) {
  const std::vector<std::string> trusted{"example.test"};
  const auto record = [&](const char* json) {
    auto m = stored_message_from_jmap_email(Json::parse(json), "j1", "f1", trusted);
    EXPECT_TRUE(m.has_value()) << json;
    return m.value_or(StoredMessage{});
  };
  const StoredMessage full = record(R"({"id":" E1 ","messageId":["m@x"],"inReplyTo":["r@x","s@x"],"subject":"Hi",
      "from":[{"name":"Ann","email":"ann@x.test"}],"to":[{"email":"b@x.test"}],"preview":"pre","size":1234,
      "keywords":{"$seen":true,"work":true},"receivedAt":"2025-03-01T10:00:00Z","hasAttachment":false,
      "attachments":[{"blobId":"B1","name":"a.txt","type":"text/plain","size":5,"disposition":"INLINE"},
                     {"blobId":"B2","cid":"c1","disposition":"attachment","size":-3},{"name":"no blob"}]})");
  EXPECT_EQ(full.remote_uid, " E1 ");
  EXPECT_EQ(full.message_id_header, "m@x");
  EXPECT_EQ(full.in_reply_to, "r@x");
  EXPECT_EQ(full.from_name, "Ann");
  EXPECT_EQ(full.from_addr, "ann@x.test");
  EXPECT_EQ(full.to_addrs, "b@x.test");
  EXPECT_EQ(full.snippet, "pre");
  EXPECT_EQ(full.size_bytes, 1234);
  EXPECT_TRUE(full.is_read);
  EXPECT_EQ(full.labels, std::vector<std::string>{"work"});
  EXPECT_EQ(full.auth_badges, default_auth_badges());
  ASSERT_EQ(full.attachments.size(), 2u);
  EXPECT_EQ(full.attachments[0].file_name, "a.txt");
  EXPECT_TRUE(full.attachments[0].is_inline);
  EXPECT_EQ(full.attachments[0].remote_blob_id, "B1");
  EXPECT_EQ(full.attachments[0].size_bytes, 5u);
  EXPECT_EQ(full.attachments[1].file_name, "attachment.bin");
  EXPECT_EQ(full.attachments[1].content_type, "application/octet-stream");
  EXPECT_TRUE(full.attachments[1].is_inline);
  EXPECT_EQ(full.attachments[1].size_bytes, 0u);
  EXPECT_TRUE(full.has_attachments);

  const std::tuple<const char*, std::string, std::string, std::string> defaults[] = {
      // json, subject, received, message id
      {R"({"id":"E2","sentAt":"2025-01-02T03:04:05Z"})", "(Kein Betreff)", "2025-01-02T03:04:05Z", "E2"},
      {R"({"id":"E3","receivedAt":null,"sentAt":"2025-01-02T03:04:05Z","subject":""})", "(Kein Betreff)",
       "2026-01-01T00:00:00Z", "E3"},
      {R"({"id":"E4","messageId":[7]})", "(Kein Betreff)", "2026-01-01T00:00:00Z", "E4"},
  };
  for (const auto& [json, subject, received, message_id] : defaults) {
    const StoredMessage m = record(json);
    EXPECT_EQ(m.subject, subject) << json;
    EXPECT_EQ(m.received_at_utc, received) << json;
    EXPECT_EQ(m.message_id_header, message_id) << json;
    EXPECT_EQ(m.size_bytes, 0) << json;
  }
  EXPECT_TRUE(record(R"({"id":"E5","hasAttachment":true})").has_attachments);
  EXPECT_FALSE(stored_message_from_jmap_email(Json::parse(R"({"id":""})"), "j1", "f1", trusted));
  EXPECT_FALSE(stored_message_from_jmap_email(Json::parse(R"({"id":5})"), "j1", "f1", trusted));

  // Only the trusted server's field counts, wherever a sender's forged one stands.
  const std::pair<const char*, std::string> badges[] = {
      {R"({"id":"A1","header:Authentication-Results:asText:all":
          ["mx.example.test; spf=fail smtp.mailfrom=x.test","evil.test; spf=pass; dkim=pass header.d=x.test; dmarc=pass"]})",
       "fail/none/none"},
      {R"({"id":"A2","header:Authentication-Results:asText:all":
          ["evil.test; spf=pass; dkim=pass header.d=x.test; dmarc=pass","mx.example.test; spf=pass smtp.mailfrom=x.test"]})",
       "pass/none/none"},
      {R"({"id":"A3","header:Authentication-Results:asText:all":["evil.test; spf=pass; dkim=pass; dmarc=pass"]})",
       "none/none/none"},
      {R"({"id":"A4","header:Authentication-Results:asText":"mx.example.test; dmarc=pass header.from=x.test"})",
       "none/none/pass"},
  };
  for (const auto& [json, expected] : badges) {
    const AuthBadges b = record(json).auth_badges;
    EXPECT_EQ(b.spf + "/" + b.dkim + "/" + b.dmarc, expected) << json;
  }
}

// A JMAP account on the fixture server with an inbox and a custom folder.
class StoreJmapEmailTest : public ::testing::Test {
 protected:
  StoreJmapEmailTest() : db_(test::open_test_database(dir_)), vault_(dir_.path(), nullptr, false) {
    fixture_.accept_basic("alice", "pw");
    account_.id = "j1";
    account_.kind = AccountKind::jmap;
    account_.email = "alice@example.test";
    account_.username = "alice";
    account_.server_url = fixture_.base_url();
    upsert_account(*db_, account_);
    inbox_ = upsert_folder(*db_, "j1", "mI", "Posteingang", "inbox", 1, std::nullopt);
    custom_ = upsert_folder(*db_, "j1", "mC", "Projekte", "custom", 50, std::nullopt);
    folders_ = {{"mI", {inbox_, "inbox"}}, {"mC", {custom_, "custom"}}};
    session_ = test::run_task(get_jmap_session(pool_, account_, password_));
  }
  std::uint64_t store(const std::string& emails) {
    const Json list = Json::parse(emails);
    return test::run_task(store_jmap_email(pool_, session_, *db_, vault_, account_, password_,
                                           std::vector<Json>(list.begin(), list.end()), folders_));
  }

  test::TempDir dir_;
  std::shared_ptr<DatabaseState> db_;
  VaultStore vault_;
  test::JmapFixtureServer fixture_;
  HttpSessionPool pool_;
  Account account_;
  SecretString password_{"pw"};
  std::string inbox_, custom_;
  JmapFolderMap folders_;
  JmapSession session_;
};

TEST_F(StoreJmapEmailTest, CountsNewUnreadInboxMailAndPlacesEveryEmail) {
  const std::string batch = R"([
      {"id":"E1","mailboxIds":{"mI":true},"keywords":{"$flagged":true,"  work ":true},"subject":"new"},
      {"id":"E2","mailboxIds":{"mI":true},"keywords":{"$seen":true}},
      {"id":"E3","mailboxIds":{"mC":true}},
      {"id":"E4","mailboxIds":{"unknown":true}},
      {"id":""},"not an object"])";
  EXPECT_EQ(store(batch), 2u);
  EXPECT_EQ(query_texts(*db_, "SELECT remote_uid || ' ' || folder_id || ' ' || labels_json FROM messages ORDER BY remote_uid"),
            (std::vector<std::string>{"E1 " + inbox_ + R"( ["  work "])", "E2 " + inbox_ + " []", "E3 " + custom_ + " []",
                                      "E4 " + inbox_ + " []"}));
  EXPECT_EQ(query_texts(*db_, "SELECT label FROM message_labels"), std::vector<std::string>{"work"});
  // Stored already: nothing new to count, and the Email's fields win.
  EXPECT_EQ(store(R"([{"id":"E1","mailboxIds":{"mC":true},"subject":"moved"}])"), 0u);
  EXPECT_EQ(query_texts(*db_, "SELECT subject || ' ' || folder_id FROM messages WHERE remote_uid = 'E1'"),
            std::vector<std::string>{"moved " + custom_});

  // Every entry skipped: the store is not called at all.
  const auto revision = db_->data_revision.load();
  EXPECT_EQ(store(R"([{"id":7},{"mailboxIds":{"mI":true}}])"), 0u);
  EXPECT_EQ(db_->data_revision.load(), revision);

  // Without an inbox an Email of no known mailbox is not stored.
  test::execute(*db_, "DELETE FROM folders WHERE special_use = 'inbox'");
  EXPECT_EQ(store(R"([{"id":"E9","mailboxIds":{"elsewhere":true}}])"), 0u);
  EXPECT_EQ(query_integer(*db_, "SELECT COUNT(*) FROM messages WHERE remote_uid = 'E9'"), 0);
}

constexpr const char* kSignedMessage =
    "From: Ann <ann@example.test>\r\n"
    "To: alice@example.test\r\n"
    "Subject: signed note\r\n"
    "Message-ID: <signed-1@example.test>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Signed words.\r\n"
    "--b1\r\n"
    "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
    "Content-Disposition: attachment; filename=\"signature.asc\"\r\n"
    "\r\n"
    "-----BEGIN PGP SIGNATURE-----\r\n"
    "iQEzBAEBCAAdFiEE\r\n"
    "-----END PGP SIGNATURE-----\r\n"
    "--b1--\r\n";

std::string signed_email(const std::string& id, const std::string& blob_id) {
  Json email = {{"id", id},
                {"blobId", blob_id},
                {"mailboxIds", {{"mI", true}}},
                {"subject", "signed note"},
                {"header:Content-Type:asText", R"(multipart/signed; protocol="application/pgp-signature")"},
                {"attachments", Json::array({{{"blobId", "SIG-" + id}, {"name", "signature.asc"}, {"size", 60}}})}};
  return json_to_text(Json::array({email}));
}

TEST_F(StoreJmapEmailTest, RawMessagesOnceWithOneRenewalAndNeverAboveTheCap) {
  // 401 first: the session is renewed once and the download repeated.
  test::TestHttpResponse raw;
  raw.body = kSignedMessage;
  fixture_.script("/jmap/download/u1/R1/message.eml", {test::json_response(401, "{}"), raw});
  EXPECT_EQ(store(signed_email("S1", "R1")), 1u);
  EXPECT_EQ(fixture_.requests_to("/jmap/download/u1/R1/message.eml").size(), 2u);
  EXPECT_EQ(fixture_.requests_to("/jmap/session").size(), 2u);
  EXPECT_EQ(fixture_.requests_to("/jmap/download/u1/R1/message.eml")[1].query, "type=message%2Frfc822");
  // The signed first part is what is shown: its attachments (none), not the signature.
  EXPECT_EQ(query_integer(*db_, "SELECT COUNT(*) FROM attachments a JOIN messages m ON m.id = a.message_id "
                                "WHERE m.remote_uid = 'S1'"),
            0);
  EXPECT_EQ(query_texts(*db_, "SELECT (instr(b.raw_headers, 'multipart/signed') > 0) || ' ' || "
                              "json_extract(b.crypto_info_json, '$.detail') || ' ' || m.subject FROM messages m "
                              "JOIN message_bodies b ON b.message_id = m.id WHERE m.remote_uid = 'S1'"),
            std::vector<std::string>{"1 OpenPGP-Signaturblock konnte nicht gelesen werden. signed note"});

  // Stored already: no second download.
  EXPECT_EQ(store(signed_email("S1", "R1")), 0u);
  EXPECT_EQ(fixture_.requests_to("/jmap/download/u1/R1/message.eml").size(), 2u);

  // Above the cap, announced or chunked: the Email alone with its blob ids.
  test::TestHttpResponse announced;
  announced.generated_body_bytes = kJmapRawMessageLimit + 1;
  test::TestHttpResponse chunked = announced;
  chunked.chunked = true;
  fixture_.script("/jmap/download/u1/R2/message.eml", {announced});
  fixture_.script("/jmap/download/u1/R3/message.eml", {chunked});
  EXPECT_EQ(store(signed_email("S2", "R2")), 1u);
  EXPECT_EQ(store(signed_email("S3", "R3")), 1u);
  EXPECT_EQ(query_texts(*db_, "SELECT m.remote_uid || ' ' || a.remote_blob_id || ' ' || length(a.blob_path) FROM attachments a "
                              "JOIN messages m ON m.id = a.message_id WHERE m.remote_uid IN ('S2', 'S3') ORDER BY 1"),
            (std::vector<std::string>{"S2 SIG-S2 0", "S3 SIG-S3 0"}));
  EXPECT_EQ(fixture_.requests_to("/jmap/download/u1/R2/message.eml").size(), 1u);
}

TEST(StoreJmapEmailCyrusTest, SignedMessageFromCyrusIsDownloadedAndReadWhole) {
  const auto& peer = test::cyrus_peer();
  test::deliver_to_cyrus(peer, kSignedMessage);
  test::TempDir dir;
  auto db = test::open_test_database(dir);
  VaultStore vault(dir.path(), nullptr, false);
  HttpSessionPool pool;
  const Account account = test::cyrus_jmap_account(peer, "c1");
  upsert_account(*db, account);
  const SecretString password(peer.password);

  const Json calls = Json::parse(R"([
      ["Mailbox/get", {"accountId": "alice"}, "m0"],
      ["Email/query", {"accountId": "alice"}, "q0"],
      ["Email/get", {"accountId": "alice", "#ids": {"resultOf": "q0", "name": "Email/query", "path": "/ids"},
        "properties": ["id", "blobId", "mailboxIds", "keywords", "size", "receivedAt", "messageId", "subject", "from",
                       "to", "preview", "hasAttachment", "attachments", "textBody", "htmlBody", "bodyValues",
                       "header:Content-Type", "header:Authentication-Results:asText:all"],
        "fetchTextBodyValues": true, "fetchHTMLBodyValues": true}, "e0"]])");
  const auto result = test::run_task(jmap_call(calls, pool, account, password,
                                               {std::string(kJmapCoreCapability), std::string(kJmapMailCapability)}));
  const auto mailboxes = find_method_response(result.method_responses, "m0");
  const auto emails = find_method_response(result.method_responses, "e0");
  ASSERT_TRUE(mailboxes && emails && emails->name == "Email/get") << json_to_text(Json(result.method_responses));
  const JmapFolderMap folders = store_jmap_mailboxes(*db, "c1", mailboxes->arguments["list"]);
  std::vector<Json> list;
  for (const auto& email : emails->arguments["list"]) {
    if (email.value("subject", "") == "signed note") list.push_back(email);
  }
  ASSERT_EQ(list.size(), 1u) << emails->arguments.dump();
  EXPECT_EQ(test::run_task(store_jmap_email(pool, result.session, *db, vault, account, password, list, folders)), 1u);
  EXPECT_EQ(query_texts(*db, "SELECT f.special_use || ' ' || m.subject || ' ' || m.from_addr FROM messages m "
                             "JOIN folders f ON f.id = m.folder_id"),
            std::vector<std::string>{"inbox signed note ann@example.test"});
  EXPECT_EQ(query_integer(*db, "SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(query_texts(*db, "SELECT (instr(raw_headers, 'Message-ID: <signed-1@example.test>') > 0) || ' ' || "
                             "json_extract(crypto_info_json, '$.signatureStatus') || ' ' || text_body FROM message_bodies"),
            std::vector<std::string>{"1 invalid Signed words."});
}

}  // namespace
}  // namespace bv
