// Changing the master password rewrites nothing but the main header: the same
// database key and file id, wrapped under the new password. The old header waits in
// ".hdr.bak" until the database is open again, so an interruption at any point
// leaves a file that the old or the new password opens.
#pragma once

#include <string_view>

#include "storage/encryption_status.h"

namespace bv {

struct DatabaseState;

inline constexpr std::string_view kChangePasswordNeedsUnlockText = "Datenbank muss zum Passwortwechsel entsperrt sein.";
inline constexpr std::string_view kHeaderBackupStaysText =
    "Die Sicherung des alten Datenbank-Headers konnte nicht gelöscht werden; das alte Passwort öffnet die "
    "Datenbank weiterhin.";

// Checks the new password against the policy and the current one against the
// header, wraps the database key under the new password (Argon2id 65536/3/4), then,
// holding the database lock: saves the old header as ".hdr.bak", closes the
// connection, rewrites the header in place, reopens, deletes ".hdr.bak". When the
// database cannot be reopened the state becomes locked (key and registry entry gone),
// so that either password unlocks it. Blocking; hold the encryption-operation lock.
EncryptionStatus run_change_password(std::string_view current_password, std::string_view new_password,
                                     DatabaseState& db);

namespace detail {
// Test seam: called with the number of each step of the locked part of the run as it
// completes (6: lock taken and checked, 7: backup written, 8: connection closed,
// 9: header rewritten, 10: reopened, 11: backup deleted). Null by default.
using ChangePasswordStepProbe = void (*)(int step);
void set_change_password_step_probe(ChangePasswordStepProbe probe) noexcept;
}  // namespace detail

}  // namespace bv
