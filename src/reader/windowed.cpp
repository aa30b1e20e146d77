#include "reader/windowed.h"

#include <string>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "base/utf8.h"
#include "docprefs/docprefs.h"
#include "http/http.h"
#include "platform/platform.h"
#include "platform/platform.h"

namespace program {
namespace {

void showError(const NativeWindow& native, const base::Error& err) { native.docsError(wide(err.text).c_str()); }

// The loader library beside the executable; empty where the platform's web view has no loader.
base::Result<std::string> loaderPath(const NativeWindow& native) {
    if (native.loaderName.empty()) return std::string();
    auto exe = platform::executablePath();
    if (!exe) return base::fail(exe.error());
    return platform::joinPath({platform::parentFolder(*exe), native.loaderName});
}

base::Result<std::string> dataFolder(const NativeWindow& native, const WindowedFolders& folders) {
    auto cache = folders.cacheFolder.empty() ? platform::userCacheDir() : base::Result<std::string>(folders.cacheFolder);
    if (!cache) return base::fail(cache.error());
    std::string folder = platform::joinPath({*cache, "Corvane", "OfflineDocs", native.dataFolderName});
    if (auto made = platform::makeDirs(folder); !made) return base::fail(made.error());
    return folder;
}

// A port of the system's choosing on the host of the address, when the first listen failed because the
// address is taken or the system keeps it from us; any other result stands.
base::Result<http::Listener> fallBackFrom(const std::string& addr, base::Result<http::Listener> first,
                                          const ListenFn& listen) {
    if (first || !(platform::isAddrInUse(first.error()) || platform::isAddrReserved(first.error()))) return first;
    auto hp = http::splitHostPort(addr);
    const std::string host = hp ? hp->host : std::string();
    const std::string fallback = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
    return listen(fallback);
}

// Whether a running reader window serves the taken address and has been brought to the front.
bool raisedRunningReader(const NativeWindow& native, const std::string& addr) {
    if (native.docsRaiseRunning == nullptr) return false;
    auto hp = http::splitHostPort(addr);
    if (!hp) return false;
    int port = 0;
    for (char c : hp->port) {
        if (c < '0' || c > '9' || port > 65535) return false;
        port = port * 10 + (c - '0');
    }
    return port > 0 && port <= 65535 && native.docsRaiseRunning(port) != 0;
}

}  // namespace

base::Result<http::Listener> openWindowListener(const std::string& addr, const ListenFn& listen) {
    return fallBackFrom(addr, listen(addr), listen);
}

WindowedEnd serveWindowed(http::Server& server, const NativeWindow& native, const WindowedFolders& folders) {
    auto loader = loaderPath(native);
    if (!loader) {
        showError(native, loader.error());
        return WindowedEnd::failed;
    }
    // Nothing may be created, listened on or served before the web view is known to work.
    if (native.docsRuntimeReady(wide(*loader).c_str()) == 0) return WindowedEnd::noWebView;

    auto folder = dataFolder(native, folders);
    if (!folder) {
        showError(native, folder.error());
        return WindowedEnd::failed;
    }

    // The language route is the outermost layer, in place before anything is served.
    const char* reported = native.docsSystemLanguage();
    std::string language = reported ? reported : "";
    server.setHandler(folders.languageFile.empty()
                          ? docprefs::WithLocale(server.handler(), std::move(language))
                          : docprefs::withLocaleAt(server.handler(), folders.languageFile, std::move(language)));

    // The configured address; when it is taken, the running reader that holds it, or else (another program
    // holds it, or the system keeps it) a port of the system's choosing. Any other failure is final.
    const std::string& addr = server.config().addr;
    auto listener = http::listen(addr);
    if (!listener && platform::isAddrInUse(listener.error()) && raisedRunningReader(native, addr)) {
        base::log::printf("检测到已有实例运行，切换到它的窗口: http://%s/", addr);
        return WindowedEnd::handedOver;
    }
    listener = fallBackFrom(addr, std::move(listener), http::listen);
    if (!listener) {
        showError(native, listener.error());
        return WindowedEnd::failed;
    }
    const std::string startUrl = "http://" + listener->addr() + "/";

    std::thread serving;
    try {
        serving = std::thread([&server, l = std::move(*listener)]() mutable {
            auto served = server.Serve(std::move(l));
            if (!served && !http::isServerClosed(served.error())) base::log::line(served.error().text);
        });
    } catch (const std::system_error& e) {
        showError(native, base::makeError(std::string("http: cannot start the serve task: ") + e.what()));
        return WindowedEnd::failed;
    }
    // From here on the server is closed at once on every way out; the serve task then ends with the
    // server-closed error, which it does not log. It is joined so that it never outlives the server.
    struct CloseOnExit {
        http::Server& server;
        std::thread& serving;
        ~CloseOnExit() {
            server.Close();
            serving.join();
        }
    } closer{server, serving};

    native.docsWindow(wide(startUrl).c_str(), wide(*folder).c_str());
    return WindowedEnd::windowClosed;
}

std::u16string wide(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        if (utf8[i] == '\0') base::log::fatalLine("internal error: a NUL character in a text for the window");
        const size_t n = base::utf8::sequenceLength(utf8.substr(i));
        if (n == 0) {  // a byte that starts no valid sequence stands for itself as U+FFFD
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        char32_t cp = base::utf8::codePoint(utf8.substr(i, n));
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

std::string narrow(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            const bool paired = c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF;
            c = paired ? 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00) : 0xFFFD;
        }
        base::utf8::append(out, c);
    }
    return out;
}

}  // namespace program
