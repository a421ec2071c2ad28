// brivant-desktop: the core in GTK windows. Builds the fixed configuration on its
// own large-stack thread, opens the main window and the tray and runs the GTK loop
// until the application exits (quit, the last window closed, or a stop signal).
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/app_config.h"
#include "app/app_exit.h"
#include "app/app_state.h"
#include "app/startup.h"
#include "app/tray.h"
#include "app/ui_language.h"
#include "app/window_contexts.h"
#include "app/window_events.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "shell/gtk_shell.h"
#include "storage/db.h"

namespace {

std::filesystem::path data_directory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / std::string(bv::kAppIdentifier);
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "share" /
         std::string(bv::kPackageName);
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The smoke tests drive the real windows with a script of their own, named by
// BRIVANT_DESKTOP_TEST_SCRIPT; nothing else can add script to the pages.
std::string test_script_from_environment() {
  const char* path = std::getenv("BRIVANT_DESKTOP_TEST_SCRIPT");
  if (path == nullptr || *path == '\0') return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) die(std::string("cannot read BRIVANT_DESKTOP_TEST_SCRIPT ") + path);
  bv::logger().warn("test script active: {}", path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

gboolean on_stop_signal(gpointer app) {
  bv::exit_application(*static_cast<std::shared_ptr<bv::AppHandle>*>(app), 0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  bv::init_logging(bv::LogStream::standard_output);
  bv::AppContext context;
  try {
    context = bv::build_app_context_on_large_stack(bv::embedded_frontend_files());
  } catch (const bv::Error& e) {
    die(e.message());
  }
  gtk_init(&argc, &argv);

  auto state = std::make_shared<bv::AppState>();
  state->data_dir = data_directory();
  try {
    state->db = bv::open_database_state(state->data_dir);
  } catch (const bv::Error& e) {
    die("Failed to open SQLite database: " + e.message());
  }
  state->window_contexts = std::make_shared<bv::WindowContextMap>();
  state->last_activity->store(bv::unix_now_secs());

  bv::GtkShellOptions options;
  options.context = context;
  options.web_data_dir = state->data_dir / "webview" / "data";
  options.web_cache_dir = state->data_dir / "webview" / "cache";
  options.test_script = test_script_from_environment();
  // Until the settings store lands, pages may not show desktop notifications.
  options.notifications_allowed = [] { return false; };
  std::unique_ptr<bv::GtkShell> shell;
  std::shared_ptr<bv::AppHandle> app;
  options.on_close_requested = [&app](std::string_view label) { return bv::handle_window_close_requested(*app, label); };
  options.on_window_destroyed = [&app](std::string_view label) { bv::handle_window_destroyed(*app, label); };
  options.on_last_window_closed = [&app] { bv::exit_application(app, 0); };
  try {
    shell = std::make_unique<bv::GtkShell>(std::move(options));
    app = std::make_shared<bv::AppHandle>(*shell);
    app->manage(state);
    shell->attach(app);
    shell->create_window(context.main_window);
    bv::build_tray(app, bv::ui_is_german(*state->db));
    bv::refresh_unread_badge(app, state->db);
    bv::spawn_detached(bv::initial_badge_refresh(app, state->db), "initial_badge_refresh");
  } catch (const bv::Error& e) {
    die("error while building brivant Desktop: " + e.message());
  }
  g_unix_signal_add(SIGTERM, on_stop_signal, &app);
  g_unix_signal_add(SIGINT, on_stop_signal, &app);
  const int status = shell->run();
  std::fflush(stdout);
  // Detached background work may still hold the runtime; end without unwinding it.
  std::_Exit(status);
}
