#include "shell/color_scheme.h"

#include <gtk/gtk.h>

#include <cstring>

#include "base/log.h"

namespace bv {
namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";

// What GTK said before the portal spoke: "no preference" goes back to it.
gboolean gtk_own_preference = FALSE;

// The portal answers 1 for dark, 2 for light, 0 for no preference; older portals
// wrap the value in one more variant.
void apply_portal_value(GVariant* value) {
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(inner);
    const gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : gtk_own_preference;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  }
  g_variant_unref(inner);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (std::strcmp(ns, kAppearance) == 0 && std::strcmp(key, kColorScheme) == 0) apply_portal_value(value);
  g_variant_unref(value);
}

void read_preference(GDBusConnection* bus, const char* method);

void on_read(GObject* source, GAsyncResult* result, gpointer method) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    // Portals before version 2 know only Read.
    const bool retry = std::strcmp(static_cast<const char*>(method), "ReadOne") == 0 &&
                       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    logger().info("no colour scheme from the settings portal: {}", error->message);
    g_error_free(error);
    if (retry) read_preference(G_DBUS_CONNECTION(source), "Read");
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  apply_portal_value(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void read_preference(GDBusConnection* bus, const char* method) {
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, method,
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &on_read, const_cast<char*>(method));
}

}  // namespace

void follow_desktop_color_scheme(GDBusConnection* bus) {
  if (bus == nullptr) return;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &gtk_own_preference, nullptr);
  g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
                                     G_DBUS_SIGNAL_FLAGS_NONE, &on_setting_changed, nullptr, nullptr);
  read_preference(bus, "ReadOne");
}

}  // namespace bv
