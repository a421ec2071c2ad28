// Databases for tests: a DatabaseState over a fresh, migrated plain database in a
// temporary directory, and small query helpers for checking what was stored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "support/temp_dir.h"

namespace bv::test {

// Opens the plain database of `dir` with its pragmas and schema, as start-up does.
std::shared_ptr<DatabaseState> open_test_database(const TempDir& dir);
// The plain database of a host whose XDG_DATA_HOME is `xdg`, migrated and seeded with
// `seed_sql` before the host starts; closed again when this returns.
void seed_host_database(const TempDir& xdg, std::string_view seed_sql);

// The first column of every row, NULL as "NULL", numbers in decimal.
std::vector<std::string> query_texts(sqlite::Connection& conn, std::string_view sql);
std::vector<std::string> query_texts(DatabaseState& db, std::string_view sql);
// The first column of the first row.
std::int64_t query_integer(sqlite::Connection& conn, std::string_view sql);
std::int64_t query_integer(DatabaseState& db, std::string_view sql);
void execute(DatabaseState& db, std::string_view sql);

}  // namespace bv::test
