#include "base/secret.h"

#include <openssl/crypto.h>

namespace bv {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe_string(std::string& text) noexcept {
  // Growing to the capacity never reallocates, so the whole buffer is reachable.
  text.resize(text.capacity());
  wipe_bytes(text.data(), text.size());
  text.clear();
}

void wipe_vector(std::vector<std::uint8_t>& bytes) noexcept {
  bytes.resize(bytes.capacity());
  wipe_bytes(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace bv
