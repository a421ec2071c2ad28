#include "platform/private_files.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "base/error.h"

namespace bv {
namespace {

// Clears the group and other bits of an existing path.
void tighten(const std::filesystem::path& path, const struct stat& st) {
  if ((st.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) {
    fail("cannot restrict {}: {}", path.string(), std::strerror(errno));
  }
}

}  // namespace

void ensure_private_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && !std::filesystem::exists(dir.parent_path(), ec)) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) fail("cannot create {}: {}", dir.parent_path().string(), ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("cannot create {}: {}", dir.string(), std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("cannot read {}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) fail("{} is not a directory", dir.string());
  tighten(dir, st);
}

void restrict_file_to_owner(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    fail("cannot read {}: {}", file.string(), std::strerror(errno));
  }
  tighten(file, st);
}

}  // namespace bv
