/*
 * Presents a window, stamped with the X server's time under X11.
 */
#include "reader/native/gtk/raise.h"

#include <gdk/gdkx.h>

namespace program::gtk {

void raiseWindow(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    // Null before the window is realised; the server-time call accepts only X11 surfaces.
    if (surface && GDK_IS_X11_WINDOW(surface))
        gtk_window_present_with_time(window, gdk_x11_get_server_time(surface));
    else
        gtk_window_present(window);
}

}  // namespace program::gtk
