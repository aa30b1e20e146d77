// Window mode on Windows: the reader window with WebView2 over the shared windowed run.
#pragma once

#include "http/server.h"

namespace reader {

// The window runner: serves the assembled server in the background and shows it in the reader window
// until the window is closed. Every failure has been shown to the user when it returns.
void serveWindowsReader(http::Server& server);

}  // namespace reader
