// Commands on one stored attachment: saving it to a file the user picks.
#pragma once

#include "app/command_table.h"

namespace bv {

Task<Json> pick_and_save_attachment_command(CommandContext& ctx);

}  // namespace bv
