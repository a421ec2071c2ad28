// Commands that read messages for the front end's lists: the message list and the
// full-text search. Their database work runs on a blocking worker.
#pragma once

#include "app/command_table.h"

namespace bv {

Task<Json> list_messages_command(CommandContext& ctx);
Task<Json> search_messages_command(CommandContext& ctx);

}  // namespace bv
