// OpenSSL objects owned by unique pointers that free them with their own calls:
// BN_clear_free zeroes a number first, and OSSL_PARAM_free zeroes the block a builder
// made for secure values (OpenSSL 3.0 has no OSSL_PARAM_clear_free).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

namespace bv {

template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, OpenSslFree<EVP_CIPHER_free>>;
using Bn = std::unique_ptr<BIGNUM, OpenSslFree<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, OpenSslFree<BN_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, OpenSslFree<OSSL_PARAM_free>>;

// A BIGNUM in the secure heap, marked for constant-time arithmetic; null on failure.
inline Bn secret_bn(std::span<const std::uint8_t> bytes) {
  Bn bn(BN_secure_new());
  if (!bn || !BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get())) return nullptr;
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

}  // namespace bv
