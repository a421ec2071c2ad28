#include "pst/migration.h"

#include <limits>

#include "app/app_state.h"
#include "app/events.h"
#include "base/error.h"
#include "platform/shell.h"
#include "pst/registry.h"
#include "pst/state.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "store/folder_store.h"

namespace bv {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void count_failure(PstMigrationProgress& progress, std::uint64_t items, std::string message) {
  progress.errors += items;
  progress.last_error = std::move(message);
}

void count_record(PstMigrationProgress& progress, std::string_view kind) {
  if (kind == "contact") {
    ++progress.contacts;
  } else if (kind == "calendar") {
    ++progress.events;
  } else if (kind == "task") {
    ++progress.tasks;
  } else if (kind == "note") {
    ++progress.notes;
  } else {
    ++progress.emails;
  }
}

void record_nid(MigrationRun& run, std::uint32_t nid) {
  run.migration.migrated.insert(nid);
  if (run.hide) run.migration.hidden.insert(nid);
}

bool batch_is_full(const MigrationBatch& batch) {
  return batch.messages.size() >= kMigrationBatchMessages || batch.bytes >= kMigrationBatchBytes;
}

Task<void> write_batch(MigrationRun& run) {
  auto store = store_migrated_messages(run.batch, run.migration, run.progress, run.hide, run.state->db);
  co_await std::move(store);
}

std::optional<SecretString> run_password(AppState& state, const Account& account, bool offline) {
  if (offline || account.kind == AccountKind::demo) return std::nullopt;
  try {
    return read_vault_secret(*state.vault, account.id);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The chosen-items run's folder: the one named (of this account), else the inbox.
MigrationTarget chosen_items_target(DatabaseState& db, const Account& account, bool offline,
                                    const std::optional<std::string>& folder_id) {
  if (folder_id) {
    const auto folder = load_folder(db, *folder_id);
    if (!folder) fail_text("Zielordner nicht gefunden.");
    if (folder->account_id != account.id) fail_text("Zielordner gehört nicht zum Zielkonto.");
    return {folder->id, folder->remote_id, folder->name};
  }
  if (const auto inbox = find_folder_by_special_use(db, account.id, "inbox")) {
    return {inbox->id, inbox->remote_id, inbox->name};
  }
  // A JMAP inbox has a server id that only a sync learns; "INBOX" would name no mailbox.
  // Offline the mail stays here, where the made-up inbox serves.
  if (!offline && (account.kind == AccountKind::brivant || account.kind == AccountKind::jmap)) {
    fail_text("Kein Posteingang im Zielkonto gefunden. Bitte zuerst synchronisieren.");
  }
  const std::string id = upsert_folder(db, account.id, "INBOX", "Posteingang", "inbox", 1, std::nullopt);
  return {id, "INBOX", "Posteingang"};
}

}  // namespace

MigrationRunGuard::~MigrationRunGuard() {
  if (running_) running_->store(false, std::memory_order_seq_cst);
}

MigrationRunGuard acquire_migration_run(PstState& pst) {
  bool expected = false;
  if (!pst.migration_running->compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
    fail_text(std::string(kMigrationRunningText));
  }
  pst.migration_cancel->store(false);
  return MigrationRunGuard(pst.migration_running);
}

Json to_json(const PstMigrationProgress& p) {
  Json j = Json::object();
  j["archiveId"] = p.archive_id;
  j["phase"] = p.phase;
  j["currentFolder"] = p.current_folder;
  j["doneItems"] = p.done_items;
  j["totalItems"] = p.total_items;
  j["emails"] = p.emails;
  j["contacts"] = p.contacts;
  j["events"] = p.events;
  j["tasks"] = p.tasks;
  j["notes"] = p.notes;
  j["skipped"] = p.skipped;
  j["errors"] = p.errors;
  j["lastError"] = json_or_null(p.last_error);
  return j;
}

void emit_migration_progress(Shell& shell, const PstMigrationProgress& progress) {
  emit_event(shell, "pst:migration-progress", to_json(progress));
}

std::uint64_t migration_estimate(const StoredMessage& message) {
  std::uint64_t bytes = 0;
  for (const StoredAttachment& a : message.attachments) bytes = saturating_add(bytes, a.content.size());
  bytes = saturating_add(bytes, message.text_body.size());
  bytes = saturating_add(bytes, message.html_body.size());
  return saturating_add(bytes, 2048);
}

Task<void> store_migrated_messages(MigrationBatch& batch, ArchiveMigrationState& state,
                                   PstMigrationProgress& progress, bool hide, std::shared_ptr<DatabaseState> db) {
  if (batch.messages.empty()) co_return;
  MigrationBatch taken = std::move(batch);
  batch = MigrationBatch{};
  std::vector<std::uint32_t> nids;
  std::vector<StoredMessage> messages;
  nids.reserve(taken.messages.size());
  messages.reserve(taken.messages.size());
  for (auto& [nid, message] : taken.messages) {
    nids.push_back(nid);
    messages.push_back(std::move(message));
  }
  taken = MigrationBatch{};
  const std::uint64_t count = nids.size();
  auto work = [db, messages = std::move(messages)] { store_messages(*db, messages); };
  try {
    auto task = await_task_result("pst_store_migrated_messages", std::move(work));
    co_await std::move(task);
  } catch (const TaskJoinError& e) {
    count_failure(progress, count, "Batch-Speicherung fehlgeschlagen: " + join_error_to_text(e));
    co_return;
  } catch (const Error& e) {
    count_failure(progress, count, e.what());
    co_return;
  }
  progress.emails += count;
  for (const std::uint32_t nid : nids) {
    state.migrated.insert(nid);
    if (hide) state.hidden.insert(nid);
  }
}

MigrationRun start_migration_run(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                 const std::string& archive_id, const std::string& account_id) {
  MigrationRunGuard guard = acquire_migration_run(*state->pst);
  std::shared_ptr<PstArchive> archive = get_open_pst_archive(state->pst->registry, archive_id);
  std::optional<Account> account = load_account(*state->db, account_id);
  if (!account) fail_text("Zielkonto nicht gefunden.");
  bool offline = false;
  try {
    offline = load_app_settings(*state->db).offline_mode;
  } catch (const Error&) {
    // Unreadable settings: offline mode counts as off.
  }
  std::optional<SecretString> password = run_password(*state, *account, offline);
  MigrationRun run{.guard = std::move(guard),
                   .app = std::move(app),
                   .state = state,
                   .archive = std::move(archive),
                   .archive_id = archive_id,
                   .account = std::move(*account),
                   .password = std::move(password),
                   .offline = offline};
  run.progress.archive_id = archive_id;
  return run;
}

bool migration_must_stop(MigrationRun& run) {
  if (run.state->db->locked.load()) {
    // Hours of migration outlive the idle lock; nothing may go on with a kept password.
    run.password.reset();
    run.vault_locked = true;
    return true;
  }
  return run.state->pst->migration_cancel->load();
}

Task<void> process_migration_item(MigrationRun& run, std::uint32_t nid, std::string folder_kind,
                                  const MigrationTarget& target) {
  PstMigrationProgress& progress = run.progress;
  Shell& shell = run.app->shell();
  if (run.tree_run && run.skip_migrated && nid_set_contains(run.migration.migrated, nid)) {
    ++progress.skipped;
    ++progress.done_items;
    if (progress.done_items % 10 == 0 || progress.done_items == progress.total_items) {
      emit_migration_progress(shell, progress);
    }
    co_return;
  }
  try {
    PstImportOutcome outcome;
    auto move = migrate_pst_item(run.state, run.archive, nid, run.account, run.password, run.offline, folder_kind,
                                 target, outcome);
    co_await std::move(move);
    if (auto* kind = std::get_if<std::string>(&outcome)) {
      count_record(progress, *kind);
      record_nid(run, nid);
    } else {
      StoredMessage& message = std::get<StoredMessage>(outcome);
      run.batch.bytes = saturating_add(run.batch.bytes, migration_estimate(message));
      run.batch.messages.emplace_back(nid, std::move(message));
      if (batch_is_full(run.batch)) {
        auto store = write_batch(run);
        co_await std::move(store);
      }
    }
  } catch (const Error& e) {
    count_failure(progress, 1, e.what());
  }
  ++progress.done_items;
  if (progress.done_items % 50 == 0) {
    if (run.tree_run) {
      auto store = write_batch(run);
      co_await std::move(store);
    }
    save_migration_state(*run.state->db, run.archive_id, run.migration);
  }
  if (progress.done_items % 5 == 0 || progress.done_items == progress.total_items) {
    emit_migration_progress(shell, progress);
  }
}

Task<Json> end_migration_run(MigrationRun& run, bool cancelled) {
  auto store = write_batch(run);
  co_await std::move(store);
  if (run.vault_locked) run.progress.last_error = std::string(kDatabaseLockedText);
  run.password.reset();
  Shell& shell = run.app->shell();
  if (cancelled) {
    run.progress.phase = "cancelled";
    emit_migration_progress(shell, run.progress);
    save_migration_state(*run.state->db, run.archive_id, run.migration);
  } else {
    save_migration_state(*run.state->db, run.archive_id, run.migration);
    run.progress.phase = "done";
    emit_migration_progress(shell, run.progress);
  }
  emit_event(shell, "mail:updated");
  co_return to_json(run.progress);
}

Task<Json> run_chosen_items_migration(std::unique_ptr<MigrationRun> held_run, std::vector<std::uint32_t> nids,
                                      std::optional<std::string> target_folder_id) {
  MigrationRun& run = *held_run;
  const MigrationTarget target = chosen_items_target(*run.state->db, run.account, run.offline, target_folder_id);
  run.migration = load_migration_state(*run.state->db, run.archive_id);
  run.progress.phase = "migrating";
  run.progress.current_folder = std::string(kChosenItemsFolderText);
  run.progress.total_items = nids.size();
  emit_migration_progress(run.app->shell(), run.progress);
  for (const std::uint32_t nid : nids) {
    if (migration_must_stop(run)) {
      auto end = end_migration_run(run, true);
      co_return co_await std::move(end);
    }
    auto step = process_migration_item(run, nid, "mail", target);
    co_await std::move(step);
  }
  auto end = end_migration_run(run, false);
  co_return co_await std::move(end);
}

}  // namespace bv
