// The shell of brivant-headless and of the tests: windows are records, events go to
// a sink, dialogs answer from a script queue. Everything the core asks is recorded.
#pragma once

#include <deque>
#include <mutex>

#include "platform/shell.h"

namespace bv {

class HeadlessShell : public Shell {
 public:
  using EventSink = std::function<void(std::string_view event, const Json& payload)>;

  HeadlessShell();
  explicit HeadlessShell(EventSink sink);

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

  // Replaces where events go.
  void set_event_sink(EventSink sink);

  // What tests inspect and script.
  struct WindowRecord {
    WindowSpec desc;
    bool visible = true;
    bool minimized = false;
    int focus_count = 0;
  };
  std::optional<WindowRecord> window(std::string_view label);
  // Every action on a window, in order, as "show main", "focus main", ...
  std::vector<std::string> window_actions();
  void set_window_state(std::string_view label, bool visible, bool minimized);
  // The next open/save dialogs answer with these (an empty answer = cancelled).
  void script_open_dialog(std::vector<std::string> answer);
  void script_save_dialog(std::optional<std::string> answer);
  // Every dialog shown, in order.
  struct DialogRecord {
    bool save = false;
    std::string title;
    std::string suggested_name;  // save dialogs
    std::vector<FileFilter> filters;
    bool multiple = false;  // open dialogs
  };
  std::vector<DialogRecord> dialogs();
  std::vector<std::pair<std::string, std::string>> notifications();
  std::vector<std::string> opened_urls();
  // "enable" / "disable", in order.
  std::vector<std::string> autostart_changes();
  // "dark" / "light" as the pages set them, in order.
  std::vector<std::string> window_schemes();
  // A remote-page window as the core described it (its record among the windows has
  // the same label, address, title and sizes); nothing for other labels.
  std::optional<RemotePageSpec> remote_page(std::string_view label);
  // Every remote-page window opened so far, in order.
  std::vector<RemotePageSpec> remote_pages();
  // The next create_window or create_remote_page_window fails with this text.
  void fail_next_window_creation(std::string text);
  // Runs the work posted to the UI thread so far (tests drive the "UI thread").
  void run_ui_work();

  // The tray as the core left it; nothing before create_tray.
  std::optional<TraySpec> tray(std::string_view id);
  // Chooses a tray menu entry, as the user's click on the UI thread does.
  void choose_tray_item(std::string_view tray_id, std::string_view item_id);
  // Every change of a tray or a window badge, in order: "tooltip <text>", "menu <ids>",
  // "icon <width>x<height>", "badge <label> <count>", "unbadge <label>".
  std::vector<std::string> badge_actions();
  std::optional<WindowBadge> window_badge(std::string_view label);
  void set_default_window_icon(std::optional<RgbaImage> icon);
  // Statuses asked of exit_app, in order.
  std::vector<int> exit_requests();
  // What the clipboard holds from now on.
  void set_clipboard(std::vector<std::string> uris, std::optional<std::vector<std::uint8_t>> png);

 private:
  std::mutex mutex_;
  EventSink sink_;
  std::vector<std::pair<std::string, WindowRecord>> windows_;
  std::vector<RemotePageSpec> remote_pages_;
  std::vector<std::string> actions_;
  std::deque<std::vector<std::string>> open_answers_;
  std::deque<std::optional<std::string>> save_answers_;
  std::vector<DialogRecord> dialogs_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::string> urls_;
  bool autostart_ = false;
  std::vector<std::string> autostart_changes_;
  std::vector<std::string> window_schemes_;
  std::deque<std::function<void()>> ui_work_;
  std::optional<std::string> next_window_failure_;
  std::vector<TraySpec> trays_;
  std::vector<std::string> badge_actions_;
  std::vector<std::pair<std::string, WindowBadge>> window_badges_;
  std::optional<RgbaImage> default_icon_;
  std::vector<int> exit_requests_;
  std::vector<std::string> clipboard_uris_;
  std::optional<std::vector<std::uint8_t>> clipboard_png_;
  TraySpec* find_tray_locked(std::string_view id);
  WindowRecord* find_locked(std::string_view label);
};

}  // namespace bv
