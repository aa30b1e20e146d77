// Bringing the reader window to the front with the keyboard when a later start asks for it. Apart, because
// the X11 headers' macros (Status, None, Bool) clash with our names.
#pragma once

#include <gtk/gtk.h>

namespace program::gtk {

// On X11 with the server's present time, which a window manager's focus-stealing prevention accepts as the
// user's; elsewhere as the toolkit does it.
void raiseWindow(GtkWindow* window);

}  // namespace program::gtk
