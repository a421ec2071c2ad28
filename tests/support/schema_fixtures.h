// Databases in the shapes older releases left behind, built from the SQL scripts in
// tests/fixtures/schema: the first shape with its sample rows, then each upgrade.
#pragma once

#include <filesystem>
#include <string>

#include "storage/sqlite.h"

namespace bv::test {

// The text of tests/fixtures/<relative>.
std::string read_fixture(const std::string& relative);

// A database at `version` (0 to 4) in `file`, with the sample rows of data.sql.
void build_schema_fixture(const std::filesystem::path& file, int version);

}  // namespace bv::test
