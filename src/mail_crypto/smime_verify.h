// S/MIME signatures of received mail checked against the certificates the message
// carries and those of the key store, and the certificate helpers that reading and
// writing S/MIME share. Nothing here fails towards the analysis: every problem is one
// of the fixed outcomes, and no toolkit text reaches one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "mail_crypto/cms_der.h"
#include "mail_crypto/crypto_analysis.h"
#include "mail_crypto/key_store.h"
#include "mail_crypto/openssl_objects.h"

namespace bv {

struct DatabaseState;

// German only: {} is the toolkit's (or our own) reason.
inline constexpr std::string_view kNoRsaPublicKey = "Kein unterstützter RSA Public-Key im Zertifikat: {}";

// Largest RSA modulus accepted, in bits.
inline constexpr int MAX_RSA_MODULUS_BITS = 4096;

// The certificate's RSA public key, built afresh from its modulus and public
// exponent. The subjectPublicKeyInfo must name rsaEncryption (RSA-PSS, EC and others
// are refused) and the modulus have at most MAX_RSA_MODULUS_BITS bits. Fails with
// kNoRsaPublicKey.
Pkey certificate_rsa_public_key(X509* certificate);

// A whole multipart/signed entity whose second part is an S/MIME signature; its first
// part is verified as its bytes, whatever their charset. Nothing when the signature
// part is a ContentInfo of another kind. Blocking.
std::optional<CryptoAnalysis> verify_smime_multipart_signed(std::string_view raw, std::optional<std::string_view> sender,
                                                            DatabaseState& db);

// The DER a MIME entity's body carries: its Base64 (white space, Unicode's too, left
// out), else the body's bytes themselves; nothing for an empty body.
std::optional<std::vector<std::uint8_t>> decode_part_base64(std::string_view entity);

// The outcome of the first SignerInfo over `content` (none: the check fails). The
// signer fields and detail only; the caller sets the content. Blocking.
CryptoMessageInfo verify_smime_signed_data(const CmsSignedData& signed_data, std::optional<std::string_view> content,
                                           std::optional<std::string_view> sender, DatabaseState& db);

// The row's certificate (its public material as one PEM CERTIFICATE block) through
// the process-wide cache; null when it does not read.
SmimeCertificateHandle find_smime_certificate(const CryptoKeyRecord& row);

// Whether a SignerIdentifier or RecipientIdentifier names the certificate: equal
// issuer DER and serial bytes, or an equal subjectKeyIdentifier extension.
bool identifier_matches_certificate(X509* certificate, const CmsIdentifier& identifier);

// RSASSA-PKCS1-v1_5 over the data's SHA-256, -384 or -512 as the OID names; false for
// any other digest.
bool verify_rsa_pkcs1_signature(EVP_PKEY* key, DerBytes digest_oid, DerBytes data, DerBytes signature);

// SHA-256, -384 or -512 of the data as the OID names; nothing for any other.
std::optional<std::vector<std::uint8_t>> digest_by_algorithm(DerBytes digest_oid, DerBytes data);

}  // namespace bv
