// The folder-tree run: one PST folder, a folder with everything below it, or the
// whole archive moved into one account. Mail folders become folders of the account:
// a top-level special folder is poured into the account's folder of that use, a
// folder the account has already (same parent, same name) is reused, and every other
// one is created on the server where the account has one, else only here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "pst/folder_tree.h"
#include "pst/migration.h"

namespace bv {

struct FolderTreeRequest {
  std::optional<std::uint32_t> root_folder_nid;  // none: the whole archive
  std::optional<std::string> target_parent_folder_id;
  bool include_subfolders = false;
};

// The folders to move, in the archive's walk order: every folder, or the root and,
// with `include_subfolders`, every folder whose path begins with the root's path and
// "/" (byte-wise, case-sensitive).
std::vector<PstFolderInfo> select_migration_folders(const std::vector<PstFolderInfo>& folders,
                                                    const FolderTreeRequest& request);

struct FolderPlanEntry {
  PstFolderInfo folder;
  std::vector<std::uint32_t> item_nids;
};

// Reads every selected folder's item list. Reads the file: call from a blocking worker.
std::vector<FolderPlanEntry> collect_folder_items(const std::shared_ptr<PstArchive>& archive,
                                                  std::vector<PstFolderInfo> folders);

// The run after its start: refusals come before the first event. (The run is held on
// the heap: in the coroutine frame it trips g++ 12's false -Wmismatched-new-delete.)
Task<Json> run_folder_tree_migration(std::unique_ptr<MigrationRun> run, FolderTreeRequest request);

}  // namespace bv
