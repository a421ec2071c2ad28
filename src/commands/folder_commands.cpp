#include "commands/folder_commands.h"

#include "app/app_state.h"
#include "mail/folder_store.h"

namespace bv {

Task<Json> list_folders_command(CommandContext& ctx) {
  // The prologue's window rule: the main window's choice, or a reader's own account.
  auto work = [db = ctx.state->db, account = ctx.scope_account_id] { return list_folders_with_counts(*db, account); };
  const auto folders = co_await await_task_result("list_folders", std::move(work));
  co_return folders_to_json(folders);
}

}  // namespace bv
