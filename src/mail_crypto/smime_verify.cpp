#include "mail_crypto/smime_verify.h"

#include <algorithm>
#include <ctime>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/base64.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/smime_certificate.h"

namespace bv {
namespace {

[[noreturn]] void fail_no_rsa_key(std::string_view reason) {
  ERR_clear_error();
  fail(fmt::runtime(kNoRsaPublicKey), reason);
}

[[noreturn]] void fail_no_rsa_key_openssl(std::string_view fallback) {
  fail(fmt::runtime(kNoRsaPublicKey), openssl_error_text(fallback));
}

Bn key_number(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return nullptr;
  return Bn(raw);
}

constexpr std::string_view kM1 = "Ungültige S/MIME multipart/signed-Struktur (zusätzliche unsignierte Teile erkannt).";
constexpr std::string_view kM2 = "S/MIME-Signaturteil (smime.p7s) konnte nicht dekodiert werden.";
constexpr std::string_view kM3 = "S/MIME-Signatur (ASN.1 ContentInfo) ungültig.";
constexpr std::string_view kV1 = "S/MIME SignedData enthält kein SignerInfo.";
constexpr std::string_view kV2 = "Passendes S/MIME-Signaturzertifikat nicht gefunden.";
constexpr std::string_view kV3 =
    "WARNUNG: S/MIME-Signatur ist kryptografisch ungültig (Nachricht wurde verändert oder Signatur gefälscht!).";
constexpr std::string_view kV4 =
    "S/MIME-Zertifikat besitzt keine E-Mail-Schutz-Berechtigung (EKU emailProtection fehlt).";
constexpr std::string_view kV5 =
    "S/MIME-Signatur kryptografisch gültig, aber Zertifikat ist abgelaufen oder noch nicht gültig.";
constexpr std::string_view kV6 = "Gültige S/MIME-Signatur lokal verifiziert (vertrautes, gültiges Zertifikat)";
constexpr std::string_view kV7 =
    "Kryptografisch gültige S/MIME-Signatur (Zertifikat noch nicht im lokalen Schlüsselbund bestätigt)";
constexpr std::string_view kV8 =
    "S/MIME-Signatur kryptografisch gültig, aber Zertifikats-Adresse stimmt nicht mit dem From-Header überein.";

constexpr std::string_view kIdSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kContentTypeAttribute = "1.2.840.113549.1.9.3";
constexpr std::string_view kMessageDigestAttribute = "1.2.840.113549.1.9.4";
constexpr std::string_view kExtKeyUsage = "2.5.29.37";
constexpr std::string_view kSubjectKeyIdentifier = "2.5.29.14";
constexpr std::string_view kEmailProtection = "1.3.6.1.5.5.7.3.4";
constexpr std::string_view kAnyExtendedKeyUsage = "2.5.29.37.0";

CryptoMessageInfo smime_outcome(std::string_view status, std::string_view detail, bool block_remote_images = false) {
  CryptoMessageInfo info;
  info.protocol = "smime";
  info.signed_ = true;
  info.signature_status = std::string(status);
  info.detail = std::string(detail);
  info.block_remote_images = block_remote_images;
  return info;
}

DerBytes bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

const EVP_MD* digest_of(DerBytes oid) {
  if (oid_is(oid, "2.16.840.1.101.3.4.2.1")) return EVP_sha256();
  if (oid_is(oid, "2.16.840.1.101.3.4.2.2")) return EVP_sha384();
  if (oid_is(oid, "2.16.840.1.101.3.4.2.3")) return EVP_sha512();
  return nullptr;
}

// The content octets of the certificate's extensions with this OID, in order.
std::vector<DerBytes> extension_values(X509* certificate, std::string_view oid) {
  std::vector<DerBytes> out;
  const auto wanted = der_oid(oid);
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    const ASN1_OBJECT* object = X509_EXTENSION_get_object(extension);
    const DerBytes id{OBJ_get0_data(object), OBJ_length(object)};
    if (!std::ranges::equal(id, wanted)) continue;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    out.emplace_back(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
  }
  return out;
}

// Acceptable unless the last extKeyUsage is no complete SEQUENCE OF OID or names
// neither e-mail protection nor any usage.
bool key_usage_acceptable(X509* certificate) {
  const auto values = extension_values(certificate, kExtKeyUsage);
  if (values.empty()) return true;
  const auto list = der_single(values.back(), kDerSequence);
  if (!list) return false;
  bool allowed = false;
  DerReader reader{*list};
  while (!reader.at_end()) {
    const auto oid = reader.next(kDerOid);
    if (!oid) return false;
    allowed = allowed || oid_is(*oid, kEmailProtection) || oid_is(*oid, kAnyExtendedKeyUsage);
  }
  return allowed;
}

bool within_validity(X509* certificate, std::time_t now) {
  // X509_cmp_time: -1 when the time is at or before `now`, 1 when after, 0 unreadable.
  const int from = X509_cmp_time(X509_get0_notBefore(certificate), &now);
  std::time_t just_before = now - 1;
  const int until = X509_cmp_time(X509_get0_notAfter(certificate), &just_before);
  ERR_clear_error();
  return from == -1 && until == 1;
}

UniqueX509 certificate_from_der(DerBytes der) {
  const unsigned char* at = der.data();
  UniqueX509 cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (cert && at != der.data() + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

std::optional<CertificateSummary> summary_of(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<CertificateSummary> out;
  try {
    out = summarize_certificate(certificate, {der, static_cast<std::size_t>(length)});
  } catch (const Error&) {
  }
  OPENSSL_free(der);
  return out;
}

bool digest_equals(DerBytes digest_oid, std::string_view content, DerBytes expected) {
  const auto digest = digest_by_algorithm(digest_oid, bytes_of(content));
  return digest && std::ranges::equal(*digest, expected);
}

// Step 6 of the checks: whether the signature holds over the content.
bool signature_holds(const CmsSignedData& signed_data, const CmsSignerInfo& signer, X509* certificate,
                     std::optional<std::string_view> content) {
  if (!content) return false;
  Pkey key;
  try {
    key = certificate_rsa_public_key(certificate);
  } catch (const Error&) {
    return false;
  }
  const bool bare_lf = has_bare_lf(*content);
  if (!signer.signed_attributes) {
    if (verify_rsa_pkcs1_signature(key.get(), signer.digest_algorithm, bytes_of(*content), signer.signature)) return true;
    if (!bare_lf) return false;
    const std::string crlf = to_crlf_line_endings(*content);
    return verify_rsa_pkcs1_signature(key.get(), signer.digest_algorithm, bytes_of(crlf), signer.signature);
  }
  bool content_type_found = false;
  std::optional<DerBytes> expected;
  for (const auto& attribute : *signer.signed_attributes) {
    if (attribute.values.empty()) continue;
    const DerElement& first = attribute.values.front();
    if (oid_is(attribute.type, kContentTypeAttribute) && first.tag == kDerOid &&
        std::ranges::equal(first.content, signed_data.content_type)) {
      content_type_found = true;
    } else if (oid_is(attribute.type, kMessageDigestAttribute) && first.tag == kDerOctetString) {
      expected = first.content;
    }
  }
  if (!content_type_found || !expected) return false;
  if (!digest_equals(signer.digest_algorithm, *content, *expected) &&
      !(bare_lf && digest_equals(signer.digest_algorithm, to_crlf_line_endings(*content), *expected))) {
    return false;
  }
  const auto encoded = der_signed_attributes(*signer.signed_attributes);
  return verify_rsa_pkcs1_signature(key.get(), signer.digest_algorithm, encoded, signer.signature);
}

// The Base64 text of a body without its white space, or nothing when a character
// other than white space lies outside ASCII (it cannot be Base64 then).
std::optional<std::string> base64_text_of(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  std::optional<std::string> lossy;
  std::string_view walk = body;
  for (std::size_t i = 0; i < walk.size();) {
    const auto c = static_cast<unsigned char>(walk[i]);
    if (c < 0x80) {
      if (!is_unicode_whitespace(c)) text.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (!lossy) {  // from here on the text is read as UTF-8, invalid sequences replaced
      lossy = utf8_lossy(walk.substr(i));
      walk = *lossy;
      i = 0;
      continue;
    }
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t scalar = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(walk[i + k]) & 0x3F);
    if (!is_unicode_whitespace(scalar)) return std::nullopt;
    i += length;
  }
  return text;
}

}  // namespace

Pkey certificate_rsa_public_key(X509* certificate) {
  X509_PUBKEY* info = certificate ? X509_get_X509_PUBKEY(certificate) : nullptr;
  ASN1_OBJECT* algorithm = nullptr;
  if (!info || X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, info) != 1 || !algorithm) {
    fail_no_rsa_key_openssl("no subjectPublicKeyInfo");
  }
  if (OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
    char name[80] = {};
    OBJ_obj2txt(name, sizeof name, algorithm, 0);
    fail_no_rsa_key(fmt::format("key algorithm {} (rsaEncryption expected)", name));
  }
  // Decoding the RSAPublicKey is the toolkit's; the key handed out is a new one made
  // of nothing but n and e, so no other parameter of the certificate rides along.
  const EVP_PKEY* decoded = X509_get0_pubkey(certificate);
  if (!decoded) fail_no_rsa_key_openssl("RSAPublicKey does not decode");
  const Bn n = key_number(decoded, OSSL_PKEY_PARAM_RSA_N);
  const Bn e = key_number(decoded, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) fail_no_rsa_key_openssl("RSAPublicKey without modulus or exponent");
  if (BN_is_negative(n.get()) || BN_is_zero(n.get()) || BN_is_negative(e.get()) || BN_is_zero(e.get())) {
    fail_no_rsa_key("modulus or exponent not positive");
  }
  if (const int bits = BN_num_bits(n.get()); bits > MAX_RSA_MODULUS_BITS) {
    fail_no_rsa_key(fmt::format("modulus of {} bits (at most {})", bits, MAX_RSA_MODULUS_BITS));
  }
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    fail_no_rsa_key_openssl("key parameters");
  }
  const Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) <= 0 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !raw) {
    fail_no_rsa_key_openssl("key not built");
  }
  ERR_clear_error();
  return Pkey(raw);
}

std::optional<std::vector<std::uint8_t>> digest_by_algorithm(DerBytes digest_oid, DerBytes data) {
  const EVP_MD* md = digest_of(digest_oid);
  if (!md) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

bool verify_rsa_pkcs1_signature(EVP_PKEY* key, DerBytes digest_oid, DerBytes data, DerBytes signature) {
  const EVP_MD* md = digest_of(digest_oid);
  const auto digest = digest_by_algorithm(digest_oid, data);
  if (!md || !digest || !key) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
                  EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest->data(), digest->size()) == 1;
  ERR_clear_error();
  return ok;
}

bool identifier_matches_certificate(X509* certificate, const CmsIdentifier& identifier) {
  if (!certificate) return false;
  if (identifier.by_key_id) {
    const auto values = extension_values(certificate, kSubjectKeyIdentifier);
    if (values.empty()) return false;
    const auto key_id = der_single(values.front(), kDerOctetString);
    return key_id && std::ranges::equal(*key_id, identifier.key_id);
  }
  // The issuer as the certificate's own DER holds it (the toolkit keeps the received
  // encoding) and the serial INTEGER's content bytes.
  unsigned char* issuer = nullptr;
  const int issuer_length = i2d_X509_NAME(X509_get_issuer_name(certificate), &issuer);
  unsigned char* serial = nullptr;
  const int serial_length = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate), &serial);
  bool same = false;
  if (issuer_length > 0 && serial_length > 0) {
    const auto serial_content = der_single({serial, static_cast<std::size_t>(serial_length)}, kDerInteger);
    same = std::ranges::equal(DerBytes(issuer, static_cast<std::size_t>(issuer_length)), identifier.issuer) &&
           serial_content && std::ranges::equal(*serial_content, identifier.serial);
  }
  OPENSSL_free(issuer);
  OPENSSL_free(serial);
  ERR_clear_error();
  return same;
}

SmimeCertificateHandle find_smime_certificate(const CryptoKeyRecord& row) {
  return cached_key_lookup(lock_smime_key_cache, row, [](std::string_view material) -> SmimeCertificateHandle {
    const std::string_view text = trim_unicode_whitespace(material);
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    SmimeCertificateHandle out;
    if (bio && PEM_read_bio(bio, &name, &header, &data, &length) == 1 && std::string_view(name) == "CERTIFICATE" &&
        BIO_eof(bio)) {
      if (UniqueX509 cert = certificate_from_der({data, static_cast<std::size_t>(length)})) {
        out = SmimeCertificateHandle(cert.release(), X509_free);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    ERR_clear_error();
    return out;
  });
}

CryptoMessageInfo verify_smime_signed_data(const CmsSignedData& signed_data, std::optional<std::string_view> content,
                                           std::optional<std::string_view> sender, DatabaseState& db) {
  if (signed_data.signers.empty()) return smime_outcome("invalid", kV1);
  const CmsSignerInfo& signer = signed_data.signers.front();

  SmimeCertificateHandle certificate;
  for (const DerElement& entry : signed_data.certificates) {
    if (entry.tag != kDerSequence) continue;  // other certificate formats
    UniqueX509 cert = certificate_from_der(entry.encoding);
    if (cert && identifier_matches_certificate(cert.get(), signer.signer)) {
      certificate = SmimeCertificateHandle(cert.release(), X509_free);
      break;
    }
  }
  std::vector<CryptoKeyRecord> keyring;
  try {
    keyring = list_crypto_keys(db);
  } catch (const Error&) {
  }
  std::erase_if(keyring, [](const CryptoKeyRecord& row) { return row.protocol != "smime"; });
  for (std::size_t i = 0; !certificate && i < keyring.size(); ++i) {
    auto candidate = find_smime_certificate(keyring[i]);
    if (candidate && identifier_matches_certificate(candidate.get(), signer.signer)) certificate = std::move(candidate);
  }
  if (!certificate) return smime_outcome("unknown_key", kV2);

  const auto summary = summary_of(certificate.get());
  if (!signature_holds(signed_data, signer, certificate.get(), content)) {
    CryptoMessageInfo info = smime_outcome("invalid", kV3, true);
    if (summary) info.fingerprint = summary->fingerprint;
    return info;
  }
  const bool acceptable = key_usage_acceptable(certificate.get());
  const bool valid_now = within_validity(certificate.get(), std::time(nullptr));
  const bool in_keyring = summary && std::ranges::any_of(keyring, [&](const CryptoKeyRecord& row) {
                            return ascii_iequals(row.fingerprint, summary->fingerprint);
                          });
  const bool address_match = sender && summary && std::ranges::any_of(summary->emails, [&](const std::string& email) {
                               return ascii_iequals(email, *sender);
                             });
  CryptoMessageInfo info = !acceptable       ? smime_outcome("invalid", kV4)
                           : !valid_now      ? smime_outcome("untrusted", kV5)
                           : !address_match  ? smime_outcome("untrusted", kV8)
                           : in_keyring      ? smime_outcome("valid", kV6)
                                             : smime_outcome("untrusted", kV7);
  if (summary) {
    if (!summary->email.empty()) info.signer_email = summary->email;
    if (!summary->display_name.empty()) info.signer_name = summary->display_name;
    info.fingerprint = summary->fingerprint;
  }
  return info;
}

std::optional<std::vector<std::uint8_t>> decode_part_base64(std::string_view entity) {
  const std::string_view body = split_header_body(entity).body;
  if (const auto text = base64_text_of(body)) {
    if (auto decoded = base64_decode(*text); decoded && !decoded->empty()) return decoded;
  }
  if (body.empty()) return std::nullopt;
  return std::vector<std::uint8_t>(body.begin(), body.end());
}

std::optional<CryptoAnalysis> verify_smime_multipart_signed(std::string_view raw, std::optional<std::string_view> sender,
                                                            DatabaseState& db) {
  const auto parts = split_multipart_parts(raw);
  if (!parts) return CryptoAnalysis{smime_outcome("invalid", kM1), std::nullopt};
  const auto [first, second] = *parts;
  const auto der = decode_part_base64(second);
  if (!der) return CryptoAnalysis{smime_outcome("invalid", kM2), std::string(first)};
  const auto info = read_content_info(*der);
  if (!info) return CryptoAnalysis{smime_outcome("invalid", kM3), std::string(first)};
  if (!oid_is(info->content_type, kIdSignedData)) return std::nullopt;
  const auto signed_data = read_signed_data(info->content);
  if (!signed_data) return std::nullopt;
  return CryptoAnalysis{verify_smime_signed_data(*signed_data, first, sender, db), std::string(first)};
}

}  // namespace bv
