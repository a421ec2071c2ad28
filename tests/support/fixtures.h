// Files of the test tree, read as bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bv::test {

// The checkout and the build directory. Only the fixture readers are compiled with their paths, so
// every other test file compiles alike in every checkout and the compiler cache is shared.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// The bytes of tests/fixtures/<relative>; fails the calling test when missing.
std::string read_fixture(std::string_view relative);

}  // namespace bv::test
