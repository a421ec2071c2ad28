#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <openssl/crypto.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/autostart.h"
#include "platform/command_bridge.h"
#include "platform/frontend_files.h"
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

}  // namespace

struct GtkShell::Impl {
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
  };

  GtkShellOptions options;
  std::thread::id ui_thread = std::this_thread::get_id();
  std::string invoke_key = new_invoke_key();
  std::string host_script = webkit_host_script(invoke_key);
  BridgeHost bridge;
  WebKitWebContext* web_context = nullptr;

  // UI thread only.
  std::map<std::string, Window, std::less<>> windows;
  std::map<WebKitUserContentManager*, std::string> labels_by_content;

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
      post([js, reply, envelope = bridge_reply_envelope(answer)] {
        JSCValue* result = jsc_value_new_string(js, envelope.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    route_bridge_call(bridge, label, std::move(message.command), std::move(message.args), std::move(channel));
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

  static void on_window_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "bv-label"));
    if (auto it = self->windows.find(label); it != self->windows.end()) {
      self->labels_by_content.erase(it->second.content);
      self->windows.erase(it);
    }
    self->bridge.subscriptions->forget_window(label);
    if (self->options.on_window_destroyed) self->options.on_window_destroyed(label);
  }

  // --- windows --------------------------------------------------------------------

  void create_window(const WindowSpec& spec) {
    if (windows.count(spec.label) != 0) fail("a window with the label `{}` already exists", spec.label);
    // Every window built here is an app view with the bridge. A meeting window shows a
    // remote page and needs a web context of its own without it; until that exists,
    // none is built.
    if (spec.label.starts_with("meeting-")) fail_text("meeting windows are not available yet");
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

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_set_data_full(G_OBJECT(window), "bv-label", g_strdup(spec.label.c_str()), g_free);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    if (spec.width > 0 && spec.height > 0) gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    if (spec.min_width > 0 && spec.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = spec.min_width;
      hints.min_height = spec.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_window_destroy), this);

    windows[spec.label] = Window{window, view, content};
    labels_by_content[content] = spec.label;
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + spec.url).c_str());
    gtk_widget_show_all(window);
    if (spec.focused) gtk_window_present(GTK_WINDOW(window));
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
      icons = g_list_append(icons, g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
      g_object_unref(loader);
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
};

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->set_default_icons();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", impl_->options.web_data_dir.c_str(), "base-cache-directory",
      impl_->options.web_cache_dir.c_str(), nullptr);
  impl_->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Every request decompresses from the table; the web view keeps no copies.
  webkit_web_context_set_cache_model(impl_->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl_->web_context, kAppScheme, &Impl::on_app_request, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  notify_init(std::string(kProductName).c_str());
}

GtkShell::~GtkShell() {
  for (auto& [label, window] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(window.window, impl_.get());
    gtk_widget_destroy(window.window);
  }
  if (notify_is_initted()) notify_uninit();
  g_object_unref(impl_->web_context);
}

void GtkShell::attach(std::shared_ptr<AppHandle> app) { impl_->bridge.app = std::move(app); }

void GtkShell::run() { gtk_main(); }

void GtkShell::quit() {
  impl_->post([] { gtk_main_quit(); });
}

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

void GtkShell::create_window(const WindowSpec& spec) {
  impl_->on_ui([&] { impl_->create_window(spec); });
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
