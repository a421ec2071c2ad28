// S/MIME signatures of received mail checked against the certificates the message
// carries and those of the key store, and the certificate helpers that reading and
// writing S/MIME share.
#pragma once

#include <string_view>

#include <openssl/types.h>

#include "mail_crypto/openssl_objects.h"

namespace bv {

// German only: {} is the toolkit's (or our own) reason.
inline constexpr std::string_view kNoRsaPublicKey = "Kein unterstützter RSA Public-Key im Zertifikat: {}";

// Largest RSA modulus accepted, in bits.
inline constexpr int MAX_RSA_MODULUS_BITS = 4096;

// The certificate's RSA public key, built afresh from its modulus and public
// exponent. The subjectPublicKeyInfo must name rsaEncryption (RSA-PSS, EC and others
// are refused) and the modulus have at most MAX_RSA_MODULUS_BITS bits. Fails with
// kNoRsaPublicKey.
Pkey certificate_rsa_public_key(X509* certificate);

}  // namespace bv
