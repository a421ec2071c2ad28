// The local-encryption commands. Each answers the EncryptionStatus record; the status
// request runs on the UI thread and so never waits for the database lock.
#pragma once

#include "app/command_table.h"

namespace bv {

// Synchronous: the status, with the cached attachment total while the lock is busy.
Json get_encryption_status_command(CommandContext& ctx);
// lock_vault, then its status.
Task<Json> lock_local_encryption_command(CommandContext& ctx);

}  // namespace bv
