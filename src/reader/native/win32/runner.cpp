#include "reader/native/win32/runner.h"

#include "docupdate/docupdate.h"
#include "reader/native/win32/native.h"
#include "reader/startup.h"
#include "reader/windowed.h"

namespace program {

void serveWindowsReader(http::Server& server) {
    leaveConsole();
    // Designated initialisers have to follow the member order of NativeWindow.
    const NativeWindow native{
        .docsRuntimeReady = docsRuntimeReady,
        .docsSystemLanguage = docsSystemLanguage,
        .docsWindow = docsWindow,
        .docsError = docsError,
        .docsRaiseRunning = docsRaiseRunning,
        .loaderName = "WebView2Loader.dll",
        .dataFolderName = "WebView2",
    };
    serveWindowed(server, native);
}

void initWindowBuild() {
    takeStandardStreams();
    WindowHook hook;
    hook.wrap = docupdate::Wrap;
    hook.importPackage = docupdate::importPackage;
    hook.run = [](http::Server& server) {
        serveWindowsReader(server);
        return true;  // the Win32 window never declines: without a web view the user has been told
    };
    installWindowRunner(std::move(hook));
}

}  // namespace program
