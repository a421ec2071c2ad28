#include "storage/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "support/error_message.h"
#include "support/schema_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace bv {
namespace {

using test::query_integer;
using test::query_texts;

const std::vector<std::string> kTables = {"accounts",        "attachments",    "calendar_events", "chat_channels",
                                          "chat_messages",   "contacts",       "crypto_keys",     "folders",
                                          "kv_settings",     "message_bodies", "message_labels",  "messages",
                                          "messages_fts_v3", "notes",          "outbox",          "tasks"};

const std::vector<std::string> kIndexes = {"idx_attachments_blob_size",
                                           "idx_attachments_msg",
                                           "idx_calendar_account_href",
                                           "idx_chat_messages_channel",
                                           "idx_contacts_account_href",
                                           "idx_contacts_name",
                                           "idx_crypto_keys_email",
                                           "idx_events_start",
                                           "idx_folders_account",
                                           "idx_folders_special",
                                           "idx_folders_special_use",
                                           "idx_message_labels_label",
                                           "idx_messages_account_date",
                                           "idx_messages_account_remote_uid",
                                           "idx_messages_attachments",
                                           "idx_messages_flagged",
                                           "idx_messages_folder_date",
                                           "idx_messages_folder_read",
                                           "idx_messages_folder_unread_date",
                                           "idx_messages_received",
                                           "idx_messages_unread",
                                           "idx_messages_zugferd",
                                           "idx_notes_account",
                                           "idx_notes_updated",
                                           "idx_outbox_pending",
                                           "idx_tasks_account"};

const std::set<std::string> kPartialIndexes = {"idx_attachments_blob_size", "idx_messages_attachments",
                                               "idx_messages_flagged",      "idx_messages_folder_unread_date",
                                               "idx_messages_unread",       "idx_messages_zugferd"};

std::vector<std::string> user_tables(sqlite::Connection& conn) {
  // FTS5's own index tables are "shadow" tables and not listed.
  return query_texts(conn,
                     "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'virtual') "
                     "AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

std::vector<std::string> index_names(sqlite::Connection& conn) {
  return query_texts(conn,
                     "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

std::vector<std::string> columns(sqlite::Connection& conn, const std::string& table) {
  return query_texts(conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Every statement that migrate_schema starts, in order (a statement that fails to
// prepare never starts).
std::vector<std::string> traced_migration(sqlite::Connection& conn) {
  std::vector<std::string> sql;
  conn.trace_statements([&](std::string_view s) { sql.emplace_back(s); });
  migrate_schema(conn);
  conn.trace_statements({});
  return sql;
}

// ---- DatabaseState and the access rule ----

TEST(DatabaseStateTest, PathsAndStartValues) {
  DatabaseState db("/data");
  EXPECT_EQ(db.db_path, "/data/brivant-desktop.db");
  EXPECT_EQ(db.vfs_path, "/data/brivant-desktop.bvvfs");
  EXPECT_EQ(db.legacy_path, "/data/brivant-desktop.db.bvenc");
  EXPECT_EQ(db.blobs_dir, "/data/blobs");
  EXPECT_EQ(db.data_revision.load(), 1u);
  EXPECT_TRUE(db.outbox_pending_hint.load());
  EXPECT_FALSE(db.locked.load());
  with_slot(db, [](DatabaseSlot& slot) {
    EXPECT_EQ(slot.generation, 1u);
    EXPECT_FALSE(slot.conn.has_value());
    EXPECT_FALSE(slot.encrypted_mode);
  });
}

TEST(DatabaseStateTest, AccessRuleTexts) {
  test::TempDir dir;
  DatabaseState db(dir.path());
  // No connection: the German text, and the refusal leaves the lock usable.
  EXPECT_EQ(test::error_message_of([&] { with_connection(db, [](sqlite::Connection&) {}); }),
            "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren.");
  EXPECT_FALSE(db.conn_lock.is_poisoned());

  auto shared = test::open_test_database(dir);
  // A failing statement is an error, not a fault: the lock stays usable.
  EXPECT_EQ(test::error_message_of([&] { test::execute(*shared, "SELECT * FROM missing_table"); }),
            "no such table: missing_table");
  EXPECT_EQ(query_integer(*shared, "SELECT 7"), 7);

  // Anything else escaping the work poisons the lock.
  EXPECT_THROW(with_connection(*shared, [](sqlite::Connection&) { throw std::logic_error("bug"); }), std::logic_error);
  EXPECT_EQ(test::error_message_of([&] { with_connection(*shared, [](sqlite::Connection&) {}); }), "db lock");
  EXPECT_EQ(test::error_message_of([&] { with_slot(*shared, [](DatabaseSlot&) {}); }), "db lock poisoned");
}

// ---- connection ----

TEST(PlainConnectionTest, PragmasAndPrivateFiles) {
  test::TempDir dir;
  const auto data_dir = dir.path() / "data";
  const mode_t old_umask = ::umask(022);
  auto conn = configure_plain_connection(data_dir / "brivant-desktop.db");
  conn.execute_batch("CREATE TABLE x (a); INSERT INTO x VALUES (1);");
  ::umask(old_umask);

  EXPECT_EQ(query_texts(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(query_integer(conn, "PRAGMA journal_size_limit"), 67108864);
  EXPECT_EQ(query_integer(conn, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(query_integer(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_integer(conn, "PRAGMA cache_size"), -32000);
  EXPECT_EQ(query_integer(conn, "PRAGMA temp_store"), 2);  // MEMORY
  EXPECT_EQ(query_integer(conn, "PRAGMA busy_timeout"), 5000);

  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(data_dir / "brivant-desktop.db"), 0600u);
  EXPECT_EQ(mode_of(data_dir / "brivant-desktop.db-wal"), 0600u);
  EXPECT_EQ(mode_of(data_dir / "brivant-desktop.db-shm"), 0600u);
}

TEST(PlainConnectionTest, TightensAnExistingLooseFile) {
  test::TempDir dir;
  const auto file = dir.path() / "brivant-desktop.db";
  sqlite::Connection::open(file);
  ::chmod(file.c_str(), 0644);
  ::chmod(dir.path().c_str(), 0755);
  configure_plain_connection(file);
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(dir.path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---- schema ----

class FreshSchemaTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  sqlite::Connection conn = configure_plain_connection(dir.path() / "brivant-desktop.db");
};

TEST_F(FreshSchemaTest, EmptyFileGetsTheWholeSchema) {
  const auto log = traced_migration(conn);
  EXPECT_EQ(query_integer(conn, "PRAGMA user_version"), 5);
  EXPECT_EQ(user_tables(conn), kTables);
  EXPECT_EQ(index_names(conn), kIndexes);
  for (const auto& name : kIndexes) {
    const auto table = query_texts(conn, "SELECT tbl_name FROM sqlite_master WHERE name = '" + name + "'").at(0);
    const auto partial =
        query_texts(conn, "SELECT partial FROM pragma_index_list('" + table + "') WHERE name = '" + name + "'");
    EXPECT_EQ(partial, std::vector<std::string>{kPartialIndexes.count(name) ? "1" : "0"}) << name;
  }
  EXPECT_EQ(query_texts(conn, "SELECT key || '=' || value FROM kv_settings ORDER BY key"),
            (std::vector<std::string>{"schema_v2_bodies_split=1", "schema_v5_contentless_fts_labels=1"}));

  const auto fts = query_texts(conn, "SELECT sql FROM sqlite_master WHERE name = 'messages_fts_v3'").at(0);
  for (const char* option :
       {"content=''", "contentless_delete=1", "prefix='2 3'", "tokenize='unicode61 remove_diacritics 2'"}) {
    EXPECT_NE(fts.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(columns(conn, "messages_fts_v3"), (std::vector<std::string>{"subject", "from_name", "from_addr", "to_addrs",
                                                                        "text_body", "attachment_names"}));

  // Added columns follow the created ones, in step order.
  EXPECT_EQ(columns(conn, "messages").back(), "crypto_info_json");
  EXPECT_EQ(columns(conn, "outbox").back(), "crypto_json");
  EXPECT_EQ(columns(conn, "folders").back(), "parent_remote_id");
  const auto att = columns(conn, "attachments");
  EXPECT_EQ(std::vector<std::string>(att.end() - 3, att.end()),
            (std::vector<std::string>{"content", "blob_path", "remote_blob_id"}));
  EXPECT_EQ(columns(conn, "contacts").size(), 19u);
  EXPECT_EQ(columns(conn, "calendar_events").back(), "is_private");
  EXPECT_EQ(columns(conn, "tasks").at(2), "remote_href");

  // Column step 1 failed quietly (tasks has remote_href already), every other step ran.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& s) { return s.rfind("ALTER TABLE", 0) == 0; }),
            24);
  EXPECT_EQ(std::count(log.begin(), log.end(), "ALTER TABLE tasks ADD COLUMN remote_href TEXT"), 0);
  EXPECT_EQ(log.back(), "PRAGMA user_version = 5;");
}

TEST_F(FreshSchemaTest, CurrentDatabaseRunsOnlyTheVersionRead) {
  migrate_schema(conn);
  for (int version : {5, 9}) {
    conn.execute_batch("PRAGMA user_version = " + std::to_string(version));
    EXPECT_EQ(traced_migration(conn), std::vector<std::string>{"PRAGMA user_version"});
  }
}

TEST_F(FreshSchemaTest, ForeignKeysCascadeFromAccounts) {
  migrate_schema(conn);
  conn.execute_batch(R"sql(
    INSERT INTO accounts (id, kind, display_name, email) VALUES ('a', 'imap_smtp', 'A', 'a@x');
    INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'a', 'INBOX', 'Inbox');
    INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES ('m', 'a', 'f', '1', 't');
    INSERT INTO message_labels VALUES ('m', 'x');
    INSERT INTO message_bodies (message_id) VALUES ('m');
    DELETE FROM accounts;
  )sql");
  for (const char* table : {"folders", "messages", "message_labels", "message_bodies"}) {
    EXPECT_EQ(query_integer(conn, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST_F(FreshSchemaTest, ListFiltersUseTheirPartialIndexes) {
  migrate_schema(conn);
  auto plan = [&](const std::string& where) {
    auto st = conn.prepare("EXPLAIN QUERY PLAN SELECT id FROM messages WHERE folder_id = ?1 AND " + where +
                           " ORDER BY received_at_utc DESC LIMIT 50");
    st.bind_all("f");
    std::string all;
    while (st.step()) all += st.text(3) + "\n";
    return all;
  };
  EXPECT_NE(plan("is_read = 0").find("USING INDEX idx_messages_folder_unread_date"), std::string::npos)
      << plan("is_read = 0");
  EXPECT_NE(plan("is_flagged = 1").find("USING INDEX idx_messages_flagged"), std::string::npos)
      << plan("is_flagged = 1");
}

// ---- migrations from older shapes ----

class OldSchemaTest : public ::testing::TestWithParam<int> {
 protected:
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "brivant-desktop.db";
};

TEST_P(OldSchemaTest, MigratesToTheCurrentShape) {
  test::build_schema_fixture(file, GetParam());
  auto conn = configure_plain_connection(file);
  ASSERT_EQ(query_integer(conn, "PRAGMA user_version"), GetParam());
  migrate_schema(conn);

  test::TempDir fresh_dir;
  auto fresh = configure_plain_connection(fresh_dir.path() / "f.db");
  migrate_schema(fresh);
  EXPECT_EQ(query_integer(conn, "PRAGMA user_version"), 5);
  EXPECT_EQ(user_tables(conn), kTables);
  EXPECT_EQ(index_names(conn), index_names(fresh));
  for (const auto& table : kTables) {
    auto have = columns(conn, table);
    auto want = columns(fresh, table);
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have, want) << table;
  }
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM kv_settings WHERE key LIKE 'schema_%'"), 2);

  // Bodies live in message_bodies; the message rows keep none.
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM message_bodies"), 7);
  EXPECT_EQ(query_texts(conn, "SELECT text_body FROM message_bodies WHERE message_id = 'm1'"),
            std::vector<std::string>{"The quarterly numbers are attached"});
  EXPECT_EQ(query_integer(conn,
                          "SELECT COUNT(*) FROM messages WHERE text_body <> '' OR html_body <> '' "
                          "OR raw_headers <> ''"),
            0);

  // The full text is rebuilt from bodies and attachment names.
  auto match = [&](const std::string& query) {
    return query_texts(conn,
                       "SELECT m.id FROM messages_fts_v3 JOIN messages m ON m.rowid = messages_fts_v3.rowid "
                       "WHERE messages_fts_v3 MATCH '" +
                           query + "' ORDER BY m.id");
  };
  EXPECT_EQ(match("quarterly"), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(match("attachment_names:report"), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(match("attachment_names:csv"), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(match("cafe"), (std::vector<std::string>{"m2"}));  // diacritics removed
  EXPECT_EQ(match("qu*"), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(match("text_body:noon"), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM messages_fts_v3"), 7);

  // Labels: trimmed, one row per distinct label, 64 bytes at most; bad texts skipped.
  EXPECT_EQ(query_texts(conn, "SELECT message_id || ':' || label FROM message_labels ORDER BY message_id, label"),
            (std::vector<std::string>{"m1:Work", "m5:0123456789012345678901234567890123456789012345678901234567890123",
                                      "m5:Urgent"}));

  // The older full-text tables are gone.
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('messages_fts', 'messages_fts_v2')"),
            0);
  // Existing rows survive with the defaults of the added columns.
  EXPECT_EQ(query_texts(conn, "SELECT blob_path FROM attachments ORDER BY id"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(query_texts(conn, "SELECT title FROM tasks"), std::vector<std::string>{"File taxes"});
}

INSTANTIATE_TEST_SUITE_P(Versions, OldSchemaTest, ::testing::Values(0, 1, 2, 3, 4));

// An older database opened as start-up opens it.
class OldSchemaCaseTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  sqlite::Connection open_fixture(int version) {
    const auto file = dir.path() / "brivant-desktop.db";
    test::build_schema_fixture(file, version);
    return configure_plain_connection(file);
  }
};

TEST_F(OldSchemaCaseTest, VersionFourWithBothFlagsRunsNoDataMigration) {
  auto conn = open_fixture(4);
  conn.execute_batch("INSERT INTO kv_settings VALUES ('schema_v5_contentless_fts_labels', 'anything')");
  const auto log = traced_migration(conn);

  // The statements migrate_schema ran itself ("--" entries are SQLite's inner steps):
  // the version read, the 41 creation statements, no column step (each fails to
  // prepare: the columns exist), the two flag reads, the late index, the
  // optimisation and the version.
  std::vector<std::string> top;
  for (const auto& s : log) {
    if (s.rfind("-- ", 0) != 0) top.push_back(s);
  }
  ASSERT_EQ(top.size(), 47u);
  EXPECT_EQ(top[0], "PRAGMA user_version");
  for (std::size_t i = 1; i <= 41; ++i) EXPECT_EQ(top[i].rfind("CREATE ", 0), 0u) << top[i];
  EXPECT_EQ(top[42], "SELECT value FROM kv_settings WHERE key = 'schema_v2_bodies_split'");
  EXPECT_EQ(top[43], "SELECT value FROM kv_settings WHERE key = 'schema_v5_contentless_fts_labels'");
  EXPECT_EQ(top[44].rfind("CREATE INDEX IF NOT EXISTS idx_attachments_blob_size", 0), 0u);
  EXPECT_EQ(top[45], "PRAGMA optimize;");
  EXPECT_EQ(top[46], "PRAGMA user_version = 5;");

  // No data was touched: no labels, an empty new index, the old full-text table kept.
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM message_labels"), 0);
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM messages_fts_v3"), 0);
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_fts_v2'"), 1);
  EXPECT_EQ(query_texts(conn, "SELECT value FROM kv_settings WHERE key = 'schema_v5_contentless_fts_labels'"),
            std::vector<std::string>{"anything"});
}

TEST_F(OldSchemaCaseTest, ExistingBodyRowWinsOverTheMessageColumns) {
  auto conn = open_fixture(1);
  conn.execute_batch(R"sql(
    CREATE TABLE message_bodies (message_id TEXT PRIMARY KEY, text_body TEXT NOT NULL DEFAULT '',
      html_body TEXT NOT NULL DEFAULT '', raw_headers TEXT NOT NULL DEFAULT '',
      auth_badges_json TEXT NOT NULL DEFAULT '{}', zugferd_json TEXT, crypto_info_json TEXT);
    INSERT INTO message_bodies (message_id, text_body) VALUES ('m1', 'kept body');
  )sql");
  migrate_schema(conn);
  EXPECT_EQ(query_texts(conn, "SELECT text_body FROM message_bodies WHERE message_id = 'm1'"),
            std::vector<std::string>{"kept body"});
  EXPECT_EQ(query_texts(conn, "SELECT text_body FROM messages WHERE id = 'm1'"), std::vector<std::string>{""});
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM messages_fts_v3 WHERE messages_fts_v3 MATCH 'kept'"), 1);
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM messages_fts_v3 WHERE messages_fts_v3 MATCH 'quarterly'"), 1)
      << "the subject is still indexed";
}

TEST_F(OldSchemaCaseTest, FailedDataMigrationLeavesNothingAndIsRetried) {
  auto conn = open_fixture(1);
  // A full-text table of the current name but the wrong shape makes the rebuild fail.
  conn.execute_batch("CREATE VIRTUAL TABLE messages_fts_v3 USING fts5(subject)");
  EXPECT_THROW(migrate_schema(conn), Error);

  EXPECT_EQ(query_integer(conn, "PRAGMA user_version"), 1);
  EXPECT_EQ(query_texts(conn, "SELECT key FROM kv_settings"), std::vector<std::string>{"schema_v2_bodies_split"})
      << "the earlier migration stays committed, the failed one leaves no flag";
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM message_labels"), 0);
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_fts'"), 1);

  conn.execute_batch("DROP TABLE messages_fts_v3");
  migrate_schema(conn);
  EXPECT_EQ(query_integer(conn, "PRAGMA user_version"), 5);
  EXPECT_EQ(query_integer(conn, "SELECT COUNT(*) FROM message_labels"), 3);
}

// ---- optimisation ----

TEST(OptimizeDatabaseTest, RunsOnlyWhenOpenAndUnpoisoned) {
  test::TempDir dir;
  auto db = test::open_test_database(dir);
  std::vector<std::string> seen;
  with_slot(
      *db, [&](DatabaseSlot& slot) { slot.conn->trace_statements([&](std::string_view s) { seen.emplace_back(s); }); });

  db->locked = true;
  optimize_database(*db);
  EXPECT_TRUE(seen.empty());
  db->locked = false;
  optimize_database(*db);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "PRAGMA optimize;");

  auto closed = std::make_shared<DatabaseState>(dir.path());
  optimize_database(*closed);  // no connection: nothing, no error

  EXPECT_THROW(with_connection(*db, [](sqlite::Connection&) { throw std::runtime_error("bug"); }), std::runtime_error);
  seen.clear();
  optimize_database(*db);
  EXPECT_TRUE(seen.empty());
}

TEST(LabelRowTextTest, TrimsAndLimits) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"Work", "Work"},
      {"  Work\t\n", "Work"},
      {"\u00a0\u3000Work\u2029", "Work"},
      {"", std::nullopt},
      {" \u2003 ", std::nullopt},
      {std::string(64, 'x'), std::string(64, 'x')},
      {" " + std::string(65, 'x') + " ", std::nullopt},
      {std::string(32, '\xc3'), std::string(32, '\xc3')},  // invalid UTF-8 is not white space
      {"Gr\u00fc\u00dfe", "Gr\u00fc\u00dfe"},
  };
  for (const auto& c : cases) {
    const auto got = label_row_text(c.in);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.out) << c.in;
  }
}

}  // namespace
}  // namespace bv
