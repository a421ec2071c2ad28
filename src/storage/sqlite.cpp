#include "storage/sqlite.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <thread>
#include <utility>

#include <malloc.h>
#include <sqlite3.h>

#include "base/error.h"

namespace bv::sqlite {

namespace {

// The most statements a connection keeps prepared; the least recently used goes.
constexpr std::size_t kStatementCacheCapacity = 32;

[[noreturn]] void fail_with(sqlite3* db, int rc) {
  fail_text(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::integer: return "Integer";
    case ColumnType::real: return "Real";
    case ColumnType::text: return "Text";
    case ColumnType::blob: return "Blob";
    case ColumnType::null: return "Null";
  }
  return "Unknown";
}

// SQLite's own heap: the system allocator, except that a block is zeroed before it
// goes back. The page cache alone holds up to 32 MiB of decrypted pages.
void* zeroing_malloc(int size) { return size > 0 ? std::malloc(static_cast<std::size_t>(size)) : nullptr; }

void zeroing_free(void* block) {
  if (block == nullptr) return;
  explicit_bzero(block, malloc_usable_size(block));
  std::free(block);
}

// realloc would hand a moved block back unzeroed: move it ourselves.
void* zeroing_realloc(void* block, int size) {
  if (block == nullptr) return zeroing_malloc(size);
  if (size <= 0) {
    zeroing_free(block);
    return nullptr;
  }
  const std::size_t have = malloc_usable_size(block);
  if (static_cast<std::size_t>(size) <= have) return block;
  void* moved = std::malloc(static_cast<std::size_t>(size));
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, have);
  zeroing_free(block);
  return moved;
}

int usable_size(void* block) { return block != nullptr ? static_cast<int>(malloc_usable_size(block)) : 0; }
int round_up(int size) { return (size + 7) & ~7; }
int heap_init(void*) { return SQLITE_OK; }
void heap_shutdown(void*) {}

std::atomic<bool> g_system_allocator{false};

}  // namespace

void initialize() {
  static const int rc = [] {
    if (!g_system_allocator.load()) {
      static const sqlite3_mem_methods methods{zeroing_malloc, zeroing_free, zeroing_realloc, usable_size,
                                               round_up,       heap_init,    heap_shutdown,   nullptr};
      if (const int config = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods); config != SQLITE_OK) return config;
    }
    return sqlite3_initialize();
  }();
  if (rc != SQLITE_OK) fail("SQLite could not be set up: {}", sqlite3_errstr(rc));
}

namespace detail {
void use_system_allocator() { g_system_allocator.store(true); }
}  // namespace detail

struct Statement::Home {
  std::list<std::pair<std::string, sqlite3_stmt*>> idle;  // most recently used first
  std::size_t handed_out = 0;

  void give_back(std::string key, sqlite3_stmt* stmt) {
    --handed_out;
    for (const auto& entry : idle) {
      if (entry.first == key) {  // a second copy of a statement already cached
        sqlite3_finalize(stmt);
        return;
      }
    }
    idle.emplace_front(std::move(key), stmt);
    if (idle.size() > kStatementCacheCapacity) {
      sqlite3_finalize(idle.back().second);
      idle.pop_back();
    }
  }
  void clear() {
    for (auto& entry : idle) sqlite3_finalize(entry.second);
    idle.clear();
  }
};

struct Connection::Impl {
  sqlite3* db = nullptr;
  Statement::Home cache;
  std::function<void(std::string_view)> observer;
};

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db, Home* home, std::string cache_key)
    : stmt_(stmt), db_(db), home_(home), cache_key_(std::move(cache_key)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      home_(std::exchange(other.home_, nullptr)),
      cache_key_(std::move(other.cache_key_)) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (home_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    home_->give_back(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) fail_with(db_, rc);
}

void Statement::check_fits_int64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    fail("integer {} is too large for the database", value);
  }
}

void Statement::bind_int64(int index, std::int64_t value) { check_bind(sqlite3_bind_int64(stmt_, index, value)); }

void Statement::bind(int index, double value) { check_bind(sqlite3_bind_double(stmt_, index, value)); }

void Statement::bind(int index, std::string_view value) {
  check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind(int index, std::nullptr_t) { check_bind(sqlite3_bind_null(stmt_, index)); }

void Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob still binds as a blob, not as NULL.
  check_bind(value.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                           : sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail_with(db_, rc);
}

int Statement::execute() {
  while (step()) {
  }
  return sqlite3_changes(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

void Statement::column_type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  fail("invalid column type {} at index {}, name {}", type_name(column_type(column)), column,
       name != nullptr ? name : "?");
}

std::int64_t Statement::integer(int column) const {
  if (column_type(column) != ColumnType::integer) column_type_error(column);
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

double Statement::real(int column) const {
  const ColumnType t = column_type(column);
  if (t != ColumnType::real && t != ColumnType::integer) column_type_error(column);
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::text(int column) const {
  if (column_type(column) != ColumnType::text) column_type_error(column);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr && n > 0) fail_with(db_, SQLITE_NOMEM);
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::vector<std::uint8_t> Statement::blob(int column) const {
  if (column_type(column) != ColumnType::blob) column_type_error(column);
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr && n > 0) fail_with(db_, SQLITE_NOMEM);
  return p == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(p, p + n);
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&& other) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (!impl_) return;
  // A statement still out would return to a cache that is gone.
  assert(impl_->cache.handed_out == 0);
  impl_->cache.clear();
  sqlite3_close_v2(impl_->db);
  impl_.reset();
}

Connection Connection::open(const std::filesystem::path& path) { return open(path, nullptr); }

Connection Connection::open(const std::filesystem::path& path, const char* vfs_name) {
  initialize();
  auto impl = std::make_unique<Impl>();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags, vfs_name);
  if (rc != SQLITE_OK) {
    std::string message = impl->db != nullptr ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc);
    sqlite3_close_v2(impl->db);
    fail_text(std::move(message));
  }
  sqlite3_extended_result_codes(impl->db, 1);
  return Connection(std::move(impl));
}

Connection Connection::open_image_read_only(std::span<const std::uint8_t> image) {
  Connection conn = open(":memory:");
  // READONLY keeps SQLite from writing or resizing the buffer; without FREEONCLOSE
  // the buffer stays ours, so the caller can wipe it.
  auto* data = const_cast<unsigned char*>(image.data());
  const auto size = static_cast<sqlite3_int64>(image.size());
  const int rc = sqlite3_deserialize(conn.impl_->db, "main", data, size, size, SQLITE_DESERIALIZE_READONLY);
  if (rc != SQLITE_OK) fail_with(conn.impl_->db, rc);
  return conn;
}

void Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string why = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    fail_text(std::move(why));
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(impl_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail_with(impl_->db, rc);
  if (stmt == nullptr) fail("no statement in the SQL text");
  return Statement(stmt, impl_->db, nullptr, {});
}

Statement Connection::prepare_cached(std::string_view sql) {
  auto& idle = impl_->cache.idle;
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if (it->first == sql) {
      Statement found(it->second, impl_->db, &impl_->cache, std::move(it->first));
      idle.erase(it);
      ++impl_->cache.handed_out;
      return found;
    }
  }
  Statement fresh = prepare(sql);
  fresh.home_ = &impl_->cache;
  fresh.cache_key_ = std::string(sql);
  ++impl_->cache.handed_out;
  return fresh;
}

int Connection::changes() const { return sqlite3_changes(impl_->db); }

void Connection::trace_statements(std::function<void(std::string_view sql)> observer) {
  impl_->observer = std::move(observer);
  if (!impl_->observer) {
    sqlite3_trace_v2(impl_->db, 0, nullptr, nullptr);
    return;
  }
  sqlite3_trace_v2(
      impl_->db, SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* x) -> int {
        // x is the statement's text as prepared ("--" comments for trigger steps).
        static_cast<Impl*>(ctx)->observer(static_cast<const char*>(x));
        return 0;
      },
      impl_.get());
}

// ---- Online backup ----

void copy_database(Connection& from, Connection& to) {
  constexpr int kPagesPerStep = 256;
  sqlite3* dest = to.impl_->db;
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", from.impl_->db, "main");
  if (backup == nullptr) fail_with(dest, sqlite3_errcode(dest));
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    const int primary = rc & 0xff;  // extended codes are on
    if (primary != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_LOCKED) break;
    std::this_thread::yield();
  }
  // Finishing leaves the step's error on the destination connection.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) fail_with(dest, rc);
}

// ---- Transaction ----

Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.execute_batch("BEGIN DEFERRED"); }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    conn_.execute_batch("ROLLBACK");
  } catch (const Error&) {
    // SQLite may already have rolled back on its own after a failed statement.
  }
}

void Transaction::commit() {
  conn_.execute_batch("COMMIT");
  open_ = false;
}

}  // namespace bv::sqlite
