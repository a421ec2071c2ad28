#include "commands/compose_commands.h"

#include "app/app_state.h"
#include "app/ui_language.h"
#include "mail/compose_attachments.h"
#include "storage/db.h"

namespace bv {

Task<Json> pick_compose_attachments_command(CommandContext& ctx) {
  const bool german = ui_is_german(*ctx.state->db);
  auto app = ctx.app;
  auto pick = [app, german] { return compose_attachments_to_json(pick_compose_attachment_files(app->shell(), german)); };
  auto task = await_task_result("pick_compose_attachments", std::move(pick));
  const std::string text = co_await std::move(task);
  co_return Json::parse(text);
}

}  // namespace bv
