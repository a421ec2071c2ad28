// The on-disk format of the encrypted database and of every file written beside it
// through the encrypting VFS: the 128-byte headers, the page records and the sealing
// of the database key under the master key. Pure byte work, no file state; a parse
// never trusts a field it has not authenticated or range-checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "storage/key_derivation.h"
#include "storage/locked_key.h"

namespace bv {

class AesGcm256;

using VfsFileId = std::array<std::uint8_t, kFileIdLen>;

inline constexpr std::size_t kVfsHeaderLen = 128;
inline constexpr std::size_t kVfsPageLen = 4096;
inline constexpr std::size_t kVfsNonceLen = 12;
inline constexpr std::size_t kVfsTagLen = 16;
// The page bytes followed by the page's used length (u16 LE).
inline constexpr std::size_t kVfsRecordPlainLen = kVfsPageLen + 2;
inline constexpr std::size_t kVfsRecordLen = kVfsNonceLen + kVfsRecordPlainLen + kVfsTagLen;
static_assert(kVfsRecordLen == 4126);

inline constexpr std::string_view kVfsMagic{"BVVFS02\0", 8};

// Field offsets of both header kinds.
inline constexpr std::size_t kVfsHeaderParamsAt = 8;   // m, t, p as u32 LE
inline constexpr std::size_t kVfsHeaderSaltAt = 20;    // main header: the master key's salt
inline constexpr std::size_t kVfsHeaderNonceAt = 52;
inline constexpr std::size_t kVfsHeaderSealedAt = 64;  // 32 sealed bytes and their tag
inline constexpr std::size_t kVfsHeaderSealedLen = 48;
inline constexpr std::size_t kVfsHeaderFileIdAt = 112;
// Authenticated header bytes: 0..52 followed by the file id. Older journals
// authenticated bytes 0..52 alone.
inline constexpr std::size_t kVfsHeaderAadLen = kVfsHeaderNonceAt + kFileIdLen;
inline constexpr std::size_t kVfsLegacyJournalAadLen = kVfsHeaderNonceAt;

inline constexpr std::string_view kVfsBadHeaderText = "Ungültiges BVVFS02-Headerformat.";
inline constexpr std::string_view kVfsWrongPasswordText = "Falsches Master-Passwort oder beschädigte Datenbank.";

using VfsHeader = std::array<std::uint8_t, kVfsHeaderLen>;
using VfsHeaderView = std::span<const std::uint8_t, kVfsHeaderLen>;

// Physical offset of record n.
constexpr std::uint64_t vfs_record_offset(std::uint64_t n) { return kVfsHeaderLen + n * kVfsRecordLen; }

bool has_vfs_magic(VfsHeaderView header);
// m, t and p as stored (not range-checked).
Argon2Params vfs_header_params(VfsHeaderView header);
VfsFileId vfs_header_file_id(VfsHeaderView header);

// ---- main header ----

// Derives the master key from the password with a fresh salt and seals the database
// key under it. Fails with the key derivation's texts or "DEK wrapping failed".
VfsHeader wrap_database_key(std::string_view password, KeyView database_key, const VfsFileId& file_id,
                            Argon2Params params);

struct UnwrappedDatabaseKey {
  LockedKey key;
  std::array<std::uint8_t, kSaltLen> salt{};
  Argon2Params params;
  VfsFileId file_id{};
};

// Opens the database key of a main header. A header that is not 128 bytes or lacks
// the magic fails with "Ungültiges BVVFS02-Headerformat."; parameters out of range
// with the key derivation's parameter text before any derivation; a wrong password
// or any changed authenticated byte with "Falsches Master-Passwort oder beschädigte
// Datenbank.". Runs Argon2id: call it on a blocking worker only.
UnwrappedDatabaseKey unwrap_database_key(std::span<const std::uint8_t> header, std::string_view password);

// ---- journal header (every other file written through the VFS) ----

struct JournalHeader {
  VfsHeader bytes{};
  VfsFileId file_id{};
};

// A header with a new file id, proving its writer holds `database_key`. Throws
// bv::Error when sealing or the random source fails.
JournalHeader build_journal_header(KeyView database_key);
// Whether the header's sealed bytes open under `database_key`, with the full or the
// older 52-byte associated data.
bool journal_header_authentic(VfsHeaderView header, KeyView database_key);

// ---- page records ----

// Seals `page`, of which `used` bytes (at most 4096) belong to the file, as record n
// of the file under a fresh nonce. The plaintext copy is wiped. False when sealing
// fails; throws bv::Error when the random source fails.
bool seal_vfs_page_record(AesGcm256& page_cipher, const VfsFileId& file_id, std::uint64_t n,
                          std::span<const std::uint8_t, kVfsPageLen> page, std::uint64_t used,
                          std::span<std::uint8_t, kVfsRecordLen> record);

enum class VfsRecordCheck { ok, not_authentic, used_length_too_large };

// Opens record n into `page` and `used`. On any failure `page` is zeroed; the
// decrypted copy is wiped in every case.
VfsRecordCheck open_vfs_page_record(AesGcm256& page_cipher, const VfsFileId& file_id, std::uint64_t n,
                                    std::span<const std::uint8_t, kVfsRecordLen> record,
                                    std::span<std::uint8_t, kVfsPageLen> page, std::uint64_t& used);

// ---- files ----

// secure_delete_file on the database file, then on its "-wal" and "-shm" files. The
// rollback journal is not touched. Never fails.
void secure_delete_database_files(const std::filesystem::path& db_path) noexcept;

}  // namespace bv
