// Received S/MIME encrypted and opaque-signed mail against openssl as the independent
// sender: every outcome compared whole, the content opened, and openssl's own
// decryption of the same message beside ours.
#include <gtest/gtest.h>

#include <atomic>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/rsa_private_key.h"
#include "mail_crypto/smime_certificate.h"
#include "mail_crypto/smime_decrypt.h"
#include "mail_crypto/smime_pkcs12.h"
#include "storage/db.h"
#include "storage/vault.h"
#include "store/crypto_info.h"
#include "support/smime_mail.h"
#include "support/test_database.h"

namespace bv {
namespace {

// The probe is a lambda without captures, so it can reach its counters only at namespace scope;
// every test in this file therefore shares these two.
std::atomic<int> g_decrypt_vault_reads{0};
std::atomic<int> g_decrypt_rsa_operations{0};

// Counts hold for the lifetime of one object: construction zeroes both counters and installs the
// probe, destruction removes it. Keep only one alive at a time, since a second would zero the
// first one's counts and leave no probe behind when it goes.
struct DecryptCounts {
  DecryptCounts() {
    g_decrypt_vault_reads = 0;
    g_decrypt_rsa_operations = 0;
    // Any event other than a vault read is counted as an RSA operation, so a new event kind would
    // raise that counter until it gets its own branch.
    detail::set_smime_decrypt_probe([](detail::SmimeDecryptEvent event) {
      (event == detail::SmimeDecryptEvent::own_key_vault_read ? g_decrypt_vault_reads : g_decrypt_rsa_operations)++;
    });
  }
  ~DecryptCounts() { detail::set_smime_decrypt_probe(nullptr); }
};

// The member order matters: dir comes first because db and vault are built from it, and it is
// destroyed last, after both have let go of their files.
struct SmimeDecryptStore {
  test::TempDir dir{"brivant-smime-decrypt"};
  std::shared_ptr<DatabaseState> db = test::open_test_database(dir);
  VaultStore vault{dir.path(), nullptr, false};
  SmimeDecryptStore() {
    // The key caches are not tied to a database or vault, so they are emptied before this store's
    // keys go in; otherwise entries from an earlier test could answer here and upset the counts.
    clear_crypto_key_caches();
    test::store_smime_keys(*db, vault);
  }
};

// These texts are compared character for character as part of the whole outcome, so rewording a
// message in the product means changing it here too.
constexpr std::string_view kDecryptedUnsigned =
    "Lokal mit S/MIME entschlüsselt (EFAIL-Schutz: unsignierte AES-CBC-Nachricht, externe Bilder dauerhaft gesperrt).";
constexpr std::string_view kNoOwnKey = "S/MIME-verschlüsselt (passender privater Schlüssel fehlt im lokalen Tresor).";
constexpr std::string_view kInnerValid = "Gültige S/MIME-Signatur lokal verifiziert (vertrautes, gültiges Zertifikat)";

// Fingerprint, signer address and signer name keep their defaults, and the comparison covers them
// as well; a case that expects them goes through decrypted_unsigned or signed_by.
CryptoMessageInfo smime_info(bool is_signed, std::string status, bool encrypted, bool decrypted, std::string detail,
                             bool block) {
  CryptoMessageInfo info;
  info.protocol = "smime";
  info.signed_ = is_signed;
  info.signature_status = std::move(status);
  info.encrypted = encrypted;
  info.decrypted = decrypted;
  info.detail = std::move(detail);
  info.block_remote_images = block;
  return info;
}

CryptoMessageInfo decrypted_unsigned(const std::string& fingerprint) {
  CryptoMessageInfo info = smime_info(false, "none", true, true, std::string(kDecryptedUnsigned), true);
  info.fingerprint = fingerprint;
  return info;
}

// Takes the expected signer from the certificate itself. With fingerprint_only the name and
// address stay unset, as expected for a signature that fails: the certificate is identified, but
// nobody is presented as the sender.
CryptoMessageInfo signed_by(const std::string& pem, CryptoMessageInfo info, bool fingerprint_only = false) {
  const CertificateSummary s = read_certificate_import(pem);
  info.fingerprint = s.fingerprint;
  if (!fingerprint_only) {
    info.signer_email = s.email;
    info.signer_name = s.display_name;
  }
  return info;
}

// The message must be a multipart that splits, because the result is dereferenced directly.
std::string inner_first_part(std::string_view signed_message) {
  return std::string(split_multipart_parts(signed_message)->first);
}

// One store serves all cases, and each message opened with an own key still expects its own vault
// read, so a private key read for one case is not kept for the next.
TEST(SmimeDecryptTest, OpensslMessagesGiveTheirOutcomeAndContentAndOpensslAgrees) {
  const test::SmimeMail& m = test::smime_mail();
  SmimeDecryptStore store;
  // Used with the same database as the open vault, so the own key's row is found and only its
  // secret is out of reach. The attempt still counts as one vault read.
  VaultStore locked{store.dir.path() / "locked", nullptr, true};
  const CryptoMessageInfo p4 = decrypted_unsigned(m.own_fpr);
  const CryptoMessageInfo p3 = smime_info(false, "none", true, false, std::string(kNoOwnKey), false);
  // Five layers expect four vault reads: four layers are opened, and the fifth is refused before a
  // key is fetched for it. Nothing from the opened layers is handed out, and remote images are
  // blocked.
  const CryptoMessageInfo nested_p5 = smime_info(
      false, "invalid", true, false, "S/MIME-Verschachtelungstiefe überschreitet das Sicherheitslimit (4).", true);
  struct Case {
    const char* name;
    std::string message;
    bool locked;
    // Empty means the function returns no result at all, as for AES-GCM; an empty content beside a
    // filled info means the message was recognised but not opened.
    std::optional<CryptoMessageInfo> info;
    std::optional<std::string> content;
    int vault_reads;
    const char* openssl_key;  // the key openssl opens it with, or null where it must fail
    bool differs = false;     // a cipher, structure or depth we refuse on purpose
  };
  // The read counts show where a refusal happens. Triple DES costs one read, so the key is fetched
  // before the cipher is turned down; a message for a foreign certificate costs none, because no
  // own key matches its recipient.
  const Case cases[] = {
      {"AES-128, PKCS#1 v1.5 key transport", m.enc_aes128, false, p4, m.first_part, 1, "own"},
      {"AES-256", m.enc_aes256, false, p4, m.first_part, 1, "own"},
      {"AES-256, RSA-OAEP with SHA-256", m.enc_oaep, false, p4, m.first_part, 1, "own"},
      {"the recipient named by its key identifier", m.enc_key_id, false, p4, m.first_part, 1, "own"},
      {"signed, then encrypted", m.enc_signed, false,
       signed_by(m.alice_pem, smime_info(true, "valid", true, true, std::string(kInnerValid), false)),
       m.first_part, 1, "own"},
      {"an altered signature inside", m.enc_signed_altered, false,
       signed_by(m.alice_pem,
                 smime_info(true, "invalid", true, true,
                            "WARNUNG: S/MIME-Signatur ist kryptografisch ungültig (Nachricht wurde verändert oder "
                            "Signatur gefälscht!).",
                            true),
                 true),
       inner_first_part(m.text("altered_inner.msg")), 1, "own"},
      {"opaque signed data over an enveloped entity", m.opaque_over_enveloped, false,
       signed_by(m.alice_pem, smime_info(true, "valid", false, false, std::string(kInnerValid), false)), m.enc_aes128, 0,
       nullptr},
      {"opaque signed text", m.signed_opaque, false,
       signed_by(m.alice_pem, smime_info(true, "valid", false, false, std::string(kInnerValid), false)), m.first_part, 0,
       nullptr},
      {"triple DES", m.enc_des3, false, p3, std::nullopt, 1, "own", true},
      {"AES-GCM (authenticated enveloped data)", m.enc_gcm, false, std::nullopt, std::nullopt, 0, "own", true},
      {"for a certificate not our own", m.enc_foreign, false, p3, std::nullopt, 0, nullptr},
      {"the vault locked", m.enc_aes128, true, p3, std::nullopt, 1, "own"},
      {"five enveloped layers", m.enc_five_layers, false, nested_p5, std::nullopt, 4, "own", true},
      {"for the second own key only", m.enc_to_second, false, decrypted_unsigned(m.own2_fpr), m.first_part, 1,
       "own2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecryptCounts counts;
    const auto got = process_smime_pkcs7_mime(c.message, "alice@example.test", *store.db,
                                              c.locked ? locked : store.vault, 0);
    // Has to be fatal, since the lines below dereference c.info whenever got is set. A mismatch
    // ends the whole test, and the remaining cases do not run.
    ASSERT_EQ(got.has_value(), c.info.has_value());
    if (got) {
      EXPECT_EQ(crypto_info_to_json(got->info), crypto_info_to_json(*c.info));
      EXPECT_EQ(got->content, c.content);
    }
    EXPECT_EQ(g_decrypt_vault_reads.load(), c.vault_reads);
    const bool opened = got && got->info.decrypted;
    if (c.openssl_key) {
      EXPECT_TRUE(m.openssl_decrypts(c.message, c.openssl_key));
      if (!c.differs && !c.locked) {
        EXPECT_TRUE(opened);
      }
    } else if (std::string_view(c.name).starts_with("opaque")) {
      // A null key covers two situations, told apart by the case name: names starting with
      // "opaque" are signed only and must verify, and all others must fail to decrypt on both
      // sides. A new signed-only case needs that prefix.
      EXPECT_TRUE(m.openssl_verifies(c.message));
    } else {
      EXPECT_FALSE(m.openssl_decrypts(c.message, "own"));
      EXPECT_FALSE(opened);
    }
  }
}

TEST(SmimeDecryptTest, AMessageForTheSecondKeyCostsTheDefaultKeyNoRsaOperation) {
  const test::SmimeMail& m = test::smime_mail();
  SmimeDecryptStore store;
  const DecryptCounts counts;
  const auto got = process_smime_pkcs7_mime(m.enc_oaep, std::nullopt, *store.db, store.vault, 0);
  ASSERT_TRUE(got && got->info.decrypted);
  EXPECT_EQ(g_decrypt_rsa_operations.load(), 1);  // OAEP, the default key's own message
  // The same DecryptCounts spans both messages; without this reset the second check would see 3
  // instead of 2.
  g_decrypt_rsa_operations = 0;
  const auto second = process_smime_pkcs7_mime(m.enc_to_second, std::nullopt, *store.db, store.vault, 0);
  ASSERT_TRUE(second && second->info.decrypted);
  EXPECT_EQ(second->info.fingerprint, m.own2_fpr);
  // PKCS#1 v1.5: OAEP tried first, then v1.5, both with the second key only.
  EXPECT_EQ(g_decrypt_rsa_operations.load(), 2);
}

// The row cannot be matched to the message's recipient through its certificate, so it has to be
// tried on the chance that it fits. SmimeDecryptStore is not used, because its readable rows could
// open the message instead.
TEST(SmimeDecryptTest, AnOwnRowWhoseCertificateDoesNotReadIsStillTried) {
  const test::SmimeMail& m = test::smime_mail();
  test::TempDir dir{"brivant-smime-decrypt-raw"};
  const auto db = test::open_test_database(dir);
  VaultStore vault{dir.path(), nullptr, false};
  clear_crypto_key_caches();
  Pkcs12Import imported = import_pkcs12(m.w.bytes("own.p12"), "pw", std::nullopt);
  imported.record.public_material = "kein Zertifikat";
  store_own_crypto_key(*db, vault, imported.record, imported.vault_secret.text());
  const auto got = process_smime_pkcs7_mime(m.enc_aes256, std::nullopt, *db, vault, 0);
  ASSERT_TRUE(got);
  // The expected fingerprint is the one stored in the row, as the certificate text can no longer
  // supply it.
  EXPECT_EQ(crypto_info_to_json(got->info), crypto_info_to_json(decrypted_unsigned(imported.record.fingerprint)));
  EXPECT_EQ(got->content, m.first_part);
}

TEST(SmimeDecryptTest, OnlyAesCbcWithASixteenByteIvAndWholeBlocksIsOpened) {
  const test::SmimeMail& m = test::smime_mail();
  std::string b64(split_header_body(m.enc_aes128).body);
  std::erase_if(b64, [](char c) { return c == '\n' || c == '\r'; });
  const auto der = base64_decode(b64);
  ASSERT_TRUE(der);
  const auto info = read_content_info(*der);
  ASSERT_TRUE(info);
  const auto enveloped = read_enveloped_data(info->content);
  // Both optional fields are checked here because the altered copies below dereference them.
  ASSERT_TRUE(enveloped && enveloped->algorithm_parameters && enveloped->encrypted_content);

  const Pkcs12Import own = import_pkcs12(m.w.bytes("own.p12"), "pw", std::nullopt);
  const auto key_b64 = std::string(own.vault_secret.text());
  // The marker is 13 characters long, so from lands on the first Base64 character. The value runs
  // to the next quote, which Base64 never contains.
  const std::size_t from = key_b64.find("\"keyDerB64\":\"") + 13;
  const auto key_der = base64_decode(key_b64.substr(from, key_b64.find('"', from) - from));
  ASSERT_TRUE(key_der);
  const auto fields = read_rsa_key_fields(*key_der);
  ASSERT_TRUE(fields.fields);
  const Pkey key = rsa_private_key(*fields.fields);
  ASSERT_TRUE(key);

  // The untouched message must open first; only then can each refusal below be put down to the one
  // thing changed in its copy.
  EXPECT_EQ(decrypt_smime_enveloped(*enveloped, key.get(), nullptr), m.first_part);
  CmsEnvelopedData short_iv = *enveloped;
  short_iv.algorithm_parameters->content = short_iv.algorithm_parameters->content.first(12);
  EXPECT_FALSE(decrypt_smime_enveloped(short_iv, key.get(), nullptr));
  CmsEnvelopedData cut = *enveloped;
  // CBC ciphertext is a multiple of 16 bytes, so one byte less leaves a last block of 15.
  cut.encrypted_content = cut.encrypted_content->first(cut.encrypted_content->size() - 1);
  EXPECT_FALSE(decrypt_smime_enveloped(cut, key.get(), nullptr));
  CmsEnvelopedData empty = *enveloped;
  // The field is present but holds zero bytes. Zero is also a multiple of 16, so a check on whole
  // blocks alone would let it through, although padded CBC has at least one block.
  empty.encrypted_content = DerBytes();
  EXPECT_FALSE(decrypt_smime_enveloped(empty, key.get(), nullptr));
}

}  // namespace
}  // namespace bv
