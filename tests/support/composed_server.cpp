// The program's start-up with every layer of a window build and the shared windowed run, with a stand-in
// window that shows nothing and stays open until an interrupt: site handler, request log, update layer and
// language route on the reader's own server. Used by the end-to-end and browser tests.
//
//   composed_server -store DIR -base URL [-ca FILE] -language-file FILE [-system-language TAG] [-cache DIR]
//                   [-no-window] -- <reader flags>
//
// With -no-window the window runner declines, as a window build does where no window can be shown, and the
// program runs headless.
// The window's data folder goes below the cache folder (by default the folder that holds the store). Once it
// accepts connections it logs "composed server listening on ADDR"; an interrupt closes the window, the
// server is closed and the program ends with status 0 (1 when the windowed run failed).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "docupdate/reader.h"
#include "http/server.h"
#include "platform/platform.h"
#include "reader/startup.h"
#include "reader/windowed.h"

namespace {

std::string systemLanguage = "en-US";

std::mutex interruptMutex;
std::condition_variable interruptSignal;
bool interrupted = false;

int runtimeReady(const char16_t*) { return 1; }

const char* reportSystemLanguage() { return systemLanguage.c_str(); }

// The window: the listener is open when it is called, so the start URL's address already takes connections.
void waitForInterrupt(const char16_t* startUrl, const char16_t*) {
    std::string addr = program::narrow(startUrl);
    addr = addr.substr(std::string("http://").size());
    if (!addr.empty() && addr.back() == '/') addr.pop_back();
    base::log::printf("composed server listening on %s", addr);
    std::unique_lock lock(interruptMutex);
    interruptSignal.wait(lock, [] { return interrupted; });
}

void printError(const char16_t* text) { base::log::line(program::narrow(text)); }

}  // namespace

int main(int argc, char** argv) {
    platform::keepRunningOnBrokenPipes();
    std::string store, base, ca, languageFile, cache;
    bool noWindow = false;
    std::vector<std::string> readerArgs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--") {
            readerArgs.assign(argv + i + 1, argv + argc);
            break;
        }
        if (a == "-store") store = value();
        else if (a == "-base") base = value();
        else if (a == "-ca") ca = value();
        else if (a == "-language-file") languageFile = value();
        else if (a == "-system-language") systemLanguage = value();
        else if (a == "-cache") cache = value();
        else if (a == "-no-window") noWindow = true;
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (store.empty() || base.empty() || languageFile.empty()) {
        std::fprintf(stderr, "usage: composed_server -store DIR -base URL [-ca FILE] -language-file FILE "
                             "[-system-language TAG] [-cache DIR] [-no-window] -- <reader flags>\n");
        return 2;
    }
    // Before any thread starts, so that every later thread leaves the interrupt to the watch. Without a
    // window the headless run watches for it itself.
    if (!noWindow) {
        platform::watchInterrupt([] {
            std::lock_guard lock(interruptMutex);
            interrupted = true;
            interruptSignal.notify_all();
        });
    }
    if (cache.empty()) cache = platform::parentFolder(store);
    if (cache.empty()) cache = ".";

    const program::NativeWindow window{
        .docsRuntimeReady = runtimeReady,
        .docsSystemLanguage = reportSystemLanguage,
        .docsWindow = waitForInterrupt,
        .docsError = printError,
        .loaderName = {},
        .dataFolderName = "WebView2",
    };
    bool failed = false;
    program::WindowHook hook;
    hook.wrap = [&](std::string version, http::HandlerPtr next, docsite::SiteHandlerBuilder serve) -> http::HandlerPtr {
        return docupdate::newReader(std::move(version), std::move(next), std::move(serve), store, base,
                                    http::ClientConfig{.timeout = std::chrono::minutes(10), .caFile = ca,
                                                       .proxy = platform::systemProxy});
    };
    hook.importPackage = [&](std::string version, const std::string& file) {
        return docupdate::importPackage(store, version, file);
    };
    hook.run = [&](http::Server& server) {
        if (noWindow) return false;
        const program::WindowedFolders folders{.cacheFolder = cache, .languageFile = languageFile};
        failed = program::serveWindowed(server, window, folders) == program::WindowedEnd::failed;
        return true;
    };
    program::installWindowRunner(hook);
    int status = program::run("composed_server", readerArgs);
    if (status == 0 && failed) status = 1;
    base::log::flush();  // lines still buffered for the log's writer
    std::fflush(nullptr);
    std::_Exit(status);
}
