#include "commands/app_commands.h"

#include "app/app_state.h"
#include "base/time.h"
#include "platform/shell.h"
#include "storage/db.h"

namespace bv {

Json record_user_activity(CommandContext& ctx) {
  // While locked the call succeeds and changes nothing: idle time keeps running.
  if (!ctx.state->db->locked.load()) ctx.state->last_activity->store(unix_now_secs());
  return nullptr;
}

void bring_main_window_forward(Shell& shell) {
  if (!shell.window_exists("main")) return;
  for (auto step : {&Shell::show_window, &Shell::unminimize_window, &Shell::focus_window}) {
    try {
      (shell.*step)("main");
    } catch (const std::exception&) {
      // Each step is best effort; the next one still runs.
    }
  }
}

Json focus_main_window(CommandContext& ctx) {
  bring_main_window_forward(ctx.app->shell());
  return nullptr;
}

}  // namespace bv
