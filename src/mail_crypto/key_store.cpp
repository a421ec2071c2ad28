#include "mail_crypto/key_store.h"

#include "storage/db.h"

namespace bv {

std::vector<std::string> own_crypto_key_ids(DatabaseState& db) {
  return with_connection(db, [](sqlite::Connection& conn) {
    std::vector<std::string> ids;
    auto st = conn.prepare(
        "SELECT id FROM crypto_keys WHERE is_own = 1 ORDER BY is_own DESC, is_default DESC, created_at_utc DESC");
    while (st.step()) ids.push_back(st.text(0));
    return ids;
  });
}

}  // namespace bv
