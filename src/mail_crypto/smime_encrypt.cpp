#include "mail_crypto/smime_encrypt.h"

#include <memory>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/error.h"
#include "mail_crypto/smime_certificate.h"
#include "mail_crypto/smime_sign.h"
#include "mail_crypto/smime_verify.h"

namespace bv {
namespace {

struct CertStackFree {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const noexcept { CMS_ContentInfo_free(cms); }
};

}  // namespace

std::string smime_encrypt_message(std::string_view entity, std::span<const std::vector<std::uint8_t>> certificates) {
  const std::unique_ptr<STACK_OF(X509), CertStackFree> stack(sk_X509_new_null());
  if (!stack) fail(fmt::runtime(kSmimeEncryptionFailed), openssl_error_text("out of memory"));
  for (const auto& der : certificates) {
    const unsigned char* at = der.data();
    UniqueX509 cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    if (!cert || at != der.data() + der.size()) {
      const std::string reason = cert ? "trailing bytes after the certificate" : openssl_error_text("no certificate");
      throw Error(reason).with_context(std::string(kSmimeRecipientCertificateInvalid));
    }
    if (!sk_X509_push(stack.get(), cert.get())) fail(fmt::runtime(kSmimeEncryptionFailed), openssl_error_text("out of memory"));
    cert.release();
  }
  // Every key is judged before the toolkit writes the first recipient.
  for (int i = 0; i < sk_X509_num(stack.get()); ++i) certificate_rsa_public_key(sk_X509_value(stack.get(), i));

  const std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(entity.data(), static_cast<int>(entity.size())));
  const std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      in ? CMS_encrypt(stack.get(), in.get(), EVP_aes_256_cbc(), CMS_BINARY) : nullptr);
  if (!cms) fail(fmt::runtime(kSmimeEncryptionFailed), openssl_error_text("CMS_encrypt failed"));
  unsigned char* der = nullptr;
  const int size = i2d_CMS_ContentInfo(cms.get(), &der);
  if (size <= 0) fail_text(openssl_error_text("DER encoding of the enveloped data failed"));
  std::string base64 = base64_encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);

  std::string out =
      "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n";
  out += wrap_base64_lines(base64);
  out += "\r\n";
  return out;
}

}  // namespace bv
