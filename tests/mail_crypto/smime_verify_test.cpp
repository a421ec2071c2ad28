// S/MIME signature checks against openssl as the independent signer.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "mail_crypto/smime_certificate.h"
#include "mail_crypto/smime_verify.h"
#include "support/smime_identities.h"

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

}  // namespace
}  // namespace bv
