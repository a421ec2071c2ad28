#include "storage/encryption_status.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "storage/db.h"

namespace bv {
namespace {

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
}

std::uint64_t main_file_bytes(DatabaseState& db) {
  if (!db.encryption_enabled.load()) return file_length(db.db_path).value_or(0);
  if (auto n = file_length(db.vfs_path)) return *n;
  return file_length(db.legacy_path).value_or(0);
}

// The cached total whenever the database cannot answer: locked, lock poisoned or
// busy (try_only), no connection, or a failing query.
std::uint64_t blob_attachment_bytes(DatabaseState& db, DbLockWait wait) {
  const std::uint64_t cached = db.cached_attachment_bytes.load();
  if (db.locked.load()) return cached;
  std::optional<PoisonMutex<DatabaseSlot>::Guard> guard;
  try {
    if (wait == DbLockWait::wait) {
      guard.emplace(db.conn_lock.lock());
    } else if (auto held = db.conn_lock.try_lock()) {
      guard.emplace(std::move(*held));
    }
  } catch (const Error&) {
    return cached;  // poisoned
  }
  if (!guard || !(*guard)->conn) return cached;
  std::uint64_t total = 0;
  try {
    total = attachment_bytes_in_blobs(*(*guard)->conn);
  } catch (const Error&) {
    return cached;  // caught here, with the lock held, so it is not poisoned
  }
  db.cached_attachment_bytes.store(total);
  return total;
}

}  // namespace

std::uint64_t attachment_bytes_in_blobs(sqlite::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT COALESCE(SUM(size_bytes), 0) FROM attachments WHERE length(blob_path) > 0");
  if (!stmt.step()) return 0;
  const auto n = stmt.integer(0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::uint64_t encrypted_attachment_bytes(DatabaseState& db, DbLockWait wait) {
  return main_file_bytes(db) + blob_attachment_bytes(db, wait);
}

EncryptionStatus build_encryption_status(DatabaseState& db, DbLockWait wait) {
  EncryptionStatus status;
  status.enabled = db.encryption_enabled.load();
  status.locked = db.locked.load();
  status.auto_lock_minutes = db.auto_lock_minutes.load();
  if (status.enabled) status.encrypted_file_bytes = encrypted_attachment_bytes(db, wait);
  return status;
}

Json encryption_status_to_json(const EncryptionStatus& status) {
  Json json;
  json["enabled"] = status.enabled;
  json["locked"] = status.locked;
  json["algorithm"] = status.algorithm;
  json["kdf"] = status.kdf;
  json["autoLockMinutes"] = status.auto_lock_minutes;
  json["encryptedFileBytes"] = status.encrypted_file_bytes;
  return json;
}

}  // namespace bv
