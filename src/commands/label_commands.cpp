#include "commands/label_commands.h"

#include "app/app_state.h"
#include "app/events.h"
#include "mail/folder_changes.h"
#include "mail/message_labels.h"

namespace bv {

Task<Json> set_message_labels_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  const std::vector<std::string>& labels = ctx.args.text_list("labels");
  auto store = [db = state.db, id = ctx.args.text("messageId"), labels] { return store_message_labels(*db, id, labels); };
  StoredLabels stored = co_await await_task_result("set_message_labels", std::move(store));
  emit_event(ctx.app->shell(), "mail:updated");
  // Rows that exist only here, and changes made offline, stay local.
  if (stored.account_id && stored.remote_id && !is_local_only_remote_id(*stored.remote_id) && !stored.offline) {
    spawn_detached(mirror_message_labels({state.db, state.vault, state.http_pool}, std::move(*stored.account_id),
                                         std::move(*stored.remote_id), std::move(stored.before), labels),
                   "mirror_message_labels");
  }
  co_return Json(nullptr);
}

}  // namespace bv
