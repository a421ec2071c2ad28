#include "app/tray.h"

#include <algorithm>

#include "app/app_state.h"
#include "app/badge_painter.h"
#include "app/badge_unread.h"
#include "app/window_events.h"
#include "base/log.h"
#include "base/runtime.h"
#include "storage/db.h"

namespace bv {
namespace {

constexpr std::uint8_t kGerman = 1, kNotGerman = 2;

// Shell calls of this module are best effort: the stored state stays what it is.
template <typename F>
void ignoring_failure(F&& step) {
  try {
    step();
  } catch (const Error&) {
  }
}

bool main_tray_exists(Shell& shell) {
  try {
    return shell.tray_exists(kMainTrayId);
  } catch (const Error&) {
    return false;
  }
}

Task<void> count_and_apply(std::shared_ptr<AppHandle> app, std::shared_ptr<DatabaseState> db) {
  if (db->locked.load()) {
    apply_unread_badge(*app, 0, true);
    co_return;
  }
  auto count = [db] { return unread_total(*db); };
  auto task = await_task_result("unread_total", std::move(count));
  std::optional<std::int64_t> total;
  try {
    total = co_await std::move(task);
  } catch (const Error&) {
    // Work that did not complete shows as locked, as when the vault closed meanwhile.
  }
  if (total) {
    apply_unread_badge(*app, *total, false);
  } else {
    apply_unread_badge(*app, 0, true);
  }
}

}  // namespace

std::vector<TrayMenuItem> build_tray_menu(bool german) {
  return {{"show", pick_text(german, kTrayShowText)},
          {"compose", pick_text(german, kTrayComposeText)},
          {"lock", pick_text(german, kTrayLockText)},
          {"quit", pick_text(german, kTrayQuitText)}};
}

std::string badge_title_text(std::int64_t count, bool locked, bool german) {
  if (locked) return pick_text(german, kTrayLockedTitle);
  if (count <= 0) return std::string(kTrayTitle);
  std::string title(kTrayTitle);
  title.append(" (").append(std::to_string(count)).append(german ? " ungelesen)" : " unread)");
  return title;
}

BadgeMemory& process_badge_memory() {
  static BadgeMemory memory;
  return memory;
}

void build_tray(const std::shared_ptr<AppHandle>& app, bool german) {
  auto state = app->state();
  const bool locked = state && state->db && state->db->locked.load();
  TraySpec desc;
  desc.id = std::string(kMainTrayId);
  desc.menu = build_tray_menu(german);
  desc.tooltip = locked ? pick_text(german, kTrayLockedTitle) : std::string(kTrayTitle);
  desc.icon = app->shell().default_window_icon();
  desc.on_menu_item = [app](std::string_view item_id) { handle_tray_menu_event(app, item_id); };
  try {
    app->shell().create_tray(desc);
  } catch (const Error& e) {
    logger().warn("running without a tray icon: {}", e.message());
  }
}

void refresh_tray_and_title(AppHandle& app) {
  refresh_tray_and_title(process_badge_memory(), app.shell(), app_ui_is_german(app));
}

void refresh_tray_and_title(BadgeMemory& memory, Shell& shell, bool german) {
  const bool tray = main_tray_exists(shell);
  if (tray) ignoring_failure([&] { shell.set_tray_menu(kMainTrayId, build_tray_menu(german)); });
  memory.language.store(german ? kGerman : kNotGerman);
  const std::int64_t c = memory.last_count.load();
  if (tray) ignoring_failure([&] { shell.set_tray_tooltip(kMainTrayId, badge_title_text(std::max<std::int64_t>(c, 0), c == -1, german)); });
}

void apply_unread_badge(AppHandle& app, std::int64_t count, bool locked) {
  apply_unread_badge(process_badge_memory(), app.shell(), app_ui_is_german(app), count, locked);
}

void apply_unread_badge(BadgeMemory& memory, Shell& shell, bool german, std::int64_t count, bool locked) {
  const std::int64_t shown = locked ? -1 : (count < 1 ? 0 : count);
  const std::uint8_t language = german ? kGerman : kNotGerman;
  const std::int64_t previous = memory.last_count.exchange(shown);
  const std::uint8_t previous_language = memory.language.exchange(language);
  if (shown == previous && language == previous_language) return;
  const bool plain = shown <= 0;

  if (main_tray_exists(shell)) {
    ignoring_failure([&] { shell.set_tray_tooltip(kMainTrayId, badge_title_text(shown, locked, german)); });
    if (shown != previous) {
      std::optional<RgbaImage> icon;
      ignoring_failure([&] { icon = shell.default_window_icon(); });
      if (icon && plain) {
        ignoring_failure([&] { shell.set_tray_icon(kMainTrayId, *icon); });
      } else if (icon) {
        // An icon whose buffer does not match its size keeps the picture it has.
        if (auto painted = tray_badge_image(*icon, shown)) {
          ignoring_failure([&] { shell.set_tray_icon(kMainTrayId, *painted); });
        }
      }
    }
  }
  if (shown == previous) return;  // only the language changed

  bool main_exists = false;
  ignoring_failure([&] { main_exists = shell.window_exists("main"); });
  if (!main_exists) return;
  std::optional<WindowBadge> badge;
  if (!plain) badge = WindowBadge{overlay_badge_image(shown), shown};
  ignoring_failure([&] { shell.set_window_badge("main", badge); });
}

void refresh_unread_badge(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<DatabaseState>& db) {
  if (db->locked.load()) {
    apply_unread_badge(*app, 0, true);
    return;
  }
  spawn_detached(count_and_apply(app, db), "refresh_unread_badge");
}

}  // namespace bv
