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

SecretString joined_secret(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const auto part : parts) text += part;
  return SecretString(std::move(text));
}

}  // namespace bv
