// Figures of the database layer: migrating a version-4 database of 50,000 messages
// to the current schema (bodies, full text and labels rebuilt), and opening an
// up-to-date database as start-up does (pragmas plus the version check).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "storage/db.h"
#include "support/schema_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 50000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The fixture at version 4 with kMessages more messages, bodies already split out,
// every fourth one labelled and every fifth one with an attachment.
void build_large_v4(const fs::path& file) {
  bv::test::build_schema_fixture(file, 4);
  auto conn = bv::sqlite::Connection::open(file);
  conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; BEGIN;");
  conn.execute_batch(fmt::format(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
    INSERT INTO messages (id, account_id, folder_id, remote_uid, subject, from_name, from_addr, to_addrs,
                          labels_json, received_at_utc, is_read, is_flagged, has_attachments)
    SELECT 'bm' || i, 'a1', CASE WHEN i % 3 = 0 THEN 'f2' ELSE 'f1' END, 'u' || i,
           'Quarterly planning round ' || i, 'Sender ' || (i % 97), 'sender' || (i % 97) || '@example.org',
           'anna@example.org',
           CASE WHEN i % 4 = 0 THEN '["Work", " Project ' || (i % 10) || ' "]' ELSE '[]' END,
           printf('2025-%02d-%02dT10:%02d:00+00:00', 1 + i % 12, 1 + i % 28, i % 60),
           i % 2, CASE WHEN i % 9 = 0 THEN 1 ELSE 0 END, CASE WHEN i % 5 = 0 THEN 1 ELSE 0 END
    FROM n;
    INSERT INTO message_bodies (message_id, text_body, html_body)
    SELECT id, 'Hello Anna, message ' || rowid || ' is about the budget for the next quarter. '
               || 'We should meet on Tuesday to go through the figures, the open invoices and the travel plans. '
               || 'Please bring the signed contract and the notes from the last review. Best regards, the team.',
           '<p>Hello Anna</p>'
    FROM messages WHERE id LIKE 'bm%';
    INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content)
    SELECT 'att-' || id, id, 'invoice-' || rowid || '.pdf', 'application/pdf', 16, zeroblob(16)
    FROM messages WHERE has_attachments = 1 AND id LIKE 'bm%';
  )sql", kMessages));
  conn.execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
}

void copy_database(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(to.string() + "-wal");
  fs::remove(to.string() + "-shm");
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("brivant-schema-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path source = dir / "v4.db";
  const fs::path file = dir / "brivant-desktop.db";

  auto start = Clock::now();
  build_large_v4(source);
  std::printf("built version-4 fixture with %d messages in %.0f ms\n", kMessages, ms_since(start));

  std::vector<double> migrate_ms;
  for (int run = 0; run < 3; ++run) {
    copy_database(source, file);
    auto conn = bv::configure_plain_connection(file);
    start = Clock::now();
    bv::migrate_schema(conn);
    migrate_ms.push_back(ms_since(start));
  }
  std::printf("migrate version 4 -> 5, %d messages: median %.0f ms (target under 10000 ms)\n", kMessages,
              median(migrate_ms));

  std::vector<double> open_ms;
  for (int run = 0; run < 50; ++run) {
    start = Clock::now();
    auto conn = bv::configure_plain_connection(file);
    bv::migrate_schema(conn);
    open_ms.push_back(ms_since(start));
  }
  std::printf("open an up-to-date database (pragmas + version check): median %.2f ms (target under 20 ms)\n",
              median(open_ms));

  fs::remove_all(dir);
  return 0;
}
