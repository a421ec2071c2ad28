// The encrypted database's 128-byte main header as a file matter: read from the
// start of the database file, rewritten there in place, and kept as ".hdr.bak" while
// a password change runs. Nothing here ever truncates or creates the database file.
#pragma once

#include <filesystem>
#include <optional>

#include "storage/encrypted_format.h"

namespace bv {

// "<database file>.hdr.bak".
std::filesystem::path header_backup_path(const std::filesystem::path& database_file);

// The first 128 bytes of the file; a shorter file fails with
// "Datenbank-Header ist unvollständig.", other failures with the system's text.
VfsHeader read_main_header(const std::filesystem::path& database_file);

// The backup header when the file exists, can be read and is exactly 128 bytes long.
std::optional<VfsHeader> read_header_backup(const std::filesystem::path& backup_file);

// Writes `header` over the first 128 bytes of the existing file and flushes it to
// disk; throws the system's text when opening, writing, flushing or closing fails.
void write_header_in_place(const std::filesystem::path& database_file, VfsHeaderView header);

}  // namespace bv
