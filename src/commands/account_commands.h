// Commands of the account wizard: settings discovery and adding an account.
#pragma once

#include "app/command_table.h"

namespace bv {

Task<Json> add_account_command(CommandContext& ctx);
Task<Json> discover_account_command(CommandContext& ctx);

}  // namespace bv
