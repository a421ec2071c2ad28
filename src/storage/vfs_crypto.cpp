#include "storage/vfs_crypto.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "base/error.h"
#include "base/random.h"
#include "base/secret.h"
#include "storage/aes_gcm.h"
#include "storage/vfs_key_registry.h"

namespace bv {
namespace {

constexpr std::size_t kCacheSlots = 4;
constexpr std::uint64_t kPage = kVfsPageLen;
// Files SQLite throws away: sealed under a key of their own that dies with the file.
constexpr int kEphemeralFlags = SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB |
                                SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL;
// The most pages a file may have so that every record offset fits SQLite's signed offsets.
constexpr std::uint64_t kMaxPages =
    (static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max()) - kVfsHeaderLen) / kVfsRecordLen;

struct CacheSlot {
  std::array<std::uint8_t, kVfsPageLen> data{};
  std::uint64_t page = 0;
  std::uint64_t used = 0;
  std::uint64_t last_use = 0;
  bool valid = false;
  bool dirty = false;

  void reset() noexcept {
    wipe_bytes(data);
    page = used = last_use = 0;
    valid = dirty = false;
  }
};

struct FileState {
  std::array<CacheSlot, kCacheSlots> slots;
  std::optional<AesGcm256> cipher;  // keyed with the file's page key once its id is known
  std::unique_ptr<std::max_align_t[]> inner_memory;  // the default VFS's file object
  bool inner_open = false;
  // The registry entry's locked page, or a page of its own for a throw-away file:
  // a copy in ordinary heap memory could be swapped out or dumped.
  std::optional<LockedKey> database_key;
  VfsFileId file_id{};
  std::shared_ptr<const std::atomic<bool>> active;  // none for throw-away files
  std::uint64_t logical_size = 0;
  std::uint64_t use_counter = 0;
  bool main_database = false;
  std::optional<VfsFileId> expected_main_file_id;
  int lock_level = SQLITE_LOCK_NONE;
  // The nonce of record 0 as this file last read or wrote it. Every commit rewrites
  // page 1 (SQLite's change counter) under a fresh nonce, so while the disk still
  // carries this one, no other connection has changed the file since.
  std::optional<std::array<std::uint8_t, kVfsNonceLen>> first_record_nonce;

  FileState() = default;
  FileState(const FileState&) = delete;
  FileState& operator=(const FileState&) = delete;
  ~FileState() {
    for (auto& slot : slots) wipe_bytes(slot.data);
  }

  sqlite3_file* inner() noexcept { return reinterpret_cast<sqlite3_file*>(inner_memory.get()); }
  const sqlite3_io_methods* inner_methods() noexcept { return inner_open ? inner()->pMethods : nullptr; }
  bool inactive() const noexcept { return active && !active->load(); }
  bool key_ready() const noexcept { return cipher.has_value(); }
  KeyView key() const noexcept { return database_key->bytes(); }
  std::uint64_t next_use() noexcept { return ++use_counter; }
};

// What SQLite allocates for each file: its method table and our state.
struct EncryptingVfsFile {
  sqlite3_file base;
  FileState* state;
};
static_assert(sizeof(EncryptingVfsFile) == 2 * sizeof(void*));

FileState* state_of(sqlite3_file* file) noexcept {
  return file != nullptr ? reinterpret_cast<EncryptingVfsFile*>(file)->state : nullptr;
}

std::uint64_t pages_for(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage; }

// Whether [offset, offset + amount) lies where records can be addressed.
bool addressable(sqlite3_int64 offset, int amount) {
  return offset >= 0 && amount >= 0 &&
         static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(amount) <= kMaxPages * kPage;
}

// ---- the page cache ----

CacheSlot* cached_slot(FileState& s, std::uint64_t n) {
  for (auto& slot : s.slots) {
    if (slot.valid && slot.page == n) return &slot;
  }
  return nullptr;
}

// Forgets every cached page. Slots that hold none are zero already and need no wipe.
void discard_slots(FileState& s) noexcept {
  for (auto& slot : s.slots) {
    if (slot.valid) slot.reset();
  }
}

void note_first_record(FileState& s, std::uint64_t n, std::span<const std::uint8_t, kVfsRecordLen> record,
                       bool on_disk) {
  if (n != 0) return;
  if (on_disk) {
    s.first_record_nonce.emplace();
    std::copy_n(record.begin(), kVfsNonceLen, s.first_record_nonce->begin());
  } else {
    s.first_record_nonce.reset();
  }
}

int write_vfs_page(FileState& s, std::uint64_t n, std::span<const std::uint8_t, kVfsPageLen> data,
                   std::uint64_t used) {
  if (!s.cipher) return SQLITE_IOERR_WRITE;
  std::array<std::uint8_t, kVfsRecordLen> record;
  try {
    if (!seal_vfs_page_record(*s.cipher, s.file_id, n, data, used, record)) return SQLITE_IOERR_WRITE;
  } catch (...) {
    return SQLITE_IOERR_WRITE;
  }
  const auto* methods = s.inner_methods();
  if (methods == nullptr || methods->xWrite == nullptr) return SQLITE_IOERR_WRITE;
  const int rc = methods->xWrite(s.inner(), record.data(), static_cast<int>(record.size()),
                                 static_cast<sqlite3_int64>(vfs_record_offset(n)));
  note_first_record(s, n, record, rc == SQLITE_OK);
  return rc;
}

int write_back(FileState& s, CacheSlot& slot) {
  if (!slot.valid || !slot.dirty) return SQLITE_OK;
  const int rc = write_vfs_page(s, slot.page, slot.data, slot.used);
  if (rc == SQLITE_OK) slot.dirty = false;
  return rc;
}

// Dirty pages reach the disk lowest first, so a file that grows never has a hole
// before its last record, whenever the writing stops.
int flush_vfs_cache(FileState& s) {
  const auto is_dirty = [](const CacheSlot& slot) { return slot.valid && slot.dirty; };
  if (std::none_of(s.slots.begin(), s.slots.end(), is_dirty)) return SQLITE_OK;
  if (s.inactive()) {
    discard_slots(s);
    return SQLITE_IOERR_WRITE;
  }
  for (;;) {
    CacheSlot* lowest = nullptr;
    for (auto& slot : s.slots) {
      if (is_dirty(slot) && (lowest == nullptr || slot.page < lowest->page)) lowest = &slot;
    }
    if (lowest == nullptr) return SQLITE_OK;
    if (const int rc = write_back(s, *lowest); rc != SQLITE_OK) return rc;
  }
}

int take_vfs_cache_slot(FileState& s, CacheSlot*& out) {
  CacheSlot* pick = nullptr;
  for (auto& slot : s.slots) {
    if (!slot.valid) {
      pick = &slot;
      break;
    }
  }
  if (pick == nullptr) {
    pick = &s.slots[0];
    for (auto& slot : s.slots) {
      if (slot.last_use < pick->last_use) pick = &slot;
    }
  }
  if (pick->dirty) {
    const bool lower_dirty = std::any_of(s.slots.begin(), s.slots.end(), [&](const CacheSlot& other) {
      return &other != pick && other.valid && other.dirty && other.page < pick->page;
    });
    const int rc = lower_dirty ? flush_vfs_cache(s) : write_back(s, *pick);
    if (rc != SQLITE_OK) return rc;
  }
  if (pick->valid) pick->reset();
  out = pick;
  return SQLITE_OK;
}

int read_vfs_page(FileState& s, std::uint64_t n, CacheSlot*& out) {
  if (CacheSlot* hit = cached_slot(s, n)) {
    hit->last_use = s.next_use();
    out = hit;
    return SQLITE_OK;
  }
  CacheSlot* slot = nullptr;
  int rc = take_vfs_cache_slot(s, slot);
  if (rc != SQLITE_OK) return rc;
  std::array<std::uint8_t, kVfsRecordLen> record;
  const auto* methods = s.inner_methods();
  if (methods == nullptr || methods->xRead == nullptr) return SQLITE_IOERR_READ;
  rc = methods->xRead(s.inner(), record.data(), static_cast<int>(record.size()),
                      static_cast<sqlite3_int64>(vfs_record_offset(n)));
  if (rc != SQLITE_OK) return rc;
  if (!s.cipher) return SQLITE_IOERR_READ;
  std::uint64_t used = 0;
  const VfsRecordCheck check = open_vfs_page_record(*s.cipher, s.file_id, n, record, slot->data, used);
  note_first_record(s, n, record, check == VfsRecordCheck::ok);
  switch (check) {
    case VfsRecordCheck::ok:
      break;
    case VfsRecordCheck::used_length_too_large:
      return SQLITE_CORRUPT;
    case VfsRecordCheck::not_authentic:
      // A page of the main database is never guessed: SQLite must see the damage.
      if (s.main_database) return SQLITE_CORRUPT;
      // In a journal it is a record that a killed process left half rewritten
      // (its segment header or its last page). It reads as zeros, which SQLite's
      // journal checks reject like a sector torn by a power cut; an error here would
      // block the rollback and with it every later open of the database.
      used = kPage;
      break;
  }
  slot->page = n;
  slot->used = used;
  slot->valid = true;
  slot->dirty = false;
  slot->last_use = s.next_use();
  out = slot;
  return SQLITE_OK;
}

// ---- file states ----

int physical_size(FileState& s, sqlite3_int64& size) {
  const auto* methods = s.inner_methods();
  if (methods == nullptr || methods->xFileSize == nullptr) return SQLITE_IOERR;
  return methods->xFileSize(s.inner(), &size);
}

// The logical size from the records behind the header. A process killed while it
// wrote a record can leave part of a record at the end (ignored: the next write of
// that page replaces it) or a last record that does not open. A main database keeps
// such a page in its size, unreadable until SQLite's journal rewrites it: a database
// that looked shorter, or empty, would make SQLite discard that very journal.
int load_logical_size(FileState& s, sqlite3_int64 size) {
  if (size < static_cast<sqlite3_int64>(kVfsHeaderLen)) return SQLITE_CORRUPT;
  const std::uint64_t records = (static_cast<std::uint64_t>(size) - kVfsHeaderLen) / kVfsRecordLen;
  if (records == 0) {
    s.logical_size = 0;
    return SQLITE_OK;
  }
  CacheSlot* last = nullptr;
  const int rc = read_vfs_page(s, records - 1, last);
  if (rc == SQLITE_CORRUPT && s.main_database) {
    s.logical_size = records * kPage;
    return SQLITE_OK;
  }
  if (rc != SQLITE_OK) return rc;
  s.logical_size = (records - 1) * kPage + last->used;
  return SQLITE_OK;
}

void make_key_ready(FileState& s, const VfsFileId& file_id) {
  s.file_id = file_id;
  const KeyBytes page_key = derive_vfs_file_key(s.key(), s.file_id);
  s.cipher.emplace(page_key.span());
}

// What an existing file tells at open: its header and its logical size.
int load_existing_file(FileState& s) {
  sqlite3_int64 size = 0;
  int rc = physical_size(s, size);
  if (rc != SQLITE_OK) return rc;
  if (size == 0) return SQLITE_OK;
  if (size < static_cast<sqlite3_int64>(kVfsHeaderLen)) return SQLITE_NOTADB;
  VfsHeader header{};
  rc = s.inner_methods()->xRead(s.inner(), header.data(), static_cast<int>(header.size()), 0);
  if (rc != SQLITE_OK) return rc;
  try {
    make_key_ready(s, check_vfs_header(header, s.key(), s.main_database, s.expected_main_file_id));
  } catch (...) {
    return SQLITE_NOTADB;
  }
  return load_logical_size(s, size);
}

// The first write into an empty file gives it a journal header under a new file id.
int start_journal_file(FileState& s) {
  const auto* methods = s.inner_methods();
  if (methods == nullptr || methods->xWrite == nullptr) return SQLITE_IOERR_WRITE;
  try {
    const JournalHeader header = build_journal_header(s.key());
    const int rc = methods->xWrite(s.inner(), header.bytes.data(), static_cast<int>(header.bytes.size()), 0);
    if (rc != SQLITE_OK) return rc;
    make_key_ready(s, header.file_id);
  } catch (...) {
    return SQLITE_IOERR_WRITE;
  }
  return SQLITE_OK;
}

// Before a write past the end: the old last page becomes whole and every page up to
// the one written is filled with zeros, so no record is ever missing.
int fill_gap_before(FileState& s, std::uint64_t target_page) {
  int rc = flush_vfs_cache(s);
  if (rc != SQLITE_OK) return rc;
  const std::uint64_t count = pages_for(s.logical_size);
  if (s.logical_size % kPage != 0 && count - 1 < target_page) {
    CacheSlot* last = nullptr;
    rc = read_vfs_page(s, count - 1, last);
    if (rc != SQLITE_OK) return rc;
    last->used = kPage;
    last->dirty = true;
    rc = write_back(s, *last);
    if (rc != SQLITE_OK) return rc;
  }
  static const std::array<std::uint8_t, kVfsPageLen> zeros{};
  for (std::uint64_t n = count; n < target_page; ++n) {
    rc = write_vfs_page(s, n, zeros, kPage);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int close_inner(FileState& s) {
  const auto* methods = s.inner_methods();
  s.inner_open = false;
  if (methods == nullptr || methods->xClose == nullptr) return SQLITE_OK;
  return methods->xClose(s.inner());
}

// ---- file methods ----

int x_close(sqlite3_file* file) noexcept {
  FileState* s = state_of(file);
  if (s == nullptr) return SQLITE_OK;
  const int flushed = flush_vfs_cache(*s);
  const int closed = close_inner(*s);
  reinterpret_cast<EncryptingVfsFile*>(file)->state = nullptr;
  delete s;  // wipes the cached pages and both keys
  return flushed != SQLITE_OK ? flushed : closed;
}

int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  FileState* s = state_of(file);
  if (s == nullptr || !addressable(offset, amount)) return SQLITE_IOERR_READ;
  if (amount == 0) return SQLITE_OK;
  if (buffer == nullptr || s->inactive()) return SQLITE_IOERR_READ;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const auto start = static_cast<std::uint64_t>(offset);
  const auto wanted = static_cast<std::uint64_t>(amount);
  if (!s->key_ready() || start >= s->logical_size) {
    std::memset(out, 0, wanted);
    return SQLITE_IOERR_SHORT_READ;
  }
  const std::uint64_t available = std::min(wanted, s->logical_size - start);
  for (std::uint64_t done = 0; done < available;) {
    const std::uint64_t pos = start + done;
    const std::uint64_t within = pos % kPage;
    const std::uint64_t chunk = std::min(kPage - within, available - done);
    CacheSlot* slot = nullptr;
    const int rc = read_vfs_page(*s, pos / kPage, slot);
    if (rc == SQLITE_CORRUPT && s->main_database && s->lock_level == SQLITE_LOCK_NONE) {
      // SQLite peeks at the database header before it takes a lock and rolls back
      // a hot journal; a page a killed writer left torn must not stop that road.
      // Every read under a lock still sees the damage.
      std::memset(out + done, 0, chunk);
    } else if (rc != SQLITE_OK) {
      std::memset(out, 0, wanted);
      return rc;
    } else {
      std::memcpy(out + done, slot->data.data() + within, chunk);
    }
    done += chunk;
  }
  if (available < wanted) {
    std::memset(out + available, 0, wanted - available);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) noexcept {
  FileState* s = state_of(file);
  if (s == nullptr || !addressable(offset, amount)) return SQLITE_IOERR_WRITE;
  if (amount == 0) return SQLITE_OK;
  if (data == nullptr || s->inactive()) return SQLITE_IOERR_WRITE;
  int rc = SQLITE_OK;
  if (!s->key_ready()) {
    // A main database without its header could never be opened again: refuse to
    // write pages into it instead of losing them at the next open.
    if (s->main_database) return SQLITE_IOERR_WRITE;
    rc = start_journal_file(*s);
    if (rc != SQLITE_OK) return rc;
  }
  const auto start = static_cast<std::uint64_t>(offset);
  const auto length = static_cast<std::uint64_t>(amount);
  if (start > s->logical_size) {
    rc = fill_gap_before(*s, start / kPage);
    if (rc != SQLITE_OK) return rc;
  }
  const std::uint64_t new_end = std::max(start + length, s->logical_size);
  const auto* in = static_cast<const std::uint8_t*>(data);
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t pos = start + done;
    const std::uint64_t page = pos / kPage;
    const std::uint64_t within = pos % kPage;
    const std::uint64_t chunk = std::min(kPage - within, length - done);
    CacheSlot* slot = cached_slot(*s, page);
    if (slot == nullptr) {
      // Only a partial write into a page that holds file bytes needs its old content.
      if (chunk < kPage && page * kPage < s->logical_size) {
        rc = read_vfs_page(*s, page, slot);
      } else if ((rc = take_vfs_cache_slot(*s, slot)) == SQLITE_OK) {
        slot->page = page;
        slot->valid = true;
      }
      if (rc != SQLITE_OK) return rc;
    }
    std::memcpy(slot->data.data() + within, in + done, chunk);
    slot->used = std::max(slot->used, std::min(new_end - page * kPage, kPage));
    slot->dirty = true;
    slot->last_use = s->next_use();
    done += chunk;
  }
  s->logical_size = new_end;
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) noexcept {
  FileState* s = state_of(file);
  if (s == nullptr || size < 0) return SQLITE_IOERR_TRUNCATE;
  if (s->inactive()) return SQLITE_IOERR_TRUNCATE;
  const auto target = static_cast<std::uint64_t>(size);
  // A file never grows by truncation; an empty, header-less file has nothing to cut.
  if (target >= s->logical_size) return SQLITE_OK;
  const std::uint64_t kept = pages_for(target);
  for (auto& slot : s->slots) {
    if (slot.valid && slot.page >= kept) slot.reset();
  }
  int rc = flush_vfs_cache(*s);
  if (rc != SQLITE_OK) return rc;
  if (const std::uint64_t tail = target % kPage; tail != 0) {
    CacheSlot* last = nullptr;
    rc = read_vfs_page(*s, kept - 1, last);
    if (rc != SQLITE_OK) return rc;
    std::memset(last->data.data() + tail, 0, kPage - tail);
    last->used = tail;
    last->dirty = true;
    rc = write_back(*s, *last);
    if (rc != SQLITE_OK) return rc;
  }
  const auto* methods = s->inner_methods();
  if (methods == nullptr || methods->xTruncate == nullptr) return SQLITE_IOERR_TRUNCATE;
  rc = methods->xTruncate(s->inner(), static_cast<sqlite3_int64>(vfs_record_offset(kept)));
  if (rc != SQLITE_OK) return rc;
  s->logical_size = target;
  return SQLITE_OK;
}

int x_sync(sqlite3_file* file, int flags) noexcept {
  FileState* s = state_of(file);
  if (s == nullptr) return SQLITE_IOERR_FSYNC;
  const int rc = flush_vfs_cache(*s);
  if (rc != SQLITE_OK) return rc;
  const auto* methods = s->inner_methods();
  if (methods == nullptr || methods->xSync == nullptr) return SQLITE_OK;
  return methods->xSync(s->inner(), flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) noexcept {
  FileState* s = state_of(file);
  if (s == nullptr || size == nullptr) return SQLITE_IOERR_FSTAT;
  *size = static_cast<sqlite3_int64>(s->logical_size);
  return SQLITE_OK;
}

// Whether record 0 on disk still carries the nonce this file last saw there.
bool unchanged_on_disk(FileState& s) noexcept {
  if (!s.first_record_nonce) return false;
  const auto* methods = s.inner_methods();
  if (methods == nullptr || methods->xRead == nullptr) return false;
  std::array<std::uint8_t, kVfsNonceLen> nonce{};
  return methods->xRead(s.inner(), nonce.data(), static_cast<int>(nonce.size()),
                        static_cast<sqlite3_int64>(vfs_record_offset(0))) == SQLITE_OK &&
         nonce == *s.first_record_nonce;
}

int x_lock(sqlite3_file* file, int level) noexcept {
  FileState* s = state_of(file);
  if (s == nullptr || level < 0) return SQLITE_IOERR_LOCK;
  const auto* methods = s->inner_methods();
  if (methods == nullptr || methods->xLock == nullptr) return SQLITE_OK;
  const int rc = methods->xLock(s->inner(), level);
  if (rc != SQLITE_OK) return rc;
  const bool newly_shared = s->lock_level == SQLITE_LOCK_NONE && level >= SQLITE_LOCK_SHARED;
  s->lock_level = level;
  if (!newly_shared || !s->key_ready() || unchanged_on_disk(*s)) return SQLITE_OK;
  // Another connection changed the file while we held no lock: forget the cached
  // pages and take the logical size from the disk again.
  int refreshed = flush_vfs_cache(*s);
  if (refreshed != SQLITE_OK) return refreshed;
  discard_slots(*s);
  s->first_record_nonce.reset();
  sqlite3_int64 size = 0;
  refreshed = physical_size(*s, size);
  if (refreshed != SQLITE_OK) return refreshed;
  return load_logical_size(*s, size);
}

int x_unlock(sqlite3_file* file, int level) noexcept {
  FileState* s = state_of(file);
  if (s == nullptr || level < 0) return SQLITE_IOERR_UNLOCK;
  if (level == SQLITE_LOCK_SHARED || level == SQLITE_LOCK_NONE) {
    // The cached pages stay: the next lock keeps them only while the disk shows
    // that nobody wrote in between.
    const int rc = flush_vfs_cache(*s);
    if (rc != SQLITE_OK) return rc;
  }
  const auto* methods = s->inner_methods();
  if (methods == nullptr || methods->xUnlock == nullptr) return SQLITE_OK;
  const int rc = methods->xUnlock(s->inner(), level);
  if (rc == SQLITE_OK) s->lock_level = level;
  return rc;
}

int x_check_reserved_lock(sqlite3_file* file, int* result) noexcept {
  FileState* s = state_of(file);
  if (s == nullptr || result == nullptr) return SQLITE_IOERR_CHECKRESERVEDLOCK;
  const auto* methods = s->inner_methods();
  if (methods == nullptr || methods->xCheckReservedLock == nullptr) {
    *result = 0;
    return SQLITE_OK;
  }
  return methods->xCheckReservedLock(s->inner(), result);
}

// Memory mapping would hand SQLite the sealed bytes: answer that none is in use.
int x_file_control(sqlite3_file*, int op, void* arg) noexcept {
  if (op == SQLITE_FCNTL_MMAP_SIZE && arg != nullptr) {
    *static_cast<sqlite3_int64*>(arg) = 0;
    return SQLITE_OK;
  }
  return SQLITE_NOTFOUND;
}

int x_sector_size(sqlite3_file*) noexcept { return static_cast<int>(kVfsPageLen); }

int x_device_characteristics(sqlite3_file*) noexcept { return 0; }

// Version 1: no shared memory, so SQLite keeps to the rollback journal.
const sqlite3_io_methods kFileMethods = {
    1,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---- VFS methods ----

sqlite3_vfs* os_vfs(sqlite3_vfs* vfs) noexcept { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The key of a named file: its directory's registry entry.
bool take_registered_key(FileState& s, const char* name, int flags) {
  auto dir = std::filesystem::path(name).parent_path();
  if (dir.empty()) dir = ".";
  auto found = find_vfs_file_key(dir);
  if (!found) return false;
  s.database_key = std::move(found->key);
  s.active = std::move(found->active);
  s.expected_main_file_id = found->expected_main_file_id;
  s.main_database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  return true;
}

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) noexcept {
  file->pMethods = nullptr;
  reinterpret_cast<EncryptingVfsFile*>(file)->state = nullptr;
  sqlite3_vfs* os = os_vfs(vfs);
  if (os == nullptr || os->xOpen == nullptr) return SQLITE_CANTOPEN;
  std::unique_ptr<FileState> s;
  try {
    s = std::make_unique<FileState>();
    if (name == nullptr || (flags & kEphemeralFlags) != 0) {
      KeyBytes fresh;
      secure_random_fill(fresh.span());
      s->database_key = new_locked_key(fresh);
    } else if (!take_registered_key(*s, name, flags)) {
      return SQLITE_CANTOPEN;
    }
    const std::size_t units = (static_cast<std::size_t>(os->szOsFile) + sizeof(std::max_align_t) - 1) /
                              sizeof(std::max_align_t);
    s->inner_memory = std::make_unique<std::max_align_t[]>(units);  // zero-filled
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_CANTOPEN;
  }
  int rc = os->xOpen(os, name, s->inner(), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  s->inner_open = true;
  rc = load_existing_file(*s);
  if (rc != SQLITE_OK) {
    close_inner(*s);
    return rc;
  }
  reinterpret_cast<EncryptingVfsFile*>(file)->state = s.release();
  file->pMethods = &kFileMethods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) noexcept {
  sqlite3_vfs* os = os_vfs(vfs);
  if (os == nullptr || os->xDelete == nullptr) return SQLITE_IOERR_DELETE;
  return os->xDelete(os, name, sync_dir);
}

int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* result) noexcept {
  sqlite3_vfs* os = os_vfs(vfs);
  if (os == nullptr || os->xAccess == nullptr) return SQLITE_IOERR_ACCESS;
  return os->xAccess(os, name, flags, result);
}

int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) noexcept {
  sqlite3_vfs* os = os_vfs(vfs);
  if (os == nullptr || os->xFullPathname == nullptr) return SQLITE_CANTOPEN_FULLPATH;
  return os->xFullPathname(os, name, size, out);
}

}  // namespace

void register_encrypting_vfs() {
  static std::mutex mutex;
  static bool registered = false;
  std::lock_guard lock(mutex);
  if (registered) return;
  sqlite::initialize();
  sqlite3_vfs* os = sqlite3_vfs_find(nullptr);
  if (os == nullptr) fail_text("SQLite default OS VFS not found");
  auto vfs = std::make_unique<sqlite3_vfs>();
  *vfs = sqlite3_vfs{};
  vfs->iVersion = 1;
  vfs->szOsFile = static_cast<int>(sizeof(EncryptingVfsFile));
  vfs->mxPathname = os->mxPathname;
  vfs->zName = kEncryptingVfsName;
  vfs->pAppData = os;
  vfs->xOpen = vfs_open;
  vfs->xDelete = vfs_delete;
  vfs->xAccess = vfs_access;
  vfs->xFullPathname = vfs_full_pathname;
  vfs->xDlOpen = os->xDlOpen;
  vfs->xDlError = os->xDlError;
  vfs->xDlSym = os->xDlSym;
  vfs->xDlClose = os->xDlClose;
  vfs->xRandomness = os->xRandomness;
  vfs->xSleep = os->xSleep;
  vfs->xCurrentTime = os->xCurrentTime;
  vfs->xGetLastError = os->xGetLastError;
  if (const int rc = sqlite3_vfs_register(vfs.get(), 0); rc != SQLITE_OK) {
    fail("sqlite3_vfs_register failed with code {}", rc);
  }
  vfs.release();  // SQLite holds it for the life of the process
  registered = true;
}

sqlite::Connection open_vfs_connection(const std::filesystem::path& path) {
  register_encrypting_vfs();
  auto conn = sqlite::Connection::open(path, kEncryptingVfsName);
  configure_vfs_connection(conn);
  return conn;
}

void configure_vfs_connection(sqlite::Connection& conn) {
  conn.execute_batch(
      "PRAGMA page_size = 4096;"
      "PRAGMA journal_mode = DELETE;"
      "PRAGMA synchronous = FULL;"
      "PRAGMA foreign_keys = ON;"
      "PRAGMA cache_size = -32000;"
      "PRAGMA mmap_size = 0;"
      "PRAGMA temp_store = MEMORY;"
      "PRAGMA secure_delete = ON;"
      "PRAGMA busy_timeout = 5000;");
}

VfsFileId check_vfs_header(VfsHeaderView header, KeyView database_key, bool main_database,
                           const std::optional<VfsFileId>& expected_main_file_id) {
  if (!has_vfs_magic(header)) fail_text("Ungültiger VFS-Header");
  const Argon2Params params = vfs_header_params(header);
  const VfsFileId file_id = vfs_header_file_id(header);
  if (main_database) {
    check_argon2_params(params);
    if (expected_main_file_id && *expected_main_file_id != file_id) {
      fail_text("VFS Main-Header AAD-ID stimmt nicht überein");
    }
    return file_id;
  }
  if (params.m != 0) fail_text("Ungültiger VFS-Aux-Header (unerwarteter Argon2-Parameter)");
  if (!std::equal(file_id.begin(), file_id.end(), header.begin() + kVfsHeaderSaltAt)) {
    fail_text("VFS-Aux-Header AAD-ID inkonsistent");
  }
  if (!journal_header_authentic(header, database_key)) fail_text("Journal-Authentifizierung fehlgeschlagen");
  return file_id;
}

}  // namespace bv
