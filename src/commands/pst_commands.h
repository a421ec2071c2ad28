// The commands that mount, list and close PST archives and read and save their
// items. Their work runs on blocking workers; the archives themselves are
// pst/registry.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_spec.h"
#include "pst/folder_tree.h"

namespace bv {

class Shell;
struct DatabaseState;
struct PstState;

// Shows the dialog and opens the picked file; nothing when the dialog was cancelled.
std::optional<PstArchiveSummary> pst_pick_and_open_blocking(Shell& shell, PstState& pst, DatabaseState& db,
                                                            bool german);
// Re-opens the mounted archives that are not open yet, then answers every open
// archive ordered by file name.
std::vector<PstArchiveSummary> pst_list_archives_blocking(PstState& pst, DatabaseState& db);
// Forgets the archive and its record in the mounted list.
void pst_close_archive_blocking(PstState& pst, DatabaseState& db, std::string_view archive_id);

// Asks where to save attachment `index` of the item and writes it there (replacing a
// file whole, never leaving it half-written); the suggested name, or nothing when the
// dialog was cancelled. The archive is looked up again after the dialog.
std::optional<std::string> pst_save_attachment_blocking(Shell& shell, PstState& pst, std::string_view archive_id,
                                                        std::uint32_t nid, std::uint64_t index, bool german);

// The command handlers.
Task<Json> pst_pick_and_open(CommandContext& ctx);
Task<Json> pst_list_archives(CommandContext& ctx);
Task<Json> pst_close_archive(CommandContext& ctx);
Task<Json> pst_list_items(CommandContext& ctx);
Task<Json> pst_get_item_detail(CommandContext& ctx);
Task<Json> pst_pick_and_save_attachment(CommandContext& ctx);
Task<Json> pst_migrate_items(CommandContext& ctx);
Task<Json> pst_migrate_folder_tree(CommandContext& ctx);
Task<Json> pst_cancel_migration(CommandContext& ctx);

}  // namespace bv
