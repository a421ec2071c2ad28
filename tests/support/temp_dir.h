// A fresh directory under the system temporary folder, removed with its contents
// when the test is done. Tests never touch the user's own data directory.
#pragma once

#include <filesystem>

namespace bv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bv::test
