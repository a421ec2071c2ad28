// S/MIME signature checks against openssl as the independent signer: every outcome
// compared whole, and openssl's own verdict on the same message beside ours.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/error.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/smime_certificate.h"
#include "mail_crypto/smime_verify.h"
#include "storage/db.h"
#include "storage/vault.h"
#include "store/crypto_info.h"
#include "support/smime_identities.h"
#include "support/smime_mail.h"
#include "support/test_database.h"

namespace bv {
namespace {

UniqueX509 workshop_certificate(const test::SmimeWorkshop& w, std::string_view name) {
  const std::string pem = w.text(std::string(name) + ".crt");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  UniqueX509 cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::string rsa_key_error(X509* cert) {
  try {
    certificate_rsa_public_key(cert);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(CertificateRsaPublicKey, TheKeyOfAnRsaCertificateChecksOpensslsSignature) {
  test::SmimeWorkshop w;
  w.make_certificate("alice", "/CN=Alice", "subjectAltName=email:alice@example.test");
  w.run("printf 'signed text' > data && openssl dgst -sha256 -sign alice.key -out data.sig data");
  const auto cert = workshop_certificate(w, "alice");
  ASSERT_TRUE(cert);
  const Pkey key = certificate_rsa_public_key(cert.get());
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

  const auto data = w.bytes("data");
  const auto signature = w.bytes("data.sig");
  auto verify = [&](std::span<const std::uint8_t> bytes) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), bytes.data(), bytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  };
  EXPECT_TRUE(verify(data));
  auto altered = data;
  altered[0] ^= 1;
  EXPECT_FALSE(verify(altered));
}

TEST(CertificateRsaPublicKey, OtherKeysAndLargeModuliAreRefusedWithTheFixedText) {
  test::SmimeWorkshop w;
  w.make_certificate("ec", "/CN=Ec", "", false, "ec");
  w.make_certificate("pss", "/CN=Pss", "", false, "rsa-pss");
  w.make_certificate("big", "/CN=Big", "", false, "rsa:4104");
  const std::string prefix = "Kein unterstützter RSA Public-Key im Zertifikat: ";
  for (const char* name : {"ec", "pss", "big"}) {
    SCOPED_TRACE(name);
    const auto cert = workshop_certificate(w, name);
    ASSERT_TRUE(cert);
    const std::string error = rsa_key_error(cert.get());
    EXPECT_TRUE(error.starts_with(prefix)) << error;
    EXPECT_GT(error.size(), prefix.size());
  }
  EXPECT_NE(rsa_key_error(workshop_certificate(w, "big").get()).find("4104"), std::string::npos);
}

struct SmimeVerifyStore {
  test::TempDir dir{"brivant-smime-verify"};
  std::shared_ptr<DatabaseState> db = test::open_test_database(dir);
  VaultStore vault{dir.path(), nullptr, false};
  SmimeVerifyStore() {
    clear_crypto_key_caches();
    test::store_smime_keys(*db, vault);
  }
};

CertificateSummary summary_of_pem(const std::string& pem) { return read_certificate_import(pem); }

struct Expected {
  std::string status;
  std::string detail;
  std::optional<std::string> signer_pem;  // the signer fields from this certificate
  bool fingerprint_only = false;
  bool block = false;
};

CryptoMessageInfo expected_info(const Expected& e) {
  CryptoMessageInfo info;
  info.protocol = "smime";
  info.signed_ = true;
  info.signature_status = e.status;
  info.detail = e.detail;
  info.block_remote_images = e.block;
  if (e.signer_pem) {
    const CertificateSummary s = summary_of_pem(*e.signer_pem);
    info.fingerprint = s.fingerprint;
    if (!e.fingerprint_only) {
      if (!s.email.empty()) info.signer_email = s.email;
      if (!s.display_name.empty()) info.signer_name = s.display_name;
    }
  }
  return info;
}

constexpr std::string_view kV3 =
    "WARNUNG: S/MIME-Signatur ist kryptografisch ungültig (Nachricht wurde verändert oder Signatur gefälscht!).";
constexpr std::string_view kV6 = "Gültige S/MIME-Signatur lokal verifiziert (vertrautes, gültiges Zertifikat)";
constexpr std::string_view kV7 =
    "Kryptografisch gültige S/MIME-Signatur (Zertifikat noch nicht im lokalen Schlüsselbund bestätigt)";
constexpr std::string_view kV8 =
    "S/MIME-Signatur kryptografisch gültig, aber Zertifikats-Adresse stimmt nicht mit dem From-Header überein.";

std::string with_third_part(const std::string& message) {
  const std::size_t close = message.rfind("--\n");
  return message.substr(0, close) + "\nContent-Type: text/plain\n\nunsigned addition\n" +
         message.substr(message.rfind("\n------", close));
}

// The signature part's header, its blank line, and straight after it the delimiter.
std::string without_signature_body(const std::string& message) {
  const std::string marked = test::SmimeMail::with_signature_body(message, "@");
  const std::size_t at = marked.find("\n\n@\n");
  return marked.substr(0, at + 2) + marked.substr(at + 4);
}

TEST(SmimeVerifyTest, OpensslSignaturesGiveTheirOutcomeAndOpensslAgrees) {
  const test::SmimeMail& m = test::smime_mail();
  SmimeVerifyStore store;
  const std::string alice = m.alice_pem;
  const std::string lf = test::with_lf(m.signed_cms);
  const std::string lf_noattr = test::with_lf(m.signed_noattr);
  const std::string der = test::SmimeMail::signature_der(m.signed_cms);
  std::string broken_b64 = m.signed_cms;
  for (std::size_t at = broken_b64.find("MII"); at < broken_b64.size() - 200; at += 50) broken_b64.insert(at, " \r\n ");
  const std::string binary = test::replaced_once(test::SmimeMail::with_signature_body(m.signed_cms, der),
                                                 "Content-Transfer-Encoding: base64", "Content-Transfer-Encoding: binary");
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> sender;
    Expected expected;
    bool has_content;
    bool openssl;
    bool differs = false;
  };
  const std::optional<std::string> alice_addr = "alice@example.test";
  const Expected v6{"valid", std::string(kV6), alice};
  const Case cases[] = {
      {"openssl smime (x-pkcs7)", m.signed_smime, alice_addr, v6, true, true},
      {"openssl cms", m.signed_cms, alice_addr, v6, true, true},
      {"the whole message with CR LF", test::with_crlf(m.signed_cms), alice_addr, v6, true, true},
      {"-nocerts, the certificate in the store", m.signed_nocerts, alice_addr, v6, true, false, true},
      {"-md sha512", m.signed_sha512, alice_addr, v6, true, true},
      {"-keyid: the signer named by its key identifier", m.signed_key_id, alice_addr, v6, true, true},
      {"-md sha1", m.signed_sha1, alice_addr, {"invalid", std::string(kV3), alice, true, true}, true, true, true},
      {"without signed attributes", m.signed_noattr, alice_addr, v6, true, true},
      {"signed over CR LF, delivered with LF", lf, alice_addr, v6, true, true},
      {"the same without signed attributes", lf_noattr, alice_addr, v6, true, true},
      {"an altered body", test::replaced_once(m.signed_cms, "signiert", "gefälscht"), alice_addr,
       {"invalid", std::string(kV3), alice, true, true}, true, false},
      {"no contentType attribute", m.content_type_attribute_removed(m.signed_cms, "alice"), alice_addr,
       {"invalid", std::string(kV3), alice, true, true}, true, false},
      {"another From", m.signed_cms, "mallory@example.test", {"untrusted", std::string(kV8), alice}, true, true},
      {"no From", m.signed_cms, std::nullopt, {"untrusted", std::string(kV8), alice}, true, true},
      {"an EC certificate", m.signed_ec, alice_addr, {"invalid", std::string(kV3), m.text("ec.crt"), true, true}, true,
       true, true},
      {"an RSA-PSS certificate", m.signed_pss, alice_addr, {"invalid", std::string(kV3), m.text("pss.crt"), true, true},
       true, true, true},
      {"a modulus of 4104 bits", m.signed_big, alice_addr, {"invalid", std::string(kV3), m.text("big.crt"), true, true},
       true, true, true},
      {"serverAuth only", m.signed_server_eku, alice_addr,
       {"invalid", "S/MIME-Zertifikat besitzt keine E-Mail-Schutz-Berechtigung (EKU emailProtection fehlt).",
        m.text("server.crt")},
       true, true},
      {"past notAfter, another address", m.signed_expired, "else@example.test",
       {"untrusted", "S/MIME-Signatur kryptografisch gültig, aber Zertifikat ist abgelaufen oder noch nicht gültig.",
        m.text("expired.crt")},
       true, true},
      {"anyExtendedKeyUsage", m.signed_any_eku, alice_addr, {"valid", std::string(kV6), m.any_eku_pem}, true, true},
      {"the certificate only in the message", m.signed_by_carol, "carol@example.test",
       {"untrusted", std::string(kV7), m.carol_pem}, true, true},
      {"Base64 broken with CR LF and spaces", broken_b64, alice_addr, v6, true, true},
      {"a binary DER part", binary, alice_addr, v6, true, false, true},
      {"a Latin-1 first part", m.signed_latin, alice_addr, v6, true, true},
      {"the first of two signers broken", test::SmimeMail::signer_signature_flipped(m.signed_two_signers, 0), alice_addr,
       {"invalid", std::string(kV3), alice, true, true}, true, false},
      {"the second of two signers broken", test::SmimeMail::signer_signature_flipped(m.signed_two_signers, 1),
       alice_addr, v6, true, false, true},
      {"M1: a third part", with_third_part(m.signed_cms), alice_addr,
       {"invalid", "Ungültige S/MIME multipart/signed-Struktur (zusätzliche unsignierte Teile erkannt).", std::nullopt}, false, false},
      {"M2: an empty signature part", without_signature_body(m.signed_cms), alice_addr,
       {"invalid", "S/MIME-Signaturteil (smime.p7s) konnte nicht dekodiert werden.", std::nullopt}, true, false},
      {"M3: no ContentInfo", test::SmimeMail::with_signature_der(m.signed_cms, "no DER at all"), alice_addr,
       {"invalid", "S/MIME-Signatur (ASN.1 ContentInfo) ungültig.", std::nullopt}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> sender =
        c.sender ? std::optional<std::string_view>(*c.sender) : std::nullopt;
    const auto got = verify_smime_multipart_signed(c.message, sender, *store.db);
    ASSERT_TRUE(got);
    EXPECT_EQ(crypto_info_to_json(got->info), crypto_info_to_json(expected_info(c.expected)));
    if (c.has_content) {
      ASSERT_TRUE(got->content);
      EXPECT_EQ(*got->content, split_multipart_parts(c.message)->first);
    } else {
      EXPECT_FALSE(got->content);
    }
    // openssl's verdict beside ours: they differ only where we refuse on purpose
    // (SHA-1, keys other than RSA up to 4096 bits) or look at the first signer only;
    // with -nocerts openssl has no certificate to check with.
    const bool ours_good = c.expected.status != "invalid" || c.expected.detail.find("EKU") != std::string::npos;
    EXPECT_EQ(m.openssl_verifies(c.message), c.openssl) << "openssl's verdict";
    if (!c.differs) {
      EXPECT_EQ(ours_good, c.openssl);
    }
  }
  // A signature part that is a ContentInfo of another kind: no result at all.
  std::string enveloped_b64(split_header_body(m.enc_aes128).body);
  std::erase_if(enveloped_b64, [](char c) { return c == '\n' || c == '\r'; });
  const auto enveloped_der = base64_decode(enveloped_b64);
  ASSERT_TRUE(enveloped_der);
  const std::string enveloped(enveloped_der->begin(), enveloped_der->end());
  EXPECT_FALSE(verify_smime_multipart_signed(test::SmimeMail::with_signature_der(m.signed_cms, enveloped),
                                             "alice@example.test", *store.db));
}

TEST(SmimeVerifyTest, APartsBodyGivesItsBase64OrElseItsBytes) {
  const std::string header = "Content-Type: application/pkcs7-signature\r\n\r\n";
  const auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<std::uint8_t>> expected;
  };
  const Case cases[] = {
      {"Base64 with ASCII and Unicode white space", "SGFs\r\n bG8\t=\xC2\xA0\xE2\x80\xA8\xE3\x80\x80", bytes("Hallo")},
      {"Base64 without padding is no Base64", "SGFsbG8", bytes("SGFsbG8")},
      {"a binary body", "\x30\x03\x02\x01\x05", bytes("\x30\x03\x02\x01\x05")},
      {"invalid UTF-8 beside Base64", "SGFs\xFF" "bG8=", bytes("SGFs\xFF" "bG8=")},
      {"only white space", " \r\n", bytes(" \r\n")},
      {"an empty body", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_part_base64(header + c.body), c.expected);
  }
}

TEST(SmimeVerifyTest, ACertificateOnlyInTheMessageTurnsTrustedOnceImportedWhateverTheCaseOfItsFingerprint) {
  const test::SmimeMail& m = test::smime_mail();
  SmimeVerifyStore store;
  const auto before = verify_smime_multipart_signed(m.signed_by_carol, "carol@example.test", *store.db);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->info.signature_status, "untrusted");
  EXPECT_EQ(before->info.detail, kV7);

  test::store_smime_certificate(*store.db, m.carol_pem);
  test::execute(*store.db, "UPDATE crypto_keys SET fingerprint = lower(fingerprint)");
  const auto after = verify_smime_multipart_signed(m.signed_by_carol, "carol@example.test", *store.db);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->info.signature_status, "valid");
  EXPECT_EQ(after->info.detail, kV6);
  EXPECT_EQ(after->info.fingerprint, m.carol_fpr);
}

}  // namespace
}  // namespace bv
