// The core's one door to SQLite: connections, prepared statements with a per-
// connection cache, transactions and typed column reads whose errors carry SQLite's
// own message. Nothing else calls sqlite3_* directly. A connection is opened
// without SQLite's mutex, so it must never be used by two threads at once: its
// owner serialises access (the database lock of DatabaseState).
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bv::sqlite {

enum class ColumnType { integer, real, text, blob, null };

class Connection;

// A prepared statement. Bind, then step() row by row or execute() to the end; the
// column reads refer to the current row and refuse a value of another storage class
// (NULL included) with an error naming the column. A statement taken from the cache
// goes back to it, reset, when it is destroyed. It must not outlive its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Integers must fit a signed 64-bit value.
  template <std::integral T>
  void bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) check_fits_int64(value);
    bind_int64(index, static_cast<std::int64_t>(value));
  }
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  void bind(int index, const char* value) { bind(index, std::string_view(value)); }
  void bind(int index, std::nullptr_t);
  template <typename T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind(index, nullptr);
    }
  }
  void bind_blob(int index, std::span<const std::uint8_t> value);

  // Resets the statement and binds `args` to parameters 1, 2, ... in order.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    reset();
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Runs to the next row: true when a row is ready, false when done.
  bool step();
  // Runs to the end, ignoring rows; the number of rows changed.
  int execute();
  // Resets the statement and clears its bindings.
  void reset();
  // The highest parameter number the statement's text uses.
  int parameter_count() const;

  ColumnType column_type(int column) const;
  bool is_null(int column) const { return column_type(column) == ColumnType::null; }
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;
  double real(int column) const;  // REAL or INTEGER
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::vector<std::uint8_t> blob(int column) const;

 private:
  friend class Connection;
  struct Home;  // the connection's cache, for cached statements
  Statement(sqlite3_stmt* stmt, sqlite3* db, Home* home, std::string cache_key);
  void bind_int64(int index, std::int64_t value);
  static void check_fits_int64(std::uint64_t value);
  void check_bind(int rc) const;
  [[noreturn]] void column_type_error(int column) const;

  sqlite3_stmt* stmt_;
  sqlite3* db_;
  Home* home_;
  std::string cache_key_;
};

// An open database. Closing (destruction) finalises the cached statements.
class Connection {
 public:
  // Opens the file read-write, creating it when missing, in multi-thread mode
  // (no SQLite mutex), through the default VFS.
  static Connection open(const std::filesystem::path& path);
  // The same through the VFS registered under `vfs_name`.
  static Connection open(const std::filesystem::path& path, const char* vfs_name);
  // A read-only in-memory database over `image`, a complete database file that the
  // caller owns: SQLite reads it in place and never frees, grows or writes it. The
  // caller keeps `image` alive and unchanged until the connection is closed, and only
  // then wipes and frees it (SQLite would free its own copy without zeroing it).
  static Connection open_image_read_only(std::span<const std::uint8_t> image);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs the statements of `sql` one after another; the first error stops it.
  void execute_batch(std::string_view sql);
  // A fresh statement, finalised when it goes.
  Statement prepare(std::string_view sql);
  // A statement from the connection's cache (prepared on first use).
  Statement prepare_cached(std::string_view sql);
  // Rows changed by the last finished statement.
  int changes() const;

  // Calls `observer` with the text of every statement as it starts to run (nothing
  // when empty). For diagnostics and tests.
  void trace_statements(std::function<void(std::string_view sql)> observer);

 private:
  friend void copy_database(Connection& from, Connection& to);
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  void close() noexcept;
  std::unique_ptr<Impl> impl_;
};

// Sets SQLite up once per process, before anything else touches it: every block it
// gives back to the heap is zeroed first, so a closed connection leaves no decrypted
// page or row in freed memory. Opening a connection and registering a VFS call it;
// a failure is fatal to the caller (SQLite was initialised elsewhere first).
void initialize();

namespace detail {
// Benchmark seam: SQLite keeps the system allocator. Effective only before the
// process's first initialize().
void use_system_allocator();
}  // namespace detail

// Copies the whole "main" database of `from` over the "main" database of `to` with
// SQLite's online backup, 256 pages a step; while the source is busy or locked the
// thread yields and steps again. Any other result fails with SQLite's text; the
// backup is finished in every case. Both connections are the caller's alone.
void copy_database(Connection& from, Connection& to);

// BEGIN DEFERRED on construction; rolled back when destroyed without commit().
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool open_ = true;
};

}  // namespace bv::sqlite
