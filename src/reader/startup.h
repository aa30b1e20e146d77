// Start-up: the command line, the handler chain, the run modes, and the helpers other parts share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "docsite/docsite.h"
#include "http/server.h"

namespace program {

// The content version of the carried site tree.
extern const char* const kBuiltInContentVersion;

// The window runner: installed by the window build's initialisation, absent in a plain server build.
// With it comes the update layer that wraps the chain of window builds. The runner returns false when no
// window could be shown (a GTK build without a display) before it touched the server: the program then
// runs headless exactly as with -open=false.
using WindowRunner = std::function<bool(http::Server&)>;
using UpdateLayer =
    std::function<http::HandlerPtr(std::string version, http::HandlerPtr next, docsite::SiteHandlerBuilder serve)>;
// The offline import of builds with the update layer (-install FILE): given the built-in content version
// and the transport file, it stores the package and returns a line that says what it stored.
using PackageImport = std::function<base::Result<std::string>(std::string version, const std::string& file)>;
struct WindowHook {
    WindowRunner run;
    UpdateLayer wrap;
    PackageImport importPackage;  // docupdate::importPackage where `wrap` is docupdate::Wrap
};
void installWindowRunner(WindowHook hook);
// The build's initialisation, made by the program's entry on the process's first thread before the command
// line is read: that thread stays the main task's for the whole run, so a window and its message loop run on
// it. Defined by a file that the build selects: a window build's installs its runner with the update layer
// (src/reader/native/win32/runner.cpp, src/reader/native/gtk/init.cpp), the plain build's does nothing
// (src/reader/native/plain_init.cpp).
void initWindowBuild();
const WindowHook* windowRunner();  // null when none is installed

// The server settings of the program: the four time-outs, kept-alive connections.
http::ServerConfig serverConfig(const std::string& addr, http::HandlerPtr handler);

// Opens the URL in the user's default browser without waiting.
base::Status openBrowser(const std::string& url);
// True when the error is the system's "address already in use".
bool isAddrInUse(const base::Error& err);
// One GET with a 2-second limit: true when any answer arrives.
bool checkServiceAvailable(const std::string& url);

// The program: returns the exit status (0, 1 after a fatal line, 2 after a flag error).
int run(const std::string& program, const std::vector<std::string>& args);

}  // namespace program
