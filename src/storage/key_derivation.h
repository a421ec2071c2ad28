// The key hierarchy of local storage: the master key from the master password
// (Argon2id), and the keys derived from the database key with SHA-256 under fixed
// labels, one per role. The labels separate the roles; they are not secrets and
// must never change, or every existing file becomes unreadable.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "storage/locked_key.h"

namespace bv {

inline constexpr std::string_view VFS_FILE_KEY_LABEL = "brivant-desktop vfs file key";
inline constexpr std::string_view VAULT_SUBKEY_LABEL = "brivant-desktop vault sub-key v1";
inline constexpr std::string_view BLOB_SUBKEY_LABEL = "brivant-desktop blob sub-key v1";
inline constexpr std::string_view LEGACY_VAULT_KEY_LABEL = "brivant-desktop vault.key";
static_assert(VFS_FILE_KEY_LABEL.size() == 28 && VAULT_SUBKEY_LABEL.size() == 32 &&
              BLOB_SUBKEY_LABEL.size() == 31 && LEGACY_VAULT_KEY_LABEL.size() == 25);

inline constexpr std::size_t kSaltLen = 32;
inline constexpr std::size_t kFileIdLen = 16;

// Argon2id cost: m in KiB, t passes, p lanes.
struct Argon2Params {
  std::uint32_t m = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
};
inline constexpr Argon2Params kArgon2MinParams{4096, 1, 1};
inline constexpr Argon2Params kArgon2MaxParams{524288, 20, 16};
// What new headers are written with.
inline constexpr Argon2Params kArgon2DefaultParams{65536, 3, 4};

// Fails with "Ungültige oder beschädigte Argon2id-Header-Parameter." unless every
// parameter lies within the accepted ranges.
void check_argon2_params(const Argon2Params& params);

struct MasterKey {
  LockedKey key;
  std::array<std::uint8_t, kSaltLen> salt{};
  std::uint32_t m = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
};

// Argon2id version 0x13, 32-byte output, no secret and no associated data, over the
// password bytes exactly as given. Parameters outside the accepted ranges fail with
// "Ungültige oder beschädigte Argon2id-Header-Parameter." before any work; a failing
// derivation with "Argon2id key derivation failed: {reason}". Runs long and needs m
// KiB: call it on a blocking worker only.
MasterKey derive_master_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t, kSaltLen> salt,
                            std::uint32_t m, std::uint32_t t, std::uint32_t p);

// SHA-256(VFS_FILE_KEY_LABEL ‖ database key ‖ file id): the page key of one file.
KeyBytes derive_vfs_file_key(std::span<const std::uint8_t, kKeyLen> database_key,
                             std::span<const std::uint8_t, kFileIdLen> file_id);
// SHA-256(VAULT_SUBKEY_LABEL ‖ database key): the vault key while a master password is set.
KeyBytes derive_vault_subkey(std::span<const std::uint8_t, kKeyLen> database_key);
// SHA-256(BLOB_SUBKEY_LABEL ‖ database key): the key of encrypted attachment files.
KeyBytes derive_blob_key(std::span<const std::uint8_t, kKeyLen> database_key);
// The local vault key from a legacy key file: its bytes when exactly 32 long,
// otherwise SHA-256(LEGACY_VAULT_KEY_LABEL ‖ content).
KeyBytes derive_legacy_vault_key(std::span<const std::uint8_t> content);

}  // namespace bv
