// Commands of the compose window and the reader's quick reply: attaching files and
// sending a reply.
#pragma once

#include "app/command_table.h"

namespace bv {

Task<Json> pick_compose_attachments_command(CommandContext& ctx);
// "queued:" or "sent:" + the reply's outbox id.
Task<Json> send_reader_quick_reply_command(CommandContext& ctx);

}  // namespace bv
