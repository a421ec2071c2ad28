#include "storage/aes_gcm.h"

#include <climits>

#include <openssl/evp.h>

#include "base/error.h"

namespace bv {
namespace {

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

AesGcm256::AesGcm256(std::span<const std::uint8_t, kKeyLen> key)
    : seal_ctx_(EVP_CIPHER_CTX_new()), open_ctx_(EVP_CIPHER_CTX_new()) {
  const bool ok = seal_ctx_ != nullptr && open_ctx_ != nullptr &&
                  EVP_EncryptInit_ex(seal_ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_DecryptInit_ex(open_ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1;
  if (!ok) {
    EVP_CIPHER_CTX_free(seal_ctx_);
    EVP_CIPHER_CTX_free(open_ctx_);
    fail_text("AES-256-GCM could not be set up");
  }
}

AesGcm256::~AesGcm256() {
  EVP_CIPHER_CTX_free(seal_ctx_);
  EVP_CIPHER_CTX_free(open_ctx_);
}

bool AesGcm256::seal(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kTagLen || !fits_int(plaintext.size()) || !fits_int(aad.size())) return false;
  int len = 0;
  if (EVP_EncryptInit_ex(seal_ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(seal_ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(seal_ctx_, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(seal_ctx_, out.data() + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(seal_ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                             out.data() + plaintext.size()) == 1;
}

bool AesGcm256::open(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < kTagLen || out.size() != sealed.size() - kTagLen || !fits_int(sealed.size()) ||
      !fits_int(aad.size())) {
    return false;
  }
  const std::size_t body = sealed.size() - kTagLen;
  int len = 0;
  if (EVP_DecryptInit_ex(open_ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(open_ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (body > 0 && EVP_DecryptUpdate(open_ctx_, out.data(), &len, sealed.data(), static_cast<int>(body)) != 1) {
    return false;
  }
  // OpenSSL only reads the tag, the const_cast is its API's.
  if (EVP_CIPHER_CTX_ctrl(open_ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                          const_cast<std::uint8_t*>(sealed.data() + body)) != 1) {
    return false;
  }
  std::uint8_t tail[16];
  return EVP_DecryptFinal_ex(open_ctx_, tail, &len) == 1;
}

}  // namespace bv
