#include "mail_crypto/smime_verify.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "base/error.h"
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

}  // namespace bv
