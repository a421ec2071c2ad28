// The edge between the core and the desktop shell. The core speaks to windows, the
// tray, dialogs, notifications, autostart and the system URL handler only through this
// interface; the GTK/WebKit shell and the headless host each implement it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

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

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to every open window; throws bv::Error when it cannot be sent.
  virtual void emit_to_all(std::string_view event, const Json& payload) = 0;

  // Windows, by label. Each throws bv::Error when the shell refuses.
  virtual bool window_exists(std::string_view label) = 0;
  virtual void create_window(const WindowSpec& spec) = 0;
  virtual void close_window(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void set_window_title(std::string_view label, std::string_view title) = 0;

  // Runs `work` on the UI thread (tray menu, window creation) without waiting for it.
  virtual void post_to_ui(std::function<void()> work) = 0;

  // Native file dialogs; they block, so call them from blocking workers only.
  // Empty / nothing when the user cancels.
  virtual std::vector<std::string> pick_open_files(std::string_view title, const std::vector<FileFilter>& filters,
                                                   bool multiple) = 0;
  virtual std::optional<std::string> pick_save_file(std::string_view title, std::string_view suggested_name,
                                                    const std::vector<FileFilter>& filters) = 0;

  virtual void show_notification(std::string_view summary, std::string_view body) = 0;
  // Hands a URL to the system handler; throws bv::Error on failure.
  virtual void open_url(std::string_view url) = 0;

  // Start with the desktop session. Asking never fails (false when unknown);
  // changing it throws bv::Error.
  virtual bool autostart_enabled() = 0;
  virtual void set_autostart_enabled(bool enabled) = 0;
};

}  // namespace bv
