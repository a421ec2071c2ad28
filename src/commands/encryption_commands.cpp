#include "commands/encryption_commands.h"

#include "app/app_state.h"
#include "app/vault_lock.h"
#include "storage/encryption_status.h"

namespace bv {

Json get_encryption_status_command(CommandContext& ctx) {
  return encryption_status_to_json(build_encryption_status(*ctx.state->db, DbLockWait::try_only));
}

Task<Json> lock_local_encryption_command(CommandContext& ctx) {
  auto lock = lock_vault(ctx.app, ctx.state);
  co_return encryption_status_to_json(co_await std::move(lock));
}

}  // namespace bv
