// An RSA private key read from its DER (PKCS#8 PrivateKeyInfo with rsaEncryption, or
// PKCS#1 RSAPrivateKey) by a walk in place: no toolkit decoder runs over the bytes
// (a decoded key object leaves freed copies of the primes behind) and no secret part
// is copied. A key object for signing is made from the numbers in the secure heap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mail_crypto/openssl_objects.h"

namespace bv {

// A DER element reader over bytes it never copies.
struct DerReader {
  std::span<const std::uint8_t> rest;

  // The next element's content when its tag is `tag`; the reader then stands after it.
  std::optional<std::span<const std::uint8_t>> next(std::uint8_t tag);
  // The next element whole (tag, length and content) when its tag is `tag`.
  std::optional<std::span<const std::uint8_t>> next_element(std::uint8_t tag);
};

inline constexpr std::uint8_t kDerInteger = 0x02;
inline constexpr std::uint8_t kDerOctetString = 0x04;
inline constexpr std::uint8_t kDerNull = 0x05;
inline constexpr std::uint8_t kDerOid = 0x06;
inline constexpr std::uint8_t kDerSequence = 0x30;
inline constexpr std::uint8_t kDerSet = 0x31;
inline constexpr std::uint8_t kDerContext0 = 0xA0;

// The nine integers of RSAPrivateKey, leading zero bytes taken off, viewing the DER.
struct RsaPrivateNumbers {
  std::span<const std::uint8_t> n, e, d, p, q, dp, dq, qinv;
};

struct RsaKeyRead {
  std::optional<RsaPrivateNumbers> numbers;
  std::string error;  // why the PKCS#1 reading failed
};

// PKCS#8 holding rsaEncryption first, else the bytes as PKCS#1.
RsaKeyRead read_rsa_private_key(std::span<const std::uint8_t> der);

// A BIGNUM in the secure heap, marked for constant-time arithmetic; null when the
// secure heap refuses it.
Bn secure_bignum(std::span<const std::uint8_t> bytes);

// The key pair as a toolkit object, its secret numbers in secure BIGNUMs and the
// parameter block cleared when freed; null when the toolkit refuses the numbers.
Pkey rsa_private_key_object(const RsaPrivateNumbers& numbers);

}  // namespace bv
