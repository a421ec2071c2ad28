// The process-wide registry of database keys for files opened through the encrypting
// VFS, one entry per data directory. Replacing or removing an entry turns its shared
// active flag off, so files opened under the old key stop working at their next
// operation. Lookups share the entry's locked key page, so an open file keeps its key
// in locked memory and the bytes are wiped when the entry and the last file are gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "storage/encrypted_format.h"
#include "storage/locked_key.h"

namespace bv {

inline constexpr const char* kVfsRegistryPoisonedText = "VFS key registry lock poisoned";

// What a file takes from the registry when it opens.
struct VfsKeyLookup {
  LockedKey key;
  std::shared_ptr<const std::atomic<bool>> active;
  std::optional<VfsFileId> expected_main_file_id;
};

// Registers the encrypting VFS (its errors are passed on), then stores `key` (moved
// into locked memory; the source is zeroed) under the canonical form of `dir`,
// replacing and deactivating an earlier entry. Fails with "VFS key registry lock
// poisoned".
void register_vfs_file_key(const std::filesystem::path& dir, std::span<std::uint8_t, kKeyLen> key,
                           std::optional<VfsFileId> expected_main_file_id);
// Removes the entries of the canonical directory and of `dir` as given, deactivating
// them. Never fails; a poisoned registry is left alone.
void unregister_vfs_file_key(const std::filesystem::path& dir) noexcept;

// The entry for `dir` (canonical form first, then as given); nothing when none is
// registered or the registry is poisoned.
std::optional<VfsKeyLookup> find_vfs_file_key(const std::filesystem::path& dir);

// How many directories hold a key (for the lock's checks and tests).
std::size_t registered_vfs_key_count();

}  // namespace bv
