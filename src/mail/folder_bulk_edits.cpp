#include "mail/folder_bulk_edits.h"

#include "app/settings.h"
#include "app/ui_language.h"
#include "base/error.h"
#include "storage/blobs.h"
#include "storage/db.h"
#include "storage/sqlite_collect.h"

namespace bv {
namespace {

constexpr TextPair kFolderNotFound{"Ordner nicht gefunden", "Folder not found"};

Folder load_folder_or_fail(DatabaseState& db, std::string_view folder_id, bool german) {
  auto folder = load_folder(db, folder_id);
  if (!folder) fail_text(pick_text(german, kFolderNotFound));
  return std::move(*folder);
}

}  // namespace

FolderBulkEdit mark_folder_read_local(DatabaseState& db, std::string_view folder_id, bool german) {
  FolderBulkEdit edit{load_folder_or_fail(db, folder_id, german), {}, false};
  edit.remote_ids = with_connection(db, [&](sqlite::Connection& conn) {
    auto unread = conn.prepare_cached(
        "SELECT remote_uid FROM messages WHERE folder_id = ?1 AND is_read = 0 AND remote_uid NOT LIKE 'local-%'");
    unread.bind_all(folder_id);
    auto ids = sqlite::collect_string_column(unread);
    conn.prepare_cached("UPDATE messages SET is_read = 1 WHERE folder_id = ?1 AND is_read = 0")
        .bind_all(folder_id)
        .execute();
    record_local_change(db);
    return ids;
  });
  edit.offline = settings_or_defaults(db).offline_mode;
  return edit;
}

FolderBulkEdit empty_folder_local(DatabaseState& db, std::string_view folder_id, bool german) {
  FolderBulkEdit edit{load_folder_or_fail(db, folder_id, german), {}, false};
  std::vector<std::string> blob_paths;
  bool secure = false;
  with_connection(db, [&](sqlite::Connection& conn) {
    auto ids = conn.prepare_cached("SELECT remote_uid FROM messages WHERE folder_id = ?1 AND remote_uid NOT LIKE 'local-%'");
    ids.bind_all(folder_id);
    edit.remote_ids = sqlite::collect_string_column(ids);
    auto paths = conn.prepare_cached(
        "SELECT a.blob_path FROM attachments a\n"
        "                     JOIN messages m ON m.id = a.message_id\n"
        "                     WHERE m.folder_id = ?1 AND length(a.blob_path) > 0");
    paths.bind_all(folder_id);
    blob_paths = sqlite::collect_string_column(paths);
    sqlite::Transaction tx(conn);
    conn.prepare_cached("DELETE FROM messages_fts_v3 WHERE rowid IN (SELECT rowid FROM messages WHERE folder_id = ?1)")
        .bind_all(folder_id)
        .execute();
    conn.prepare_cached("DELETE FROM messages WHERE folder_id = ?1").bind_all(folder_id).execute();
    tx.commit();
    secure = db.encryption_enabled.load();
  });
  record_local_change(db);
  for (const auto& path : blob_paths) remove_blob_file(db.blobs_dir, path, secure);
  edit.offline = settings_or_defaults(db).offline_mode;
  return edit;
}

}  // namespace bv
