// What the front end learns about local encryption: on or off, locked or open, the
// fixed cipher and key-derivation texts, the idle period and the bytes held
// encrypted. Building it never fails, and while locked it never touches the database.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace bv {

struct DatabaseState;
namespace sqlite {
class Connection;
}

inline constexpr std::string_view kEncryptionAlgorithmText = "AES-256-GCM Page-VFS (BVVFS02, max. 32 MiB RAM-Cache)";
inline constexpr std::string_view kEncryptionKdfText = "Argon2id (64 MiB, t=3, p=4)";

struct EncryptionStatus {
  bool enabled = false;
  bool locked = false;
  std::string_view algorithm = kEncryptionAlgorithmText;
  std::string_view kdf = kEncryptionKdfText;
  std::uint32_t auto_lock_minutes = 0;
  std::uint64_t encrypted_file_bytes = 0;
};

// How the attachment total may reach the database lock. The UI thread must never
// wait for it (an encryption switch holds it for its whole run): it only tries, and
// takes the cached total when the lock is busy.
enum class DbLockWait { wait, try_only };

// The attachment bytes kept in blob files (recorded sizes, not file sizes); 0 for a
// negative sum. Throws database errors.
std::uint64_t attachment_bytes_in_blobs(sqlite::Connection& conn);

// The main database file's length (encrypted file, else legacy container, with
// encryption on; plain file without) plus the blob attachment total. The total comes
// from the database when it is open and the lock can be had, refreshing the cached
// value; otherwise the cached value serves. Do not hold the database lock.
std::uint64_t encrypted_attachment_bytes(DatabaseState& db, DbLockWait wait = DbLockWait::wait);

// The status from the flags; the byte figure only with encryption on.
// Do not hold the database lock.
EncryptionStatus build_encryption_status(DatabaseState& db, DbLockWait wait = DbLockWait::wait);

// Keys enabled, locked, algorithm, kdf, autoLockMinutes, encryptedFileBytes.
Json encryption_status_to_json(const EncryptionStatus& status);

}  // namespace bv
