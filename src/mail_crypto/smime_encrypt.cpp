#include "mail_crypto/smime_encrypt.h"

#include <algorithm>
#include <memory>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/error.h"
#include "mail_crypto/smime_certificate.h"
#include "mail_crypto/smime_verify.h"

namespace bv {
namespace {

struct CertStackFree {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct OpenSslBytesFree {
  void operator()(unsigned char* bytes) const noexcept { OPENSSL_free(bytes); }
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
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      in ? CMS_encrypt(stack.get(), in.get(), EVP_aes_256_cbc(), CMS_BINARY) : nullptr);
  if (!cms) fail(fmt::runtime(kSmimeEncryptionFailed), openssl_error_text("CMS_encrypt failed"));
  unsigned char* der_bytes = nullptr;
  const int size = i2d_CMS_ContentInfo(cms.get(), &der_bytes);
  if (size <= 0) fail_text(openssl_error_text("DER encoding of the enveloped data failed"));
  const std::unique_ptr<unsigned char, OpenSslBytesFree> der(der_bytes);
  cms.reset();  // the ciphertext is held once, as DER

  constexpr std::string_view kHeaders =
      "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n";
  const std::size_t base64_size = base64_encoded_size(static_cast<std::size_t>(size));
  std::string out;
  out.reserve(kHeaders.size() + base64_size + base64_size / 76 * 2 + 2);
  out += kHeaders;
  // The lines of wrap_base64_lines written straight into the entity: 57 bytes give one
  // line of 76 characters, so no Base64 text of the whole is ever held beside it.
  char line[76];
  for (std::size_t at = 0; at < static_cast<std::size_t>(size); at += 57) {
    if (at != 0) out += "\r\n";
    const std::size_t n = std::min<std::size_t>(57, static_cast<std::size_t>(size) - at);
    out.append(line, base64_encode_into({der.get() + at, n}, line));
  }
  out += "\r\n";
  return out;
}

}  // namespace bv
