// Window mode on Windows: the reader window with WebView2 over the shared windowed run.
#pragma once

#include "http/server.h"

namespace reader {

// The window runner: serves the assembled server in the background and shows it in the reader window
// until the window is closed. Every failure has been shown to the user when it returns.
void serveWindowsReader(http::Server& server);

// The window build's initialisation, made by the program's entry on the process's first thread before the
// command line is read: that thread stays the main task's for the whole run, so the window, its message loop
// and every WebView2 callback run on it. Installs serveWindowsReader with the update layer.
void initWindowBuild();

}  // namespace reader
