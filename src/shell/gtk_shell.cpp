#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <openssl/crypto.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/app_identity.h"
#include "app/app_state.h"
#include "app/autostart.h"
#include "app/ui_language.h"
#include "base/error.h"
#include "base/log.h"
#include "base/uuid.h"
#include "commands/command_bridge.h"
#include "platform/file_ops.h"
#include "platform/frontend_files.h"
#include "platform/private_files.h"
#include "shell/color_scheme.h"
#include "shell/host_script.h"

namespace bv {
namespace {

constexpr char kAppScheme[] = "bv";

// "*.[eE][mM][lL]": GTK 3 patterns are case-sensitive; mail files come in both cases.
std::string case_blind_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = static_cast<char>(g_ascii_tolower(c)), upper = static_cast<char>(g_ascii_toupper(c));
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, case_blind_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

std::string take_gerror(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Where the tray's pictures live for the indicator host to read: a folder only the
// user can enter, in the session's runtime directory when there is one.
std::filesystem::path make_runtime_folder(bool& made_here) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    const auto dir = std::filesystem::path(xdg) / std::string(kAppIdentifier);
    ensure_private_directory(dir);
    made_here = false;
    return dir;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(kAppIdentifier) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail_io(errno);  // mode 0700
  made_here = true;
  return pattern;
}

// The desktop's launcher count, where a dock or panel shows one: a signal on the
// session bus that nobody needs to answer.
constexpr char kLauncherEntryUri[] = "application://de.brivant.brivant.desktop.desktop";
constexpr char kLauncherEntryPath[] = "/de/brivant/brivant/desktop/launcher";

}  // namespace

struct GtkShell::Impl {
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
  };

  GtkShellOptions options;
  // The scheme the pages last applied: a window shows its background until its page
  // has drawn, so a dark profile never flashes light.
  bool dark_scheme = false;
  std::thread::id ui_thread = std::this_thread::get_id();
  std::string invoke_key = new_invoke_key();
  std::string host_script = webkit_host_script(invoke_key);
  BridgeHost bridge;
  WebKitWebContext* web_context = nullptr;
  WebKitWebContext* remote_context = nullptr;  // made with the first remote page

  // UI thread only.
  std::map<std::string, Window, std::less<>> windows;
  std::map<WebKitUserContentManager*, std::string> labels_by_content;

  // The tray, UI thread only.
  AppIndicator* indicator = nullptr;
  std::string tray_id;
  std::function<void(std::string_view)> on_tray_item;
  std::filesystem::path runtime_folder;
  bool runtime_folder_made_here = false;
  std::filesystem::path tray_picture;  // the file the indicator shows now
  std::optional<RgbaImage> default_icon;
  GDBusConnection* session_bus = nullptr;
  bool session_bus_tried = false;

  std::atomic<int> exit_status{0};
  std::atomic<bool> exit_requested{false};

  // Work for the UI thread in FIFO order, so an event emitted before a reply reaches
  // the page before that reply.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;

  explicit Impl(GtkShellOptions opts) : options(std::move(opts)) {
    bridge.subscriptions = std::make_shared<EventSubscriptions>();
    bridge.permissions = options.context.shell_permissions;
  }

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  void post(std::function<void()> work) {
    std::lock_guard lk(queue_mutex);
    queue.push_back(std::move(work));
    if (!drain_scheduled) {
      drain_scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lk(self->queue_mutex);
        if (self->queue.empty()) {
          self->drain_scheduled = false;
          return G_SOURCE_REMOVE;
        }
        work = std::move(self->queue.front());
        self->queue.pop_front();
      }
      try {
        work();
      } catch (const std::exception& e) {
        logger().error("work on the UI thread failed: {}", e.what());
      }
    }
  }

  // Runs `f` on the UI thread and waits for its result (or its bv::Error).
  template <typename F>
  auto on_ui(F f) -> decltype(f()) {
    using R = decltype(f());
    if (on_ui_thread()) return f();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future.get();
  }

  // Starts a clipboard request on the UI thread and waits for its answer from a
  // worker, at most `limit` from the moment the request went out: an owner that
  // never answers fails the call instead of hanging it, while a busy UI thread only
  // delays the start (as every call through `on_ui` waits for it). `request(promise)`
  // must fulfil the promise exactly once.
  template <typename R, typename Request>
  R ask_clipboard(std::chrono::milliseconds limit, Request request) {
    if (on_ui_thread()) fail_text("the clipboard must not be read on the UI thread");
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto sent = std::make_shared<std::promise<void>>();
    auto sent_future = sent->get_future();
    post([promise, sent, request = std::move(request)] {
      request(promise);
      sent->set_value();
    });
    sent_future.wait();
    if (future.wait_for(limit) != std::future_status::ready) {
      fail("the clipboard did not answer within {} s", std::chrono::duration<double>(limit).count());
    }
    return future.get();
  }

  Window& window_or_fail(std::string_view label) {
    auto it = windows.find(label);
    if (it == windows.end()) fail("window not found: {}", label);
    return it->second;
  }

  // --- the app scheme -------------------------------------------------------------

  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    const bool own_host = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
                          std::strcmp(g_uri_get_host(parsed), "app") == 0;
    // The raw, still percent-encoded path: the lookup decodes it exactly once.
    const std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
    if (parsed != nullptr) g_uri_unref(parsed);

    std::optional<FrontendResponse> response;
    if (own_host) {
      try {
        response = serve_frontend_path(self->options.context.frontend_files, path,
                                       self->options.context.content_security_policy);
      } catch (const Error& e) {
        logger().error("{}", e.message());
      }
    }
    if (!response) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(response->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, 200, "OK");
    webkit_uri_scheme_response_set_content_type(answer, response->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (response->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- calls from pages -------------------------------------------------------------

  static void answer_now(JSCValue* value, WebKitScriptMessageReply* reply, const std::string& text) {
    const std::string envelope = bridge_reply_envelope({false, Json(text).dump()});
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), envelope.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  }

  static gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Impl*>(data)->handle_call(content, value, reply);
    return TRUE;
  }

  void handle_call(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto owner = labels_by_content.find(content);
    if (owner == labels_by_content.end() || !bridge.app) {
      answer_now(value, reply, "the calling web view belongs to no window");
      return;
    }
    const std::string label = owner->second;
    const char* uri = webkit_web_view_get_uri(windows.at(label).view);
    if (uri == nullptr || !std::string_view(uri).starts_with(kAppOrigin)) {
      answer_now(value, reply, "calls are accepted only from the application's own pages");
      return;
    }
    if (!jsc_value_is_string(value)) {
      answer_now(value, reply, "malformed call from the page");
      return;
    }
    // The message may carry passwords: our copies are wiped as soon as they are read.
    char* raw = jsc_value_to_string(value);
    std::string text(raw);
    OPENSSL_cleanse(raw, std::strlen(raw));
    g_free(raw);
    BridgeMessage message;
    try {
      message = parse_bridge_message(text);
    } catch (const Error& e) {
      OPENSSL_cleanse(text.data(), text.size());
      answer_now(value, reply, e.message());
      return;
    }
    OPENSSL_cleanse(text.data(), text.size());
    const bool key_ok = invoke_key_matches(invoke_key, message.key);
    OPENSSL_cleanse(message.key.data(), message.key.size());
    if (!key_ok) {
      answer_now(value, reply, "invalid invoke key");
      return;
    }

    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    ReplyChannel channel([this, js, reply](CommandReply answer) {
      post([js, reply, envelope = bridge_reply_envelope(std::move(answer))] {
        JSCValue* result = jsc_value_new_string(js, envelope.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    if (holding_calls) {
      held_calls.push_back({label, std::move(message.command), std::move(message.args), std::move(channel)});
      return;
    }
    route_bridge_call(bridge, label, std::move(message.command), std::move(message.args), std::move(channel));
  }

  // Calls that came while the set-up ran.
  struct HeldCall {
    std::string label;
    std::string command;
    Json args;
    ReplyChannel reply;
  };
  bool holding_calls = false;
  std::vector<HeldCall> held_calls;

  void release_held_calls() {
    holding_calls = false;
    std::vector<HeldCall> calls = std::move(held_calls);
    held_calls.clear();
    for (HeldCall& call : calls) {
      route_bridge_call(bridge, call.label, std::move(call.command), std::move(call.args), std::move(call.reply));
    }
  }

  // --- navigation and permissions -------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* self = static_cast<Impl*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    const bool link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    switch (app_view_navigation(uri != nullptr ? uri : "", new_window, link_click)) {
      case NavigationVerdict::load:
        webkit_policy_decision_use(decision);
        break;
      case NavigationVerdict::open_with_system:
        webkit_policy_decision_ignore(decision);
        try {
          self->open_url(uri);
        } catch (const Error& e) {
          logger().warn("a link could not be handed to the system opener: {}", e.message());
        }
        break;
      case NavigationVerdict::ignore:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  // An app page has no business saving files behind the user's back (a blob the preview
  // cannot show, say); its own save buttons go through the core's file dialogs.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (view == nullptr || (uri != nullptr && g_str_has_prefix(uri, "bv:"))) {
      logger().info("a download started in an app view was cancelled");
      webkit_download_cancel(download);
    }
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    bool allow = false;
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
      allow = self->options.notifications_allowed && self->options.notifications_allowed();
    } else if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      allow = webkit_user_media_permission_is_for_audio_device(media) &&
              !webkit_user_media_permission_is_for_video_device(media);
    }
    allow ? webkit_permission_request_allow(request) : webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_STARTED) return;
    // A new document starts without listeners; the old page's subscriptions end.
    auto* self = static_cast<Impl*>(data);
    auto owner = self->labels_by_content.find(webkit_web_view_get_user_content_manager(view));
    if (owner != self->labels_by_content.end()) self->bridge.subscriptions->forget_window(owner->second);
  }

  static gboolean on_window_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "bv-label"));
    const bool close = !self->options.on_close_requested || self->options.on_close_requested(label);
    return close ? FALSE : TRUE;
  }

  static void on_window_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "bv-label"));
    if (auto it = self->windows.find(label); it != self->windows.end()) {
      self->labels_by_content.erase(it->second.content);
      self->windows.erase(it);
    }
    self->bridge.subscriptions->forget_window(label);
    if (self->options.on_window_destroyed) self->options.on_window_destroyed(label);
    if (!self->windows.empty()) return;
    if (self->options.on_last_window_closed) {
      self->options.on_last_window_closed();
    } else {
      self->request_exit(0);
    }
  }

  void request_exit(int status) {
    if (exit_requested.exchange(true)) return;
    exit_status.store(status);
    post([] { gtk_main_quit(); });
  }

  // --- tray -----------------------------------------------------------------------

  AppIndicator* tray_or_fail(std::string_view id) {
    if (indicator == nullptr || tray_id != id) fail("tray icon not found: {}", id);
    return indicator;
  }

  static void on_tray_item_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "bv-item"));
    if (self->on_tray_item) self->on_tray_item(id);
  }

  void install_tray_menu(const std::vector<TrayMenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* first = nullptr;
    for (const auto& item : items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(entry), "bv-item", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(&Impl::on_tray_item_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      gtk_widget_show(entry);
      if (first == nullptr) first = entry;
    }
    // Indicators report no click on the icon: a secondary activation (middle click)
    // chooses the first entry instead.
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator, first);
  }

  // Indicator hosts read the picture from a file: each picture gets a new name, so a
  // host that caches by name still shows the new one; the old file then goes.
  void install_tray_picture(const RgbaImage& picture) {
    const auto png = encode_png(picture);
    if (runtime_folder.empty()) runtime_folder = make_runtime_folder(runtime_folder_made_here);
    const std::string name = "tray-" + new_uuid_v4_hex();
    const auto path = runtime_folder / (name + ".png");
    UniqueFd fd = create_new_file(path);
    write_all(fd.get(), png);
    fd.close_checked();
    app_indicator_set_icon_theme_path(indicator, runtime_folder.c_str());
    app_indicator_set_icon_full(indicator, name.c_str(), std::string(kProductName).c_str());
    remove_tray_picture();
    tray_picture = path;
  }

  void remove_tray_picture() {
    if (tray_picture.empty()) return;
    std::error_code ec;
    std::filesystem::remove(tray_picture, ec);
    tray_picture.clear();
  }

  void remove_runtime_files() {
    remove_tray_picture();
    if (runtime_folder_made_here) {
      std::error_code ec;
      std::filesystem::remove(runtime_folder, ec);
    }
  }

  // The session bus, asked for once; none without a session (no launcher count, no
  // colour scheme from the desktop).
  GDBusConnection* session() {
    if (!session_bus_tried) {
      session_bus_tried = true;
      GError* error = nullptr;
      session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (session_bus == nullptr) logger().info("no session bus: {}", take_gerror(error));
    }
    return session_bus;
  }

  void announce_launcher_count(std::optional<std::int64_t> count) {
    if (session() == nullptr) return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(session_bus, nullptr, kLauncherEntryPath, "com.canonical.Unity.LauncherEntry",
                                       "Update", g_variant_new("(sa{sv})", kLauncherEntryUri, &properties), &error)) {
      fail("cannot announce the launcher count: {}", take_gerror(error));
    }
  }

  // --- windows --------------------------------------------------------------------

  void create_window(const WindowSpec& desc) {
    if (windows.count(desc.label) != 0) fail("a window with the label `{}` already exists", desc.label);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow_pattern = std::string(kAppOrigin) + "*";
    const gchar* allow_list[] = {allow_pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(host_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    if (!options.test_script.empty()) {
      WebKitUserScript* probe =
          webkit_user_script_new(options.test_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow_list, nullptr);
      webkit_user_content_manager_add_script(content, probe);
      webkit_user_script_unref(probe);
    }
    g_signal_connect(content, "script-message-with-reply-received::host", G_CALLBACK(&Impl::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "host", nullptr);

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    g_object_unref(content);  // the view holds it now
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_user_agent(settings, std::string(kUserAgent).c_str());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission_request), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    GtkWidget* window = toplevel_for(desc.label, desc.title, {desc.width, desc.height, desc.min_width, desc.min_height},
                                     desc.resizable, view);
    windows[desc.label] = Window{window, view, content};
    paint_background(windows[desc.label]);
    labels_by_content[content] = desc.label;
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + desc.url).c_str());
    gtk_widget_show_all(window);
    if (desc.focused) gtk_window_present(GTK_WINDOW(window));
  }

  // Until a page's first frame its window shows the style sheet's background of the
  // current scheme instead of white or the desktop theme's colour.
  void paint_background(const Window& w) const {
    const GdkRGBA light{0xF3 / 255.0, 0xF5 / 255.0, 0xF8 / 255.0, 1.0};
    const GdkRGBA dark{0x18 / 255.0, 0x18 / 255.0, 0x18 / 255.0, 1.0};
    webkit_web_view_set_background_color(w.view, dark_scheme ? &dark : &light);
    GtkStyleContext* style = gtk_widget_get_style_context(w.window);
    if (dark_scheme) {
      gtk_style_context_add_class(style, "bv-dark");
    } else {
      gtk_style_context_remove_class(style, "bv-dark");
    }
  }

  void load_window_scheme() {
    if (options.window_scheme_file.empty()) return;
    gchar* text = nullptr;
    gsize size = 0;
    if (g_file_get_contents(options.window_scheme_file.c_str(), &text, &size, nullptr)) {
      dark_scheme = std::string_view(text, size) == "dark";
      g_free(text);
    }
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window.bv-dark { background-color: #181818; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  void change_window_scheme(bool dark) {
    if (dark == dark_scheme) return;
    dark_scheme = dark;
    for (const auto& [label, window] : windows) paint_background(window);
    if (options.window_scheme_file.empty()) return;
    const std::string_view text = dark ? "dark" : "light";
    try {
      write_file_atomic(options.window_scheme_file,
                        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    } catch (const Error& e) {
      logger().warn("the window scheme was not kept for the next start: {}", e.message());
    }
  }

  struct WindowSizes {
    int width;
    int height;
    int min_width;
    int min_height;
  };

  GtkWidget* toplevel_for(const std::string& label, const std::string& title, WindowSizes sizes, bool resizable,
                          WebKitWebView* view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_set_data_full(G_OBJECT(window), "bv-label", g_strdup(label.c_str()), g_free);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    if (sizes.width > 0 && sizes.height > 0) gtk_window_set_default_size(GTK_WINDOW(window), sizes.width, sizes.height);
    if (sizes.min_width > 0 && sizes.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = sizes.min_width;
      hints.min_height = sizes.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), resizable ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The view is the window's focus widget from the start: keys typed into a window
    // just opened reach its page (a compose window's first words included).
    gtk_widget_set_can_focus(GTK_WIDGET(view), TRUE);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_window_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_window_destroy), this);
    return window;
  }

  // --- remote pages ---------------------------------------------------------------

  using NavigationRule = std::function<bool(std::string_view url)>;

  static const NavigationRule& navigation_rule(WebKitWebView* view) {
    return *static_cast<const NavigationRule*>(g_object_get_data(G_OBJECT(view), "bv-navigation-rule"));
  }

  // Every navigation, frames included, meets the window's rule; a new-window request
  // opens nothing, and a target the rule admits loads in this window instead.
  static gboolean on_remote_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    const bool allowed = navigation_rule(view)(target);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      if (allowed) webkit_web_view_load_uri(view, target.c_str());
    } else if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      logger().info("a remote page's navigation was blocked");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // A script's window.open asks for a new view here: none is made; a target the rule
  // admits loads in this window.
  static GtkWidget* on_remote_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && navigation_rule(view)(uri)) webkit_web_view_load_uri(view, uri);
    return nullptr;
  }

  // Camera and microphone while the page itself passes the rule; nothing else.
  static gboolean on_remote_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    const bool allow = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && uri != nullptr && navigation_rule(view)(uri);
    allow ? webkit_permission_request_allow(request) : webkit_permission_request_deny(request);
    return TRUE;
  }

  // A page from elsewhere gets a web context of its own: no app scheme, no host
  // script, no message handler, and nothing kept on disk.
  void create_remote_page_window(const RemotePageSpec& desc) {
    if (windows.count(desc.label) != 0) fail("a window with the label `{}` already exists", desc.label);
    if (!desc.allow_navigation) fail_text("a remote page needs a navigation rule");
    if (remote_context == nullptr) remote_context = webkit_web_context_new_ephemeral();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", remote_context, nullptr));
    g_object_set_data_full(G_OBJECT(view), "bv-navigation-rule", new NavigationRule(desc.allow_navigation),
                           +[](gpointer rule) { delete static_cast<NavigationRule*>(rule); });
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Popups reach the policy below, which opens no window for any of them.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_remote_decide_policy), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_remote_permission_request), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_remote_create), nullptr);
    GtkWidget* window =
        toplevel_for(desc.label, desc.title, {desc.width, desc.height, desc.min_width, desc.min_height}, true, view);
    windows[desc.label] = Window{window, view, nullptr};
    webkit_web_view_load_uri(view, desc.url.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  GtkWindow* dialog_parent() {
    auto it = windows.find("main");
    return it != windows.end() ? GTK_WINDOW(it->second.window) : nullptr;
  }

  template <typename R>
  R run_file_dialog(std::function<GtkFileChooserNative*()> build, std::function<R(GtkFileChooser*)> collect) {
    if (on_ui_thread()) fail_text("file dialogs must not be opened on the UI thread");
    struct Pending {
      std::promise<R> promise;
      std::function<R(GtkFileChooser*)> collect;
    };
    auto* pending = new Pending{{}, std::move(collect)};
    auto future = pending->promise.get_future();
    post([build = std::move(build), pending] {
      GtkFileChooserNative* dialog = build();
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                         auto* job = static_cast<Pending*>(p);
                         job->promise.set_value(response == GTK_RESPONSE_ACCEPT ? job->collect(GTK_FILE_CHOOSER(d))
                                                                                : R{});
                         delete job;
                         g_object_unref(d);
                       }),
                       pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return future.get();
  }

  void open_url(std::string_view url) {
    if (!is_openable_url(url)) fail_text("URL scheme not allowed for the system opener");
    // No shell: the URL is one argument of its own.
    const std::string target(url);
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
      fail("cannot start the system opener: {}", take_gerror(error));
    }
  }

  void set_default_icons() {
    GList* icons = nullptr;
    for (const auto& file : embedded_icon_files()) {
      const std::string png = decompress_embedded_file(file);
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      GError* error = nullptr;
      const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
                      gdk_pixbuf_loader_close(loader, &error);
      if (!ok) {
        g_object_unref(loader);
        g_list_free_full(icons, g_object_unref);
        fail("cannot load the window icon {}: {}", file.path, take_gerror(error));
      }
      GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (!default_icon || static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)) > default_icon->width) {
        default_icon = decode_png({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
      }
      icons = g_list_append(icons, g_object_ref(pixbuf));
      g_object_unref(loader);
    }
    // The largest is also the tray's picture.
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
};

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->set_default_icons();
  impl_->load_window_scheme();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", impl_->options.web_data_dir.c_str(), "base-cache-directory",
      impl_->options.web_cache_dir.c_str(), nullptr);
  impl_->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // A small memory cache: without one, the pages' module preloads are thrown away and
  // every module is decompressed and fetched again (24 requests at start instead of 13).
  webkit_web_context_set_cache_model(impl_->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // The pages detect the user's language from navigator.language.
  if (const std::string tag = system_locale_language_tag(); !tag.empty()) {
    const gchar* languages[] = {tag.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(impl_->web_context, languages);
  }
  webkit_web_context_register_uri_scheme(impl_->web_context, kAppScheme, &Impl::on_app_request, impl_.get(), nullptr);
  g_signal_connect(impl_->web_context, "download-started", G_CALLBACK(&Impl::on_download_started), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  notify_init(std::string(kProductName).c_str());
  follow_desktop_color_scheme(impl_->session());
}

GtkShell::~GtkShell() {
  for (auto& [label, window] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(window.window, impl_.get());
    gtk_widget_destroy(window.window);
  }
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  impl_->remove_runtime_files();
  if (impl_->session_bus != nullptr) g_object_unref(impl_->session_bus);
  if (notify_is_initted()) notify_uninit();
  g_object_unref(impl_->web_context);
  if (impl_->remote_context != nullptr) g_object_unref(impl_->remote_context);
}

void GtkShell::attach(std::shared_ptr<AppHandle> app) { impl_->bridge.app = std::move(app); }

void GtkShell::hold_calls() { impl_->holding_calls = true; }

void GtkShell::release_calls() { impl_->release_held_calls(); }

int GtkShell::run() {
  gtk_main();
  impl_->remove_runtime_files();
  return impl_->exit_status.load();
}

void GtkShell::exit_app(int status) { impl_->request_exit(status); }

void GtkShell::emit_to_all(std::string_view event, const Json& payload) {
  std::vector<std::pair<std::string, std::string>> scripts;
  for (const auto& target : impl_->bridge.subscriptions->targets(event)) {
    scripts.emplace_back(target.label, event_delivery_script(event_record_json(event, target.id, payload)));
  }
  if (scripts.empty()) return;
  impl_->post([impl = impl_.get(), scripts = std::move(scripts)] {
    for (const auto& [label, script] : scripts) {
      auto it = impl->windows.find(label);
      if (it == impl->windows.end()) continue;
      webkit_web_view_evaluate_javascript(it->second.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

bool GtkShell::window_exists(std::string_view label) {
  return impl_->on_ui([&] { return impl_->windows.count(label) != 0; });
}

void GtkShell::create_window(const WindowSpec& desc) {
  impl_->on_ui([&] { impl_->create_window(desc); });
}

void GtkShell::create_remote_page_window(const RemotePageSpec& desc) {
  impl_->on_ui([&] { impl_->create_remote_page_window(desc); });
}

void GtkShell::close_window(std::string_view label) {
  // Checked now, destroyed from the queue: the caller may be the window's own web
  // view in the middle of a call.
  impl_->on_ui([&] { impl_->window_or_fail(label); });
  impl_->post([impl = impl_.get(), label = std::string(label)] {
    if (auto it = impl->windows.find(label); it != impl->windows.end()) gtk_widget_destroy(it->second.window);
  });
}

void GtkShell::show_window(std::string_view label) {
  impl_->on_ui([&] { gtk_widget_show(impl_->window_or_fail(label).window); });
}

void GtkShell::unminimize_window(std::string_view label) {
  impl_->on_ui([&] { gtk_window_deiconify(GTK_WINDOW(impl_->window_or_fail(label).window)); });
}

void GtkShell::focus_window(std::string_view label) {
  impl_->on_ui([&] { gtk_window_present(GTK_WINDOW(impl_->window_or_fail(label).window)); });
}

void GtkShell::set_window_title(std::string_view label, std::string_view title) {
  impl_->on_ui([&] {
    gtk_window_set_title(GTK_WINDOW(impl_->window_or_fail(label).window), std::string(title).c_str());
  });
}

void GtkShell::hide_window(std::string_view label) {
  impl_->on_ui([&] { gtk_widget_hide(impl_->window_or_fail(label).window); });
}

std::vector<std::string> GtkShell::window_labels() {
  return impl_->on_ui([&] {
    std::vector<std::string> labels;
    for (const auto& [label, window] : impl_->windows) labels.push_back(label);
    return labels;
  });
}

void GtkShell::set_window_badge(std::string_view label, const std::optional<WindowBadge>& badge) {
  impl_->on_ui([&] {
    impl_->window_or_fail(label);
    // The launcher count is the application's; the painted overlay has no place here.
    impl_->announce_launcher_count(badge ? std::optional<std::int64_t>(badge->count) : std::nullopt);
  });
}

void GtkShell::create_tray(const TraySpec& desc) {
  impl_->on_ui([&] {
    if (impl_->indicator != nullptr) fail("a tray icon already exists: {}", impl_->tray_id);
    // Until a picture is given, the installed theme icon of the application.
    const std::string app_id(kAppIdentifier);
    impl_->indicator = app_indicator_new(app_id.c_str(), app_id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    impl_->tray_id = desc.id;
    impl_->on_tray_item = desc.on_menu_item;
    impl_->install_tray_menu(desc.menu);
    app_indicator_set_title(impl_->indicator, desc.tooltip.c_str());
    if (desc.icon) impl_->install_tray_picture(*desc.icon);
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  });
}

bool GtkShell::tray_exists(std::string_view id) {
  return impl_->on_ui([&] { return impl_->indicator != nullptr && impl_->tray_id == id; });
}

void GtkShell::set_tray_menu(std::string_view id, const std::vector<TrayMenuItem>& menu) {
  impl_->on_ui([&] {
    impl_->tray_or_fail(id);
    impl_->install_tray_menu(menu);
  });
}

void GtkShell::set_tray_tooltip(std::string_view id, std::string_view text) {
  impl_->on_ui([&] { app_indicator_set_title(impl_->tray_or_fail(id), std::string(text).c_str()); });
}

void GtkShell::set_tray_icon(std::string_view id, const RgbaImage& icon) {
  impl_->on_ui([&] {
    impl_->tray_or_fail(id);
    impl_->install_tray_picture(icon);
  });
}

void GtkShell::set_window_scheme(bool dark) {
  impl_->on_ui([&] { impl_->change_window_scheme(dark); });
}

std::optional<RgbaImage> GtkShell::default_window_icon() { return impl_->default_icon; }

std::vector<std::string> GtkShell::read_clipboard_uris(std::chrono::milliseconds limit) {
  using Answer = std::vector<std::string>;
  return impl_->ask_clipboard<Answer>(limit, [](std::shared_ptr<std::promise<Answer>> promise) {
    gtk_clipboard_request_uris(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, gchar** uris, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Answer>>> held(static_cast<std::shared_ptr<std::promise<Answer>>*>(data));
          Answer answer;
          for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) answer.emplace_back(*uri);
          (*held)->set_value(std::move(answer));
        },
        new std::shared_ptr<std::promise<Answer>>(std::move(promise)));
  });
}

std::optional<std::vector<std::uint8_t>> GtkShell::read_clipboard_png(std::chrono::milliseconds limit) {
  using Answer = std::optional<std::vector<std::uint8_t>>;
  return impl_->ask_clipboard<Answer>(limit, [](std::shared_ptr<std::promise<Answer>> promise) {
    gtk_clipboard_request_image(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, GdkPixbuf* picture, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Answer>>> held(static_cast<std::shared_ptr<std::promise<Answer>>*>(data));
          Answer answer;
          gchar* png = nullptr;
          gsize size = 0;
          GError* error = nullptr;
          if (picture != nullptr && gdk_pixbuf_save_to_buffer(picture, &png, &size, "png", &error, nullptr)) {
            answer.emplace(reinterpret_cast<const std::uint8_t*>(png), reinterpret_cast<const std::uint8_t*>(png) + size);
            g_free(png);
          } else if (picture != nullptr) {
            logger().warn("the clipboard picture could not be converted: {}", take_gerror(error));
          }
          (*held)->set_value(std::move(answer));
        },
        new std::shared_ptr<std::promise<Answer>>(std::move(promise)));
  });
}

void GtkShell::post_to_ui(std::function<void()> work) { impl_->post(std::move(work)); }

std::vector<std::string> GtkShell::pick_open_files(std::string_view title, const std::vector<FileFilter>& filters,
                                                   bool multiple) {
  return impl_->run_file_dialog<std::vector<std::string>>(
      [impl = impl_.get(), title = std::string(title), filters, multiple] {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), impl->dialog_parent(),
                                                                   GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
        add_filters(GTK_FILE_CHOOSER(dialog), filters);
        return dialog;
      },
      [](GtkFileChooser* chooser) {
        std::vector<std::string> paths;
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* n = names; n != nullptr; n = n->next) paths.emplace_back(static_cast<const char*>(n->data));
        g_slist_free_full(names, g_free);
        return paths;
      });
}

std::optional<std::string> GtkShell::pick_save_file(std::string_view title, std::string_view suggested_name,
                                                    const std::vector<FileFilter>& filters) {
  return impl_->run_file_dialog<std::optional<std::string>>(
      [impl = impl_.get(), title = std::string(title), name = std::string(suggested_name), filters] {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), impl->dialog_parent(),
                                                                   GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
        add_filters(GTK_FILE_CHOOSER(dialog), filters);
        return dialog;
      },
      [](GtkFileChooser* chooser) -> std::optional<std::string> {
        gchar* name = gtk_file_chooser_get_filename(chooser);
        if (name == nullptr) return std::nullopt;
        std::string path(name);
        g_free(name);
        return path;
      });
}

void GtkShell::show_notification(std::string_view summary, std::string_view body) {
  impl_->post([summary = std::string(summary), body = std::string(body)] {
    NotifyNotification* note =
        notify_notification_new(summary.c_str(), body.c_str(), std::string(kAppIdentifier).c_str());
    GError* error = nullptr;
    if (!notify_notification_show(note, &error)) {
      logger().warn("desktop notification not shown: {}", take_gerror(error));
    }
    g_object_unref(note);
  });
}

void GtkShell::open_url(std::string_view url) { impl_->open_url(url); }

bool GtkShell::autostart_enabled() {
  try {
    return autostart_is_enabled(autostart_directory());
  } catch (const Error&) {
    return false;
  }
}

void GtkShell::set_autostart_enabled(bool enabled) {
  const auto dir = autostart_directory();
  if (!enabled) {
    autostart_disable(dir);
    return;
  }
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) fail("cannot find the running program: {}", ec.message());
  autostart_enable(dir, program);
}

}  // namespace bv
