#include "app/vault_guard.h"

#include "app/app_state.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/db.h"

namespace bv {

void ensure_vault_unlocked(AppState& state) {
  if (state.db->locked.load()) fail_text(pick_text(ui_is_german(*state.db), kVaultLockedText));
  state.last_activity->store(unix_now_secs());
}

}  // namespace bv
