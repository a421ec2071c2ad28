// The desktop shell on GTK 3 and WebKitGTK: native windows each holding one web view
// of the app's own pages, served from the embedded table over the "bv" scheme, the
// tray as an Ayatana indicator, and the GTK clipboard. The calling window of a
// command is always the window whose web view sent it; pages can neither name it nor
// reach the bridge from another origin or a sub-frame.
// Only the brivant-desktop executable links this; no GTK type leaks out of it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app/app_config.h"
#include "platform/shell.h"

namespace bv {

class AppHandle;

struct GtkShellOptions {
  AppContext context;
  // Persistent website data (localStorage shared by all app windows) and its cache.
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  // Where the pages' last colour scheme is kept between starts ("dark" or "light").
  std::filesystem::path window_scheme_file;
  // Whether pages may show desktop notifications (asked at each permission request).
  std::function<bool()> notifications_allowed;
  // Tests only: one more user script for the app pages, run at document end.
  std::string test_script;
  // Called on the UI thread when the user asks to close a window (the window
  // manager's close button); false keeps the window. Unset: every close goes on.
  std::function<bool(std::string_view label)> on_close_requested;
  // Called on the UI thread after a window is gone.
  std::function<void(std::string_view label)> on_window_destroyed;
  // Called on the UI thread when the last window is gone; it must end the loop
  // through exit_app. Unset: the loop ends at once.
  std::function<void()> on_last_window_closed;
};

class GtkShell final : public Shell {
 public:
  // Call after gtk_init, on the thread that will run the main loop.
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  // Where command calls go; set once before the first window opens.
  void attach(std::shared_ptr<AppHandle> app);
  // While the set-up runs the pages' calls wait (held, not refused) and go on, in the
  // order they came, once it has ended. Both on the UI thread.
  void hold_calls();
  void release_calls();
  // Runs the GTK main loop until exit_app, then removes the tray's picture files;
  // answers the status exit_app was given.
  int run();

  void emit_to_all(std::string_view event, const Json& payload) override;
  bool window_exists(std::string_view label) override;
  void create_window(const WindowSpec& desc) override;
  void create_remote_page_window(const RemotePageSpec& desc) override;
  void close_window(std::string_view label) override;
  void show_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void set_window_title(std::string_view label, std::string_view title) override;
  void hide_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  void set_window_badge(std::string_view label, const std::optional<WindowBadge>& badge) override;
  void set_window_scheme(bool dark) override;
  void create_tray(const TraySpec& desc) override;
  bool tray_exists(std::string_view id) override;
  void set_tray_menu(std::string_view id, const std::vector<TrayMenuItem>& menu) override;
  void set_tray_tooltip(std::string_view id, std::string_view text) override;
  void set_tray_icon(std::string_view id, const RgbaImage& icon) override;
  std::optional<RgbaImage> default_window_icon() override;
  void exit_app(int status) override;
  std::vector<std::string> read_clipboard_uris(std::chrono::milliseconds limit) override;
  std::optional<std::vector<std::uint8_t>> read_clipboard_png(std::chrono::milliseconds limit) override;
  void post_to_ui(std::function<void()> work) override;
  std::vector<std::string> pick_open_files(std::string_view title, const std::vector<FileFilter>& filters,
                                           bool multiple) override;
  std::optional<std::string> pick_save_file(std::string_view title, std::string_view suggested_name,
                                            const std::vector<FileFilter>& filters) override;
  void show_notification(std::string_view summary, std::string_view body) override;
  void open_url(std::string_view url) override;
  bool autostart_enabled() override;
  void set_autostart_enabled(bool enabled) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The icons compiled into the executable (PNG files by path, e.g. "/hicolor/256x256.png").
std::span<const EmbeddedFile> embedded_icon_files();

}  // namespace bv
