#include "pst/folder_migration.h"

#include <unordered_map>

#include "app/app_state.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "imap/imap_ops.h"
#include "jmap/jmap_mailbox_edits.h"
#include "platform/shell.h"
#include "pst/store.h"
#include "storage/db.h"
#include "store/folder_store.h"

namespace bv {
namespace {

constexpr std::int32_t kMigratedFolderSortOrder = 55;

// A mail folder's place in the account, or why it has none: then its mail is not moved.
struct ResolvedFolder {
  MigrationTarget target;
  std::optional<std::string> failure;
};

struct FolderRun {
  MigrationRun& run;
  FolderTreeRequest request;
  std::vector<Folder> account_folders;
  std::optional<Folder> target_parent;
  std::unordered_map<std::uint32_t, ResolvedFolder> folder_map;
};

struct Parent {
  std::optional<std::string> remote_id;
  std::string name;
  std::optional<std::string> failure;
};

Parent parent_of(const FolderRun& fr, const PstFolderInfo& folder) {
  if (const auto found = fr.folder_map.find(folder.parent_nid); found != fr.folder_map.end()) {
    return {found->second.target.remote_id, found->second.target.name, found->second.failure};
  }
  if (fr.target_parent) return {fr.target_parent->remote_id, fr.target_parent->name, std::nullopt};
  return {};
}

ResolvedFolder existing(const Folder& f, std::string name) { return {{f.id, f.remote_id, std::move(name)}, {}}; }

// The server's name for a new folder, or the reason there is none.
Task<std::string> create_remote_folder(FolderRun& fr, const PstFolderInfo& folder, const Parent& parent) {
  MigrationRun& run = fr.run;
  const Account& account = run.account;
  const bool parent_local = parent.remote_id && parent.remote_id->starts_with("local-");
  if (run.offline || account.kind == AccountKind::demo || parent_local) {
    co_return "local-pst-folder-" + new_uuid_v4();
  }
  // Without the password the folder's mail would exist only here while counting as moved.
  if (!run.password) fail_text(std::string(kNoTargetPasswordText));
  if (account.kind == AccountKind::imap_smtp) {
    // The file's folder name goes below the parent as one leaf, whatever it holds.
    auto create = imap_create_child_folder(account, *run.password, parent.remote_id, folder.name,
                                           ImapFolderNameSource::file);
    co_return co_await std::move(create);
  }
  auto create = jmap_create_mailbox(*run.state->http_pool, account, *run.password, folder.name, parent.remote_id);
  co_return co_await std::move(create);
}

// Fills `out` in place (as the task's value the record trips g++ 12's false
// -Wmismatched-new-delete on the coroutine frame).
Task<void> resolve_target_folder(FolderRun& fr, const PstFolderInfo& folder, ResolvedFolder& out) {
  const Parent parent = parent_of(fr, folder);
  if (parent.failure) {
    out = ResolvedFolder{{}, parent.failure};
    co_return;
  }
  const bool pour = !fr.target_parent && !fr.request.root_folder_nid && folder.depth == 0 &&
                    folder.special_use != "custom" && folder.special_use != "outbox";
  if (pour) {
    for (const Folder& f : fr.account_folders) {
      if (f.special_use == folder.special_use) {
        out = existing(f, f.name);
        co_return;
      }
    }
  }
  const std::string name = parent.name.empty() ? folder.name : parent.name + "/" + folder.name;
  // The account's folders hold leaf names under their parent's remote id.
  for (const Folder& f : fr.account_folders) {
    if (f.parent_remote_id == parent.remote_id && ascii_iequals(f.name, folder.name)) {
      out = existing(f, name);
      co_return;
    }
  }
  std::string remote_id;
  try {
    auto create = create_remote_folder(fr, folder, parent);
    remote_id = co_await std::move(create);
  } catch (const Error& e) {
    out = ResolvedFolder{{}, std::string(e.what())};
    co_return;
  }
  try {
    const std::string id = upsert_folder(*fr.run.state->db, fr.run.account.id, remote_id, folder.name, "custom",
                                         kMigratedFolderSortOrder, parent.remote_id);
    out = ResolvedFolder{{id, remote_id, name}, {}};
  } catch (const Error& e) {
    // Without the row no local copy could be stored: the server would get mail twice.
    out = ResolvedFolder{{}, std::string(e.what())};
  }
}

// A folder whose target failed: its items are handled without being moved.
void pass_over_item(MigrationRun& run) {
  PstMigrationProgress& progress = run.progress;
  ++progress.done_items;
  if (progress.done_items % 50 == 0) save_migration_state(*run.state->db, run.archive_id, run.migration);
  if (progress.done_items % 5 == 0 || progress.done_items == progress.total_items) {
    emit_migration_progress(run.app->shell(), progress);
  }
}

// The folders one after the other; `stopped` when the run must end early.
Task<void> migrate_folder_plan(FolderRun& fr, const std::vector<FolderPlanEntry>& plan, bool& stopped) {
  MigrationRun& run = fr.run;
  for (const FolderPlanEntry& entry : plan) {
    if ((stopped = migration_must_stop(run))) co_return;
    run.progress.current_folder = entry.folder.path;
    emit_migration_progress(run.app->shell(), run.progress);
    ResolvedFolder resolved;
    if (entry.folder.item_kind == "mail") {
      auto resolve = resolve_target_folder(fr, entry.folder, resolved);
      co_await std::move(resolve);
      fr.folder_map[entry.folder.nid] = resolved;
      if (resolved.failure) {
        ++run.progress.errors;
        run.progress.last_error = resolved.failure;
      }
    }
    for (const std::uint32_t nid : entry.item_nids) {
      if ((stopped = migration_must_stop(run))) co_return;
      if (resolved.failure) {
        pass_over_item(run);
        continue;
      }
      auto step = process_migration_item(run, nid, entry.folder.item_kind, resolved.target);
      co_await std::move(step);
    }
    auto store = store_migrated_messages(run.batch, run.migration, run.progress, run.hide, run.state->db);
    co_await std::move(store);
  }
}

}  // namespace

std::vector<PstFolderInfo> select_migration_folders(const std::vector<PstFolderInfo>& folders,
                                                    const FolderTreeRequest& request) {
  if (!request.root_folder_nid) return folders;
  std::vector<PstFolderInfo> out;
  const auto root = std::find_if(folders.begin(), folders.end(),
                                 [&](const PstFolderInfo& f) { return f.nid == *request.root_folder_nid; });
  if (root == folders.end()) return out;
  out.push_back(*root);
  if (!request.include_subfolders) return out;
  const std::string prefix = root->path + "/";
  for (const PstFolderInfo& f : folders) {
    if (f.path.starts_with(prefix)) out.push_back(f);
  }
  return out;
}

std::vector<FolderPlanEntry> collect_folder_items(const std::shared_ptr<PstArchive>& archive,
                                                  std::vector<PstFolderInfo> folders) {
  std::vector<FolderPlanEntry> plan;
  plan.reserve(folders.size());
  for (PstFolderInfo& f : folders) {
    std::vector<std::uint32_t> nids = read_folder_contents(archive, f.nid);
    plan.push_back({std::move(f), std::move(nids)});
  }
  return plan;
}

Task<Json> run_folder_tree_migration(std::unique_ptr<MigrationRun> held_run, FolderTreeRequest request) {
  MigrationRun& run = *held_run;
  DatabaseState& db = *run.state->db;
  FolderRun fr{run, request, {}, {}, {}};
  std::optional<Folder>& target_parent = fr.target_parent;
  if (request.target_parent_folder_id) {
    try {
      target_parent = load_folder(db, *request.target_parent_folder_id);
    } catch (const Error&) {
      // Unreadable counts as not given.
    }
    if (target_parent && target_parent->account_id != run.account.id) {
      fail_text("Übergeordneter Zielordner gehört nicht zum Zielkonto.");
    }
  }
  const auto& info = run.archive->info;
  std::vector<PstFolderInfo> selected;
  if (info) selected = select_migration_folders(info->folders, request);
  if (selected.empty()) fail_text("Keine PST-Ordner zur Übertragung gefunden.");
  // Filled in place: as the task's value the plan trips g++ 12's false
  // -Wmismatched-new-delete on the coroutine frame.
  auto planned = std::make_shared<std::vector<FolderPlanEntry>>();
  try {
    auto work = [archive = run.archive, selected = std::move(selected), planned]() mutable {
      *planned = collect_folder_items(archive, std::move(selected));
    };
    auto task = await_task_result("pst_collect_folder_items", std::move(work));
    co_await std::move(task);
  } catch (const TaskJoinError& e) {
    fail_text("PST-Planung fehlgeschlagen: " + join_error_to_text(e));
  } catch (const Error& e) {
    fail_text(std::string("PST-Planung fehlgeschlagen: ") + e.what());
  }
  std::uint64_t total = 0;
  const std::vector<FolderPlanEntry>& plan = *planned;
  for (const FolderPlanEntry& entry : plan) total += entry.item_nids.size();
  run.migration = load_migration_state(db, run.archive_id);
  run.progress.phase = "preparing";
  run.progress.current_folder = info->file_name;
  run.progress.total_items = total;
  emit_migration_progress(run.app->shell(), run.progress);

  try {
    fr.account_folders = list_folders_with_counts(db, run.account.id);
  } catch (const Error&) {
    // Unreadable: nothing matches, every mail folder is created.
  }
  run.progress.phase = "migrating";
  bool cancelled = false;
  auto migrate = migrate_folder_plan(fr, plan, cancelled);
  co_await std::move(migrate);
  auto end = end_migration_run(run, cancelled);
  co_return co_await std::move(end);
}

}  // namespace bv
