// Window mode, shared by the window builds of every platform: check the web view, prepare its data folder,
// put the language route in front of the chain, listen (on a system-chosen port when the address is taken),
// serve in the background, show the window at the bound address, and close the server on every way out.
// The platform's window code supplies the native functions; nothing here names a Win32 or GTK type.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/server.h"

namespace program {

// The native boundary: plain C-callable functions of one platform's window code, called on the program's
// first thread, one at a time. Texts going in are NUL-terminated UTF-16, owned by the caller for the call.
struct NativeWindow {
    // 1: the web view can be used; 0: it cannot, and the user has been told.
    int (*docsRuntimeReady)(const char16_t* loaderPath) = nullptr;
    // The system's interface language as a tag ("de-DE"), or empty; owned by the native side, copied at once.
    const char* (*docsSystemLanguage)() = nullptr;
    // Shows the reader window on the start URL, its web view keeping its data in the folder; returns when
    // the window's message loop has ended.
    void (*docsWindow)(const char16_t* startUrl, const char16_t* dataFolder) = nullptr;
    // Shows an error text; returns when the user has closed it.
    void (*docsError)(const char16_t* text) = nullptr;
    // When the configured port is taken: 1 when a reader window of this user and session serves that port and
    // has been brought to the front, so that this start ends; 0 when another program holds it. May be null.
    int (*docsRaiseRunning)(int port) = nullptr;
    // The web view's loader library beside the executable ("WebView2Loader.dll"); empty where the platform
    // has none, and docsRuntimeReady then gets an empty path.
    std::string loaderName;
    // The web view's data folder inside Corvane/OfflineDocs in the user's cache folder ("WebView2").
    std::string dataFolderName;
};

enum class WindowedEnd {
    windowClosed,  // the window was shown and closed
    failed,        // a step failed and was shown through docsError
    noWebView,     // docsRuntimeReady said no: nothing was created, listened on or served
    handedOver,    // a running reader serves the configured port and was brought to the front
};

// Where the run keeps its files. The window builds leave both empty: the user's own folders. Tests and the
// composed test program name folders of their own.
struct WindowedFolders {
    std::string cacheFolder;   // holds Corvane/OfflineDocs/<dataFolderName>; empty: the user's cache folder
    std::string languageFile;  // the language route's file; empty: the one in the user's configuration folder
};

// Window mode's listener: the configured address, or, when another program holds it or the system keeps it
// from this program (platform::isAddrReserved), a port of the system's choosing on the same host. Any other
// failure is final. `listen` is the server's own; tests put a stand-in in its place.
using ListenFn = std::function<base::Result<http::Listener>(const std::string& addr)>;
base::Result<http::Listener> openWindowListener(const std::string& addr, const ListenFn& listen = http::listen);

// Runs window mode with the assembled, unstarted server.
WindowedEnd serveWindowed(http::Server& server, const NativeWindow& native, const WindowedFolders& folders = {});

// UTF-8 to UTF-16 for the native calls; c_str() of the result is NUL-terminated. A byte that begins no
// valid UTF-8 sequence becomes U+FFFD; a NUL character is an internal error that ends the program.
std::u16string wide(std::string_view utf8);
// UTF-16 from the native side back to UTF-8 (for window code whose toolkit speaks UTF-8); an unpaired
// surrogate becomes U+FFFD.
std::string narrow(std::u16string_view utf16);

}  // namespace program
