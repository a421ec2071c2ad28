#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace bv::test {

std::string read_fixture(std::string_view relative) {
  std::string path = BRIVANT_SOURCE_DIR;
  path.append("/tests/fixtures/").append(relative);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace bv::test
