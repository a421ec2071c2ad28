#include "commands/encryption_commands.h"

#include <exception>
#include <optional>

#include "app/app_state.h"
#include "app/events.h"
#include "app/tray.h"
#include "app/ui_language.h"
#include "app/vault_lock.h"
#include "base/secret.h"
#include "base/time.h"
#include "platform/shell.h"
#include "storage/change_password.h"
#include "storage/db.h"
#include "storage/encryption_status.h"
#include "storage/unlock.h"
#include "storage/vault.h"

namespace bv {

Json get_encryption_status_command(CommandContext& ctx) {
  return encryption_status_to_json(build_encryption_status(*ctx.state->db, DbLockWait::try_only));
}

Task<Json> lock_local_encryption_command(CommandContext& ctx) {
  auto lock = lock_vault(ctx.app, ctx.state);
  co_return encryption_status_to_json(co_await std::move(lock));
}

}  // namespace bv

namespace bv {
namespace {

constexpr TextPair kUnlockBusyText{"Entsperrung läuft bereits. Bitte kurz warten.",
                                   "Unlock is already in progress. Please wait."};
constexpr TextPair kChangePasswordBusyText{"Ein Passwortwechsel läuft bereits.",
                                           "A password change is already in progress."};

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

Task<Json> unlock_local_encryption_command(CommandContext& ctx) {
  const auto app = ctx.app;
  const auto state = ctx.state;
  const bool german = ui_is_german(*state->db);
  auto permit = state->encryption_op_lock->try_lock();
  if (!permit) fail_text(pick_text(german, kUnlockBusyText));

  // The password lives in the closure only, wiped when the closure goes.
  auto work = [db = state->db, vault = state->vault, password = SecretString(ctx.args.text("password"))] {
    return run_unlock(password.view(), *db, *vault);
  };
  auto run = await_task_result("run_unlock", std::move(work));
  const UnlockOutcome outcome = co_await std::move(run);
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
  permit->release();
  co_return encryption_status_to_json(outcome.status);
}

Task<Json> change_local_encryption_password_command(CommandContext& ctx) {
  const auto app = ctx.app;
  const auto state = ctx.state;
  const bool german = ui_is_german(*state->db);
  auto permit = state->encryption_op_lock->try_lock();
  if (!permit) fail_text(pick_text(german, kChangePasswordBusyText));

  auto work = [db = state->db, vault = state->vault, current = SecretString(ctx.args.text("currentPassword")),
               next = SecretString(ctx.args.text("newPassword"))] {
    return change_password(current.view(), next.view(), *db, *vault);
  };
  auto run = await_task_result("run_change_password", std::move(work));
  const PasswordChange change = co_await std::move(run);
  if (change.left_locked) {
    emit_encryption_changed(*app, build_encryption_status(*state->db, DbLockWait::try_only));
    apply_unread_badge(*app, 0, true);
  }
  if (change.failure) std::rethrow_exception(change.failure);
  emit_encryption_changed(*app, *change.status);
  permit->release();
  co_return encryption_status_to_json(*change.status);
}

}  // namespace bv
