// brivant-headless's outbox lines: an account added through the command (Dovecot for
// its live check, the SMTP sink for submission), rows written into the outbox, each
// submitted with the account's vault secret, the row left as it was, or signed and
// encrypted with the application's keys.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "mail_crypto/crypto_mime.h"
#include "storage/sqlite.h"
#include "support/dovecot_peer.h"
#include "support/headless_session.h"
#include "support/outgoing_crypto_keys.h"
#include "support/smtp_sink_peer.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "support/test_pki.h"

namespace bv {
namespace {

// Alice on Dovecot, submitting to the sink, added through the command. The peers are
// started before the host: a peer started later would inherit the host's standard
// input and keep it open past finish().
Json add_sink_account(test::HeadlessSession& host, const test::DovecotPeer& dovecot, const test::SmtpSinkPeer& sink) {
  const Json input = {{"kind", "imap_smtp"},       {"displayName", "Alice"},       {"email", dovecot.alice.login},
                      {"password", sink.password}, {"imapHost", "127.0.0.1"},      {"imapPort", dovecot.imaps_port},
                      {"smtpHost", "127.0.0.1"},  {"smtpPort", sink.starttls_port}, {"smtpTls", "starttls"}};
  return host.call("add_account", {{"input", input}});
}

TEST(DevCallsOutbox, SubmitsARowOverSmtpAndLeavesItUnchanged) {
  const auto& dovecot = test::dovecot_peer();
  const auto& sink = test::smtp_sink_peer();
  const std::size_t before = test::smtp_sink_deliveries().size();
  test::TempDir xdg;
  test::HeadlessSession host({{"XDG_DATA_HOME", xdg.path().string()}, {"SSL_CERT_FILE", test::test_pki().ca_cert}});
  const Json added = add_sink_account(host, dovecot, sink);
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string account = added["ok"]["id"];

  auto conn = sqlite::Connection::open(xdg.path() / "de.brivant.brivant.desktop" / "brivant-desktop.db");
  auto insert = [&](std::string id, std::string to) {
    conn.prepare("INSERT INTO outbox (id, account_id, to_addrs, subject, text_body, created_at_utc) "
                 "VALUES (?1, ?2, ?3, 'Hi', 'Body', '2026-01-01T00:00:00+00:00')")
        .bind_all(id, account, to)
        .execute();
  };
  insert("row-ok", "bob@example.test");
  insert("row-rejected", "reject-me@example.test");

  EXPECT_EQ(host.dev("smtp_submit_outbox_item", {{"outboxId", "row-ok"}})["ok"], nullptr);
  EXPECT_EQ(host.dev("smtp_submit_outbox_item", {{"outboxId", "row-rejected"}})["err"],
            "SMTP-Versand fehlgeschlagen über 127.0.0.1:" + std::to_string(sink.starttls_port));
  EXPECT_EQ(host.dev("smtp_submit_outbox_item", {{"outboxId", "no-such-row"}})["err"],
            "Ausgangsnachricht nicht gefunden: no-such-row");
  EXPECT_EQ(host.finish(), 0);

  const auto delivered = test::smtp_sink_deliveries_since(before);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].envelope["rcpt_tos"], Json::array({"bob@example.test"}));
  EXPECT_NE(delivered[0].data.find("Message-Id: <row-ok@brivant-desktop.local>"), std::string::npos);
  EXPECT_EQ(test::query_texts(conn, "SELECT id || ' ' || attempts || ' ' || status FROM outbox ORDER BY id"),
            (std::vector<std::string>{"row-ok 0 queued", "row-rejected 0 queued"}));
}


// The signing and encryption line: an outbox row asking for both, with keys imported
// through the command, answered as the message gpg decrypts and verifies; CR LF only.
TEST(DevCallsOutbox, AppliesTheRowsCryptoWithTheApplicationsKeys) {
  const auto& dovecot = test::dovecot_peer();
  const auto& sink = test::smtp_sink_peer();
  const auto& keys = test::outgoing_crypto_keys();
  test::TempDir xdg;
  test::HeadlessSession host({{"XDG_DATA_HOME", xdg.path().string()}, {"SSL_CERT_FILE", test::test_pki().ca_cert}});
  const Json added = add_sink_account(host, dovecot, sink);
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  for (const std::string& armored : {keys.alice_secret, keys.rob_public}) {
    const Json imported = host.call("crypto_import_pgp", {{"armored", armored}});
    ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  }
  auto conn = sqlite::Connection::open(xdg.path() / "de.brivant.brivant.desktop" / "brivant-desktop.db");
  conn.prepare("INSERT INTO outbox (id, account_id, to_addrs, subject, text_body, crypto_json, created_at_utc) "
               "VALUES ('row-crypto', ?1, 'rob@example.test', 'Hi', 'Body\nline', "
               "'{\"sign\":true,\"encrypt\":true,\"method\":\"pgp\"}', '2026-01-01T00:00:00+00:00')")
      .bind_all(added["ok"]["id"].get<std::string>())
      .execute();

  const Json answer = host.dev("apply_outgoing_crypto", {{"outboxId", "row-crypto"}, {"recipients", {"rob@example.test"}}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto bytes = base64_decode(answer["ok"]["messageB64"].get<std::string>());
  ASSERT_TRUE(bytes);
  const std::string message(bytes->begin(), bytes->end());
  EXPECT_FALSE(has_bare_lf(message));
  EXPECT_NE(message.find("Message-Id: <row-crypto@brivant-desktop.local>"), std::string::npos);
  const auto parts = split_multipart_parts(message);
  ASSERT_TRUE(parts);
  const std::string inner = keys.gpg.run("--decrypt " + keys.gpg.file("dev.asc", split_header_body(parts->second).body));
  EXPECT_TRUE(inner.starts_with("Content-Type: multipart/signed; micalg=pgp-sha256;")) << inner;
  EXPECT_EQ(host.dev("apply_outgoing_crypto", {{"outboxId", "row-crypto"}, {"recipients", {"x@example.test"}}})["err"],
            "OpenPGP-Public-Key fehlt für Empfänger: x@example.test. Bitte in den Einstellungen importieren oder per "
            "WKD suchen.");
  EXPECT_EQ(host.dev("apply_outgoing_crypto", {{"outboxId", "row-crypto"}, {"recipients", "x"}})["err"],
            "dev argument `recipients`: not a list of texts");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace bv
