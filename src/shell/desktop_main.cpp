// brivant-desktop: the core in GTK windows. One instance per user session: a later
// start hands its command line to the running one and ends. The first builds the
// fixed configuration on its own large-stack thread, opens the main window, runs the
// set-up hook on a thread of its own (the pages' calls wait for it) and then the tray,
// beside the GTK loop that runs until the main window is gone or it is asked to stop.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/app_config.h"
#include "app/app_exit.h"
#include "app/app_state.h"
#include "app/mailto.h"
#include "app/panic_hook.h"
#include "app/single_instance.h"
#include "app/tray.h"
#include "app/ui_language.h"
#include "app/window_contexts.h"
#include "app/window_events.h"
#include "base/error.h"
#include "base/log.h"
#include "lifecycle/setup.h"
#include "shell/gtk_shell.h"

namespace {

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// GLib, GTK and WebKit report through GLib's log; their records join ours, filtered
// as library records.
GLogWriterOutput write_library_record(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain = "glib", message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // binary fields are not text
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  auto severity = spdlog::level::debug;
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    severity = spdlog::level::err;
  } else if ((level & G_LOG_LEVEL_WARNING) != 0) {
    severity = spdlog::level::warn;
  } else if ((level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
    severity = spdlog::level::info;
  }
  bv::log_library_record(severity, domain, message);
  return G_LOG_WRITER_HANDLED;
}

bv::ForwardedStart this_start(int argc, char** argv) {
  bv::ForwardedStart start;
  start.args.assign(argv, argv + argc);
  std::error_code ec;
  start.cwd = std::filesystem::current_path(ec).string();
  return start;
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

[[noreturn]] void run(int argc, char** argv) {
  bv::init_logging(bv::LogStream::standard_output);
  g_log_set_writer_func(&write_library_record, nullptr, nullptr);

  // The first start's command line is only ever forwarded, never examined.
  const auto data_dir = bv::choose_data_directory();
  bv::InstanceClaim instance;
  try {
    instance = bv::claim_single_instance(bv::single_instance_socket_path(data_dir), this_start(argc, argv));
  } catch (const bv::Error& e) {
    std::fprintf(stderr, "brivant Desktop is already running and did not take this start: %s\n", e.what());
    std::_Exit(1);
  }
  if (!instance.first) std::_Exit(0);

  bv::AppContext context;
  try {
    context = bv::build_app_context_on_large_stack(bv::embedded_frontend_files());
  } catch (const bv::Error& e) {
    die(e.message());
  }
  gtk_init(&argc, &argv);

  bv::GtkShellOptions options;
  options.context = context;
  options.web_data_dir = data_dir / "webview" / "data";
  options.web_cache_dir = data_dir / "webview" / "cache";
  options.window_scheme_file = data_dir / "webview" / "scheme";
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
    shell->attach(app);
    shell->create_window(context.main_window);
  } catch (const bv::Error& e) {
    die("error while building brivant Desktop: " + bv::error_chain_text(e));
  }
  // The set-up (the database, the vault, whose keyring may ask the person for a
  // password first) runs beside the GTK loop, so the window is drawn behind the
  // keyring's prompt; the pages' calls wait for it, and the tray, the background tasks
  // and the hand-over of later starts follow it.
  shell->hold_calls();
  std::thread([app, gtk = shell.get(), guard = instance.guard.get()] {
    try {
      bv::setup_app(app, bv::system_setup_options());
    } catch (const bv::Error& e) {
      die("error while building brivant Desktop: " + bv::error_chain_text(e));
    }
    gtk->post_to_ui([app, gtk, guard] {
      try {
        const auto state = app->state();
        bv::build_tray(app, bv::ui_is_german(*state->db));
        bv::refresh_unread_badge(app, state->db);
        bv::start_background_tasks(app);
      } catch (const bv::Error& e) {
        die("error while building brivant Desktop: " + bv::error_chain_text(e));
      }
      gtk->release_calls();
      if (guard != nullptr) {
        guard->listen([app](bv::ForwardedStart start) {
          app->shell().post_to_ui(
              [app, start = std::move(start)] { bv::handle_second_instance_args(app, start.args, start.cwd); });
        });
      }
    });
  }).detach();
  g_unix_signal_add(SIGTERM, on_stop_signal, &app);
  g_unix_signal_add(SIGINT, on_stop_signal, &app);
  const int status = shell->run();
  std::fflush(stdout);
  // Detached background work may still hold the runtime; end without unwinding it.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) { run(argc, argv); }
