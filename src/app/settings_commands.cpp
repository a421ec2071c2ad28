#include "app/settings_commands.h"

#include "platform/shell.h"
#include "storage/db.h"

namespace bv {

Task<AppSettings> get_settings(std::shared_ptr<DatabaseState> db) {
  auto load = [db] { return load_app_settings(*db); };
  co_return co_await await_task_result("get_settings", std::move(load));
}

Task<void> save_settings(std::shared_ptr<DatabaseState> db, Shell& shell, AppSettings settings,
                         SettingsSavedHooks hooks) {
  auto store = [db, settings] { store_app_settings(*db, settings); };
  co_await await_task_result("save_settings", std::move(store));
  if (hooks.set_ui_language_cache) hooks.set_ui_language_cache(settings.language);
  if (hooks.refresh_tray_and_title) hooks.refresh_tray_and_title();
  try {
    shell.emit_to_all("settings:updated", app_settings_to_json(settings));
  } catch (const Error&) {
    // The record is stored; a window that missed the event reloads on its next read.
  }
}

}  // namespace bv
