// Files of the test tree, read as bytes.
#pragma once

#include <string>
#include <string_view>

namespace bv::test {

// The bytes of tests/fixtures/<relative>; fails the calling test when missing.
std::string read_fixture(std::string_view relative);

}  // namespace bv::test
