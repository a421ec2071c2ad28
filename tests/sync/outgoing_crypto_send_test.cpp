// Signed and encrypted mail through the real send road: send_or_queue_email of an
// IMAP/SMTP account on Dovecot submitting to the SMTP sink, and of a JMAP account on
// Cyrus relaying to the sink; what the sink captured is decrypted and verified by gpg
// and openssl. Refusals leave nothing at the sink and their text on the outbox row.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/ui_language.h"
#include "base/text.h"
#include "base/uuid.h"
#include "jmap/jmap_call.h"
#include "mail_crypto/crypto_mime.h"
#include "net/http_session_pool.h"
#include "storage/db.h"
#include "storage/vault.h"
#include "support/app_fixture.h"
#include "support/cyrus_peer.h"
#include "support/dovecot_peer.h"
#include "support/outgoing_crypto_keys.h"
#include "support/run_task.h"
#include "support/smtp_sink_peer.h"
#include "support/test_database.h"
#include "support/test_pki.h"

namespace bv {
namespace outgoing_crypto_send_test {
namespace {

using test::outgoing_crypto_keys;

Json compose(std::string_view account, Json crypto, Json to, Json bcc = Json::array()) {
  return Json{{"accountId", account},     {"to", std::move(to)},        {"cc", Json::array()},
              {"bcc", std::move(bcc)},     {"subject", "Geheimer Plan"}, {"htmlBody", ""},
              {"textBody", "Der Plan:\nalles bleibt geheim.\n"}, {"attachments", Json::array()},
              {"saveAsDraft", false},      {"crypto", std::move(crypto)}};
}

// The second part of a two-part entity's body (the armoured or Base64 payload).
std::string payload_of(std::string_view message) {
  const auto parts = split_multipart_parts(split_header_body(message).body.empty() ? message : message);
  if (!parts) return "";
  return std::string(split_header_body(parts->second).body);
}

std::vector<std::string> rcpt_tos(const test::SinkDelivery& d) {
  std::vector<std::string> out;
  for (const auto& r : d.envelope.at("rcpt_tos")) out.push_back(r.get<std::string>());
  return out;
}

class CryptoSendRoad : public ::testing::Test {
 protected:
  CryptoSendRoad() {
    test::test_pki();
    f.state()->http_pool = std::make_shared<HttpSessionPool>();
    Account account = test::dovecot_account(test::dovecot_peer().alice, "acc");
    account.display_name = "Alice";
    account.smtp_host = "127.0.0.1";
    account.smtp_port = test::smtp_sink_peer().starttls_port;
    upsert_account(db(), account);
    put_vault_secret(vault(), "acc", test::dovecot_peer().alice.password);
    test::execute(db(), "INSERT INTO folders (id, account_id, remote_id, name, special_use) VALUES "
                        "('f-sent', 'acc', 'Sent', 'Sent', 'sent')");
    test::store_test_pgp_key(db(), vault(), keys.alice_secret, "alice@example.test");
    test::store_test_smime_identity(db(), vault(), "alice");
    for (const auto& [text, email] : {std::pair{keys.rob_public, "rob@example.test"},
                                      std::pair{keys.dan_public, "dan@example.test"},
                                      std::pair{keys.fay_public, "fay@example.test"}}) {
      test::store_test_pgp_key(db(), vault(), text, email);
    }
    test::store_test_smime_certificate(db(), "bob", "rob@example.test");
  }
  DatabaseState& db() { return *f.state()->db; }
  VaultStore& vault() { return *f.state()->vault; }
  std::string answer(const Json& req) {
    const auto r = f.invoke("main", "send_or_queue_email", Json{{"req", req}});
    return r.ok ? r.value.get<std::string>() : "error: " + r.error();
  }
  // Every captured message: CR LF only, one MIME-Version, no Bcc header.
  void expect_clean(const std::vector<test::SinkDelivery>& sent) {
    for (const auto& d : sent) {
      EXPECT_FALSE(has_bare_lf(d.data));
      EXPECT_EQ(test::count_occurrences(d.data, "MIME-Version:"), 1u);
      EXPECT_EQ(ascii_lowercase(d.data).find("\r\nbcc:"), std::string::npos);
    }
  }

  const test::OutgoingCryptoKeys& keys = outgoing_crypto_keys();
  test::AppFixture f;
};

TEST_F(CryptoSendRoad, SignedAndEncryptedMailGoesOutOncePerBccWithItsOwnKeysAndTheSentCopyIsPlain) {
  const std::size_t before = test::smtp_sink_deliveries().size();
  const std::string sent = answer(compose("acc", {{"sign", true}, {"encrypt", true}, {"method", "pgp"}},
                                          {"Rob <rob@example.test>"}, {"dan@example.test", "Fay <fay@example.test>"}));
  ASSERT_TRUE(sent.starts_with("sent:")) << sent;
  const auto deliveries = test::smtp_sink_deliveries_since(before);
  ASSERT_EQ(deliveries.size(), 3u);
  expect_clean(deliveries);
  const std::vector<std::vector<std::string>> envelopes = {{"rob@example.test"}, {"dan@example.test"}, {"fay@example.test"}};
  const std::vector<std::string> first_keys = {test::first_subkey_id(keys.gpg, "rob@example.test"), test::first_subkey_id(keys.gpg, "dan@example.test"),
                                               keys.fay_valid_subkey};
  std::string message_id;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rcpt_tos(deliveries[i]), envelopes[i]);
    const std::string armored = payload_of(deliveries[i].data);
    EXPECT_EQ(test::pkesk_key_ids(keys.gpg, armored), (std::vector<std::string>{first_keys[i], test::first_subkey_id(keys.gpg, "alice@example.test")}));
    const std::string inner = keys.gpg.run("--decrypt " + keys.gpg.file("enc.asc", armored));
    const auto parts = split_multipart_parts(inner);
    ASSERT_TRUE(parts);
    // The signed part arrives byte for byte as it was signed.
    EXPECT_TRUE(test::gpg_signature_good(keys.gpg, split_header_body(parts->second).body, parts->first));
    EXPECT_NE(parts->first.find("alles bleibt geheim."), std::string_view::npos);
    const auto ids = find_header_value(split_header_body(deliveries[i].data).headers, "message-id");
    ASSERT_EQ(ids.size(), 1u);
    if (i == 0) message_id = ids[0];
    EXPECT_EQ(ids[0], message_id);
  }
  EXPECT_EQ(test::query_texts(db(), "SELECT message_id_header || '|' || snippet || '|' || "
                                    "coalesce(crypto_info_json, 'none') FROM messages WHERE folder_id = 'f-sent'"),
            std::vector<std::string>{message_id + "|Der Plan: alles bleibt geheim.|none"});
  EXPECT_EQ(test::query_integer(db(), "SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(CryptoSendRoad, AnSmimeSignatureOnTheWireVerifiesOverTheCapturedBytes) {
  const std::size_t before = test::smtp_sink_deliveries().size();
  ASSERT_TRUE(answer(compose("acc", {{"sign", true}, {"method", "smime"}}, {"rob@example.test"})).starts_with("sent:"));
  const auto deliveries = test::smtp_sink_deliveries_since(before);
  ASSERT_EQ(deliveries.size(), 1u);
  expect_clean(deliveries);
  const auto parts = split_multipart_parts(deliveries[0].data);
  ASSERT_TRUE(parts);
  const auto& w = keys.smime;
  std::ofstream(w / "wire-first", std::ios::binary) << parts->first;
  std::ofstream(w / "wire-sig.b64", std::ios::binary) << split_header_body(parts->second).body;
  w.run("openssl base64 -d -in wire-sig.b64 -out wire-sig.der");
  EXPECT_NO_THROW(w.run("openssl cms -verify -binary -inform DER -in wire-sig.der -content wire-first "
                        "-CAfile \"$CA/ca.crt\" -out /dev/null"));

  // Encrypted with S/MIME, it opens with the recipient's key.
  const std::size_t next = test::smtp_sink_deliveries().size();
  ASSERT_TRUE(answer(compose("acc", {{"encrypt", true}, {"method", "smime"}}, {"rob@example.test"})).starts_with("sent:"));
  const auto encrypted = test::smtp_sink_deliveries_since(next);
  ASSERT_EQ(encrypted.size(), 1u);
  expect_clean(encrypted);
  std::ofstream(w / "wire-enc.b64", std::ios::binary) << split_header_body(encrypted[0].data).body;
  w.run("openssl base64 -d -in wire-enc.b64 -out wire-enc.der");
  EXPECT_NE(w.run("openssl cms -decrypt -binary -inform DER -in wire-enc.der -recip bob.crt -inkey bob.key")
                .find("alles bleibt geheim."),
            std::string::npos);
}

TEST_F(CryptoSendRoad, RefusedItemsReachNoServerAndKeepTheirText) {
  const std::size_t before = test::smtp_sink_deliveries().size();
  const struct {
    Json crypto;
    std::string to;
    std::string text;
  } cases[] = {
      {{{"encrypt", true}, {"method", "pgp"}},
       "x@example.test",
       "OpenPGP-Public-Key fehlt für Empfänger: x@example.test. Bitte in den Einstellungen importieren oder per WKD "
       "suchen."},
      {{{"encrypt", true}, {"method", "smime"}},
       "dan@example.test",
       "S/MIME-Zertifikat fehlt für Empfänger: dan@example.test. Bitte in den Einstellungen importieren."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::execute(db(), "DELETE FROM outbox");
    const std::string queued = answer(compose("acc", c.crypto, {c.to}));
    EXPECT_TRUE(queued.starts_with("queued:")) << queued;
    EXPECT_EQ(test::query_texts(db(), "SELECT last_error || '|' || attempts FROM outbox"),
              std::vector<std::string>{c.text + "|1"});
  }
  EXPECT_EQ(test::smtp_sink_deliveries_since(before).size(), 0u);

  // A schedule with signing or encryption is refused before anything is queued.
  test::execute(db(), "DELETE FROM outbox");
  for (const bool german : {false, true}) {
    set_ui_language_cache(german ? "de" : "en");
    Json req = compose("acc", {{"sign", true}}, {"rob@example.test"});
    req["scheduledSendUtc"] = "2030-01-01T08:00:00Z";
    EXPECT_EQ(answer(req), german ? "error: Zeitversetzter Versand ist für signierte oder verschlüsselte Nachrichten "
                                    "nicht möglich."
                                  : "error: Scheduled sending is not available for signed or encrypted messages.");
  }
  set_ui_language_cache("en");
  EXPECT_EQ(test::query_integer(db(), "SELECT COUNT(*) FROM outbox"), 0);
  EXPECT_EQ(test::smtp_sink_deliveries_since(before).size(), 0u);
}

// The JMAP road: Cyrus imports the encrypted message, keeps it as its Sent copy and
// relays it to the sink.
TEST(CryptoSendRoadCyrus, SignedAndEncryptedMailReachesTheSinkAndTheServersSentCopyIsEncrypted) {
  const auto& peer = test::cyrus_peer();
  const auto& keys = outgoing_crypto_keys();
  test::AppFixture f;
  auto& state = *f.state();
  state.http_pool = std::make_shared<HttpSessionPool>();
  const Account account = test::cyrus_jmap_account(peer, "cy");
  upsert_account(*state.db, account);
  put_vault_secret(*state.vault, "cy", peer.password);
  test::store_test_pgp_key(*state.db, *state.vault, keys.alice_secret, "alice@example.test");
  test::store_test_pgp_key(*state.db, *state.vault, keys.rob_public, "rob@example.test");
  const std::string subject = "Cyrus " + new_uuid_v4_hex();
  Json req = compose("cy", {{"sign", true}, {"encrypt", true}, {"method", "pgp"}}, {"rob@example.test"});
  req["subject"] = subject;

  const std::size_t before = test::smtp_sink_deliveries().size();
  const auto r = f.invoke("main", "send_or_queue_email", Json{{"req", req}});
  ASSERT_TRUE(r.ok) << r.error();
  ASSERT_TRUE(r.value.get<std::string>().starts_with("sent:")) << r.value;
  const auto deliveries = test::smtp_sink_deliveries_since(before);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_FALSE(has_bare_lf(deliveries[0].data));
  const std::string inner = keys.gpg.run("--decrypt " + keys.gpg.file("enc.asc", payload_of(deliveries[0].data)));
  const auto parts = split_multipart_parts(inner);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(test::gpg_signature_good(keys.gpg, split_header_body(parts->second).body, parts->first));

  const SecretString password(peer.password);
  const auto found = test::run_task(jmap_call(
      Json::parse(R"([["Email/query",{"accountId":"alice"},"q"],["Email/get",{"accountId":"alice","#ids":{"resultOf":"q","name":"Email/query","path":"/ids"},)"
                  R"("properties":["subject","bodyStructure"]},"g"]])"),
      *state.http_pool, account, password, {std::string(kJmapCoreCapability), std::string(kJmapMailCapability)}));
  const Json got = find_method_response(found.method_responses, "g")->arguments;
  ASSERT_TRUE(got.contains("list")) << Json(found.method_responses).dump();
  std::vector<Json> copies;
  for (const auto& email : got.at("list")) {
    if (email.at("subject") == subject) copies.push_back(email);
  }
  ASSERT_EQ(copies.size(), 1u) << got;
  EXPECT_EQ(copies[0].at("bodyStructure").at("type"), "multipart/encrypted") << copies[0];
}

}  // namespace
}  // namespace outgoing_crypto_send_test
}  // namespace bv
