// The desktop's light/dark preference for the pages: GTK's prefer-dark setting is what
// the web views' `prefers-color-scheme` follows, so it is kept in step with the
// settings portal's color-scheme whenever a portal answers on the session bus.
// Without one, GTK's own setting stands. Only the desktop shell links this.
#pragma once

#include <gio/gio.h>

namespace bv {

// Reads the portal's preference once (asynchronously) and follows its changes for the
// life of `bus`; a null bus changes nothing.
void follow_desktop_color_scheme(GDBusConnection* bus);

}  // namespace bv
