#include "mail_crypto/rsa_private_key.h"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace bv {
namespace {

DerBytes magnitude(DerBytes integer) {
  while (!integer.empty() && integer.front() == 0) integer = integer.subspan(1);
  return integer;
}

// PKCS#1 RSAPrivateKey: version, n, e, d, p, q, dp, dq, qinv.
RsaKeyRead read_pkcs1(DerBytes der) {
  const auto body = der_single(der, kDerSequence);
  if (!body) return {std::nullopt, "RSAPrivateKey: not one SEQUENCE"};
  DerReader fields{*body};
  DerBytes integers[9];
  for (auto& value : integers) {
    const auto integer = fields.next(kDerInteger);
    if (!integer || integer->empty()) return {std::nullopt, "RSAPrivateKey: an INTEGER is missing"};
    if ((*integer)[0] & 0x80) return {std::nullopt, "RSAPrivateKey: a negative INTEGER"};
    value = magnitude(*integer);
  }
  if (integers[1].empty() || integers[2].empty()) return {std::nullopt, "RSAPrivateKey: modulus or exponent not positive"};
  return {RsaKeyFields{integers[1], integers[2], integers[3], integers[4], integers[5], integers[6], integers[7],
                       integers[8]},
          {}};
}

}  // namespace

RsaKeyRead read_rsa_key_fields(DerBytes der) {
  static const std::vector<std::uint8_t> rsa_encryption = der_oid("1.2.840.113549.1.1.1");
  if (const auto info = der_single(der, kDerSequence)) {
    DerReader fields{*info};
    const auto version = fields.next(kDerInteger);
    const auto algorithm = fields.next(kDerSequence);
    const auto key = fields.next(kDerOctetString);
    if (version && algorithm && key) {
      DerReader id{*algorithm};
      const auto oid = id.next(kDerOid);
      if (oid && std::ranges::equal(*oid, rsa_encryption)) {
        if (auto rsa = read_pkcs1(*key); rsa.fields) return rsa;
      }
    }
  }
  return read_pkcs1(der);
}

Pkey rsa_private_key(const RsaKeyFields& f) {
  const std::pair<const char*, DerBytes> numbers[] = {
      {OSSL_PKEY_PARAM_RSA_N, f.modulus},         {OSSL_PKEY_PARAM_RSA_E, f.public_exponent},
      {OSSL_PKEY_PARAM_RSA_D, f.private_exponent}, {OSSL_PKEY_PARAM_RSA_FACTOR1, f.prime1},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, f.prime2},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, f.exponent1},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, f.exponent2}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, f.coefficient}};
  std::vector<Bn> held;
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  for (const auto& [name, bytes] : numbers) {
    Bn bn = secret_bn(bytes);
    if (!bn || !OSSL_PARAM_BLD_push_BN(bld.get(), name, bn.get())) return nullptr;
    held.push_back(std::move(bn));
  }
  const Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) <= 0 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return Pkey(raw);
}

}  // namespace bv
