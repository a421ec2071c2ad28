// Switching local encryption on: a new database key wrapped under the master
// password, the plain database copied into a new encrypted file, every attachment
// sealed, the live connection switched and the vault re-sealed under the key derived
// from the database key. A failure or crash at any step leaves one consistent mode:
// nothing plain is destroyed before the encrypted data and the vault holding every
// secret are both on disk.
#pragma once

#include <filesystem>
#include <vector>

#include "base/secret.h"
#include "storage/locked_key.h"

namespace bv {

struct DatabaseSlot;
struct DatabaseState;
struct EncryptionStatus;
struct VaultStore;
namespace sqlite {
class Connection;
}

// The whole run, on a blocking worker; the password is wiped when it ends. Errors:
// the texts of the names read, "Lokale Verschlüsselung ist bereits aktiviert.", the
// password policy's texts, "db lock poisoned", and those of the steps it runs.
EncryptionStatus run_enable_encryption(SecretString password, DatabaseState& db, VaultStore& vault);

// Copies the slot's plain database into `target` (the new encrypted connection),
// configures and migrates it and seals every attachment content into ".bvblob" files.
// Returns the plain attachment files whose content was moved, to destroy once the
// new state is safe. The plain rows and files are not changed.
std::vector<std::filesystem::path> copy_plain_db_into_vfs(DatabaseSlot& slot, sqlite::Connection& target,
                                                          KeyView database_key, DatabaseState& db);

}  // namespace bv
