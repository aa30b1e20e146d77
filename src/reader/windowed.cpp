#include "reader/windowed.h"

#include <memory>
#include <thread>

#include "base/log.h"
#include "docprefs/docprefs.h"
#include "platform/platform.h"
#include "reader/startup.h"

namespace reader {

namespace {

// The host part of "host:port" or "[host]:port"; empty when the address cannot be split.
std::string hostOf(const std::string& addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return "";
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    if (host.find(':') != std::string::npos) return "";
    return host;
}

}  // namespace

std::u16string wide(std::string_view utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        char32_t cp;
        std::size_t n;
        if (c < 0x80) cp = c, n = 1;
        else if ((c >> 5) == 6) cp = c & 0x1f, n = 2;
        else if ((c >> 4) == 14) cp = c & 0x0f, n = 3;
        else if ((c >> 3) == 30) cp = c & 0x07, n = 4;
        else cp = 0xfffd, n = 1;
        if (n > 1) {
            if (i + n > utf8.size()) cp = 0xfffd, n = 1;
            else
                for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3f);
        }
        if (cp == 0) base::log::fatalf("wide: text holds a NUL character");
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xd800 + (cp >> 10));
            out += char16_t(0xdc00 + (cp & 0x3ff));
        } else {
            out += char16_t(cp);
        }
        i += n;
    }
    return out;
}

WindowedEnd serveWindowed(http::Server& server, const NativeWindow& native) {
    auto fail = [&](const std::string& text) {
        native.docsError(wide(text).c_str());
        return WindowedEnd::failed;
    };
    if (!native.docsRuntimeReady(wide(native.loaderName).c_str())) return WindowedEnd::noWebView;

    auto cache = platform::userCacheDir();
    if (!cache) return fail(cache.error().text);
    const std::string dataFolder = platform::joinPath({*cache, "Corvane", "OfflineDocs", native.dataFolderName});
    if (auto made = platform::makeDirs(dataFolder, 0700); !made) return fail(made.error().text);

    std::string systemLanguage = native.docsSystemLanguage();
    server.setHandler(docprefs::WithLocale(server.handler(), systemLanguage));

    const std::string addr = server.config().addr;
    auto listener = http::listen(addr);
    if (!listener && isAddrInUse(listener.error())) {
        const std::string host = hostOf(addr);
        listener = http::listen(host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0");
    }
    if (!listener) return fail(listener.error().text);

    std::string bound = listener->addr();
    std::thread([&server, l = std::make_shared<http::Listener>(std::move(*listener))]() mutable {
        auto served = server.Serve(std::move(*l));
        if (!served && !http::isServerClosed(served.error())) base::log::line(served.error().text);
    }).detach();
    struct closer {
        http::Server& s;
        ~closer() { s.Close(); }
    } closeOnExit{server};

    native.docsWindow(wide("http://" + bound + "/").c_str(), wide(dataFolder).c_str());
    return WindowedEnd::windowClosed;
}

}  // namespace reader
