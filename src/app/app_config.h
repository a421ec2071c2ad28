// The fixed description of the program that the shell needs before the first window
// opens: identity, the main window, the pages' security policy, which shell commands
// each kind of window may call, the icons and the embedded front end. Everything is
// fixed at build time; nothing here is read from a file or the environment.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_identity.h"
#include "platform/frontend_files.h"
#include "platform/shell.h"

namespace bv {

inline constexpr std::string_view kProductName = "brivant Desktop";
inline constexpr std::string_view kAppVersion = BRIVANT_VERSION;
inline constexpr std::string_view kPackageName = "brivant-desktop";
inline constexpr std::string_view kAppDescription = "brivant Desktop - Offline-First Sovereign Mail & Groupware Client";
inline constexpr std::string_view kAppAuthor = "brivant project";
inline constexpr std::string_view kUserAgent = "brivant-desktop/" BRIVANT_VERSION;

// The shell's own commands that pages may call (all else is refused for every window).
inline constexpr std::string_view kShellEventListen = "shell:event_listen";
inline constexpr std::string_view kShellEventUnlisten = "shell:event_unlisten";
inline constexpr std::string_view kShellOpenUrl = "shell:open_url";
inline constexpr std::string_view kShellWindowClose = "shell:window_close";
inline constexpr std::string_view kShellWindowScheme = "shell:window_scheme";
inline constexpr std::string_view kShellAutostartIsEnabled = "shell:autostart_is_enabled";
inline constexpr std::string_view kShellAutostartEnable = "shell:autostart_enable";
inline constexpr std::string_view kShellAutostartDisable = "shell:autostart_disable";

struct ShellPermission {
  std::string_view command;
  // Label patterns: "main" exactly, "compose-*" and "reader-*" by prefix.
  std::span<const std::string_view> windows;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string author;
  WindowSpec main_window;
  std::string content_security_policy;
  std::span<const ShellPermission> shell_permissions;
  std::vector<std::string> package_icons;  // hicolor PNGs, 16 to 256 pixels square
  std::span<const EmbeddedFile> frontend_files;
};

// One policy for every page of the embedded table. Calls travel over the web view's
// message handler, so no IPC origin is needed in default-src or connect-src.
std::string content_security_policy();

// The shell's permission table.
std::span<const ShellPermission> shell_permission_table();

// True when `label` matches one of the command's patterns; false for a command that
// is not in the table.
bool shell_command_allowed(std::span<const ShellPermission> table, std::string_view command, std::string_view label);

// The complete configuration record; the embedded files are passed in.
AppContext build_app_context(std::span<const EmbeddedFile> frontend_files);

// Runs build_app_context on a thread of its own with an 8 MiB stack and waits for it.
// Throws bv::Error "unable to create thread with 8MiB stack" when the thread cannot be
// started; a failure inside the construction is rethrown.
AppContext build_app_context_on_large_stack(std::span<const EmbeddedFile> frontend_files);

}  // namespace bv
