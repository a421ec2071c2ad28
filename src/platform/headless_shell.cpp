#include "platform/headless_shell.h"

#include <algorithm>
#include <utility>

#include "base/error.h"

namespace bv {

HeadlessShell::HeadlessShell() : HeadlessShell(EventSink{}) {}

HeadlessShell::HeadlessShell(EventSink sink) : sink_(std::move(sink)) {
  // The main window exists from the start, as in the desktop shell.
  WindowRecord main;
  main.spec.label = "main";
  main.spec.url = "index.html";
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

void HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard lk(mutex_);
  if (next_window_failure_) fail_text(*std::exchange(next_window_failure_, std::nullopt));
  if (find_locked(spec.label) != nullptr) fail("a window with the label `{}` already exists", spec.label);
  WindowRecord rec;
  rec.spec = spec;
  windows_.emplace_back(spec.label, rec);
  actions_.push_back("create " + spec.label);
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
  w->spec.title = std::string(title);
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

std::vector<std::string> HeadlessShell::pick_open_files(std::string_view, const std::vector<FileFilter>&, bool) {
  std::lock_guard lk(mutex_);
  if (open_answers_.empty()) return {};
  auto answer = std::move(open_answers_.front());
  open_answers_.pop_front();
  return answer;
}

std::optional<std::string> HeadlessShell::pick_save_file(std::string_view, std::string_view,
                                                         const std::vector<FileFilter>&) {
  std::lock_guard lk(mutex_);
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

std::vector<std::pair<std::string, std::string>> HeadlessShell::notifications() {
  std::lock_guard lk(mutex_);
  return notifications_;
}

std::vector<std::string> HeadlessShell::opened_urls() {
  std::lock_guard lk(mutex_);
  return urls_;
}

}  // namespace bv
