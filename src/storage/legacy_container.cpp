#include "storage/legacy_container.h"

#include <algorithm>
#include <string>

#include "base/error.h"
#include "storage/aes_gcm.h"

namespace bv {
namespace {

std::uint32_t u32_le_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | bytes[offset + i];
  return v;
}

}  // namespace

LegacyDatabase open_legacy_container(std::span<const std::uint8_t> container, std::string_view password) {
  if (container.size() < kLegacyContainerMinLen) fail_text("Verschlüsselte Datenbankdatei ist beschädigt.");
  if (!std::equal(kLegacyContainerMagic.begin(), kLegacyContainerMagic.end(), container.begin())) {
    fail_text("Ungültiges Datenbank-Containerformat.");
  }
  const auto salt = container.subspan<20, kSaltLen>();
  const auto password_bytes = std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  MasterKey key =
      derive_master_key(password_bytes, salt, u32_le_at(container, 8), u32_le_at(container, 12), u32_le_at(container, 16));

  const auto nonce = container.subspan<52, AesGcm256::kNonceLen>();
  const auto sealed = container.subspan(kLegacyContainerHeaderLen);
  SecretBytes image(sealed.size() - AesGcm256::kTagLen);
  AesGcm256 cipher(key.key.bytes());
  if (!cipher.open(nonce, container.first(kLegacyContainerAadLen), sealed, image.span())) {
    fail_text(std::string(kLegacyWrongPasswordText));
  }
  return LegacyDatabase{std::move(image), std::move(key)};
}

}  // namespace bv
