// Commands on the folder tree for the front end. Their database work runs on a
// blocking worker; the window rule has narrowed the accounts before they run.
#pragma once

#include "app/command_table.h"

namespace bv {

Task<Json> list_folders_command(CommandContext& ctx);

}  // namespace bv
