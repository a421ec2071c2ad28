// Signed and encrypted mail on every road into the store: synchronised from Dovecot
// over IMAP, from Cyrus over JMAP, through the collaboration-server fake that serves
// Cyrus' JMAP, and imported from EML and MBOX files. Each message keeps its crypto
// status, and the detail shows the text of its content under the outer header.
#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "imap/imap_client.h"
#include "jmap/jmap_sync.h"
#include "net/http_session_pool.h"
#include "server_api/api_sync.h"
#include "storage/db.h"
#include "storage/vault.h"
#include "store/accounts.h"
#include "support/app_fixture.h"
#include "support/brivant_server_fake.h"
#include "support/cyrus_peer.h"
#include "support/dovecot_peer.h"
#include "support/gpg_keys.h"
#include "support/imap_test_mailbox.h"
#include "support/run_task.h"
#include "support/smime_mail.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "support/test_pki.h"
#include "sync/account_sync.h"

namespace bv {
namespace {

using test::run_task;

constexpr std::string_view kSecretText = "Geheime Nachricht";

struct RoadMessage {
  std::string kind;
  std::string raw;  // CR LF throughout
  std::string from;
  std::string status;  // expected signatureStatus
  bool decrypted;
};

// The outer header of every road message: its own subject and Message-ID.
std::string outer_header(std::string_view from, const std::string& kind) {
  return "From: " + std::string(from) + "\r\nTo: owner@example.test\r\nSubject: Road " + kind +
         "\r\nMessage-ID: <road-" + kind + "@example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n";
}

// openssl's message with our outer header in place of its own three lines.
std::string openssl_message(const std::string& message, const std::string& kind) {
  const std::size_t mime = message.find("MIME-Version");
  return outer_header("Alice Sender <alice@example.test>", kind) + test::with_crlf(message.substr(mime));
}

struct RoadMail {
  test::GpgHome gpg;
  std::string pgp_secret, sam_public;
  std::vector<RoadMessage> messages;  // the six kinds, then a plain one

  RoadMail() {
    gpg.run("--passphrase '' --quick-generate-key 'Olga Own <owner@example.test>' future-default default never");
    gpg.run("--passphrase '' --quick-generate-key 'Sam Sender <sam@example.test>' future-default default never");
    pgp_secret = gpg.run("--armor --passphrase '' --pinentry-mode loopback --export-secret-keys owner@example.test");
    sam_public = gpg.run("--armor --export sam@example.test");
    const std::string entity = "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(kSecretText) + "\r\n";
    const std::string sign = "--passphrase '' --trust-model always --digest-algo SHA256 -u sam@example.test ";
    const std::string encrypt = "--armor --trust-model always -r owner@example.test --encrypt -o - ";
    const std::string sam = "Sam Sender <sam@example.test>";
    const std::string encrypted_entity = test::with_crlf(gpg.run(encrypt + gpg.file("entity", entity)));
    messages.push_back({"pgpmime-encrypted",
                        outer_header(sam, "pgpmime-encrypted") +
                            "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
                            "boundary=\"e1\"\r\n\r\n--e1\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: "
                            "1\r\n\r\n--e1\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            encrypted_entity + "\r\n--e1--\r\n",
                        "sam@example.test", "none", true});
    const std::string signature = test::with_crlf(gpg.run(sign + "--armor --detach-sign -o - " + gpg.file("first", entity)));
    messages.push_back({"pgpmime-signed",
                        outer_header(sam, "pgpmime-signed") +
                            "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; "
                            "micalg=pgp-sha256; boundary=\"s1\"\r\n\r\n--s1\r\n" +
                            entity + "\r\n--s1\r\nContent-Type: application/pgp-signature\r\n\r\n" + signature +
                            "\r\n--s1--\r\n",
                        "sam@example.test", "valid", false});
    const test::SmimeMail& m = test::smime_mail();
    messages.push_back({"smime-encrypted", openssl_message(m.enc_aes256, "smime-encrypted"), "alice@example.test",
                        "none", true});
    messages.push_back({"smime-signed", openssl_message(m.signed_cms, "smime-signed"), "alice@example.test", "valid",
                        false});
    messages.push_back({"inline-encrypted",
                        outer_header(sam, "inline-encrypted") + "Content-Type: text/plain\r\n\r\n" +
                            test::with_crlf(gpg.run(encrypt + gpg.file("text", std::string(kSecretText) + "\n"))),
                        "sam@example.test", "none", true});
    messages.push_back({"cleartext-signed",
                        outer_header(sam, "cleartext-signed") + "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                            test::with_crlf(gpg.run(sign + "--clearsign -o - " +
                                                    gpg.file("clear", std::string(kSecretText) + "\n"))),
                        "sam@example.test", "valid", false});
    messages.push_back({"plain", outer_header(sam, "plain") + "Content-Type: text/plain\r\n\r\nNur Text\r\n",
                        "sam@example.test", "", false});
  }
};

const RoadMail& road_mail() {
  static const RoadMail mail;
  return mail;
}

// An application with the user's OpenPGP and S/MIME keys and the two senders'.
struct KeyedApp {
  test::AppFixture f;
  KeyedApp() {
    const RoadMail& r = road_mail();
    const test::SmimeMail& m = test::smime_mail();
    f.state()->http_pool = std::make_shared<HttpSessionPool>();
    for (const auto& armored : {r.pgp_secret, r.sam_public}) {
      EXPECT_TRUE(f.invoke("main", "crypto_import_pgp", Json{{"armored", armored}}).ok);
    }
    EXPECT_TRUE(f.invoke("main", "crypto_import_smime_p12",
                         Json{{"p12Base64", base64_encode(m.text("own.p12"))}, {"passphrase", "pw"}})
                    .ok);
    EXPECT_TRUE(f.invoke("main", "crypto_import_smime_cert", Json{{"pemOrBase64", m.alice_pem}}).ok);
  }

  // Every road message stored under `account_id` shows its status and content.
  void expect_every_kind(const std::string& account_id, bool with_date = true) {
    for (const RoadMessage& message : road_mail().messages) {
      SCOPED_TRACE(message.kind);
      const auto ids = test::query_texts(*f.state()->db, "SELECT id FROM messages WHERE account_id = '" + account_id +
                                                             "' AND subject = 'Road " + message.kind + "'");
      ASSERT_EQ(ids.size(), 1u) << ::testing::PrintToString(test::query_texts(
          *f.state()->db, "SELECT subject FROM messages WHERE account_id = '" + account_id + "'"));
      const auto detail = f.invoke("main", "get_message_detail", Json{{"messageId", ids[0]}});
      ASSERT_TRUE(detail.ok) << detail.value.dump();
      const Json& d = detail.value;
      EXPECT_EQ(d["summary"]["subject"], "Road " + message.kind);
      EXPECT_EQ(d["summary"]["fromAddr"], message.from);
      // JMAP gives its own forms of these (no angle brackets, the server's arrival).
      EXPECT_NE(d["summary"]["messageIdHeader"].get<std::string>().find("road-" + message.kind + "@example.test"),
                std::string::npos);
      if (with_date) {
        EXPECT_EQ(d["summary"]["receivedAtUtc"], "2026-12-01T10:00:00+00:00");
      }
      if (message.kind == "plain") {
        EXPECT_EQ(d["crypto"], nullptr);
        continue;
      }
      ASSERT_TRUE(d["crypto"].is_object());
      EXPECT_EQ(d["crypto"]["signatureStatus"], message.status) << d["crypto"].dump();
      EXPECT_EQ(d["crypto"]["decrypted"], message.decrypted);
      const std::string_view text = message.kind.starts_with("smime") ? "signiert und verschl" : kSecretText;
      EXPECT_NE(d["textBody"].get<std::string>().find(text), std::string::npos) << d["textBody"];
      EXPECT_EQ(d["textBody"].get<std::string>().find("-----BEGIN PGP"), std::string::npos);
      EXPECT_EQ(d["attachments"], Json::array());
    }
  }
};

TEST(CryptoRoadsTest, ImapSyncFromDovecotStoresEveryKindWithItsStatus) {
  const auto& peer = test::dovecot_peer();
  ImapSession other = run_task(imap_connect("127.0.0.1", "tls", peer.imaps_port));
  run_task(imap_login(other, peer.dave.login, peer.dave.password));
  for (const RoadMessage& message : road_mail().messages) test::append_test_message(other, "INBOX", message.raw);

  KeyedApp app;
  const Json input = {{"kind", "imap_smtp"},           {"displayName", "Dave"},   {"email", peer.dave.login},
                      {"password", peer.dave.password}, {"imapHost", "127.0.0.1"}, {"imapPort", peer.imaps_port}};
  const auto added = app.f.invoke("main", "add_account", Json{{"input", input}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  const std::string id = added.value["id"];
  // A run waits for the one adding started, so every message is stored after it.
  const AccountSyncServices services{app.f.app(), app.f.state()->db, app.f.state()->vault, app.f.state()->http_pool};
  run_task(run_account_sync(services, id));
  app.expect_every_kind(id);
}

TEST(CryptoRoadsCyrusTest, JmapSyncFromCyrusFetchesEveryKindRawAndTheServerAccountToo) {
  const auto& peer = test::cyrus_peer();
  for (const RoadMessage& message : road_mail().messages) test::deliver_to_cyrus(peer, message.raw);

  KeyedApp app;
  DatabaseState& db = *app.f.state()->db;
  VaultStore& vault = *app.f.state()->vault;
  HttpSessionPool pool;
  const Account jmap = test::cyrus_jmap_account(peer, "jmap1");
  upsert_account(db, jmap);
  EXPECT_GE(run_task(jmap_sync_mail(pool, db, vault, jmap, SecretString(peer.password))), 7u);
  app.expect_every_kind("jmap1", false);

  test::BrivantServerFake fake;
  fake.add_user("alice@example.test", "alice-secret");
  fake.forward_jmap_to(peer.http_url(), peer.user, peer.password);
  fake.route("GET", "/api/mail/chat/channels", test::json_response(200, R"({"channels":[]})"));
  Account server;
  server.id = "srv1";
  server.kind = AccountKind::brivant;
  server.email = "alice@example.test";
  server.server_url = fake.base_url();
  upsert_account(db, server);
  EXPECT_GE(run_task(api_sync_account(pool, db, vault, server, SecretString("alice-secret"))), 7);
  app.expect_every_kind("srv1", false);
}

TEST(CryptoRoadsTest, EmlAndMboxImportsStoreEveryKindWithItsStatus) {
  KeyedApp app;
  app.f.seed_message("acc", "existing");
  test::TempDir files;
  std::string mbox;
  for (const RoadMessage& message : road_mail().messages) {
    const auto eml = files / (message.kind + ".eml");
    std::ofstream(eml, std::ios::binary) << message.raw;
    app.f.shell().script_open_dialog({eml.string()});
    const auto eml_import = app.f.invoke("main", "pick_and_import_eml_or_mbox", Json{{"accountId", "acc"}});
    ASSERT_TRUE(eml_import.ok) << eml_import.value.dump();
    mbox += "From sam@example.test Tue Dec  1 10:00:00 2026\n" + test::with_lf(message.raw) + "\n";
  }
  app.expect_every_kind("acc");

  // The same messages from one MBOX file into a second account.
  app.f.seed_message("acc2", "existing-2");
  const auto box = files / "road.mbox";
  std::ofstream(box, std::ios::binary) << mbox;
  app.f.shell().script_open_dialog({box.string()});
  const auto mbox_import = app.f.invoke("main", "pick_and_import_eml_or_mbox", Json{{"accountId", "acc2"}});
  ASSERT_TRUE(mbox_import.ok) << mbox_import.value.dump();
  app.expect_every_kind("acc2");
}

}  // namespace
}  // namespace bv
