// The parts of the proxy choice that are the same on every system: the installed lookup, and the reading of
// WinINet-style proxy and bypass lists (the Windows settings use them; the tests reach them everywhere).
#include "platform/proxy.h"

#include <cctype>
#include <mutex>

namespace platform {

namespace {

// Guards the function object that installed() returns; hold it for every use of that reference.
std::mutex installedMu;
ProxyLookup& installed() {
    // Made on first use, so a lookup can be installed even while other globals are still being
    // initialized.
    static ProxyLookup lookup;
    return lookup;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isSeparator(char c) { return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The entries of a list, split at separators; empty entries dropped.
template <typename F>
void forEachEntry(std::string_view list, bool commaSeparates, F&& f) {
    // Without commaSeparates a comma is part of an entry: "a,b;c" gives "a,b" and "c", with it
    // "a", "b" and "c". The walk ends early when f returns true.
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (isSeparator(list[i]) && (commaSeparates || list[i] != ','))) ++i;
        size_t start = i;
        while (i < list.size() && !(isSeparator(list[i]) && (commaSeparates || list[i] != ','))) ++i;
        if (i > start && f(list.substr(start, i - start))) return;
    }
}

// '*' matches any run of characters; both sides already in lower case.
bool globMatch(std::string_view pattern, std::string_view text) {
    // Only the latest '*' is remembered: `star` is its place, `mark` where the text after its run
    // begins. On a mismatch the run grows by one and matching restarts behind the star. For "*ab"
    // and "aab", 'b' fails against the second 'a', mark becomes 1, and "ab" then matches.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

base::Result<ProxyRoute> systemProxy(const std::string& url) {
    ProxyLookup lookup;
    {
        // Copied under the lock but called outside it, so a slow lookup holds up no other thread
        // and may itself call installProxyLookup.
        std::lock_guard lock(installedMu);
        lookup = installed();
    }
    if (lookup) return lookup(url);
    return platformProxy(url);
}

void installProxyLookup(ProxyLookup lookup) {
    std::lock_guard lock(installedMu);
    installed() = std::move(lookup);
}

UrlParts splitUrl(std::string_view url) {
    UrlParts parts;
    size_t colon = url.find("://");
    if (colon != std::string_view::npos) {
        parts.scheme = lower(url.substr(0, colon));
        url.remove_prefix(colon + 3);
    }
    // The path goes first; otherwise an '@' or ':' in it would be taken for user info or a port.
    url = url.substr(0, url.find_first_of("/?#"));
    // The last '@' counts, so one inside a password does not end up in the host.
    if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (url.starts_with('[')) {
        size_t close = url.find(']');
        if (close == std::string_view::npos) {
            // With no closing bracket the whole rest becomes the host and the port stays empty.
            parts.host = lower(url.substr(1));
            return parts;
        }
        parts.host = lower(url.substr(1, close - 1));
        url.remove_prefix(close + 1);
        if (url.starts_with(':')) parts.port = std::string(url.substr(1));
        return parts;
    }
    size_t portColon = url.rfind(':');
    // Without a colon portColon is npos and substr takes everything: "Host:8443" gives "host" and
    // "8443", "Host" gives "host" and "".
    parts.host = lower(url.substr(0, portColon));
    if (portColon != std::string_view::npos) parts.port = std::string(url.substr(portColon + 1));
    return parts;
}

std::string proxyForScheme(std::string_view list, std::string_view scheme) {
    std::string own, plain;
    std::string wanted = lower(scheme);
    // Never stops early, since the scheme's own entry may follow a plain one. From "b:2;http=a:1",
    // http gets "a:1" and https gets "b:2". The first entry of each sort wins.
    forEachEntry(list, false, [&](std::string_view entry) {
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) {
            if (plain.empty()) plain = std::string(entry);
        } else if (lower(entry.substr(0, eq)) == wanted && own.empty()) {
            own = std::string(entry.substr(eq + 1));
        }
        return false;
    });
    // An own entry with nothing after '=' counts as absent and falls back to the plain one.
    return own.empty() ? plain : own;
}

bool bypassesProxy(std::string_view bypass, const UrlParts& url) {
    bool bypassed = false;
    forEachEntry(bypass, true, [&](std::string_view entry) {
        std::string pattern = lower(entry);
        if (pattern == "<local>") {
            // A colon also rules the host out: an IPv6 address has no dot but is not a local name.
            bypassed = !url.host.empty() && url.host.find('.') == std::string::npos &&
                       url.host.find(':') == std::string::npos;
            return bypassed;
        }
        if (size_t sep = pattern.find("://"); sep != std::string::npos) {
            // A mismatch skips only this entry. url.scheme must be in lower case, as splitUrl
            // leaves it.
            if (pattern.substr(0, sep) != url.scheme) return false;
            pattern.erase(0, sep + 3);
        }
        // A port after the host pattern (not inside an IPv6 literal) must match too.
        std::string_view host = pattern;
        // Just one colon means a port: "*.corp:8080" becomes host pattern "*.corp" and port
        // "8080". The port is compared as text, so a URL without one does not match.
        if (size_t c = pattern.rfind(':'); c != std::string::npos && pattern.find(':') == c) {
            if (pattern.substr(c + 1) != url.port) return false;
            host = std::string_view(pattern).substr(0, c);
        }
        // splitUrl removes the brackets of an IPv6 host, so the pattern must lose them too.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        bypassed = globMatch(host, url.host);
        return bypassed;
    });
    return bypassed;
}

std::string proxyDisplayName(std::string_view proxy) {
    std::string scheme = "http";
    if (size_t sep = proxy.find("://"); sep != std::string_view::npos) {
        scheme = lower(proxy.substr(0, sep));
        proxy.remove_prefix(sep + 3);
    }
    proxy = proxy.substr(0, proxy.find_first_of("/?#"));
    if (size_t at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
    return scheme + "://" + std::string(proxy);
}

}  // namespace platform
