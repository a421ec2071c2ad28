#include "platform/headless_shell.h"

#include <algorithm>
#include <utility>

#include "base/error.h"

namespace bv {

HeadlessShell::HeadlessShell() : HeadlessShell(EventSink{}) {}

HeadlessShell::HeadlessShell(EventSink sink) : sink_(std::move(sink)) {
  // The main window exists from the start, as in the desktop shell.
  WindowRecord main;
  main.desc.label = "main";
  main.desc.url = "index.html";
  windows_.emplace_back("main", main);
}

HeadlessShell::WindowRecord* HeadlessShell::find_locked(std::string_view label) {
  for (auto& [l, w] : windows_) {
    if (l == label) return &w;
  }
  return nullptr;
}

void HeadlessShell::set_event_sink(EventSink sink) {
  std::lock_guard lk(mutex_);
  sink_ = std::move(sink);
}

void HeadlessShell::emit_to_all(std::string_view event, const Json& payload) {
  EventSink sink;
  {
    std::lock_guard lk(mutex_);
    sink = sink_;
  }
  if (sink) sink(event, payload);
}

bool HeadlessShell::window_exists(std::string_view label) {
  std::lock_guard lk(mutex_);
  return find_locked(label) != nullptr;
}

void HeadlessShell::create_window(const WindowSpec& desc) {
  std::lock_guard lk(mutex_);
  if (next_window_failure_) fail_text(*std::exchange(next_window_failure_, std::nullopt));
  if (find_locked(desc.label) != nullptr) fail("a window with the label `{}` already exists", desc.label);
  WindowRecord rec;
  rec.desc = desc;
  windows_.emplace_back(desc.label, rec);
  actions_.push_back("create " + desc.label);
}

void HeadlessShell::create_remote_page_window(const RemotePageSpec& desc) {
  std::lock_guard lk(mutex_);
  if (next_window_failure_) fail_text(*std::exchange(next_window_failure_, std::nullopt));
  if (find_locked(desc.label) != nullptr) fail("a window with the label `{}` already exists", desc.label);
  WindowRecord rec;
  rec.desc.label = desc.label;
  rec.desc.url = desc.url;
  rec.desc.title = desc.title;
  rec.desc.width = desc.width;
  rec.desc.height = desc.height;
  rec.desc.min_width = desc.min_width;
  rec.desc.min_height = desc.min_height;
  windows_.emplace_back(desc.label, rec);
  remote_pages_.push_back(desc);
  actions_.push_back("create " + desc.label);
}

std::optional<RemotePageSpec> HeadlessShell::remote_page(std::string_view label) {
  std::lock_guard lk(mutex_);
  for (const auto& page : remote_pages_) {
    if (page.label == label) return page;
  }
  return std::nullopt;
}

std::vector<RemotePageSpec> HeadlessShell::remote_pages() {
  std::lock_guard lk(mutex_);
  return remote_pages_;
}

void HeadlessShell::fail_next_window_creation(std::string text) {
  std::lock_guard lk(mutex_);
  next_window_failure_ = std::move(text);
}

void HeadlessShell::close_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& p) { return p.first == label; });
  if (it == windows_.end()) fail("window not found: {}", label);
  windows_.erase(it);
  actions_.push_back("close " + std::string(label));
}

void HeadlessShell::show_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto* w = find_locked(label);
  if (w == nullptr) fail("window not found: {}", label);
  w->visible = true;
  actions_.push_back("show " + std::string(label));
}

void HeadlessShell::unminimize_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto* w = find_locked(label);
  if (w == nullptr) fail("window not found: {}", label);
  w->minimized = false;
  actions_.push_back("unminimize " + std::string(label));
}

void HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto* w = find_locked(label);
  if (w == nullptr) fail("window not found: {}", label);
  ++w->focus_count;
  actions_.push_back("focus " + std::string(label));
}

void HeadlessShell::set_window_title(std::string_view label, std::string_view title) {
  std::lock_guard lk(mutex_);
  auto* w = find_locked(label);
  if (w == nullptr) fail("window not found: {}", label);
  w->desc.title = std::string(title);
}

void HeadlessShell::hide_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto* w = find_locked(label);
  if (w == nullptr) fail("window not found: {}", label);
  w->visible = false;
  actions_.push_back("hide " + std::string(label));
}

void HeadlessShell::set_window_badge(std::string_view label, const std::optional<WindowBadge>& badge) {
  std::lock_guard lk(mutex_);
  if (find_locked(label) == nullptr) fail("window not found: {}", label);
  std::erase_if(window_badges_, [&](const auto& p) { return p.first == label; });
  if (badge) {
    window_badges_.emplace_back(label, *badge);
    badge_actions_.push_back("badge " + std::string(label) + " " + std::to_string(badge->count));
  } else {
    badge_actions_.push_back("unbadge " + std::string(label));
  }
}

void HeadlessShell::set_window_scheme(bool dark) {
  std::lock_guard lk(mutex_);
  window_schemes_.push_back(dark ? "dark" : "light");
}

std::vector<std::string> HeadlessShell::window_schemes() {
  std::lock_guard lk(mutex_);
  return window_schemes_;
}

std::optional<WindowBadge> HeadlessShell::window_badge(std::string_view label) {
  std::lock_guard lk(mutex_);
  for (const auto& [l, b] : window_badges_) {
    if (l == label) return b;
  }
  return std::nullopt;
}

TraySpec* HeadlessShell::find_tray_locked(std::string_view id) {
  for (auto& t : trays_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

void HeadlessShell::create_tray(const TraySpec& desc) {
  std::lock_guard lk(mutex_);
  if (find_tray_locked(desc.id) != nullptr) fail("a tray icon with the id `{}` already exists", desc.id);
  trays_.push_back(desc);
}

bool HeadlessShell::tray_exists(std::string_view id) {
  std::lock_guard lk(mutex_);
  return find_tray_locked(id) != nullptr;
}

void HeadlessShell::set_tray_menu(std::string_view id, const std::vector<TrayMenuItem>& menu) {
  std::lock_guard lk(mutex_);
  auto* t = find_tray_locked(id);
  if (t == nullptr) fail("tray icon not found: {}", id);
  t->menu = menu;
  std::string ids;
  for (const auto& item : menu) ids += (ids.empty() ? "" : ",") + item.id;
  badge_actions_.push_back("menu " + ids);
}

void HeadlessShell::set_tray_tooltip(std::string_view id, std::string_view text) {
  std::lock_guard lk(mutex_);
  auto* t = find_tray_locked(id);
  if (t == nullptr) fail("tray icon not found: {}", id);
  t->tooltip = std::string(text);
  badge_actions_.push_back("tooltip " + std::string(text));
}

void HeadlessShell::set_tray_icon(std::string_view id, const RgbaImage& icon) {
  std::lock_guard lk(mutex_);
  auto* t = find_tray_locked(id);
  if (t == nullptr) fail("tray icon not found: {}", id);
  t->icon = icon;
  badge_actions_.push_back("icon " + std::to_string(icon.width) + "x" + std::to_string(icon.height));
}

std::optional<TraySpec> HeadlessShell::tray(std::string_view id) {
  std::lock_guard lk(mutex_);
  auto* t = find_tray_locked(id);
  if (t == nullptr) return std::nullopt;
  return *t;
}

void HeadlessShell::choose_tray_item(std::string_view tray_id, std::string_view item_id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lk(mutex_);
    auto* t = find_tray_locked(tray_id);
    if (t == nullptr) fail("tray icon not found: {}", tray_id);
    handler = t->on_menu_item;
  }
  if (handler) handler(item_id);
}

std::vector<std::string> HeadlessShell::badge_actions() {
  std::lock_guard lk(mutex_);
  return badge_actions_;
}

std::optional<RgbaImage> HeadlessShell::default_window_icon() {
  std::lock_guard lk(mutex_);
  return default_icon_;
}

void HeadlessShell::set_default_window_icon(std::optional<RgbaImage> icon) {
  std::lock_guard lk(mutex_);
  default_icon_ = std::move(icon);
}

void HeadlessShell::exit_app(int status) {
  std::lock_guard lk(mutex_);
  exit_requests_.push_back(status);
}

std::vector<int> HeadlessShell::exit_requests() {
  std::lock_guard lk(mutex_);
  return exit_requests_;
}

std::vector<std::string> HeadlessShell::read_clipboard_uris(std::chrono::milliseconds) {
  std::lock_guard lk(mutex_);
  return clipboard_uris_;
}

std::optional<std::vector<std::uint8_t>> HeadlessShell::read_clipboard_png(std::chrono::milliseconds) {
  std::lock_guard lk(mutex_);
  return clipboard_png_;
}

void HeadlessShell::set_clipboard(std::vector<std::string> uris, std::optional<std::vector<std::uint8_t>> png) {
  std::lock_guard lk(mutex_);
  clipboard_uris_ = std::move(uris);
  clipboard_png_ = std::move(png);
}

void HeadlessShell::post_to_ui(std::function<void()> work) {
  std::lock_guard lk(mutex_);
  ui_work_.push_back(std::move(work));
}

void HeadlessShell::run_ui_work() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lk(mutex_);
      if (ui_work_.empty()) return;
      work = std::move(ui_work_.front());
      ui_work_.pop_front();
    }
    work();
  }
}

std::vector<std::string> HeadlessShell::pick_open_files(std::string_view title, const std::vector<FileFilter>& filters,
                                                       bool multiple) {
  std::lock_guard lk(mutex_);
  dialogs_.push_back({false, std::string(title), {}, filters, multiple});
  if (open_answers_.empty()) return {};
  auto answer = std::move(open_answers_.front());
  open_answers_.pop_front();
  return answer;
}

std::optional<std::string> HeadlessShell::pick_save_file(std::string_view title, std::string_view suggested_name,
                                                         const std::vector<FileFilter>& filters) {
  std::lock_guard lk(mutex_);
  dialogs_.push_back({true, std::string(title), std::string(suggested_name), filters});
  if (save_answers_.empty()) return std::nullopt;
  auto answer = std::move(save_answers_.front());
  save_answers_.pop_front();
  return answer;
}

void HeadlessShell::show_notification(std::string_view summary, std::string_view body) {
  std::lock_guard lk(mutex_);
  notifications_.emplace_back(summary, body);
}

void HeadlessShell::open_url(std::string_view url) {
  std::lock_guard lk(mutex_);
  urls_.emplace_back(url);
}

bool HeadlessShell::autostart_enabled() {
  std::lock_guard lk(mutex_);
  return autostart_;
}

void HeadlessShell::set_autostart_enabled(bool enabled) {
  std::lock_guard lk(mutex_);
  autostart_ = enabled;
  autostart_changes_.push_back(enabled ? "enable" : "disable");
}

std::vector<std::string> HeadlessShell::autostart_changes() {
  std::lock_guard lk(mutex_);
  return autostart_changes_;
}

std::optional<HeadlessShell::WindowRecord> HeadlessShell::window(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto* w = find_locked(label);
  if (w == nullptr) return std::nullopt;
  return *w;
}

std::vector<std::string> HeadlessShell::window_labels() {
  std::lock_guard lk(mutex_);
  std::vector<std::string> out;
  for (const auto& [l, w] : windows_) out.push_back(l);
  return out;
}

std::vector<std::string> HeadlessShell::window_actions() {
  std::lock_guard lk(mutex_);
  return actions_;
}

void HeadlessShell::set_window_state(std::string_view label, bool visible, bool minimized) {
  std::lock_guard lk(mutex_);
  if (auto* w = find_locked(label)) {
    w->visible = visible;
    w->minimized = minimized;
  }
}

void HeadlessShell::script_open_dialog(std::vector<std::string> answer) {
  std::lock_guard lk(mutex_);
  open_answers_.push_back(std::move(answer));
}

void HeadlessShell::script_save_dialog(std::optional<std::string> answer) {
  std::lock_guard lk(mutex_);
  save_answers_.push_back(std::move(answer));
}

std::vector<HeadlessShell::DialogRecord> HeadlessShell::dialogs() {
  std::lock_guard lk(mutex_);
  return dialogs_;
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::notifications() {
  std::lock_guard lk(mutex_);
  return notifications_;
}

std::vector<std::string> HeadlessShell::opened_urls() {
  std::lock_guard lk(mutex_);
  return urls_;
}

}  // namespace bv
