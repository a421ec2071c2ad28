// The whole-database container of older versions ("BVENC01": Argon2id parameters,
// salt and nonce, then a complete SQLite image sealed with AES-256-GCM under the
// master key). It is only ever read, once, to convert it to the page format; the
// decrypted image never leaves a buffer that is wiped when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/secret.h"
#include "storage/key_derivation.h"

namespace bv {

inline constexpr std::string_view kLegacyContainerMagic{"BVENC01\0", 8};
// Magic, m, t, p, salt and nonce; the sealed image follows.
inline constexpr std::size_t kLegacyContainerHeaderLen = 64;
// The header and an empty image's 16-byte tag.
inline constexpr std::size_t kLegacyContainerMinLen = 80;
// The associated data of the sealed image: magic, m, t, p and salt.
inline constexpr std::size_t kLegacyContainerAadLen = 52;

inline constexpr std::string_view kLegacyWrongPasswordText = "Falsches Passwort oder beschädigte Datenbank.";

struct LegacyDatabase {
  SecretBytes image;  // the SQLite database file, possibly empty
  MasterKey key;      // becomes the database key of the converted file
};

// Checks the container ("Verschlüsselte Datenbankdatei ist beschädigt." below 80
// bytes, "Ungültiges Datenbank-Containerformat." for another magic, the parameter
// text of derive_master_key), derives the master key and opens the image (a wrong
// password or any changed byte: "Falsches Passwort oder beschädigte Datenbank.").
// Runs Argon2id: blocking workers only.
LegacyDatabase open_legacy_container(std::span<const std::uint8_t> container, std::string_view password);

}  // namespace bv
