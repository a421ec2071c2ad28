// PST migration runs, beside floors:
// - 10,000 messages (a fifth with attachments of up to 256 KiB) moved into a demo
//   account, as messages per second, beside converting the same messages and storing
//   them with store_messages in batches of 50 (target: a ratio of 2 or less); the run's
//   peak memory above its start (target: at most 96 MiB, one message and one batch);
// - 2,000 messages moved into Dovecot over loopback, beside APPENDs of the same
//   converted texts one after the other on one pooled session (target: 1.5 or less).
//   pst_migration_bench [messages, default 10000] [Dovecot messages, default 2000]
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/time.h"
#include "imap/imap_ops.h"
#include "imap/imap_pool.h"
#include "pst/convert.h"
#include "pst/import.h"
#include "pst/open.h"
#include "pst/registry.h"
#include "pst/state.h"
#include "storage/vault.h"
#include "store/accounts.h"
#include "store/folder_store.h"
#include "store/message_store.h"
#include "pst_bench_files.h"
#include "support/app_fixture.h"
#include "support/dovecot_peer.h"
#include "support/pst_writer.h"
#include "support/run_task.h"

namespace {

namespace fs = std::filesystem;

fs::path migration_archive(std::uint32_t messages) {
  return bench::bench_file("migration-" + std::to_string(messages) + ".pst", [messages](const fs::path& path) {
    bv::test::PstWriter writer(bv::test::PstWriterOptions{}, path);
    const std::uint32_t folder = writer.add_folder(0, "Import", "IPF.Note");
    std::string body;
    for (int i = 0; i < 40; ++i) body += "Zeile " + std::to_string(i) + " des Berichts mit etwas Text.\r\n";
    for (std::uint32_t i = 0; i < messages; ++i) {
      bv::test::PstMessageContent m = bv::test::pst_mail("Nachricht " + std::to_string(i), body);
      if (i % 5 == 0) {
        const std::size_t size = 1 + (static_cast<std::size_t>(i) * 7919) % (256 * 1024);
        m.attachments.push_back(bv::test::pst_attachment("anhang" + std::to_string(i) + ".bin",
                                                         std::string(size, static_cast<char>('a' + i % 26))));
      }
      writer.add_message(folder, m);
    }
    writer.finish();
  });
}

struct RunFigures {
  double seconds = 0;
  double peak_mib = 0;
  std::uint64_t moved = 0;
};

bv::Account demo_account() {
  bv::Account a;
  a.id = "bench";
  a.kind = bv::AccountKind::demo;
  a.email = "bench@example.test";
  return a;
}

// The folder-tree run over the archive's one folder.
RunFigures migrate(const fs::path& archive, const bv::Account& account, const std::string& password) {
  bv::test::AppFixture f;
  auto& state = *f.state();
  bv::upsert_account(*state.db, account);
  if (!password.empty()) bv::put_vault_secret(*state.vault, account.id, password);
  bv::upsert_folder(*state.db, account.id, "INBOX", "Posteingang", "inbox", 1, std::nullopt);
  const std::string id = bv::pst_open_archive(*state.pst, *state.db, archive).id;
  const auto opened = bv::get_open_pst_archive(state.pst->registry, id);
  const std::uint32_t folder = opened->info->folders.front().nid;
  bench::reset_peak();
  const long start_kib = bench::status_kib("VmRSS");
  const auto start = bench::Clock::now();
  const auto r = f.invoke("main", "pst_migrate_folder_tree",
                          bv::Json{{"archiveId", id}, {"rootFolderNid", folder}, {"targetAccountId", account.id}});
  RunFigures figures{bench::seconds_since(start), (bench::status_kib("VmHWM") - start_kib) / 1024.0, 0};
  if (!r.ok || r.value["errors"] != 0) std::fprintf(stderr, "run failed: %s\n", r.value.dump().c_str());
  figures.moved = r.ok ? r.value["emails"].get<std::uint64_t>() : 0;
  return figures;
}

// Conversion and store_messages in batches of 50, nothing else.
RunFigures store_floor(const fs::path& path) {
  bv::test::AppFixture f;
  auto& db = *f.state()->db;
  const bv::Account account = demo_account();
  bv::upsert_account(db, account);
  const bv::MigrationTarget target{bv::upsert_folder(db, account.id, "INBOX", "Posteingang", "inbox", 1, std::nullopt),
                                   "INBOX", "Posteingang"};
  const auto archive = bv::pst_read_archive_file(path);
  const auto nids = bv::read_folder_contents(archive, archive->info->folders.front().nid);
  const auto start = bench::Clock::now();
  std::vector<bv::StoredMessage> batch;
  RunFigures figures;
  for (const std::uint32_t nid : nids) {
    const auto item = bv::convert_pst_item(archive, nid, "mail", account.id, account.color);
    const auto& message = std::get<bv::PstConvertedMessage>(item);
    batch.push_back(bv::pst_local_copy(message, account, target, bv::local_pst_uid("floor", nid)));
    if (batch.size() == 50) {
      bv::store_messages(db, batch);
      figures.moved += batch.size();
      batch.clear();
    }
  }
  bv::store_messages(db, batch);
  figures.moved += batch.size();
  figures.seconds = bench::seconds_since(start);
  return figures;
}

// The same texts appended one after the other on the pool's one session.
RunFigures append_floor(const fs::path& path, const bv::Account& account, const std::string& password) {
  const auto archive = bv::pst_read_archive_file(path);
  std::vector<std::string> texts;
  for (const std::uint32_t nid : bv::read_folder_contents(archive, archive->info->folders.front().nid)) {
    texts.push_back(std::get<bv::PstConvertedMessage>(bv::convert_pst_item(archive, nid, "mail", account.id, "")).eml);
  }
  const bv::SecretString secret(password);
  const auto start = bench::Clock::now();
  RunFigures figures;
  for (const std::string& text : texts) {
    bv::test::run_task(bv::imap_append(account, secret, "INBOX", text, true, false));
    ++figures.moved;
  }
  figures.seconds = bench::seconds_since(start);
  bv::clear_imap_session_pool();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t local = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 10'000;
  const std::uint32_t remote = argc > 2 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 2'000;

  const fs::path archive = migration_archive(local);
  std::printf("archive: %s, %.0f MiB\n", archive.c_str(), fs::file_size(archive) / 1048576.0);
  const auto ours = bench::measured_in_child<RunFigures>("the run", [&] { return migrate(archive, demo_account(), ""); });
  const auto floor = bench::measured_in_child<RunFigures>("the floor", [&] { return store_floor(archive); });
  const double ours_rate = ours.value.moved / ours.value.seconds, floor_rate = floor.value.moved / floor.value.seconds;
  std::printf("into a demo account: %llu messages in %.2f s, %.0f messages/s; convert + store_messages by 50: "
              "%.0f messages/s; ratio %.2f (target 2 or less)\n",
              static_cast<unsigned long long>(ours.value.moved), ours.value.seconds, ours_rate, floor_rate,
              floor_rate / ours_rate);
  std::printf("peak memory of the run: %.1f MiB above its start (target at most 96 MiB)\n", ours.value.peak_mib);
  std::fflush(stdout);

  const fs::path small = migration_archive(remote);
  const auto& alice = bv::test::dovecot_peer().alice;
  const bv::Account account = bv::test::dovecot_account(alice, "alice");
  const auto moved = bench::measured_in_child<RunFigures>("the Dovecot run", [&] { return migrate(small, account, alice.password); });
  const auto bare = bench::measured_in_child<RunFigures>("the APPEND loop", [&] { return append_floor(small, account, alice.password); });
  std::printf("into Dovecot: %llu messages in %.2f s; the APPEND loop: %.2f s; ratio %.2f (target 1.5 or less)\n",
              static_cast<unsigned long long>(moved.value.moved), moved.value.seconds, bare.value.seconds,
              moved.value.seconds / bare.value.seconds);
  return 0;
}
