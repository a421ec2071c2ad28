// Files driven through the encrypting VFS's own file methods, as SQLite drives them,
// and a checker that replays writes and truncations against a plain model of the
// file while asserting that the bytes on disk are whole, authentic records at every
// moment (which is what a process killed at that moment leaves behind).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "storage/encrypted_format.h"

struct sqlite3_file;

namespace bv::test {

// One file opened with the "bvenc" VFS's xOpen; closed (xClose) when dropped.
class VfsTestFile {
 public:
  // The xOpen result code; `out` is set only on success.
  static int open(const std::filesystem::path& path, int flags, std::unique_ptr<VfsTestFile>& out);
  // A file without a name (SQLite's temporary files).
  static int open_unnamed(int flags, std::unique_ptr<VfsTestFile>& out);
  ~VfsTestFile();
  VfsTestFile(const VfsTestFile&) = delete;
  VfsTestFile& operator=(const VfsTestFile&) = delete;

  int read(std::span<std::uint8_t> out, std::int64_t offset);
  int write(std::span<const std::uint8_t> data, std::int64_t offset);
  int truncate(std::int64_t size);
  int sync();
  // SQLite's lock levels (SQLITE_LOCK_SHARED ...), as a connection takes them.
  int lock(int level);
  int unlock(int level);
  std::int64_t size();
  int close();
  sqlite3_file* raw() { return file_; }

 private:
  VfsTestFile() = default;
  static int open_name(const char* name, int flags, std::unique_ptr<VfsTestFile>& out);
  // The name handed to xOpen, kept as SQLite keeps it: the unix VFS reads it again
  // when the file closes, so it must outlive the caller's path.
  std::string name_;
  std::vector<std::max_align_t> memory_;
  sqlite3_file* file_ = nullptr;
  bool open_ = false;
};

// Flags of a rollback journal, the file kind with the widest use of the page cache.
int journal_open_flags();
// "<db>-journal", creating an empty `db` when missing: the default VFS takes a
// journal's permissions from its database file and refuses a journal without one.
std::filesystem::path journal_beside(const std::filesystem::path& db);

// The used length of every record of the file on disk, or an explanation of why the
// file is not a header followed by whole records that open under `database_key`.
struct RecordScan {
  std::vector<std::uint64_t> used;
  std::string fault;  // empty when sound
};
RecordScan scan_records(const std::filesystem::path& path, KeyView database_key);

// One step of a model run.
struct VfsModelStep {
  // check: compare the content read through the file with the model (the reads
  // touch the cache, so they change which page it evicts next).
  enum class Kind { write, truncate, sync, reopen, check } kind = Kind::write;
  std::uint64_t offset = 0;  // write offset, or the size to truncate to
  std::uint32_t length = 0;  // bytes written
  std::uint8_t fill = 0;     // first byte of the written run (then counting up)
};

// Replays `steps` on a fresh journal file at `path` (its directory registered under
// `database_key`) and on a plain model. After every step the logical size must equal
// the model's and the file on disk must scan soundly; at check and reopen steps and
// at the end the content must equal the model's. Returns the first mismatch, or an
// empty text.
std::string run_vfs_model(const std::filesystem::path& path, KeyView database_key,
                          std::span<const VfsModelStep> steps);

}  // namespace bv::test
