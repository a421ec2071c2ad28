// The outbox's two costs: reading the pending rows (1,000 rows with 64 KiB bodies,
// served by idx_outbox_pending) and submitting items to the test tree's SMTP sink
// over STARTTLS with AUTH, one connection per item (items per second).
#include <benchmark/benchmark.h>

#include "storage/db.h"
#include "storage/vault.h"
#include "support/run_task.h"
#include "support/smtp_sink_peer.h"
#include "support/test_database.h"
#include "support/test_pki.h"
#include "sync/compose_request.h"
#include "sync/outbox.h"
#include "sync/smtp_submission.h"

namespace {

void BM_LoadPendingOutboxItems(benchmark::State& state) {
  bv::test::TempDir dir;
  auto db = bv::test::open_test_database(dir);
  bv::test::execute(*db, "INSERT INTO accounts (id, kind, display_name, email) VALUES ('acc', 'imap_smtp', 'A', 'a@x.test')");
  bv::ComposeRequest request;
  request.account_id = "acc";
  request.to = {"bob@example.test"};
  request.text_body.assign(64 * 1024, 'x');
  for (int i = 0; i < 1000; ++i) bv::queue_outbox_item(*db, request);
  for (auto _ : state) benchmark::DoNotOptimize(bv::load_pending_outbox_items(*db));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LoadPendingOutboxItems)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmtpSubmissionsToTheSink(benchmark::State& state) {
  const auto& sink = bv::test::smtp_sink_peer();
  bv::test::TempDir dir;
  const auto build = bv::outgoing_crypto_builder(std::make_shared<bv::DatabaseState>(dir.path()),
                                                 std::make_shared<bv::VaultStore>(dir.path(), nullptr, true));
  const bv::Account account = bv::test::smtp_sink_account("acc", sink.starttls_port, std::nullopt);
  bv::OutboxItem item;
  item.id = "bench-item";
  item.to_addrs = "bob@example.test";
  item.subject = "Bench";
  item.text_body = "A short message.";
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      bv::test::run_task(bv::smtp_submit_outbox_item(account, bv::SecretString(sink.password), item, build));
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SmtpSubmissionsToTheSink)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
