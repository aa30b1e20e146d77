// The Linux reader window: GTK 3 with a WebKitGTK view, behind the native boundary of window mode.
#pragma once

#include <string>

#include "http/server.h"
#include "reader/windowed.h"

namespace program::gtk {

// The four native functions of the GTK window, no loader library, and the data folder "WebKit".
NativeWindow nativeWindow();

// The window runner: window mode with the GTK window. False, after a line on standard error, when no
// display can be opened: the caller then serves headless.
bool serveGtkReader(http::Server& server);

// A test program's journal: one line for each thing the window did that cannot be seen from outside (the
// find bar's count, a zoom step, a download's end, a reload after a crash, the context menu's content).
// The shipped program sets none.
void setJournal(void (*write)(const std::string& line));

// Installs serveGtkReader and the update layer as the program's window hook.
void installWindow();

}  // namespace program::gtk
