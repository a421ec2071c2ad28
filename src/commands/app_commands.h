// The synchronous commands of the command layer: they run on the shell's UI thread
// inside the dispatcher, do no network or file work and return at once.
#pragma once

#include "app/command_table.h"

namespace bv {

class Shell;

Json record_user_activity(CommandContext& ctx);
Json focus_main_window(CommandContext& ctx);

// Shows, unminimises and focuses the main window, in this order, ignoring a failure
// of any step; does nothing when there is no main window.
void bring_main_window_forward(Shell& shell);

}  // namespace bv
