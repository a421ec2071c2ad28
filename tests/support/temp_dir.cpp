#include "support/temp_dir.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace bv::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brivant-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace bv::test
