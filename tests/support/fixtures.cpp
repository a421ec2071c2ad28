#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace bv::test {

std::filesystem::path source_dir() { return BRIVANT_SOURCE_DIR; }
std::filesystem::path binary_dir() { return BRIVANT_BINARY_DIR; }

std::string read_fixture(std::string_view relative) {
  const auto path = source_dir() / "tests" / "fixtures" / relative;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace bv::test
