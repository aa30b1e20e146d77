#include "reader/windowed.h"

#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "docprefs/docprefs.h"
#include "http/http.h"
#include "http/json_text.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace reader {
namespace {

void showError(const NativeWindow& native, const base::Error& err) { native.docsError(wide(err.text).c_str()); }

// The loader library beside the executable; empty where the platform's web view has no loader.
base::Result<std::string> loaderPath(const NativeWindow& native) {
    if (native.loaderName.empty()) return std::string();
    auto exe = platform::executablePath();
    if (!exe) return std::unexpected(exe.error());
    return platform::JoinPath({platform::ParentFolder(*exe), native.loaderName});
}

base::Result<std::string> dataFolder(const NativeWindow& native, const WindowedFolders& folders) {
    auto cache = folders.cacheFolder.empty() ? platform::UserCacheDir() : base::Result<std::string>(folders.cacheFolder);
    if (!cache) return std::unexpected(cache.error());
    std::string folder = platform::JoinPath({*cache, "Corvane", "OfflineDocs", native.dataFolderName});
    if (auto made = platform::MakeDirs(folder); !made) return std::unexpected(made.error());
    return folder;
}

// The configured address, or, when another program holds it, a port of the system's choosing on the same
// host. Any other failure is final.
base::Result<http::Listener> openListener(const std::string& addr) {
    auto first = http::listen(addr);
    if (first || !platform::isAddrInUse(first.error())) return first;
    auto hp = http::splitHostPort(addr);
    const std::string host = hp ? hp->host : std::string();
    const std::string fallback = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
    return http::listen(fallback);
}

}  // namespace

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
                          : docprefs::WithLocaleFile(server.handler(), folders.languageFile, std::move(language)));

    auto listener = openListener(server.config().addr);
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
    for (size_t i = 0; i < utf8.size();) {
        if (utf8[i] == '\0') base::log::fatalLine("internal error: a NUL character in a text for the window");
        const size_t n = http::detail::utf8SequenceLength(utf8.substr(i));
        if (n == 0) {  // a byte that starts no valid sequence stands for itself as U+FFFD
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        char32_t cp = static_cast<unsigned char>(utf8[i]) & kLeadMask[n];
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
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
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace reader
