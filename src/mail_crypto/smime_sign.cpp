#include "mail_crypto/smime_sign.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/error.h"
#include "base/uuid.h"
#include "mail_crypto/cms_der.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/rsa_private_key.h"
#include "mail_crypto/smime_certificate.h"

namespace bv {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kDerNull = 0x05;

constexpr std::uint8_t kOidSignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr std::uint8_t kOidData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr std::uint8_t kOidSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr std::uint8_t kOidContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
constexpr std::uint8_t kOidMessageDigest[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
constexpr std::uint8_t kOidSha256WithRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};

// One DER element: tag, definite length, then the parts' bytes in order.
Bytes der(std::uint8_t tag, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t length = 0;
  for (const auto part : parts) length += part.size();
  Bytes out{tag};
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    std::uint8_t digits[8];
    int count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) digits[count++] = static_cast<std::uint8_t>(rest);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0) out.push_back(digits[--count]);
  }
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes oid(std::span<const std::uint8_t> value) { return der(kDerOid, {value}); }

Bytes algorithm_with_null(std::span<const std::uint8_t> id) {
  const std::uint8_t null[] = {kDerNull, 0x00};
  return der(kDerSequence, {oid(id), null});
}

// issuerAndSerialNumber: the issuer Name and the serial INTEGER exactly as the
// certificate encodes them. TBSCertificate: [0] version (optional), serial, signature
// algorithm, issuer.
std::optional<Bytes> issuer_and_serial(std::span<const std::uint8_t> cert_der) {
  DerReader cert{cert_der};
  const auto certificate = cert.next(kDerSequence);
  if (!certificate) return std::nullopt;
  DerReader fields{*certificate};
  const auto tbs = fields.next(kDerSequence);
  if (!tbs) return std::nullopt;
  DerReader in_tbs{*tbs};
  in_tbs.next(kDerExplicit0);
  const auto serial = in_tbs.next_element(kDerInteger);
  const auto algorithm = serial ? in_tbs.next_element(kDerSequence) : std::nullopt;
  const auto issuer = algorithm ? in_tbs.next_element(kDerSequence) : std::nullopt;
  if (!issuer) return std::nullopt;
  return der(kDerSequence, {issuer->encoding, serial->encoding});
}

std::string sign_failure(std::string_view reason) {
  return fmt::format(fmt::runtime(kSmimeSignatureFailed), openssl_error_text(reason));
}

Bytes rsa_sha256_signature(EVP_PKEY* key, std::span<const std::uint8_t> data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t size = 0;
  Bytes out;
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) > 0 &&
                  EVP_DigestSign(ctx, nullptr, &size, data.data(), data.size()) > 0 && (out.resize(size), true) &&
                  EVP_DigestSign(ctx, out.data(), &size, data.data(), data.size()) > 0;
  EVP_MD_CTX_free(ctx);
  if (!ok) fail_text(sign_failure("RSA signing failed"));
  out.resize(size);
  return out;
}

}  // namespace

std::string wrap_base64_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 76 * 2);
  for (std::size_t at = 0; at < text.size(); at += 76) {
    if (at != 0) out += "\r\n";
    out += text.substr(at, 76);
  }
  return out;
}

std::string smime_sign_message(std::string_view entity, std::span<const std::uint8_t> key_der,
                               std::span<const std::uint8_t> cert_der) {
  const std::string canonical = to_crlf_line_endings(entity);

  const unsigned char* at = cert_der.data();
  const UniqueX509 cert(d2i_X509(nullptr, &at, static_cast<long>(cert_der.size())));
  const bool whole = cert && at == cert_der.data() + cert_der.size();
  const std::string cert_reason = cert ? "trailing bytes after the certificate" : openssl_error_text("no certificate");
  const auto sid = whole ? issuer_and_serial(cert_der) : std::nullopt;
  if (!sid) throw Error(cert_reason).with_context(std::string(kSmimeCertificateInvalid));

  const RsaKeyRead rsa = read_rsa_key_fields(key_der);
  if (!rsa.fields) throw Error(rsa.error).with_context(std::string(kSmimeRsaKeyInvalid));
  const Pkey key = rsa_private_key(*rsa.fields);
  if (!key) throw Error(openssl_error_text("the key's numbers were refused")).with_context(std::string(kSmimeRsaKeyInvalid));

  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size(), digest);
  // A SET OF in DER order: the content type's encoding is the shorter, so it comes first.
  const Bytes attributes[] = {
      der(kDerSequence, {oid(kOidContentType), der(kDerSet, {oid(kOidData)})}),
      der(kDerSequence, {oid(kOidMessageDigest), der(kDerSet, {der(kDerOctetString, {digest})})}),
  };
  const Bytes signed_set = der(kDerSet, {attributes[0], attributes[1]});
  const Bytes signature = rsa_sha256_signature(key.get(), signed_set);
  Bytes signed_attrs = signed_set;
  signed_attrs[0] = kDerExplicit0;  // [0] IMPLICIT in the SignerInfo

  const std::uint8_t version1[] = {kDerInteger, 0x01, 0x01};
  const Bytes sha256 = algorithm_with_null(kOidSha256);
  const Bytes signer_info = der(kDerSequence, {version1, *sid, sha256, signed_attrs,
                                               algorithm_with_null(kOidSha256WithRsa),
                                               der(kDerOctetString, {signature})});
  const Bytes signed_data =
      der(kDerSequence, {version1, der(kDerSet, {sha256}), der(kDerSequence, {oid(kOidData)}),
                         der(kDerExplicit0, {cert_der}), der(kDerSet, {signer_info})});
  const Bytes content_info = der(kDerSequence, {oid(kOidSignedData), der(kDerExplicit0, {signed_data})});

  const std::string boundary = "----=_bv_smime_" + new_uuid_v4_hex();
  return two_part_entity(
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; boundary=\"" +
          boundary + "\"",
      boundary, canonical,
      "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n",
          wrap_base64_lines(base64_encode(content_info)));
}

}  // namespace bv
