#include "commands/pst_commands.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "app/app_state.h"
#include "app/ui_language.h"
#include "base/error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/shell.h"
#include "platform/user_files.h"
#include "pst/attachments.h"
#include "pst/detail.h"
#include "pst/folder_migration.h"
#include "pst/item_list.h"
#include "pst/migration.h"
#include "pst/migration_state.h"
#include "pst/registry.h"
#include "pst/state.h"
#include "storage/db.h"

namespace bv {
namespace {

constexpr TextPair kDialogTitle{"Outlook-Datendatei öffnen (.pst / .ost)", "Open Outlook Data File (.pst / .ost)"};
constexpr TextPair kFilterName{"Outlook PST/OST-Archiv", "Outlook PST/OST Archive"};
constexpr TextPair kSaveTitle{"PST-Anhang speichern", "Save PST Attachment"};
constexpr TextPair kFallbackFileName{"anhang.bin", "attachment.bin"};
constexpr std::uint64_t kDefaultListLimit = 200, kMaxListLimit = 2000;

// The stored name only suggests a name: its last path component, never a path.
std::string suggested_file_name(std::string_view stored, bool german) {
  const std::size_t cut = stored.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? stored : stored.substr(cut + 1);
  if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return pick_text(german, kFallbackFileName);
  return std::string(last);
}

std::string listed_file_name(PstState& pst, std::string_view archive_id, std::uint32_t nid, std::uint64_t index) {
  const auto archive = get_open_pst_archive(pst.registry, archive_id);
  const PstItem item = open_pst_item(archive, nid);
  PstAttachmentListing listing = list_pst_attachments(archive, item, false);
  if (index >= listing.attachments.size()) fail_pst_attachment_index(index);
  return std::move(listing.attachments[index].file_name);
}

std::string folder_kind(const PstArchive& archive, std::uint32_t folder_nid) {
  if (archive.info) {
    for (const PstFolderInfo& f : archive.info->folders) {
      if (f.nid == folder_nid) return f.item_kind;
    }
  }
  return "mail";
}

bool path_has_metadata(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_open(PstState& pst, const std::string& id) {
  try {
    const auto archives = pst.registry.archives.lock();
    return archives->contains(id);
  } catch (const Error&) {
    // A poisoned registry counts as not holding the id; registering then fails quietly.
    return false;
  }
}

Json summaries_json(const std::vector<PstArchiveSummary>& summaries) {
  Json out = Json::array();
  for (const auto& s : summaries) out.push_back(pst_archive_summary_json(s));
  return out;
}

}  // namespace

std::optional<PstArchiveSummary> pst_pick_and_open_blocking(Shell& shell, PstState& pst, DatabaseState& db,
                                                            bool german) {
  const auto picked =
      shell.pick_open_files(pick_text(german, kDialogTitle), {{pick_text(german, kFilterName), {"pst", "ost"}}}, false);
  if (picked.empty()) return std::nullopt;
  const std::filesystem::path path = picked.front();
  if (!path.is_absolute()) fail("not a local file: {}", picked.front());
  return pst_open_archive(pst, db, path);
}

std::vector<PstArchiveSummary> pst_list_archives_blocking(PstState& pst, DatabaseState& db) {
  for (const PersistedPstRecord& record : load_mounted_pst_archives(db)) {
    if (is_open(pst, record.id) || !path_has_metadata(record.path)) continue;
    try {
      pst_open_archive(pst, db, record.path);
    } catch (const Error&) {
      // A record whose file cannot be opened stays and is tried again next time.
    }
  }
  const auto archives = pst.registry.archives.lock();
  std::vector<std::pair<std::string, PstArchiveSummary>> keyed;
  for (const auto& [id, archive] : *archives) {
    PstArchiveSummary s = pst_archive_summary(*archive);
    keyed.emplace_back(ascii_lowercase(s.file_name), std::move(s));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PstArchiveSummary> out;
  for (auto& [key, s] : keyed) out.push_back(std::move(s));
  return out;
}

void pst_close_archive_blocking(PstState& pst, DatabaseState& db, std::string_view archive_id) {
  const std::lock_guard lock(pst.mounted_list_lock);
  try {
    auto archives = pst.registry.archives.lock();
    archives->erase(std::string(archive_id));
  } catch (const Error&) {
    // With a poisoned registry the list is still rewritten.
  }
  auto records = load_mounted_pst_archives(db);
  std::erase_if(records, [&](const PersistedPstRecord& r) { return r.id == archive_id; });
  save_mounted_pst_archives(db, records);
}

std::optional<std::string> pst_save_attachment_blocking(Shell& shell, PstState& pst, std::string_view archive_id,
                                                        std::uint32_t nid, std::uint64_t index, bool german) {
  const std::string suggested = suggested_file_name(listed_file_name(pst, archive_id, nid, index), german);
  const auto chosen = shell.pick_save_file(pick_text(german, kSaveTitle), suggested, {});
  if (!chosen) return std::nullopt;
  const std::filesystem::path path = *chosen;
  if (!path.is_absolute()) fail("not a local file: {}", *chosen);
  const auto archive = get_open_pst_archive(pst.registry, archive_id);
  const std::string bytes = read_pst_attachment_content(archive, open_pst_item(archive, nid), index);
  save_user_file(path, [&](int fd) {
    write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  });
  return suggested;
}

Task<Json> pst_pick_and_open(CommandContext& ctx) {
  const bool german = ui_is_german(*ctx.state->db);
  auto work = [app = ctx.app, pst = ctx.state->pst, db = ctx.state->db, german] {
    return pst_pick_and_open_blocking(app->shell(), *pst, *db, german);
  };
  auto task = await_task_result("pst_pick_and_open", std::move(work));
  const auto summary = co_await std::move(task);
  co_return summary ? pst_archive_summary_json(*summary) : Json(nullptr);
}

Task<Json> pst_list_archives(CommandContext& ctx) {
  auto work = [pst = ctx.state->pst, db = ctx.state->db] { return pst_list_archives_blocking(*pst, *db); };
  auto task = await_task_result("pst_list_archives", std::move(work));
  co_return summaries_json(co_await std::move(task));
}

Task<Json> pst_close_archive(CommandContext& ctx) {
  auto work = [pst = ctx.state->pst, db = ctx.state->db, id = ctx.args.text("archiveId")] {
    pst_close_archive_blocking(*pst, *db, id);
  };
  auto task = await_task_result("pst_close_archive", std::move(work));
  co_await std::move(task);
  co_return nullptr;
}

Task<Json> pst_list_items(CommandContext& ctx) {
  PstListRequest request;
  request.folder_nid = ctx.args.u32("folderNid");
  request.query = ctx.args.opt_text("query").value_or(std::string());
  request.limit = std::clamp<std::uint64_t>(ctx.args.opt_u64("limit").value_or(kDefaultListLimit), 1, kMaxListLimit);
  request.offset = ctx.args.opt_u64("offset").value_or(0);
  request.show_hidden = ctx.args.opt_boolean("showHidden").value_or(false);
  auto work = [pst = ctx.state->pst, db = ctx.state->db, id = ctx.args.text("archiveId"), request] {
    const auto archive = get_open_pst_archive(pst->registry, id);
    const ArchiveMigrationState state = load_migration_state(*db, id);
    return to_json(pst_list_folder_items(archive, folder_kind(*archive, request.folder_nid), state, request));
  };
  auto task = await_task_result("pst_list_items", std::move(work));
  co_return co_await std::move(task);
}

Task<Json> pst_get_item_detail(CommandContext& ctx) {
  auto work = [pst = ctx.state->pst, id = ctx.args.text("archiveId"), nid = ctx.args.u32("itemNid")] {
    return to_json(read_pst_item_detail(get_open_pst_archive(pst->registry, id), nid));
  };
  auto task = await_task_result("pst_get_item_detail", std::move(work));
  co_return co_await std::move(task);
}

Task<Json> pst_pick_and_save_attachment(CommandContext& ctx) {
  const bool german = ui_is_german(*ctx.state->db);
  auto work = [app = ctx.app, pst = ctx.state->pst, id = ctx.args.text("archiveId"), nid = ctx.args.u32("itemNid"),
               index = ctx.args.u64("attachIndex"), german] {
    return pst_save_attachment_blocking(app->shell(), *pst, id, nid, index, german);
  };
  auto task = await_task_result("pst_pick_and_save_attachment", std::move(work));
  const auto saved = co_await std::move(task);
  co_return saved ? Json(*saved) : Json(nullptr);
}

Task<Json> pst_migrate_items(CommandContext& ctx) {
  auto run = std::make_unique<MigrationRun>(
      start_migration_run(ctx.app, ctx.state, ctx.args.text("archiveId"), ctx.args.text("targetAccountId")));
  run->hide = ctx.args.opt_boolean("hideAfterTransfer").value_or(false);
  auto migrate =
      run_chosen_items_migration(std::move(run), ctx.args.u32_list("itemNids"), ctx.args.opt_text("targetFolderId"));
  co_return co_await std::move(migrate);
}

Task<Json> pst_migrate_folder_tree(CommandContext& ctx) {
  auto run = std::make_unique<MigrationRun>(
      start_migration_run(ctx.app, ctx.state, ctx.args.text("archiveId"), ctx.args.text("targetAccountId")));
  run->tree_run = true;
  run->skip_migrated = ctx.args.opt_boolean("skipAlreadyMigrated").value_or(false);
  run->hide = ctx.args.opt_boolean("hideAfterTransfer").value_or(false);
  FolderTreeRequest request;
  request.root_folder_nid = ctx.args.opt_u32("rootFolderNid");
  request.target_parent_folder_id = ctx.args.opt_text("targetParentFolderId");
  request.include_subfolders = ctx.args.opt_boolean("includeSubfolders").value_or(false);
  auto migrate = run_folder_tree_migration(std::move(run), std::move(request));
  co_return co_await std::move(migrate);
}

Task<Json> pst_cancel_migration(CommandContext& ctx) {
  // Not tied to a run: a request while none is active is cleared by the next start.
  ctx.state->pst->migration_cancel->store(true);
  co_return nullptr;
}

}  // namespace bv
