#include "storage/vfs_key_registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "storage/vfs_crypto.h"

namespace bv {
namespace {

struct Entry {
  LockedKey key;
  std::shared_ptr<std::atomic<bool>> active;
  std::optional<VfsFileId> expected_main_file_id;
};

struct Registry {
  std::shared_mutex mutex;
  bool poisoned = false;  // an insertion failed half-way; guarded by mutex
  std::map<std::string, Entry> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

void deactivate(std::map<std::string, Entry>& entries, const std::string& name) {
  auto it = entries.find(name);
  if (it == entries.end()) return;
  it->second.active->store(false);
  entries.erase(it);  // the key's memory is wiped when its last holder lets go
}

// The canonical form of a directory (realpath), or the path as given when that fails.
std::filesystem::path canonical_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  return ec ? dir : canonical;
}

}  // namespace

void register_vfs_file_key(const std::filesystem::path& dir, std::span<std::uint8_t, kKeyLen> key,
                           std::optional<VfsFileId> expected_main_file_id) {
  register_encrypting_vfs();
  const auto name = canonical_directory(dir).string();
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  if (r.poisoned) fail_text(kVfsRegistryPoisonedText);
  Entry entry{new_locked_key(key), std::make_shared<std::atomic<bool>>(true), expected_main_file_id};
  try {
    deactivate(r.entries, name);
    r.entries.emplace(name, std::move(entry));
  } catch (...) {
    r.poisoned = true;
    throw;
  }
}

void unregister_vfs_file_key(const std::filesystem::path& dir) noexcept {
  auto& r = registry();
  std::string canonical;
  std::string given;
  try {
    canonical = canonical_directory(dir).string();
    given = dir.string();
  } catch (...) {
    return;
  }
  std::unique_lock lock(r.mutex);
  if (r.poisoned) return;
  deactivate(r.entries, canonical);
  deactivate(r.entries, given);
}

std::optional<VfsKeyLookup> find_vfs_file_key(const std::filesystem::path& dir) {
  const auto canonical = canonical_directory(dir).string();
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  if (r.poisoned) return std::nullopt;
  auto it = r.entries.find(canonical);
  if (it == r.entries.end()) it = r.entries.find(dir.string());
  if (it == r.entries.end()) return std::nullopt;
  return VfsKeyLookup{it->second.key, it->second.active, it->second.expected_main_file_id};
}

std::size_t registered_vfs_key_count() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return r.entries.size();
}

}  // namespace bv
