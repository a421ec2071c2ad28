// Migration runs: one at a time in the process, stoppable between items, moving PST
// items into one account with migrate_pst_item, writing the local copies of imported
// mail in batches, remembering what was moved per archive and reporting progress as
// "pst:migration-progress". The chosen-items run lives here; the folder-tree run in
// pst/folder_migration.h shares the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "pst/import.h"
#include "pst/migration_state.h"
#include "store/accounts.h"
#include "store/message_store.h"

namespace bv {

class AppHandle;
class Shell;
struct AppState;
struct PstArchive;
struct PstState;

inline constexpr std::string_view kMigrationRunningText =
    "Es läuft bereits eine PST-Migration. Bitte warten oder zuerst abbrechen.";
inline constexpr std::string_view kChosenItemsFolderText = "Ausgewählte Elemente";

// Holds the running flag for exactly as long as the run lives, whatever ends it.
class MigrationRunGuard {
 public:
  explicit MigrationRunGuard(std::shared_ptr<std::atomic<bool>> running) : running_(std::move(running)) {}
  MigrationRunGuard(MigrationRunGuard&& other) noexcept = default;
  MigrationRunGuard& operator=(MigrationRunGuard&&) = delete;
  ~MigrationRunGuard();

 private:
  std::shared_ptr<std::atomic<bool>> running_;
};

// Raises the running flag and clears cancel; refuses with kMigrationRunningText,
// changing neither flag, while another run holds it.
MigrationRunGuard acquire_migration_run(PstState& pst);

struct PstMigrationProgress {
  std::string archive_id;
  std::string phase;  // "preparing", "migrating", "cancelled" or "done"
  std::string current_folder;
  std::uint64_t done_items = 0;
  std::uint64_t total_items = 0;
  std::uint64_t emails = 0;
  std::uint64_t contacts = 0;
  std::uint64_t events = 0;
  std::uint64_t tasks = 0;
  std::uint64_t notes = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  std::optional<std::string> last_error;  // never cleared once set
};

Json to_json(const PstMigrationProgress& progress);
// "pst:migration-progress" to every window; a failure to send is dropped.
void emit_migration_progress(Shell& shell, const PstMigrationProgress& progress);

// Local copies of imported mail that wait for their store.
struct MigrationBatch {
  std::vector<std::pair<std::uint32_t, StoredMessage>> messages;
  std::uint64_t bytes = 0;  // estimated, saturating
};

inline constexpr std::size_t kMigrationBatchMessages = 50;
inline constexpr std::uint64_t kMigrationBatchBytes = 16'777'216;

// Attachments + text + HTML + 2048, saturating at the largest 64-bit value.
std::uint64_t migration_estimate(const StoredMessage& message);

// Stores the batch through store_messages on a blocking worker and leaves it empty.
// Success counts and records every NID (and hides them with `hide`); a failure
// counts every message as an error and records none.
Task<void> store_migrated_messages(MigrationBatch& batch, ArchiveMigrationState& state,
                                   PstMigrationProgress& progress, bool hide, std::shared_ptr<DatabaseState> db);

// One active run.
struct MigrationRun {
  MigrationRunGuard guard;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<PstArchive> archive;
  std::string archive_id;
  Account account;
  std::optional<SecretString> password;  // dropped at every end and when the vault locks
  bool offline = false;
  bool hide = false;
  bool skip_migrated = false;  // the folder-tree run's choice
  bool tree_run = false;
  bool vault_locked = false;  // the run stopped because the vault locked
  ArchiveMigrationState migration{};
  PstMigrationProgress progress{};
  MigrationBatch batch{};
};

// The common start after the command's guards: the run flag, the open archive, the
// account ("Zielkonto nicht gefunden."), the offline flag and the password.
MigrationRun start_migration_run(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                 const std::string& archive_id, const std::string& account_id);

// Whether the run must end now: a cancel request, or the vault locked (which drops
// the password and names the lock as the last error).
bool migration_must_stop(MigrationRun& run);

// One item: skipped when already moved (folder-tree run with skipping), else moved
// and counted, with the batch written when full, the state saved every 50 items and
// progress thinned to every 5 handled (10 skipped) and the last.
Task<void> process_migration_item(MigrationRun& run, std::uint32_t nid, std::string folder_kind,
                                  const MigrationTarget& target);

// Both ends: the batch written, the state saved, the final phase emitted, then
// "mail:updated". Answers the final progress.
Task<Json> end_migration_run(MigrationRun& run, bool cancelled);

// The chosen-items run into `target_folder_id`, or the account's inbox. The run is held
// on the heap, as the folder-tree run's is.
Task<Json> run_chosen_items_migration(std::unique_ptr<MigrationRun> run, std::vector<std::uint32_t> nids,
                                      std::optional<std::string> target_folder_id);

}  // namespace bv
