// Moving every vault secret between the local vault key and the vault sub-key of the
// database key when local encryption is switched on or off, and finishing a move
// that a crash cut short. Nothing that holds a secret or a key (a credential-store
// entry, the local vault key, an entry under the old key) is removed before the vault
// file holding that secret under the new key is on disk.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "storage/locked_key.h"

namespace bv {

struct VaultStore;

// The credential-store entries a move took into the vault file.
struct CarriedEntries {
  std::vector<std::string> names;
  // Every name got a definite answer; else the local key must stay, so that a later
  // unlock can still carry the entries the store could not read now.
  bool complete = true;
};

// Switching on: the secrets of the vault file that the local vault key opens (others
// are left out) and the credential-store entries of `names` (which win over the
// file) are sealed under the vault sub-key of `database_key` into a rewritten vault
// file; the store is then in master-password mode with that key and the secrets in
// its cache. Nothing changes on failure ("Tresor nicht initialisiert" without a key,
// the vault's own texts).
CarriedEntries move_vault_to_master_key(VaultStore& store, KeyView database_key, std::span<const std::string> names);

// Once the encrypted database is in use: deletes the carried credential-store
// entries, then (when complete) the local vault key's entry, and the legacy key file.
// Never fails.
void retire_local_vault_key(VaultStore& store, const CarriedEntries& carried) noexcept;

// Switching off: every secret re-sealed under the local vault key (init_local_vault_key)
// and written; then `commit` runs with the store still held. When it throws, the
// previous vault file is written back, the store keeps its master-password state and
// the error travels on. Else the store is in credential-store mode with the local
// key. An entry the vault sub-key cannot open stops the move before anything is written.
void move_vault_to_local_key(VaultStore& store, const std::function<void()>& commit);

// After an unlock, with `local_key` still present: entries sealed under it are
// re-sealed under the store's vault sub-key, and the credential-store entries of
// `names` that the file does not already hold under the sub-key are carried in. With
// `names_complete`, the carried entries, the local key's entry and the legacy key file
// are then deleted. The vault's texts on failure; the store's state is not changed.
void finish_vault_move_to_master_key(VaultStore& store, KeyView local_key, std::span<const std::string> names,
                                     bool names_complete);

}  // namespace bv
