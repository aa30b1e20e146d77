// The window library (reader-window.so): the GTK window, its find bar, downloads and raising, linked with
// GTK 3 and WebKitGTK. It carries no copy of the program's own layers: its references to them (the log,
// the platform layer, window mode, the journal) resolve against the program that opens it, which exports
// them (the window build's programs are linked with a dynamic list of the program's namespaces).
#pragma once

#include "http/server.h"

namespace program::gtk {

inline constexpr char kWindowLibraryFile[] = "reader-window.so";
inline constexpr char kWindowLibraryEntry[] = "corvane_reader_window";

}  // namespace program::gtk

// The library's entry: window mode with the GTK window on the assembled, unstarted server. False, after a
// line on standard error, when no display can be opened (nothing was served).
extern "C" bool corvane_reader_window(http::Server& server);
