#include "commands/window_commands.h"

#include "app/app_state.h"
#include "app/window_contexts.h"
#include "app/window_guards.h"
#include "app/windows.h"
#include "base/error.h"
#include "storage/db.h"

namespace bv {
namespace {

constexpr TextPair kComposeFromComposeText{"Verfassen-Fenster dürfen keine weiteren Verfassen-Fenster öffnen.",
                                           "Compose windows cannot open additional compose windows."};
constexpr TextPair kReaderModeText{"Unzulässiger Verfassen-Modus aus Lese-Fenster.",
                                   "Invalid compose mode from reader window."};

bool reader_may_open_mode(std::string_view mode) {
  return mode == "new" || mode == "reply" || mode == "reply_all" || mode == "forward" || mode == "draft";
}

}  // namespace

Task<Json> open_compose_window(CommandContext& ctx) {
  ComposeWindowParams params{ctx.args.opt_text("accountId"), ctx.args.opt_text("replyToMessageId"),
                             ctx.args.opt_text("mode"), ctx.args.opt_text("to"), ctx.args.opt_text("subject")};
  const bool german = ui_is_german(*ctx.state->db);
  if (is_compose_window_label(ctx.window_label)) fail_text(pick_text(german, kComposeFromComposeText));
  if (is_reader_window_label(ctx.window_label)) {
    if (params.reply_to_message_id) {
      check_window_message_access(ctx.window_label, *ctx.state->db, *ctx.state->window_contexts,
                                  *params.reply_to_message_id);
    }
    if (params.mode && !reader_may_open_mode(*params.mode)) fail_text(pick_text(german, kReaderModeText));
  }
  co_return Json(create_compose_window(*ctx.app, params));
}

Task<Json> open_reader_window(CommandContext& ctx) {
  co_return Json(create_reader_window(*ctx.app, ctx.args.text("messageId"), ctx.args.opt_text("title")));
}

}  // namespace bv
