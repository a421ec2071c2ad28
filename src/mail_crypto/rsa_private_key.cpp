#include "mail_crypto/rsa_private_key.h"

#include <algorithm>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

namespace bv {
namespace {

// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr std::uint8_t kRsaEncryptionOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

std::span<const std::uint8_t> magnitude(std::span<const std::uint8_t> integer) {
  while (!integer.empty() && integer.front() == 0) integer = integer.subspan(1);
  return integer;
}

// PKCS#1 RSAPrivateKey: version, n, e, d, p, q, dp, dq, qinv.
RsaKeyRead read_pkcs1(std::span<const std::uint8_t> der) {
  DerReader outer{der};
  const auto body = outer.next(kDerSequence);
  if (!body || !outer.rest.empty()) return {std::nullopt, "RSAPrivateKey: not one SEQUENCE"};
  DerReader fields{*body};
  std::span<const std::uint8_t> integers[9];
  for (auto& value : integers) {
    const auto integer = fields.next(kDerInteger);
    if (!integer || integer->empty()) return {std::nullopt, "RSAPrivateKey: an INTEGER is missing"};
    if ((*integer)[0] & 0x80) return {std::nullopt, "RSAPrivateKey: a negative INTEGER"};
    value = magnitude(*integer);
  }
  if (integers[1].empty() || integers[2].empty()) return {std::nullopt, "RSAPrivateKey: modulus or exponent zero"};
  return {RsaPrivateNumbers{integers[1], integers[2], integers[3], integers[4], integers[5], integers[6], integers[7],
                            integers[8]},
          {}};
}

}  // namespace

std::optional<std::span<const std::uint8_t>> DerReader::next(std::uint8_t tag) {
  const auto element = next_element(tag);
  if (!element) return std::nullopt;
  std::size_t header = 2;
  if ((*element)[1] & 0x80) header += (*element)[1] & 0x7F;
  return element->subspan(header);
}

std::optional<std::span<const std::uint8_t>> DerReader::next_element(std::uint8_t tag) {
  if (rest.size() < 2 || rest[0] != tag) return std::nullopt;
  std::size_t length = rest[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || rest.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest[2 + i];
    header += count;
  }
  if (length > rest.size() - header) return std::nullopt;
  const auto element = rest.first(header + length);
  rest = rest.subspan(header + length);
  return element;
}

RsaKeyRead read_rsa_private_key(std::span<const std::uint8_t> der) {
  DerReader outer{der};
  if (const auto info = outer.next(kDerSequence); info && outer.rest.empty()) {
    DerReader fields{*info};
    const auto version = fields.next(kDerInteger);
    const auto algorithm = fields.next(kDerSequence);
    const auto key = fields.next(kDerOctetString);
    if (version && algorithm && key) {
      DerReader id{*algorithm};
      const auto oid = id.next(kDerOid);
      if (oid && std::ranges::equal(*oid, kRsaEncryptionOid)) {
        if (auto rsa = read_pkcs1(*key); rsa.numbers) return rsa;
      }
    }
  }
  return read_pkcs1(der);
}

Bn secure_bignum(std::span<const std::uint8_t> bytes) {
  Bn bn(BN_secure_new());
  if (!bn || !BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get())) return nullptr;
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

Pkey rsa_private_key_object(const RsaPrivateNumbers& k) {
  const Bn n(BN_bin2bn(k.n.data(), static_cast<int>(k.n.size()), nullptr));
  const Bn e(BN_bin2bn(k.e.data(), static_cast<int>(k.e.size()), nullptr));
  const Bn d = secure_bignum(k.d), p = secure_bignum(k.p), q = secure_bignum(k.q), dp = secure_bignum(k.dp), dq = secure_bignum(k.dq),
           qinv = secure_bignum(k.qinv);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // Parameters pushed from secure BIGNUMs land in a secure block that OSSL_PARAM_free
  // clears (the toolkit of this platform has no OSSL_PARAM_clear_free).
  const bool pushed = n && e && d && p && q && dp && dq && qinv && bld &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  OSSL_PARAM* params = pushed ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* make = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
  EVP_PKEY* raw = nullptr;
  if (make && EVP_PKEY_fromdata_init(make) > 0) EVP_PKEY_fromdata(make, &raw, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(make);
  OSSL_PARAM_free(params);
  if (!raw) ERR_clear_error();
  return Pkey(raw);
}

}  // namespace bv
