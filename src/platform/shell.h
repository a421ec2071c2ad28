// The edge between the core and the desktop shell. The core speaks to windows, the
// tray, the clipboard, dialogs, notifications, autostart and the system URL handler
// only through this interface; the GTK/WebKit shell and the headless host each
// implement it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/png_image.h"

namespace bv {

struct WindowSpec {
  std::string label;
  std::string url;  // page path of the embedded front end, e.g. "compose.html?mode=reply"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool focused = true;
};

// A window that shows a remote https page with nothing of the application in it: no
// app scheme, no host script, no command bridge. Every navigation and new-window
// request of the page goes only where `allow_navigation` says (a new window's target
// loads in this one); camera and microphone are granted only while the page's own
// address passes it, every other permission is denied.
struct RemotePageSpec {
  std::string label;
  std::string url;  // absolute
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Called on the UI thread with each target URL.
  std::function<bool(std::string_view url)> allow_navigation;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::vector<TrayMenuItem> menu;  // plain enabled entries, in order
  std::string tooltip;
  std::optional<RgbaImage> icon;
  // Called on the UI thread with the id of the chosen entry.
  std::function<void(std::string_view item_id)> on_menu_item;
};

// The unread badge of a window's task-bar entry: the painted overlay and the count
// it shows (a desktop that shows launcher counts uses the count).
struct WindowBadge {
  RgbaImage overlay;
  std::int64_t count = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to every open window; throws bv::Error when it cannot be sent.
  virtual void emit_to_all(std::string_view event, const Json& payload) = 0;

  // Windows, by label. Each throws bv::Error when the shell refuses.
  virtual bool window_exists(std::string_view label) = 0;
  virtual void create_window(const WindowSpec& desc) = 0;
  virtual void create_remote_page_window(const RemotePageSpec& desc) = 0;
  virtual void close_window(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void set_window_title(std::string_view label, std::string_view title) = 0;
  virtual void hide_window(std::string_view label) = 0;
  // Labels of every open window, hidden ones included.
  virtual std::vector<std::string> window_labels() = 0;
  // Sets or (with nothing) removes the window's task-bar badge.
  virtual void set_window_badge(std::string_view label, const std::optional<WindowBadge>& badge) = 0;
  // The colour scheme the pages apply, so windows show its background before a page has
  // drawn, now and on the next start.
  virtual void set_window_scheme(bool dark) = 0;

  // The notification-area icon, by id. Each throws bv::Error when the shell refuses.
  virtual void create_tray(const TraySpec& desc) = 0;
  virtual bool tray_exists(std::string_view id) = 0;
  virtual void set_tray_menu(std::string_view id, const std::vector<TrayMenuItem>& menu) = 0;
  virtual void set_tray_tooltip(std::string_view id, std::string_view text) = 0;
  virtual void set_tray_icon(std::string_view id, const RgbaImage& icon) = 0;
  // The picture every window shows by default, when the application has one.
  virtual std::optional<RgbaImage> default_window_icon() = 0;

  // Ends the event loop; the process then exits with `status`.
  virtual void exit_app(int status) = 0;

  // Runs `work` on the UI thread (tray menu, window creation) without waiting for it.
  virtual void post_to_ui(std::function<void()> work) = 0;

  // Native file dialogs; they block, so call them from blocking workers only.
  // Empty / nothing when the user cancels.
  virtual std::vector<std::string> pick_open_files(std::string_view title, const std::vector<FileFilter>& filters,
                                                   bool multiple) = 0;
  virtual std::optional<std::string> pick_save_file(std::string_view title, std::string_view suggested_name,
                                                    const std::vector<FileFilter>& filters) = 0;

  // The clipboard, read on the UI thread; call from blocking workers only. Each
  // throws bv::Error when the clipboard has not answered within `limit`.
  // The file list as URIs (text/uri-list); empty when the clipboard holds none.
  virtual std::vector<std::string> read_clipboard_uris(std::chrono::milliseconds limit) = 0;
  // The picture as PNG bytes; nothing when the clipboard holds none.
  virtual std::optional<std::vector<std::uint8_t>> read_clipboard_png(std::chrono::milliseconds limit) = 0;

  virtual void show_notification(std::string_view summary, std::string_view body) = 0;
  // Hands a URL to the system handler; throws bv::Error on failure.
  virtual void open_url(std::string_view url) = 0;

  // Start with the desktop session. Asking never fails (false when unknown);
  // changing it throws bv::Error.
  virtual bool autostart_enabled() = 0;
  virtual void set_autostart_enabled(bool enabled) = 0;
};

}  // namespace bv
