// A folder under the system's temporary directory, removed with everything in it
// when the object goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace bv::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "brivant-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bv::test
