// The program's start-up with every layer of a window build, but a plain serving loop instead of the
// window: site handler, request log, update layer and language route on the reader's own server. Used by
// the end-to-end and browser tests.
//
//   composed_server -store DIR -base URL [-ca FILE] -language-file FILE [-system-language TAG] -- <reader flags>
//
// It serves until interrupted (the process then ends at once) and logs "composed server listening on ADDR" once it accepts connections.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "docprefs/docprefs.h"
#include "docupdate/reader.h"
#include "http/server.h"
#include "platform/platform.h"
#include "reader/startup.h"

int main(int argc, char** argv) {
    std::string store, base, ca, languageFile, systemLanguage = "en-US";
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
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (store.empty() || base.empty() || languageFile.empty()) {
        std::fprintf(stderr, "usage: composed_server -store DIR -base URL [-ca FILE] -language-file FILE "
                             "[-system-language TAG] -- <reader flags>\n");
        return 2;
    }

    reader::WindowHook hook;
    hook.wrap = [&](std::string version, http::HandlerPtr next, docsite::SiteHandlerBuilder serve) -> http::HandlerPtr {
        return docupdate::newReader(std::move(version), std::move(next), std::move(serve), store, base,
                                    http::ClientConfig{.timeout = std::chrono::minutes(10), .caFile = ca});
    };
    hook.run = [&](http::Server& server) {
        server.setHandler(docprefs::WithLocaleFile(server.handler(), languageFile, systemLanguage));
        auto listener = http::listen(server.config().addr);
        if (!listener) base::log::fatalf("服务异常退出: %v", listener.error());
        platform::watchInterrupt([] {
            std::fflush(nullptr);
            std::_Exit(0);
        });
        base::log::printf("composed server listening on %s", listener->addr());
        (void)server.Serve(std::move(*listener));
        return true;
    };
    reader::installWindowRunner(hook);
    int status = reader::run("composed_server", readerArgs);
    std::fflush(nullptr);
    std::_Exit(status);
}
