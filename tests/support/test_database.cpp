#include "support/test_database.h"

#include "app/app_identity.h"

namespace bv::test {

std::shared_ptr<DatabaseState> open_test_database(const TempDir& dir) {
  auto db = std::make_shared<DatabaseState>(dir.path());
  auto conn = configure_plain_connection(db->db_path);
  migrate_schema(conn);
  with_slot(*db, [&](DatabaseSlot& slot) { slot.conn = std::move(conn); });
  return db;
}

void seed_host_database(const TempDir& xdg, std::string_view seed_sql) {
  const std::filesystem::path data = xdg.path() / std::string(kAppIdentifier);
  std::filesystem::create_directories(data);
  auto conn = configure_plain_connection(data / "brivant-desktop.db");
  migrate_schema(conn);
  conn.execute_batch(seed_sql);
}

std::vector<std::string> query_texts(sqlite::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  while (st.step()) {
    switch (st.column_type(0)) {
      case sqlite::ColumnType::null: out.emplace_back("NULL"); break;
      case sqlite::ColumnType::integer: out.push_back(std::to_string(st.integer(0))); break;
      default: out.push_back(st.text(0)); break;
    }
  }
  return out;
}

std::vector<std::string> query_texts(DatabaseState& db, std::string_view sql) {
  return with_connection(db, [&](sqlite::Connection& conn) { return query_texts(conn, sql); });
}

std::int64_t query_integer(sqlite::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st.step()) throw Error("no row");
  return st.integer(0);
}

std::int64_t query_integer(DatabaseState& db, std::string_view sql) {
  return with_connection(db, [&](sqlite::Connection& conn) { return query_integer(conn, sql); });
}

void execute(DatabaseState& db, std::string_view sql) {
  with_connection(db, [&](sqlite::Connection& conn) { conn.execute_batch(sql); });
}

}  // namespace bv::test
