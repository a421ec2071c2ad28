#include "support/schema_fixtures.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bv::test {

std::string read_fixture(const std::string& relative) {
  const auto path = std::filesystem::path(BRIVANT_SOURCE_DIR) / "tests" / "fixtures" / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void build_schema_fixture(const std::filesystem::path& file, int version) {
  auto conn = sqlite::Connection::open(file);
  conn.execute_batch(read_fixture("schema/v0.sql"));
  conn.execute_batch(read_fixture("schema/data.sql"));
  for (int v = 1; v <= version; ++v) conn.execute_batch(read_fixture("schema/v" + std::to_string(v) + ".sql"));
}

}  // namespace bv::test
