// The current user's proxy settings through WinHTTP: the Internet settings (manual servers per scheme with
// their bypass list, automatic detection, a configuration script), read for every request. Automatic
// detection and the script are asked through WinHTTP once per scheme, host and port for the program's run:
// detection that finds nothing can take seconds, and the answer does not change while the program runs.
#include <windows.h>
#include <winhttp.h>

#include <map>
#include <mutex>

#include "platform/proxy.h"
#include "wide.h"

namespace platform {

namespace {

struct Settings {
    bool autoDetect = false;
    std::string scriptUrl;
    std::string proxy;
    std::string bypass;
};

std::string takeText(LPWSTR text) {
    if (!text) return {};
    std::string out = win::utf8(text);
    GlobalFree(text);
    return out;
}

Settings currentSettings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};  // no settings: direct
    Settings s;
    s.autoDetect = config.fAutoDetect != FALSE;
    s.scriptUrl = takeText(config.lpszAutoConfigUrl);
    s.proxy = takeText(config.lpszProxy);
    s.bypass = takeText(config.lpszProxyBypass);
    return s;
}

// What automatic detection or the script said: a proxy list with its bypass list; nothing when they gave no
// answer (then the manual settings apply).
struct AutoAnswer {
    bool answered = false;
    std::string proxy;  // empty: direct
    std::string bypass;
};

AutoAnswer askWinHttp(const Settings& s, const std::string& url) {
    static HINTERNET session = WinHttpOpen(L"Corvane Offline Docs", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return {};
    std::wstring script = win::wide(s.scriptUrl);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!s.scriptUrl.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script.c_str();
    }
    if (s.autoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;  // a script behind authentication, with the user's own logon
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session, win::wide(url).c_str(), &options, &info)) return {};
    AutoAnswer answer;
    answer.answered = true;
    std::string proxy = takeText(info.lpszProxy);
    std::string bypass = takeText(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        answer.proxy = std::move(proxy);
        answer.bypass = std::move(bypass);
    }
    return answer;
}

AutoAnswer autoAnswer(const Settings& s, const UrlParts& parts, const std::string& url) {
    static std::mutex mu;
    static std::map<std::string, AutoAnswer> answers;
    std::string key = (s.autoDetect ? "1 " : "0 ") + s.scriptUrl + "\n" + parts.scheme + "://" + parts.host +
                      ":" + parts.port;
    {
        std::lock_guard lock(mu);
        if (auto it = answers.find(key); it != answers.end()) return it->second;
    }
    AutoAnswer answer = askWinHttp(s, url);  // outside the lock: it may take seconds
    std::lock_guard lock(mu);
    return answers.emplace(key, std::move(answer)).first->second;
}

ProxyRoute routeFrom(const std::string& list, const std::string& bypass, const UrlParts& parts) {
    ProxyRoute route;
    route.kind = ProxyRoute::Kind::direct;
    if (bypassesProxy(bypass, parts)) return route;
    std::string proxy = proxyForScheme(list, parts.scheme);
    if (proxy.empty()) return route;
    route.kind = ProxyRoute::Kind::proxy;
    route.proxy = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    route.systemCredentials = true;
    return route;
}

}  // namespace

base::Result<ProxyRoute> platformProxy(const std::string& url) {
    Settings s = currentSettings();
    UrlParts parts = splitUrl(url);
    if (s.autoDetect || !s.scriptUrl.empty()) {
        AutoAnswer answer = autoAnswer(s, parts, url);
        if (answer.answered) return routeFrom(answer.proxy, answer.bypass, parts);
    }
    return routeFrom(s.proxy, s.bypass, parts);
}

}  // namespace platform
