// The notification-area icon "main-tray" and the main window's task-bar badge: the
// menu in the UI language, the tooltip (the application's title there, with the
// unread count or the lock state) and the picture with the red unread badge. A state
// equal to the one applied last touches nothing, so callers may apply freely.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui_language.h"
#include "platform/shell.h"

namespace bv {

class AppHandle;
struct DatabaseState;

inline constexpr std::string_view kMainTrayId = "main-tray";

inline constexpr TextPair kTrayShowText{"brivant Desktop öffnen", "Open brivant Desktop"};
inline constexpr TextPair kTrayComposeText{"Neue E-Mail schreiben", "Compose New Email"};
inline constexpr TextPair kTrayLockText{"Tresor sperren", "Lock Vault"};
inline constexpr TextPair kTrayQuitText{"Beenden", "Quit"};
inline constexpr TextPair kTrayLockedTitle{"brivant Desktop (Gesperrt)", "brivant Desktop (Locked)"};
inline constexpr std::string_view kTrayTitle = "brivant Desktop";

// "show", "compose", "lock", "quit", in this order. Indicators have no click of their
// own, so "show" is also what their secondary activation chooses.
std::vector<TrayMenuItem> build_tray_menu(bool german);

// The tooltip for a count, the lock state and the language.
std::string badge_title_text(std::int64_t count, bool locked, bool german);

// What was applied last. Count: −2 nothing yet, −1 locked, 0 nothing unread, n > 0
// unread. Language: 0 nothing yet, 1 German, 2 not German. Changed only by exchange,
// so each caller learns whether its call changed anything.
struct BadgeMemory {
  std::atomic<std::int64_t> last_count{-2};
  std::atomic<std::uint8_t> language{0};
};
// The one memory of the process.
BadgeMemory& process_badge_memory();

// Set-up: creates the tray with the menu, the plain or locked tooltip, the default
// icon and the menu handler. A tray that cannot be created is logged and left out.
void build_tray(const std::shared_ptr<AppHandle>& app, bool german);

// After a settings save or an unlock: the menu in the current language and the
// tooltip re-applied from the last count; the picture stays.
void refresh_tray_and_title(AppHandle& app);
void refresh_tray_and_title(BadgeMemory& memory, Shell& shell, bool german);

// Records the state and, when it changed, updates the tooltip, the tray picture and
// the task-bar badge. Any thread; every shell failure is ignored.
void apply_unread_badge(AppHandle& app, std::int64_t count, bool locked);
void apply_unread_badge(BadgeMemory& memory, Shell& shell, bool german, std::int64_t count, bool locked);

// Counts on the blocking pool and applies the result; returns at once. While locked
// it applies the locked state directly.
void refresh_unread_badge(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<DatabaseState>& db);

}  // namespace bv
