#include "storage/db.h"

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/private_files.h"

namespace bv {

DatabaseState::DatabaseState(std::filesystem::path dir)
    : data_dir(std::move(dir)),
      db_path(data_dir / "brivant-desktop.db"),
      vfs_path(data_dir / "brivant-desktop.bvvfs"),
      legacy_path(data_dir / "brivant-desktop.db.bvenc"),
      blobs_dir(data_dir / "blobs"),
      conn_lock(std::string(kDbLockText)) {}

namespace {

constexpr std::string_view kConnectionPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA journal_size_limit = 67108864;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA cache_size = -32000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA busy_timeout = 5000;";

constexpr int kSchemaVersion = 5;

// Tables, the full-text table and the first 25 indexes. Columns added later by the
// column steps are not part of the tables here, so every database ends with the same
// column order whatever version it started from.
constexpr std::string_view kCreationBatch = R"sql(CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  display_name TEXT NOT NULL,
  email TEXT NOT NULL,
  server_url TEXT,
  imap_host TEXT,
  imap_port INTEGER,
  imap_tls TEXT,
  smtp_host TEXT,
  smtp_port INTEGER,
  smtp_tls TEXT,
  username TEXT,
  caldav_url TEXT,
  carddav_url TEXT,
  color TEXT NOT NULL DEFAULT '#2563EB',
  enabled INTEGER NOT NULL DEFAULT 1,
  last_sync_utc TEXT,
  last_error TEXT
);
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  name TEXT NOT NULL,
  special_use TEXT NOT NULL DEFAULT 'custom',
  sort_order INTEGER NOT NULL DEFAULT 50,
  UNIQUE(account_id, remote_id)
);
CREATE INDEX IF NOT EXISTS idx_folders_account ON folders(account_id);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  remote_uid TEXT NOT NULL,
  message_id_header TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  from_name TEXT NOT NULL DEFAULT '',
  from_addr TEXT NOT NULL DEFAULT '',
  to_addrs TEXT NOT NULL DEFAULT '',
  cc_addrs TEXT NOT NULL DEFAULT '',
  reply_to TEXT NOT NULL DEFAULT '',
  in_reply_to TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '',
  text_body TEXT NOT NULL DEFAULT '',
  html_body TEXT NOT NULL DEFAULT '',
  raw_headers TEXT NOT NULL DEFAULT '',
  auth_badges_json TEXT NOT NULL DEFAULT '{}',
  zugferd_json TEXT,
  labels_json TEXT NOT NULL DEFAULT '[]',
  received_at_utc TEXT NOT NULL,
  is_read INTEGER NOT NULL DEFAULT 0,
  is_flagged INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  has_zugferd INTEGER NOT NULL DEFAULT 0,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  UNIQUE(account_id, folder_id, remote_uid)
);
CREATE INDEX IF NOT EXISTS idx_messages_folder_date ON messages(folder_id, received_at_utc DESC);
CREATE INDEX IF NOT EXISTS idx_messages_account_date ON messages(account_id, received_at_utc DESC);
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  file_name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  is_inline INTEGER NOT NULL DEFAULT 0,
  content_id TEXT,
  content BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_attachments_msg ON attachments(message_id);
CREATE TABLE IF NOT EXISTS outbox (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  to_addrs TEXT NOT NULL,
  cc_addrs TEXT NOT NULL DEFAULT '',
  bcc_addrs TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  html_body TEXT NOT NULL DEFAULT '',
  text_body TEXT NOT NULL DEFAULT '',
  in_reply_to TEXT,
  attachments_json TEXT NOT NULL DEFAULT '[]',
  created_at_utc TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  status TEXT NOT NULL DEFAULT 'queued'
);
CREATE TABLE IF NOT EXISTS calendar_events (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_href TEXT,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  start_utc TEXT NOT NULL,
  end_utc TEXT NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  color TEXT NOT NULL DEFAULT '#2563EB'
);
CREATE INDEX IF NOT EXISTS idx_events_start ON calendar_events(start_utc);
CREATE TABLE IF NOT EXISTS contacts (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_href TEXT,
  display_name TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  organization TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_contacts_name ON contacts(display_name);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_href TEXT,
  title TEXT NOT NULL,
  notes TEXT NOT NULL DEFAULT '',
  due_date TEXT,
  priority TEXT NOT NULL DEFAULT 'normal',
  completed INTEGER NOT NULL DEFAULT 0,
  created_at_utc TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_href TEXT,
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT '',
  updated_at_utc TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_notes_updated ON notes(updated_at_utc DESC);
CREATE TABLE IF NOT EXISTS chat_channels (
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  channel_id TEXT NOT NULL,
  unread_count INTEGER NOT NULL DEFAULT 0,
  sort_ts TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL,
  PRIMARY KEY (account_id, channel_id)
);
CREATE TABLE IF NOT EXISTS chat_messages (
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  channel_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  created_at_utc TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY (account_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_channel ON chat_messages(account_id, channel_id, created_at_utc);
CREATE TABLE IF NOT EXISTS kv_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS crypto_keys (
  id TEXT PRIMARY KEY,
  account_id TEXT,
  protocol TEXT NOT NULL,
  is_own INTEGER NOT NULL DEFAULT 0,
  email TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  fingerprint TEXT NOT NULL,
  issuer TEXT NOT NULL DEFAULT '',
  not_after_utc TEXT,
  is_default INTEGER NOT NULL DEFAULT 0,
  public_material TEXT NOT NULL,
  created_at_utc TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS message_bodies (
  message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  text_body TEXT NOT NULL DEFAULT '',
  html_body TEXT NOT NULL DEFAULT '',
  raw_headers TEXT NOT NULL DEFAULT '',
  auth_badges_json TEXT NOT NULL DEFAULT '{}',
  zugferd_json TEXT,
  crypto_info_json TEXT
);
CREATE TABLE IF NOT EXISTS message_labels (
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  PRIMARY KEY (message_id, label)
);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts_v3 USING fts5(
  subject, from_name, from_addr, to_addrs, text_body, attachment_names,
  content='', contentless_delete=1, prefix='2 3', tokenize='unicode61 remove_diacritics 2'
);
CREATE INDEX IF NOT EXISTS idx_message_labels_label ON message_labels(label COLLATE NOCASE, message_id);
CREATE INDEX IF NOT EXISTS idx_outbox_pending ON outbox(attempts, created_at_utc);
CREATE INDEX IF NOT EXISTS idx_crypto_keys_email ON crypto_keys(lower(email), protocol);
CREATE INDEX IF NOT EXISTS idx_messages_account_remote_uid ON messages(account_id, remote_uid);
CREATE INDEX IF NOT EXISTS idx_messages_folder_read ON messages(folder_id, is_read);
CREATE INDEX IF NOT EXISTS idx_messages_folder_unread_date ON messages(folder_id, received_at_utc DESC) WHERE is_read = 0;
CREATE INDEX IF NOT EXISTS idx_messages_unread ON messages(account_id, folder_id) WHERE is_read = 0;
CREATE INDEX IF NOT EXISTS idx_messages_flagged ON messages(folder_id, received_at_utc DESC) WHERE is_flagged = 1;
CREATE INDEX IF NOT EXISTS idx_messages_zugferd ON messages(folder_id, received_at_utc DESC) WHERE has_zugferd = 1;
CREATE INDEX IF NOT EXISTS idx_messages_attachments ON messages(folder_id, received_at_utc DESC) WHERE has_attachments = 1;
CREATE INDEX IF NOT EXISTS idx_messages_received ON messages(received_at_utc DESC);
CREATE INDEX IF NOT EXISTS idx_folders_special ON folders(account_id, special_use);
CREATE INDEX IF NOT EXISTS idx_folders_special_use ON folders(special_use, id);
CREATE INDEX IF NOT EXISTS idx_calendar_account_href ON calendar_events(account_id, remote_href);
CREATE INDEX IF NOT EXISTS idx_contacts_account_href ON contacts(account_id, remote_href);
CREATE INDEX IF NOT EXISTS idx_tasks_account ON tasks(account_id, completed, due_date);
CREATE INDEX IF NOT EXISTS idx_notes_account ON notes(account_id, updated_at_utc DESC);
)sql";

// Columns that came after the tables were first shipped, in the order they came.
// Each step fails harmlessly where its column already exists.
constexpr std::string_view kColumnSteps[] = {
    "ALTER TABLE tasks ADD COLUMN remote_href TEXT",
    "ALTER TABLE attachments ADD COLUMN blob_path TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE attachments ADD COLUMN remote_blob_id TEXT",
    "ALTER TABLE messages ADD COLUMN crypto_info_json TEXT",
    "ALTER TABLE outbox ADD COLUMN crypto_json TEXT",
    "ALTER TABLE folders ADD COLUMN parent_remote_id TEXT",
    "ALTER TABLE contacts ADD COLUMN department TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE contacts ADD COLUMN birthday TEXT",
    "ALTER TABLE contacts ADD COLUMN anniversary TEXT",
    "ALTER TABLE contacts ADD COLUMN website TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE contacts ADD COLUMN emails_json TEXT",
    "ALTER TABLE contacts ADD COLUMN phones_json TEXT",
    "ALTER TABLE contacts ADD COLUMN addresses_json TEXT",
    "ALTER TABLE contacts ADD COLUMN urls_json TEXT",
    "ALTER TABLE contacts ADD COLUMN categories_json TEXT",
    "ALTER TABLE contacts ADD COLUMN photo_data_url TEXT",
    "ALTER TABLE calendar_events ADD COLUMN calendar_slug TEXT",
    "ALTER TABLE calendar_events ADD COLUMN rrule TEXT",
    "ALTER TABLE calendar_events ADD COLUMN attendees_json TEXT",
    "ALTER TABLE calendar_events ADD COLUMN categories_json TEXT",
    "ALTER TABLE calendar_events ADD COLUMN reminder_minutes INTEGER",
    "ALTER TABLE calendar_events ADD COLUMN show_as TEXT",
    "ALTER TABLE calendar_events ADD COLUMN organizer TEXT",
    "ALTER TABLE calendar_events ADD COLUMN url TEXT",
    "ALTER TABLE calendar_events ADD COLUMN is_private INTEGER NOT NULL DEFAULT 0",
};

// Runs a statement whose failure changes nothing that matters.
void execute_ignoring_errors(sqlite::Connection& conn, std::string_view sql) {
  try {
    conn.execute_batch(sql);
  } catch (const Error&) {
  }
}

std::optional<int> read_user_version(sqlite::Connection& conn) {
  try {
    auto st = conn.prepare("PRAGMA user_version");
    if (!st.step()) return std::nullopt;
    return static_cast<int>(st.integer(0));
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A one-time migration has run when its flag row exists (whatever its value).
bool migration_done(sqlite::Connection& conn, std::string_view flag_query) {
  auto st = conn.prepare(flag_query);
  return st.step() && !st.is_null(0);
}

void split_bodies(sqlite::Connection& conn) {
  if (migration_done(conn, "SELECT value FROM kv_settings WHERE key = 'schema_v2_bodies_split'")) return;
  sqlite::Transaction tx(conn);
  conn.execute_batch(
      "INSERT OR IGNORE INTO message_bodies "
      "(message_id, text_body, html_body, raw_headers, auth_badges_json, zugferd_json, crypto_info_json) "
      "SELECT id, text_body, html_body, raw_headers, auth_badges_json, zugferd_json, crypto_info_json "
      "FROM messages");
  conn.execute_batch(
      "UPDATE messages SET text_body = '', html_body = '', raw_headers = '' "
      "WHERE length(text_body) > 0 OR length(html_body) > 0 OR length(raw_headers) > 0");
  conn.execute_batch("INSERT OR REPLACE INTO kv_settings (key, value) VALUES ('schema_v2_bodies_split', '1')");
  tx.commit();
}

// Message ids with their labels_json text, for the rows that hold more than "[]".
std::vector<std::pair<std::string, std::string>> read_label_texts(sqlite::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto st = conn.prepare("SELECT id, labels_json FROM messages WHERE length(labels_json) > 2");
  try {
    while (st.step()) {
      if (st.column_type(0) != sqlite::ColumnType::text || st.column_type(1) != sqlite::ColumnType::text) continue;
      rows.emplace_back(st.text(0), st.text(1));
    }
  } catch (const Error& e) {
    logger().warn("label migration stopped reading messages: {}", e.message());
  }
  return rows;
}

void rebuild_full_text_and_labels(sqlite::Connection& conn) {
  if (migration_done(conn, "SELECT value FROM kv_settings WHERE key = 'schema_v5_contentless_fts_labels'")) return;
  sqlite::Transaction tx(conn);
  conn.execute_batch("INSERT INTO messages_fts_v3(messages_fts_v3) VALUES('delete-all')");
  conn.execute_batch(
      "INSERT INTO messages_fts_v3 "
      "(rowid, subject, from_name, from_addr, to_addrs, text_body, attachment_names) "
      "SELECT m.rowid, m.subject, m.from_name, m.from_addr, m.to_addrs, "
      "COALESCE(b.text_body, m.text_body, ''), "
      "COALESCE((SELECT group_concat(a.file_name, ' ') FROM attachments a WHERE a.message_id = m.id), '') "
      "FROM messages m LEFT JOIN message_bodies b ON b.message_id = m.id");
  execute_ignoring_errors(conn, "DROP TABLE IF EXISTS messages_fts_v2");
  execute_ignoring_errors(conn, "DROP TABLE IF EXISTS messages_fts");

  const auto label_texts = read_label_texts(conn);
  auto insert = conn.prepare("INSERT OR IGNORE INTO message_labels (message_id, label) VALUES (?1, ?2)");
  for (const auto& [id, text] : label_texts) {
    const auto labels = parse_label_list(text);
    if (!labels) continue;
    for (const std::string& label : *labels) {
      const auto kept = label_row_text(label);
      if (!kept) continue;
      try {
        insert.bind_all(id, *kept).execute();
      } catch (const Error&) {
        // One label that cannot be stored does not hold back the others.
      }
    }
  }
  conn.execute_batch(
      "INSERT OR REPLACE INTO kv_settings (key, value) VALUES ('schema_v5_contentless_fts_labels', '1')");
  tx.commit();
}

}  // namespace

sqlite::Connection configure_plain_connection(const std::filesystem::path& db_path) {
  ensure_private_directory(db_path.parent_path());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    restrict_file_to_owner(db_path.string() + suffix);
  }
  sqlite::Connection conn = sqlite::Connection::open(db_path);
  conn.execute_batch(kConnectionPragmas);
  return conn;
}

void migrate_schema(sqlite::Connection& conn) {
  const auto version = read_user_version(conn);
  if (version && *version > 4) return;

  conn.execute_batch(kCreationBatch);
  for (std::string_view step : kColumnSteps) execute_ignoring_errors(conn, step);
  split_bodies(conn);
  rebuild_full_text_and_labels(conn);
  execute_ignoring_errors(
      conn,
      "CREATE INDEX IF NOT EXISTS idx_attachments_blob_size ON attachments(size_bytes) WHERE length(blob_path) > 0");
  execute_ignoring_errors(conn, "PRAGMA optimize;");
  conn.execute_batch(fmt::format("PRAGMA user_version = {};", kSchemaVersion));
}

void optimize_database(DatabaseState& db) {
  if (db.locked.load()) return;
  try {
    with_connection(db, [](sqlite::Connection& conn) { execute_ignoring_errors(conn, "PRAGMA optimize;"); });
  } catch (const Error&) {
    // Poisoned meanwhile or no connection: nothing to optimise.
  }
}

std::optional<std::string_view> label_row_text(std::string_view label) {
  const std::string_view trimmed = trim_unicode_whitespace(label);
  if (trimmed.empty() || trimmed.size() > 64) return std::nullopt;
  return trimmed;
}

std::optional<std::vector<std::string>> parse_label_list(std::string_view text) {
  try {
    Json value = parse_json_strict(text);
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> labels;
    for (const Json& item : value) {
      if (!item.is_string()) return std::nullopt;
      labels.push_back(item.get<std::string>());
    }
    return labels;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace bv
