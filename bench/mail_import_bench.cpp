// Figures of mail moving in as files and attachments moving out: an MBOX import of
// 10,000 messages (about 300 MB) in messages per second next to reading the same
// messages alone (the floor), with its peak resident set; and the resident-set growth
// of saving a 50 MiB sealed attachment.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "lifecycle/startup.h"
#include "mail/mail_import.h"
#include "mbox_corpus.h"
#include "mime/mime_reader.h"
#include "platform/headless_shell.h"
#include "process_memory.h"
#include "storage/blobs.h"
#include "storage/db.h"
#include "storage/key_derivation.h"
#include "storage/locked_key.h"
#include "storage/vault.h"
#include "sync/attachment_save.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("brivant-import-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path mbox = dir / "archive.mbox";
  const std::uint64_t bytes = bench::write_mbox_corpus(mbox, kMessages);

  const auto parse_start = Clock::now();
  for (int i = 0; i < kMessages; ++i) (void)bv::parse_mail_message(bench::mbox_corpus_message(i), {});
  const double parse_s = seconds_since(parse_start);

  auto db = bv::open_database_state(dir / "data");
  bv::VaultStore vault(dir / "data", nullptr, false);
  bv::with_connection(*db, [](bv::sqlite::Connection& conn) {
    conn.execute_batch("INSERT INTO accounts (id, kind, display_name, email) VALUES ('acc', 'imap_smtp', 'A', 'a@x')");
  });
  bv::HeadlessShell shell;
  shell.script_open_dialog({mbox.string()});
  bench::reset_peak();
  const long rss_before = bench::status_kib("VmRSS");
  const auto import_start = Clock::now();
  const auto count = bv::import_eml_or_mbox(shell, "acc", true, *db, vault);
  const double import_s = seconds_since(import_start);
  std::printf("MBOX of %d messages, %.0f MB: import %.0f msg/s (%zu stored, %.1f s), parse alone %.0f msg/s; "
              "resident set %ld MiB before, peak %ld MiB (target < 150 MiB)\n",
              kMessages, bytes / 1e6, kMessages / import_s, count.value_or(0), import_s, kMessages / parse_s,
              rss_before / 1024, bench::status_kib("VmHWM") / 1024);

  // A 50 MiB attachment sealed under a blob key, saved to a file.
  std::array<std::uint8_t, bv::kKeyLen> raw{};
  raw.fill(3);
  const bv::KeyBytes blob_key = bv::derive_blob_key(raw);
  bv::with_slot(*db, [&](bv::DatabaseSlot& slot) {
    slot.encrypted_mode = true;
    auto copy = raw;
    slot.database_key = bv::DatabaseKey{std::make_shared<const bv::LockedKey>(bv::new_locked_key(copy))};
  });
  const std::string relative = bv::blob_relative_path("big", "bvblob");
  fs::create_directories((db->blobs_dir / relative).parent_path());
  {
    std::uint64_t left = 50ull * 1024 * 1024;
    std::vector<std::uint8_t> chunk(bv::kBlobChunkSize, 0x5A);
    bv::write_encrypted_blob_stream(
        [&](std::span<std::uint8_t> buffer) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
          std::copy_n(chunk.begin(), n, buffer.begin());
          left -= n;
          return n;
        },
        db->blobs_dir / relative, blob_key.span());
  }
  bv::with_connection(*db, [&](bv::sqlite::Connection& conn) {
    conn.prepare("INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content, blob_path) "
                 "SELECT 'big', id, 'big.bin', 'application/octet-stream', 52428800, X'', ?1 FROM messages LIMIT 1")
        .bind_all(relative)
        .execute();
  });
  shell.script_save_dialog((dir / "saved.bin").string());
  bench::reset_peak();
  const long save_before = bench::status_kib("VmRSS");
  const auto save_start = Clock::now();
  const auto saved = bv::save_attachment_file(shell, *db, "big", std::nullopt, true);
  std::printf("saving a 50 MiB sealed attachment: %.2f s (%s), resident-set growth %ld KiB (target < 2048 KiB)\n",
              seconds_since(save_start), saved.value_or("none").c_str(), bench::status_kib("VmHWM") - save_before);

  db.reset();
  fs::remove_all(dir);
  return 0;
}
