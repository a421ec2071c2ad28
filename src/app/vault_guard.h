// The guard of every command that touches local data: refuses while the vault is
// locked and otherwise counts the call as user activity for the idle auto-lock.
#pragma once

#include "app/ui_language.h"

namespace bv {

struct AppState;

inline constexpr TextPair kVaultLockedText{"Tresor ist gesperrt. Bitte zuerst entsperren.",
                                           "Vault is locked. Please unlock first."};

// Throws the locked text while the vault is locked; else stamps `last_activity`.
void ensure_vault_unlocked(AppState& state);

}  // namespace bv
