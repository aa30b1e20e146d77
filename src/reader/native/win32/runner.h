// Window mode on Windows: the reader window with WebView2 over the shared windowed run.
#pragma once

#include "http/server.h"

namespace program {

// The window runner: serves the assembled server in the background and shows it in the reader window
// until the window is closed. Every failure has been shown to the user when it returns.
void serveWindowsReader(http::Server& server);

// Before the flags are read: when the program has no standard error (started from a shortcut), the log goes
// to reader.log in the user's cache folder (Corvane\OfflineDocs, below 1 MiB, one older file reader.log.1);
// when it was started from a console without its output redirected, -version, -h and the flag errors are
// written to that console.
void takeStandardStreams();
// Leaves the console taken above, if any: the window must not end with it.
void leaveConsole();

}  // namespace program
