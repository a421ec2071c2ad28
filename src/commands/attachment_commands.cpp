#include "commands/attachment_commands.h"

#include "app/app_state.h"
#include "app/ui_language.h"
#include "storage/db.h"
#include "sync/attachment_content.h"
#include "sync/attachment_save.h"

namespace bv {

Task<Json> pick_and_save_attachment_command(CommandContext& ctx) {
  const std::string id = ctx.args.text("attachmentId");
  auto state = ctx.state;
  auto authorize = [state, label = ctx.window_label, id] {
    authorize_attachment_access(label, *state->db, *state->window_contexts, id);
  };
  co_await await_task_result("authorize_attachment_access", std::move(authorize));
  co_await fetch_attachment_bytes(state, id);
  const bool german = ui_is_german(*state->db);
  auto save = [app = ctx.app, db = state->db, id, suggested = ctx.args.opt_text("suggestedName"), german] {
    return save_attachment_file(app->shell(), *db, id, suggested, german);
  };
  const auto saved = co_await await_task_result("pick_and_save_attachment", std::move(save));
  co_return saved ? Json(*saved) : Json(nullptr);
}

}  // namespace bv
