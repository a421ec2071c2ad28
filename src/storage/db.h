// All local data lives in one SQLite database. This module holds DatabaseState (the
// file paths, the one connection and the key material behind one lock, and the flags
// hot paths read without it), opens the plain database and brings any schema up to
// version 5. No statement ever runs on the shared connection without the lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/poison_mutex.h"
#include "storage/sqlite.h"

namespace bv {

class LockedKey;  // a key in locked memory, shared by its holders

// The key of the open encrypted database with the header parameters it is wrapped
// under (Argon2id salt, memory in KiB, iterations, parallelism).
struct DatabaseKey {
  std::shared_ptr<const LockedKey> key;
  std::array<std::uint8_t, 32> salt{};
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

// What the database lock guards. An absent connection means the vault is locked.
struct DatabaseSlot {
  std::optional<DatabaseKey> database_key;
  std::uint64_t generation = 1;  // +1 on every unlock, enable, disable and lock
  std::optional<sqlite::Connection> conn;
  std::optional<std::array<std::uint8_t, 16>> vfs_file_id;
  bool encrypted_mode = false;  // master-password mode
};

// German only, whatever the interface language.
inline constexpr std::string_view kDatabaseLockedText = "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren.";
// A poisoned database lock, as everyday access and as the lock, unlock and
// encryption-switching flows report it.
inline constexpr std::string_view kDbLockText = "db lock";
inline constexpr std::string_view kDbLockPoisonedText = "db lock poisoned";

struct DatabaseState {
  explicit DatabaseState(std::filesystem::path data_dir);

  const std::filesystem::path data_dir;
  const std::filesystem::path db_path;      // "brivant-desktop.db"
  const std::filesystem::path vfs_path;     // "brivant-desktop.bvvfs"
  const std::filesystem::path legacy_path;  // "brivant-desktop.db.bvenc"
  const std::filesystem::path blobs_dir;    // "blobs"

  PoisonMutex<DatabaseSlot> conn_lock;

  // Read and written without the lock; no ordering between them is relied on.
  std::atomic<std::uint64_t> cached_attachment_bytes{0};
  // Raised by one after every committed local change (mail, chat, folders, accounts,
  // crypto keys); watchers compare it with the value they saw last.
  std::atomic<std::uint64_t> data_revision{1};
  std::atomic<std::uint32_t> auto_lock_minutes{15};
  std::atomic<bool> encryption_enabled{false};
  std::atomic<bool> locked{false};
  std::atomic<bool> minimize_to_tray{true};
  std::atomic<bool> offline_mode{false};
  // Whether the outbox may hold sendable rows; true until the send pipeline looks.
  std::atomic<bool> outbox_pending_hint{true};
};

// Call once a local change is committed, under the lock or after releasing it.
inline void record_local_change(DatabaseState& db) { db.data_revision.fetch_add(1); }

namespace db_detail {
// Runs `work` holding `guard`. A bv::Error is the work's failure, not a fault: the
// guard is released before it travels on, so the lock stays usable. Anything else
// escapes with the guard held and poisons the lock.
template <typename F>
auto run_holding(PoisonMutex<DatabaseSlot>::Guard held, F&& work) -> std::invoke_result_t<F, DatabaseSlot&> {
  std::optional<PoisonMutex<DatabaseSlot>::Guard> guard(std::move(held));
  std::exception_ptr failure;
  try {
    return std::forward<F>(work)(**guard);
  } catch (const Error&) {
    failure = std::current_exception();
  }
  guard.reset();
  std::rethrow_exception(failure);
}
}  // namespace db_detail

// The everyday access rule: take the lock (poisoned: "db lock"), refuse with the
// database-locked text while no connection is open, run `work(conn)`, release.
template <typename F>
auto with_connection(DatabaseState& db, F&& work) -> std::invoke_result_t<F, sqlite::Connection&> {
  std::optional<PoisonMutex<DatabaseSlot>::Guard> guard;
  try {
    guard.emplace(db.conn_lock.lock());
  } catch (const Error&) {
    fail_text(std::string(kDbLockText));
  }
  if (!(*guard)->conn) {
    guard.reset();  // a refusal, not a fault: leave the lock unpoisoned
    fail_text(std::string(kDatabaseLockedText));
  }
  return db_detail::run_holding(
      std::move(*guard), [&](DatabaseSlot& slot) -> decltype(auto) { return std::forward<F>(work)(*slot.conn); });
}

// The whole slot, for the lock, unlock and encryption-switching flows: a poisoned
// lock fails with "db lock poisoned"; an absent connection is theirs to judge.
template <typename F>
auto with_slot(DatabaseState& db, F&& work) -> std::invoke_result_t<F, DatabaseSlot&> {
  std::optional<PoisonMutex<DatabaseSlot>::Guard> guard;
  try {
    guard.emplace(db.conn_lock.lock());
  } catch (const Error&) {
    fail_text(std::string(kDbLockPoisonedText));
  }
  return db_detail::run_holding(std::move(*guard), std::forward<F>(work));
}

// Opens (creating when missing) the plain database with the connection pragmas:
// WAL, a 64 MiB journal limit, NORMAL synchronisation, foreign keys, about 32 MB of
// page cache, temporary tables in memory, a 5 s busy wait. The file and its WAL
// files are private to the user (0600) in a 0700 directory.
sqlite::Connection configure_plain_connection(const std::filesystem::path& db_path);

// Brings the schema from any version up to 4 (0 for a new file) to 5; a database
// above version 4 is left untouched. The caller holds the connection exclusively.
void migrate_schema(sqlite::Connection& conn);

// "PRAGMA optimize;" on the open connection; does nothing while locked, with a
// poisoned lock or without a connection, and reports nothing.
void optimize_database(DatabaseState& db);

// The one rule for a label row, shared with the message store: the label without
// Unicode white space at its ends, kept only when that is 1 to 64 bytes of UTF-8.
std::optional<std::string_view> label_row_text(std::string_view label);
// The labels of a labels_json text, or nothing when it is not an array of strings.
std::optional<std::vector<std::string>> parse_label_list(std::string_view text);

}  // namespace bv
