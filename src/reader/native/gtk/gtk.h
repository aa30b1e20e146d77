// The Linux reader window as the program sees it. GTK 3 and WebKitGTK are not linked into the program: the
// window is a library of its own (window_library.h), opened only when window mode starts, so that a
// headless start, -version and -install load none of the toolkit's libraries.
#pragma once

#include <string>

#include "http/server.h"

namespace program::gtk {

// The window runner: opens the window library and runs window mode with the GTK window. False, after a line
// on standard error, when the library cannot be loaded or no display can be opened: the caller then serves
// headless.
bool serveGtkReader(http::Server& server);

// A test program's journal: one line for each thing the window did that cannot be seen from outside (the
// find bar's count, a zoom step, a download's end, a reload after a crash, the context menu's content, the
// first paint after a load). The shipped program sets none.
void setJournal(void (*write)(const std::string& line));

// Installs serveGtkReader and the update layer as the program's window hook.
void installWindow();

}  // namespace program::gtk
