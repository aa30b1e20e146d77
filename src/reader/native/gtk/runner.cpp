// The Linux window build's runner, linked into the program: window mode opens the window library and runs
// its window; everything else (a headless start, -version, -install) never loads GTK or WebKitGTK.
#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "log/log.h"
#include "docupdate/docupdate.h"
#include "platform/platform.h"
#include "reader/native/gtk/gtk.h"
#include "reader/native/gtk/language.h"
#include "reader/native/gtk/proxy.h"
#include "reader/native/gtk/window_library.h"
#include "reader/startup.h"

namespace program::gtk {

namespace {

using Entry = decltype(&corvane_reader_window);

// Beside the program when it is there (a build tree); else, for a program in a bin folder, in the package's
// private folder below the same prefix (/usr/bin/x: /usr/lib/x86_64-linux-gnu/corvane-offline-docs/, as
// the build names it); else beside it. Exactly one file is tried, so that a failure names it.
std::string windowLibraryPath(const std::string& executable) {
    const std::string folder = platform::parentFolder(executable);
    const std::string beside = platform::joinPath({folder, kWindowLibraryFile});
    if (::access(beside.c_str(), F_OK) == 0) return beside;
    const std::string_view name = std::string_view(folder).substr(folder.rfind('/') + 1);
    if (name != "bin") return beside;
    return platform::joinPath({platform::parentFolder(folder), CORVANE_WINDOW_LIBRARY_DIR, kWindowLibraryFile});
}

// The loader's reason, without the file's name when it begins with it (the line names the file already).
std::string loaderReason(const std::string& path) {
    const char* error = dlerror();
    std::string reason = error ? error : "unknown error";
    if (reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
    return reason;
}

// The window library's entry, opened once and kept for the rest of the run (GTK cannot be unloaded); an
// error that names the file and the loader's reason when it cannot be had.
base::Result<Entry> openWindowLibrary() {
    auto executable = platform::executablePath();
    if (!executable) return base::fail("the program's own path: " + executable.error().text);
    const std::string path = windowLibraryPath(*executable);
    // Every reference resolved now: a missing symbol fails here, not in the middle of the window's run.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return base::fail(path + ": " + loaderReason(path));
    void* entry = dlsym(library, kWindowLibraryEntry);
    if (!entry) return base::fail(path + ": " + loaderReason(path));
    return reinterpret_cast<Entry>(entry);
}

}  // namespace

bool serveGtkReader(http::Server& server) {
    static const base::Result<Entry> entry = openWindowLibrary();
    if (!entry) {
        base::log::line(std::string(text(native::DialogText::noWindowLibrary)) + entry.error().text);
        return false;
    }
    return (*entry)(server);
}

void installWindow() {
    installGioProxy();
    WindowHook hook;
    hook.run = serveGtkReader;
    hook.wrap = docupdate::Wrap;
    hook.importPackage = docupdate::importPackage;
    installWindowRunner(std::move(hook));
}

}  // namespace program::gtk
