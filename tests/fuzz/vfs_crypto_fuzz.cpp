// Files read through the encrypting VFS come from the disk, where anyone with access
// can change them. The first input byte picks the road:
//   even: the rest is a file's bytes, opened as a main database and as a journal and
//         read to its end; any result code is fine, a crash or leak is not;
//   odd:  the rest is a list of writes, truncations, syncs and reopens of a journal,
//         replayed against a plain model; a mismatch or an unsound record on disk
//         aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <sqlite3.h>

#include "base/error.h"
#include "storage/vfs_crypto.h"
#include "storage/vfs_key_registry.h"
#include "support/temp_dir.h"
#include "support/vfs_test_file.h"

namespace {

struct Setting {
  bv::test::TempDir dir{"brivant-fuzz"};
  std::array<std::uint8_t, bv::kKeyLen> key{};

  Setting() {
    key.fill(0x42);  // the seed files are sealed under this key
    auto copy = key;
    bv::register_vfs_file_key(dir.path(), copy, std::nullopt);
  }
};

Setting& setting() {
  static Setting s;
  return s;
}

void open_and_read(const std::filesystem::path& path, int flags) {
  std::unique_ptr<bv::test::VfsTestFile> file;
  if (bv::test::VfsTestFile::open(path, flags, file) != SQLITE_OK) return;
  const std::int64_t size = file->size();
  std::vector<std::uint8_t> chunk(bv::kVfsPageLen + 100);
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(chunk.size())) {
    if (file->read(chunk, at) != SQLITE_OK) break;
  }
}

void replay(const std::uint8_t* data, std::size_t size, const std::filesystem::path& path) {
  std::vector<bv::test::VfsModelStep> steps;
  for (std::size_t at = 0; at + 6 <= size && steps.size() < 32; at += 6) {
    const std::uint8_t* b = data + at;
    bv::test::VfsModelStep step;
    step.offset = (std::uint64_t{b[1]} | std::uint64_t{b[2]} << 8) % (8 * bv::kVfsPageLen);
    switch (b[0] % 9) {
      case 5: step.kind = bv::test::VfsModelStep::Kind::truncate; break;
      case 6: step.kind = bv::test::VfsModelStep::Kind::sync; break;
      case 7: step.kind = bv::test::VfsModelStep::Kind::reopen; break;
      case 8: step.kind = bv::test::VfsModelStep::Kind::check; break;
      default:
        step.length = (std::uint32_t{b[3]} | std::uint32_t{b[4]} << 8) % (2 * bv::kVfsPageLen + 1);
        step.fill = b[5];
    }
    steps.push_back(step);
  }
  const std::string fault = bv::test::run_vfs_model(path, setting().key, steps);
  if (!fault.empty()) {
    std::fprintf(stderr, "model mismatch: %s\n", fault.c_str());
    std::abort();
  }
}

}  // namespace

// Every input writes and syncs files: keep them in memory when the system can.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& s = setting();
  static const auto path = bv::test::journal_beside(s.dir / "input");
  std::filesystem::remove(path);
  try {
    if (data[0] % 2 == 1) {
      replay(data + 1, size - 1, path);
    } else {
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data + 1),
                                                  static_cast<std::streamsize>(size - 1));
      open_and_read(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB);
      open_and_read(path, bv::test::journal_open_flags());
    }
  } catch (const bv::Error&) {
  }
  return 0;
}
