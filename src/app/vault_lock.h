// Locking the vault: one procedure for the command, the tray entry and the idle
// watcher. It waits for a running encryption operation instead of refusing it, and
// once it has begun it leaves no key or secret behind, even when a step fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "app/ui_language.h"
#include "base/runtime.h"
#include "storage/encryption_status.h"

namespace bv {

class AppHandle;
struct AppState;

inline constexpr TextPair kVaultSyncLockText{"Tresor-Synchronisationssperre fehlgeschlagen.",
                                             "Vault synchronization lock failed."};

// "encryption:changed" with the status, to every window. A failed send is dropped.
void emit_encryption_changed(AppHandle& app, const EncryptionStatus& status);

// What a lock leaves of the open session: every window but "main" is asked to close
// (refusals are ignored), the pooled IMAP sessions are closed, the session caches and
// the window contexts are emptied.
void clear_open_session(AppHandle& app, AppState& state);

// Waits for the encryption-operation lock. With encryption off it only answers the
// status. Otherwise: closes the secondary windows, empties the session caches and
// the window contexts, closes the database on a blocking worker and forgets the vault
// key (each whatever the other did), then sends "encryption:changed" and shows the
// locked badge. Throws the first failing step's text; the permit is always released.
Task<EncryptionStatus> lock_vault(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// The tray entry "lock": lock_vault on the managed state; the outcome is dropped.
Task<void> tray_lock_task(std::shared_ptr<AppHandle> app);

// The idle watcher's sense of time: the pause between two checks and the wall clock
// in Unix seconds.
struct AutoLockClock {
  std::function<Task<void>()> sleep_between_checks;
  std::function<std::uint64_t()> now;
};
// Ten seconds between checks; unix_now_secs.
AutoLockClock system_auto_lock_clock();

// Runs for the life of the process. While encryption is on and the vault is open it
// checks after every pause and locks once the idle time reaches autoLockMinutes × 60 s
// (0 minutes: never; a clock that went back: idle 0). Otherwise it sleeps until the
// unlock signal wakes it.
Task<void> auto_lock_task(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, AutoLockClock clock);

}  // namespace bv
