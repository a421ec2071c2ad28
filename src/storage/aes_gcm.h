// AES-256-GCM sealing and opening for the storage formats (vault entries, blob
// chunks). The key schedule is set up once per object; every message takes its own
// nonce. Failures are plain false so each format can report its own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace bv {

class AesGcm256 {
 public:
  static constexpr std::size_t kKeyLen = 32;
  static constexpr std::size_t kNonceLen = 12;
  static constexpr std::size_t kTagLen = 16;

  // OpenSSL keeps its own copy of the key, wiped when this object is destroyed.
  explicit AesGcm256(std::span<const std::uint8_t, kKeyLen> key);
  ~AesGcm256();
  AesGcm256(const AesGcm256&) = delete;
  AesGcm256& operator=(const AesGcm256&) = delete;

  // Writes ciphertext followed by the tag; `out` must hold plaintext + 16 bytes.
  bool seal(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // Opens ciphertext followed by the tag; `out` must hold sealed - 16 bytes. On
  // false `out` may hold unauthenticated bytes: the caller wipes it.
  bool open(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

 private:
  EVP_CIPHER_CTX* seal_ctx_ = nullptr;
  EVP_CIPHER_CTX* open_ctx_ = nullptr;
};

}  // namespace bv
