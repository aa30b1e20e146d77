// The Linux window build as the reader composes it (start-up, the GTK window runner, the language route in
// the user's configuration folder), with a journal of what the window does on standard error ("window: ..."
// lines) and, when asked, the update layer pointed at a test distribution server instead of the built-in one:
//
//   gtk_composed [-store DIR -base URL -ca FILE] -- <reader flags>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "docupdate/docupdate.h"
#include "docupdate/reader.h"
#include "platform/platform.h"
#include "reader/native/gtk/gtk.h"
#include "reader/native/gtk/proxy.h"
#include "reader/startup.h"

int main(int argc, char** argv) {
    platform::keepRunningOnBrokenPipes();
    std::string store, base, ca;
    std::vector<std::string> readerArgs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            readerArgs.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc) break;
        if (a == "-store") store = argv[++i];
        else if (a == "-base") base = argv[++i];
        else if (a == "-ca") ca = argv[++i];
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    const bool testServer = !store.empty() || !base.empty() || !ca.empty();
    if (testServer && (store.empty() || base.empty() || ca.empty())) {
        std::fprintf(stderr, "usage: gtk_composed [-store DIR -base URL -ca FILE] -- <reader flags>\n");
        return 2;
    }
    program::gtk::installGioProxy();  // as the reader's window build does
    program::WindowHook hook;
    hook.run = program::gtk::serveGtkReader;
    hook.wrap = docupdate::Wrap;
    if (testServer)
        hook.wrap = [&](std::string version, http::HandlerPtr next, docsite::SiteHandlerBuilder serve) -> http::HandlerPtr {
            return docupdate::newReader(std::move(version), std::move(next), std::move(serve), store, base,
                                        http::ClientConfig{.timeout = std::chrono::minutes(10), .caFile = ca,
                                                           .proxy = platform::systemProxy});
        };
    program::installWindowRunner(hook);
    // Each journal line out at once rather than with the log's next batch: bench/startup.py times them.
    program::gtk::setJournal([](const std::string& line) {
        base::log::line("window: " + line);
        base::log::flush();
    });
    int status = program::run("gtk_composed", readerArgs);
    base::log::flush();  // lines still buffered for the log's writer
    std::fflush(nullptr);
    std::_Exit(status);
}
