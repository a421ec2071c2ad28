#include "app/window_events.h"

#include <chrono>

#include "app/app_exit.h"
#include "app/app_state.h"
#include "app/tray.h"
#include "app/vault_lock.h"
#include "app/window_contexts.h"
#include "app/windows.h"
#include "platform/shell.h"
#include "storage/db.h"

namespace bv {

bool handle_window_close_requested(AppHandle& app, std::string_view label) {
  if (label != "main") return true;
  auto state = app.state();
  if (!state || state->db->locked.load() || !state->db->minimize_to_tray.load()) return true;
  try {
    app.shell().hide_window(label);
  } catch (const Error&) {
    // The close stays cancelled; the window may still show.
  }
  return false;
}

void handle_window_destroyed(AppHandle& app, std::string_view label) {
  if (label == "main") return;
  auto state = app.state();
  if (state && state->window_contexts) state->window_contexts->remove(label);
}

void handle_tray_menu_event(const std::shared_ptr<AppHandle>& app, std::string_view item_id) {
  if (item_id == "show") {
    bring_main_window_forward(app->shell());
  } else if (item_id == "compose") {
    spawn_detached(open_compose_from_tray(app), "open_compose_from_tray");
  } else if (item_id == "lock") {
    spawn_detached(tray_lock_task(app), "tray_lock_task");
  } else if (item_id == "quit") {
    exit_application(app, 0);
  }
}

void bring_main_window_forward(Shell& shell) {
  try {
    if (!shell.window_exists("main")) return;
  } catch (const Error&) {
    return;
  }
  for (auto step : {&Shell::show_window, &Shell::unminimize_window, &Shell::focus_window}) {
    try {
      (shell.*step)("main");
    } catch (const std::exception&) {
      // Each step is best effort; the next one still runs.
    }
  }
}

Task<void> open_compose_from_tray(std::shared_ptr<AppHandle> app) {
  ComposeWindowParams params;
  params.mode = "new";
  try {
    create_compose_window(*app, params);
  } catch (const Error&) {
    // Locked or refused by the shell: the tray has nowhere to show it.
  }
  co_return;
}

Task<void> initial_badge_refresh(std::shared_ptr<AppHandle> app, std::shared_ptr<DatabaseState> db) {
  co_await sleep_for(std::chrono::milliseconds(1500));
  refresh_unread_badge(app, db);
}

}  // namespace bv
