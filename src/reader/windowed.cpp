#include "reader/windowed.h"

#include <thread>

#include "base/log.h"
#include "docprefs/docprefs.h"
#include "http/http.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "reader/startup.h"

namespace reader {
namespace {

void showError(const NativeWindow& native, const base::Error& err) { native.docsError(wide(err.text).c_str()); }

// The loader library beside the executable; empty where the platform's web view has no loader.
base::Result<std::string> loaderPath(const NativeWindow& native) {
    if (native.loaderName.empty()) return std::string();
    auto exe = platform::executablePath();
    if (!exe) return std::unexpected(exe.error());
    return platform::joinPath({platform::parentFolder(*exe), native.loaderName});
}

base::Result<std::string> dataFolder(const NativeWindow& native) {
    auto cache = platform::userCacheDir();
    if (!cache) return std::unexpected(cache.error());
    std::string folder = platform::joinPath({*cache, "Corvane", "OfflineDocs", native.dataFolderName});
    if (auto made = platform::makeDirs(folder, 0700); !made) return std::unexpected(made.error());
    return folder;
}

// The configured address, or, when another program holds it, a port of the system's choosing on the same
// host. Any other failure is final.
base::Result<http::Listener> openListener(const std::string& addr) {
    auto first = http::listen(addr);
    if (first || !isAddrInUse(first.error())) return first;
    auto hp = http::splitHostPort(addr);
    const std::string host = hp ? hp->host : std::string();
    const std::string fallback = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
    return http::listen(fallback);
}

}  // namespace

WindowedEnd serveWindowed(http::Server& server, const NativeWindow& native) {
    auto loader = loaderPath(native);
    if (!loader) {
        showError(native, loader.error());
        return WindowedEnd::failed;
    }
    // Nothing may be created, listened on or served before the web view is known to work.
    if (native.docsRuntimeReady(wide(*loader).c_str()) == 0) return WindowedEnd::noWebView;

    auto folder = dataFolder(native);
    if (!folder) {
        showError(native, folder.error());
        return WindowedEnd::failed;
    }

    const char* language = native.docsSystemLanguage();
    server.setHandler(docprefs::WithLocale(server.handler(), language ? std::string(language) : std::string()));

    auto listener = openListener(server.config().addr);
    if (!listener) {
        showError(native, listener.error());
        return WindowedEnd::failed;
    }
    const std::string startUrl = "http://" + listener->addr() + "/";

    std::thread serving([&server, l = std::move(*listener)]() mutable {
        auto served = server.Serve(std::move(l));
        if (!served && !http::isServerClosed(served.error())) base::log::line(served.error().text);
    });
    // From here on the server is closed at once on every way out; the serve task then ends with the
    // server-closed error, which it does not log. It is joined so that it never outlives the server.
    struct closeOnExit {
        http::Server& server;
        std::thread& serving;
        ~closeOnExit() {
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
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(utf8[i]); };
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char b = byte(i);
        if (b == 0) base::log::fatalLine("internal error: a NUL character in a text for the window");
        char32_t cp = 0xFFFD;
        size_t len = 1;
        // Sequence length, the smallest code point it may encode (no overlong forms), and the lead bits.
        size_t need = 0;
        char32_t min = 0;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1, min = 0x80, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, min = 0x800, cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, min = 0x10000, cp = b & 0x07;
        } else {
            cp = 0xFFFD;
        }
        if (need > 0) {
            size_t k = 1;
            for (; k <= need && i + k < utf8.size() && (byte(i + k) & 0xC0) == 0x80; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
            if (k <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                // A broken sequence becomes one replacement character; the scan goes on after its valid part.
                cp = 0xFFFD;
                len = k;
            } else {
                len = need + 1;
            }
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

}  // namespace reader
