#include "commands/encryption_commands.h"

#include <exception>
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "app/events.h"
#include "app/tray.h"
#include "app/ui_language.h"
#include "app/vault_lock.h"
#include "base/async_sync.h"
#include "base/secret.h"
#include "base/time.h"
#include "platform/shell.h"
#include "storage/change_password.h"
#include "storage/db.h"
#include "storage/disable_encryption.h"
#include "storage/enable_encryption.h"
#include "storage/encryption_status.h"
#include "storage/unlock.h"
#include "storage/vault.h"

namespace bv {
namespace {

constexpr TextPair kEncryptionBusyText{"Ein Verschlüsselungsvorgang läuft bereits.",
                                       "An encryption operation is already in progress."};
constexpr TextPair kUnlockBusyText{"Entsperrung läuft bereits. Bitte kurz warten.",
                                   "Unlock is already in progress. Please wait."};
constexpr TextPair kChangePasswordBusyText{"Ein Passwortwechsel läuft bereits.",
                                           "A password change is already in progress."};

// The operation lock's permit, owned by the blocking job that runs under it: a dropped
// command task cannot free it while the job still runs. The job hands it back with
// its result, so the events go out before a waiting operation can start.
struct HeldPermit {
  std::shared_ptr<AsyncMutex> op_lock;  // keeps the mutex alive as long as the guard
  AsyncMutex::Guard guard;
};

HeldPermit take_permit_or_refuse(AppState& state, const TextPair& busy_text) {
  const bool german = ui_is_german(*state.db);
  std::shared_ptr<AsyncMutex> op_lock = state.encryption_op_lock;
  std::optional<AsyncMutex::Guard> guard = op_lock->try_lock();
  if (!guard) fail_text(pick_text(german, busy_text));
  return HeldPermit{std::move(op_lock), std::move(*guard)};
}

template <typename T>
struct UnderPermit {
  HeldPermit permit;
  T result;
};

// A switch's outcome with the operation lock it still holds.
using SwitchOutcome = UnderPermit<EncryptionStatus>;

using SwitchRun = EncryptionStatus (*)(SecretString password, DatabaseState& db, VaultStore& vault);

// Takes the operation lock or refuses, then runs `run` on a blocking worker that owns
// the permit.
Task<SwitchOutcome> run_switch(CommandContext& ctx, std::string_view task_name, std::string_view password_key,
                               SwitchRun run) {
  HeldPermit permit = take_permit_or_refuse(*ctx.state, kEncryptionBusyText);
  auto work = [permit = std::move(permit), password = ctx.args.secret(password_key),
               db = ctx.state->db, vault = ctx.state->vault, run]() mutable {
    EncryptionStatus status = run(std::move(password), *db, *vault);
    return SwitchOutcome{std::move(permit), status};
  };
  co_return co_await await_task_result(task_name, std::move(work));
}

// What the blocking part of a password change hands back; it never throws.
struct PasswordChange {
  std::optional<EncryptionStatus> status;
  std::exception_ptr failure;
  // The run failed after the database was closed and left the state locked.
  bool left_locked = false;
};

PasswordChange change_password(std::string_view current, std::string_view next, DatabaseState& db,
                               VaultStore& vault) {
  PasswordChange out;
  const bool was_open = !db.locked.load();
  try {
    out.status = run_change_password(current, next, db);
  } catch (const Error&) {
    out.failure = std::current_exception();
    out.left_locked = was_open && db.locked.load();
  }
  if (out.left_locked) {
    try {
      forget_vault_key(vault);
    } catch (const Error&) {
      // A poisoned vault keeps its failure; the database is closed all the same.
    }
  }
  return out;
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
  emit_encryption_changed(*ctx.app, outcome.result);
  outcome.permit.guard.release();
  co_return encryption_status_to_json(outcome.result);
}

Task<Json> disable_local_encryption_command(CommandContext& ctx) {
  auto run = run_switch(ctx, "disable_local_encryption", "currentPassword", &run_disable_encryption);
  SwitchOutcome outcome = co_await std::move(run);
  emit_encryption_changed(*ctx.app, outcome.result);
  outcome.permit.guard.release();
  co_return encryption_status_to_json(outcome.result);
}

Task<Json> unlock_local_encryption_command(CommandContext& ctx) {
  const auto app = ctx.app;
  const auto state = ctx.state;
  HeldPermit permit = take_permit_or_refuse(*state, kUnlockBusyText);

  // The password lives in the closure only, wiped when the closure goes.
  auto work = [permit = std::move(permit), db = state->db, vault = state->vault,
               password = ctx.args.secret("password")]() mutable {
    UnlockOutcome outcome = run_unlock(password.view(), *db, *vault);
    return UnderPermit<UnlockOutcome>{std::move(permit), std::move(outcome)};
  };
  auto run = await_task_result("run_unlock", std::move(work));
  UnderPermit<UnlockOutcome> held = co_await std::move(run);
  const UnlockOutcome& outcome = held.result;
  if (outcome.unlocked) {
    if (outcome.language) {
      set_ui_language_cache(*outcome.language);
      refresh_tray_and_title(*app);
    }
    state->last_activity->store(unix_now_secs());
    state->unlock_signal->notify_all();
    emit_encryption_changed(*app, outcome.status);
    emit_event(app->shell(), "accounts:changed");
    emit_event(app->shell(), "mail:updated");
    refresh_unread_badge(app, state->db);
  }
  held.permit.guard.release();
  co_return encryption_status_to_json(outcome.status);
}

Task<Json> change_local_encryption_password_command(CommandContext& ctx) {
  const auto app = ctx.app;
  const auto state = ctx.state;
  HeldPermit permit = take_permit_or_refuse(*state, kChangePasswordBusyText);

  auto work = [permit = std::move(permit), db = state->db, vault = state->vault,
               current = ctx.args.secret("currentPassword"),
               next = ctx.args.secret("newPassword")]() mutable {
    PasswordChange change = change_password(current.view(), next.view(), *db, *vault);
    return UnderPermit<PasswordChange>{std::move(permit), std::move(change)};
  };
  auto run = await_task_result("run_change_password", std::move(work));
  UnderPermit<PasswordChange> held = co_await std::move(run);
  const PasswordChange& change = held.result;
  if (change.left_locked) {
    // Locked as by a lock of the vault: nothing of the open session stays behind.
    clear_open_session(*app, *state);
    emit_encryption_changed(*app, build_encryption_status(*state->db, DbLockWait::try_only));
    apply_unread_badge(*app, 0, true);
  }
  if (change.failure) std::rethrow_exception(change.failure);
  emit_encryption_changed(*app, *change.status);
  held.permit.guard.release();
  co_return encryption_status_to_json(*change.status);
}

}  // namespace bv
