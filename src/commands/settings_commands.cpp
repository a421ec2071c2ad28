#include "commands/settings_commands.h"

#include "app/app_state.h"
#include "app/events.h"
#include "app/tray.h"
#include "app/ui_language.h"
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
  emit_event(shell, "settings:updated", app_settings_to_json(settings));
}

Task<Json> get_settings_command(CommandContext& ctx) {
  auto task = get_settings(ctx.state->db);
  co_return app_settings_to_json(co_await std::move(task));
}

Task<Json> save_settings_command(CommandContext& ctx) {
  SettingsSavedHooks hooks{[](std::string_view language) { set_ui_language_cache(language); },
                           [app = ctx.app] { refresh_tray_and_title(*app); }};
  auto task = save_settings(ctx.state->db, ctx.app->shell(), ctx.args.record<AppSettings>("settings"), std::move(hooks));
  co_await std::move(task);
  co_return nullptr;
}

}  // namespace bv
