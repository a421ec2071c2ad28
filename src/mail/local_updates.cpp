#include "mail/local_updates.h"

#include "storage/db.h"

namespace bv {

void set_message_flags_local(DatabaseState& db, std::string_view message_id, std::optional<bool> is_read,
                             std::optional<bool> is_flagged) {
  with_connection(db, [&](sqlite::Connection& conn) {
    if (is_read) {
      conn.prepare_cached("UPDATE messages SET is_read = ?2 WHERE id = ?1")
          .bind_all(message_id, *is_read ? 1 : 0)
          .execute();
    }
    if (is_flagged) {
      conn.prepare_cached("UPDATE messages SET is_flagged = ?2 WHERE id = ?1")
          .bind_all(message_id, *is_flagged ? 1 : 0)
          .execute();
    }
    record_local_change(db);
  });
}

void set_message_folder(DatabaseState& db, std::string_view message_id, std::string_view folder_id) {
  with_connection(db, [&](sqlite::Connection& conn) {
    conn.prepare_cached("UPDATE messages SET folder_id = ?2 WHERE id = ?1").bind_all(message_id, folder_id).execute();
    record_local_change(db);
  });
}

}  // namespace bv
