#include "commands/encryption_commands.h"

#include <memory>

#include "app/app_state.h"
#include "app/ui_language.h"
#include "app/vault_lock.h"
#include "base/async_sync.h"
#include "base/secret.h"
#include "base/time.h"
#include "storage/disable_encryption.h"
#include "storage/enable_encryption.h"
#include "storage/encryption_status.h"

namespace bv {
namespace {

constexpr TextPair kEncryptionBusyText{"Ein Verschlüsselungsvorgang läuft bereits.",
                                       "An encryption operation is already in progress."};

// A switch's outcome with the operation lock it still holds, so that the status event
// goes out before a waiting lock can run.
struct SwitchOutcome {
  std::shared_ptr<AsyncMutex> op_lock;
  AsyncMutex::Guard permit;
  EncryptionStatus status;
};

using SwitchRun = EncryptionStatus (*)(SecretString password, DatabaseState& db, VaultStore& vault);

// Takes the operation lock or refuses, then runs `run` on a blocking worker that owns
// the permit: a dropped command task cannot free it while the switch still runs.
Task<SwitchOutcome> run_switch(CommandContext& ctx, std::string_view task_name, std::string_view password_key,
                               SwitchRun run) {
  const bool german = ui_is_german(*ctx.state->db);
  std::shared_ptr<AsyncMutex> op_lock = ctx.state->encryption_op_lock;
  std::optional<AsyncMutex::Guard> permit = op_lock->try_lock();
  if (!permit) fail_text(pick_text(german, kEncryptionBusyText));
  auto work = [op_lock, permit = std::move(*permit), password = SecretString(ctx.args.text(password_key)),
               db = ctx.state->db, vault = ctx.state->vault, run]() mutable {
    EncryptionStatus status = run(std::move(password), *db, *vault);
    return SwitchOutcome{op_lock, std::move(permit), status};
  };
  co_return co_await await_task_result(task_name, std::move(work));
}

}  // namespace

Json get_encryption_status_command(CommandContext& ctx) {
  return encryption_status_to_json(build_encryption_status(*ctx.state->db, DbLockWait::try_only));
}

Task<Json> lock_local_encryption_command(CommandContext& ctx) {
  auto lock = lock_vault(ctx.app, ctx.state);
  co_return encryption_status_to_json(co_await std::move(lock));
}

Task<Json> enable_local_encryption_command(CommandContext& ctx) {
  auto run = run_switch(ctx, "enable_local_encryption", "password", &run_enable_encryption);
  SwitchOutcome outcome = co_await std::move(run);
  ctx.state->last_activity->store(unix_now_secs());
  ctx.state->unlock_signal->notify_all();
  emit_encryption_changed(*ctx.app, outcome.status);
  outcome.permit.release();
  co_return encryption_status_to_json(outcome.status);
}

Task<Json> disable_local_encryption_command(CommandContext& ctx) {
  auto run = run_switch(ctx, "disable_local_encryption", "currentPassword", &run_disable_encryption);
  SwitchOutcome outcome = co_await std::move(run);
  emit_encryption_changed(*ctx.app, outcome.status);
  outcome.permit.release();
  co_return encryption_status_to_json(outcome.status);
}

}  // namespace bv
