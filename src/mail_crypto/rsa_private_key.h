// An own RSA private key from its DER (PKCS#8 PrivateKeyInfo or PKCS#1
// RSAPrivateKey), walked in place: the toolkit's own decoders leave freed copies of
// the primes behind, so the numbers go straight from the caller's locked bytes into
// secure-heap BIGNUMs and from there into a key object.
#pragma once

#include <optional>
#include <string>

#include "mail_crypto/cms_der.h"
#include "mail_crypto/openssl_objects.h"

namespace bv {

// Views into the DER, each integer without leading zero bytes.
struct RsaKeyFields {
  DerBytes modulus;
  DerBytes public_exponent;
  DerBytes private_exponent;
  DerBytes prime1;
  DerBytes prime2;
  DerBytes exponent1;
  DerBytes exponent2;
  DerBytes coefficient;
};

struct RsaKeyRead {
  std::optional<RsaKeyFields> fields;
  std::string error;  // our own reason when there are no fields
};

// PKCS#8 naming rsaEncryption first, else the bytes as PKCS#1.
RsaKeyRead read_rsa_key_fields(DerBytes der);

// The private key made of those fields; null when the toolkit refuses them.
Pkey rsa_private_key(const RsaKeyFields& fields);

}  // namespace bv
