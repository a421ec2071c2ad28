// The SQLite VFS "bvenc": SQLite reads and writes plain pages, and every file it
// opens through this VFS holds only authenticated page records under a key from the
// VFS key registry. Plain page bytes never reach the disk, and buffers that held them
// are wiped before they are released. A damaged page of a main database is never
// handed out as data; records a killed writer left half written never stop SQLite's
// journal from rolling the database back.
#pragma once

#include <filesystem>
#include <optional>

#include "storage/encrypted_format.h"
#include "storage/locked_key.h"
#include "storage/sqlite.h"

namespace bv {

inline constexpr const char* kEncryptingVfsName = "bvenc";

// Registers "bvenc" beside (never instead of) SQLite's default VFS, once per process.
// Fails with "SQLite default OS VFS not found" or "sqlite3_vfs_register failed with
// code {}"; a failed registration is tried again by the next call.
void register_encrypting_vfs();

// Opens the file through "bvenc" (read-write, created when missing; its directory
// must be in the key registry) and applies configure_vfs_connection. Errors carry
// SQLite's text.
sqlite::Connection open_vfs_connection(const std::filesystem::path& path);

// The settings of the encrypted database: 4096-byte pages, rollback journal (DELETE),
// full synchronisation, foreign keys, about 32 MB of SQLite page cache, no memory
// mapping, temporary tables in memory, secure delete, a 5 s busy wait.
void configure_vfs_connection(sqlite::Connection& conn);

// The file id of a header the VFS may open the file with: a main database's header
// needs sound Argon2id parameters and, when one is expected, the expected file id; any
// other file's header must have been sealed under `database_key`. Throws bv::Error
// naming the fault otherwise.
VfsFileId check_vfs_header(VfsHeaderView header, KeyView database_key, bool main_database,
                           const std::optional<VfsFileId>& expected_main_file_id);

}  // namespace bv
