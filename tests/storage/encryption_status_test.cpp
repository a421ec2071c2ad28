// The encryption status in each state of the data directory: which file counts, when
// the attachment total comes from the database and when from the cache, and the
// record's exact JSON text.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "storage/db.h"
#include "storage/encryption_status.h"
#include "support/app_fixture.h"
#include "support/test_database.h"

namespace bv {
namespace {

void write_bytes(const std::filesystem::path& path, std::size_t n) {
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

// One message with an attachment per entry: (recorded size, blob path).
void seed_attachments(DatabaseState& db, std::initializer_list<std::pair<long long, const char*>> rows) {
  test::execute(db, "INSERT INTO accounts (id, kind, display_name, email) VALUES ('a', 'imap_smtp', 'A', 'a@x.org')");
  test::execute(db, "INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'a', 'INBOX', 'Inbox')");
  test::execute(db, "INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES "
                    "('m', 'a', 'f', '1', '2026-01-01T00:00:00+00:00')");
  int i = 0;
  for (const auto& [size, blob] : rows) {
    test::execute(db, "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content, "
                      "blob_path) VALUES ('x" + std::to_string(++i) + "', 'm', 'a.bin', 'application/octet-stream', " +
                          std::to_string(size) + ", x'', '" + blob + "')");
  }
}

void set_flags(DatabaseState& db, bool enabled, bool locked, std::uint32_t minutes) {
  db.encryption_enabled.store(enabled);
  db.locked.store(locked);
  db.auto_lock_minutes.store(minutes);
  db.conn_lock.lock()->encrypted_mode = enabled;
}

TEST(EncryptionStatus, FileAndAttachmentPartsInEachState) {
  struct Case {
    const char* name;
    bool enabled, locked, vfs_file, legacy_file;
    std::uint64_t expected_bytes, expected_cache;
  } cases[] = {
      // Off: nothing counts, however much plain data lies around; the cache stays.
      {"off", false, false, false, false, 0, 5},
      // Locked: the encrypted file plus the cached total, the database is not asked.
      {"enabled-locked", true, true, true, true, 4000 + 5, 5},
      // Open: the encrypted file plus the recorded blob sizes, which refresh the cache.
      {"enabled-open", true, false, true, true, 4000 + 700 + 30, 730},
      // The legacy container counts only when the encrypted file is missing.
      {"container-only", true, false, false, true, 2500 + 730, 730},
      {"no-file", true, false, false, false, 730, 730},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto db = test::open_test_database(dir);
    seed_attachments(*db, {{700, "ab/x1"}, {30, "cd/x2"}, {90000, ""}});
    if (c.vfs_file) write_bytes(db->vfs_path, 4000);
    if (c.legacy_file) write_bytes(db->legacy_path, 2500);
    db->cached_attachment_bytes.store(5);
    set_flags(*db, c.enabled, c.locked, 15);
    int statements = 0;
    db->conn_lock.lock()->conn->trace_statements([&](std::string_view) { ++statements; });

    const auto status = build_encryption_status(*db);
    EXPECT_EQ(status.enabled, c.enabled);
    EXPECT_EQ(status.locked, c.locked);
    EXPECT_EQ(status.auto_lock_minutes, 15u);
    EXPECT_EQ(status.encrypted_file_bytes, c.expected_bytes);
    EXPECT_EQ(db->cached_attachment_bytes.load(), c.expected_cache);
    if (!c.enabled || c.locked) {
      EXPECT_EQ(statements, 0);
    }
  }
}

TEST(EncryptionStatus, AttachmentTotalFallsBackToTheCacheOnlyWhenTheDatabaseCannotAnswer) {
  test::TempDir dir;
  auto db = test::open_test_database(dir);
  // Without encryption the byte count is the plain file's length plus the blob total.
  struct Case {
    const char* name;
    const char* setup_sql;  // run before the count
    bool drop_connection;
    std::uint64_t expected_total, expected_cache;
  } cases[] = {
      {"no blob rows: 0, and the cache follows", nullptr, false, 0, 0},
      {"a negative sum is 0", "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content, "
                              "blob_path) VALUES ('neg', 'm', 'n', 't', -400, x'', 'n/eg')",
       false, 0, 0},
      {"a failing query keeps the cache", "ALTER TABLE attachments RENAME TO attachments_gone", false, 77, 77},
      {"no connection keeps the cache", nullptr, true, 77, 77},
  };
  test::execute(*db, "INSERT INTO accounts (id, kind, display_name, email) VALUES ('a', 'imap_smtp', 'A', 'a@x.org')");
  test::execute(*db, "INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'a', 'INBOX', 'Inbox')");
  test::execute(*db, "INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES "
                     "('m', 'a', 'f', '1', '2026-01-01T00:00:00+00:00')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup_sql != nullptr) test::execute(*db, c.setup_sql);
    if (c.drop_connection) db->conn_lock.lock()->conn.reset();
    db->cached_attachment_bytes.store(77);
    const auto file_part = std::filesystem::file_size(db->db_path);
    EXPECT_EQ(encrypted_attachment_bytes(*db), file_part + c.expected_total);
    EXPECT_EQ(db->cached_attachment_bytes.load(), c.expected_cache);
  }
}

TEST(EncryptionStatus, TheUiThreadNeverWaitsForABusyDatabaseLock) {
  test::AppFixture f;
  auto& db = *f.state()->db;
  seed_attachments(db, {{700, "ab/x1"}});
  write_bytes(db.vfs_path, 4000);
  set_flags(db, true, false, 15);
  db.cached_attachment_bytes.store(5);

  // An encryption switch holds the lock; it lets go at the latest after a while, so a
  // status request that waited would answer the database's 700 instead of hanging.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, answered = false;
  std::thread holder([&] {
    auto guard = db.conn_lock.lock();
    std::unique_lock lk(m);
    held = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return answered; });
  });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return held; });
  }
  const auto reply = f.invoke("main", "get_encryption_status");
  {
    std::lock_guard lk(m);
    answered = true;
  }
  cv.notify_all();
  holder.join();
  ASSERT_TRUE(reply.ok) << reply.error();
  EXPECT_EQ(reply.value["encryptedFileBytes"], 4005);

  // Once the lock is free the same request asks the database.
  EXPECT_EQ(f.invoke("main", "get_encryption_status").value["encryptedFileBytes"], 4700);
  // Blocking callers wait for the lock instead.
  EXPECT_EQ(build_encryption_status(db).encrypted_file_bytes, 4700u);
}

TEST(EncryptionStatus, JsonKeysInOrderWithTheFixedTexts) {
  const std::string algorithm = R"j("algorithm":"AES-256-GCM Page-VFS (BVVFS02, max. 32 MiB RAM-Cache)",)j";
  const std::string kdf = R"j("kdf":"Argon2id (64 MiB, t=3, p=4)",)j";
  struct Case {
    EncryptionStatus status;
    std::string expected;
  } cases[] = {
      {{false, false}, R"({"enabled":false,"locked":false,)" + algorithm + kdf +
                           R"("autoLockMinutes":0,"encryptedFileBytes":0})"},
      {{true, true, kEncryptionAlgorithmText, kEncryptionKdfText, 15, 12506},
       R"({"enabled":true,"locked":true,)" + algorithm + kdf + R"("autoLockMinutes":15,"encryptedFileBytes":12506})"},
      {{true, false, kEncryptionAlgorithmText, kEncryptionKdfText, 4294967295u, 18446744073709551615u},
       R"({"enabled":true,"locked":false,)" + algorithm + kdf +
           R"("autoLockMinutes":4294967295,"encryptedFileBytes":18446744073709551615})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_to_text(encryption_status_to_json(c.status)), c.expected);

  // The command answers the same record while the vault is locked, from any app window.
  test::AppFixture f;
  f.state()->db->encryption_enabled.store(true);
  f.state()->db->locked.store(true);
  f.state()->db->auto_lock_minutes.store(0);
  const auto reply = f.invoke("main", "get_encryption_status");
  ASSERT_TRUE(reply.ok) << reply.error();
  EXPECT_EQ(json_to_text(reply.value), R"({"enabled":true,"locked":true,)" + algorithm + kdf +
                                           R"("autoLockMinutes":0,"encryptedFileBytes":0})");
}

}  // namespace
}  // namespace bv
