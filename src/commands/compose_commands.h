// Commands of the compose window that need no outbox.
#pragma once

#include "app/command_table.h"

namespace bv {

Task<Json> pick_compose_attachments_command(CommandContext& ctx);

}  // namespace bv
