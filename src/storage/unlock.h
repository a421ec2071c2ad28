// Unlocking: the master password opens the encrypted database through the
// encrypting VFS and keys the vault; a database still in the legacy container is
// converted to the page format on the way, once. A failed unlock leaves the state
// locked, registers no key and never destroys the only header the password opens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/encryption_status.h"

namespace bv {

struct DatabaseState;
struct VaultStore;

inline constexpr std::string_view kNoEncryptedDatabaseText = "Keine verschlüsselte Datenbank gefunden.";

struct UnlockOutcome {
  EncryptionStatus status;
  // The stored settings' language, when this run unlocked and could read it.
  std::optional<std::string> language;
  // False when the vault was already open: nothing ran and nothing changed.
  bool unlocked = false;
};

// Opens "brivant-desktop.bvvfs" with the password (falling back to the header kept
// in ".hdr.bak" by an interrupted password change, and writing it back), or else
// converts "brivant-desktop.db.bvenc" into it; then installs the connection and the
// key in `db` and the vault sub-key in `vault`. Runs Argon2id and file work:
// blocking workers only, while holding the encryption-operation lock.
UnlockOutcome run_unlock(std::string_view password, DatabaseState& db, VaultStore& vault);

}  // namespace bv
