#include "commands/attachment_commands.h"

#include "app/app_state.h"
#include "app/ui_language.h"
#include "storage/db.h"
#include "sync/attachment_content.h"
#include "sync/attachment_preview.h"
#include "sync/attachment_save.h"

namespace bv {
namespace {

// How every attachment command begins: the window may see the attachment, and its
// content is local (fetched from the server when it never was).
Task<void> authorize_and_fetch(const CommandContext& ctx, const std::string& id) {
  auto state = ctx.state;
  auto authorize = [state, label = ctx.window_label, id] {
    authorize_attachment_access(label, *state->db, *state->window_contexts, id);
  };
  co_await await_task_result("authorize_attachment_access", std::move(authorize));
  co_await fetch_attachment_bytes(state, id);
}

}  // namespace

Task<Json> pick_and_save_attachment_command(CommandContext& ctx) {
  const std::string id = ctx.args.text("attachmentId");
  auto preparing = authorize_and_fetch(ctx, id);
  co_await std::move(preparing);
  const bool german = ui_is_german(*ctx.state->db);
  auto save = [app = ctx.app, db = ctx.state->db, id, suggested = ctx.args.opt_text("suggestedName"), german] {
    return save_attachment_file(app->shell(), *db, id, suggested, german);
  };
  const auto saved = co_await await_task_result("pick_and_save_attachment", std::move(save));
  co_return saved ? Json(*saved) : Json(nullptr);
}

Task<Json> get_attachment_base64_command(CommandContext& ctx) {
  const std::string id = ctx.args.text("attachmentId");
  auto preparing = authorize_and_fetch(ctx, id);
  co_await std::move(preparing);
  const bool german = ui_is_german(*ctx.state->db);
  auto preview = [db = ctx.state->db, id, german] { return attachment_preview(*db, id, german); };
  auto previewing = await_task_result("get_attachment_base64", std::move(preview));
  co_return co_await std::move(previewing);
}

}  // namespace bv
