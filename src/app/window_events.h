// What the shell's event loop hands the core on the UI thread: a window asked to
// close or gone, a choice in the tray menu; and the one routine that brings the main
// window forward. Nothing here waits: opening a compose window, counting unread mail
// and quitting move to tasks.
#pragma once

#include <memory>
#include <string_view>

#include "base/runtime.h"

namespace bv {

class AppHandle;
class Shell;
struct DatabaseState;

// A close request. True lets the close go on; false means the window was hidden to
// the tray instead (the main window, with minimizeToTray on and the vault open).
bool handle_window_close_requested(AppHandle& app, std::string_view label);

// A secondary window is gone: its message context goes with it.
void handle_window_destroyed(AppHandle& app, std::string_view label);

// The tray menu: "show", "compose", "lock", "quit"; any other id is ignored.
void handle_tray_menu_event(const std::shared_ptr<AppHandle>& app, std::string_view item_id);

// Shows, unminimises and focuses the main window, in this order, each step whatever
// the one before did; nothing when there is no main window.
void bring_main_window_forward(Shell& shell);

// A new compose window; its label, or the reason it could not open, is dropped.
Task<void> open_compose_from_tray(std::shared_ptr<AppHandle> app);

// The start step: 1.5 s after start, refreshes the unread badge once.
Task<void> initial_badge_refresh(std::shared_ptr<AppHandle> app, std::shared_ptr<DatabaseState> db);

}  // namespace bv
