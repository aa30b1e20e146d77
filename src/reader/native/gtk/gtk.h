// The Linux reader window: GTK 3 with a WebKitGTK view, behind the native boundary of window mode.
#pragma once

#include "http/server.h"
#include "reader/windowed.h"

namespace reader::gtk {

// The four native functions of the GTK window, no loader library, and the data folder "WebKit".
NativeWindow nativeWindow();

// The window runner: window mode with the GTK window. False, after a line on standard error, when no
// display can be opened: the caller then serves headless.
bool serveGtkReader(http::Server& server);

// Installs serveGtkReader and the update layer as the program's window hook.
void installWindow();

}  // namespace reader::gtk
