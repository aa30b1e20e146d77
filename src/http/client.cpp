// http::Client over libcurl's easy interface. One easy handle per exchange; the context is polled from
// curl's progress callback, and its deadline also caps curl's own time-out so that a passed deadline ends
// the exchange promptly even while no bytes move.
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "http/access.h"
#include "platform/socket.h"

#ifndef CURL_WRITEFUNC_ERROR
#define CURL_WRITEFUNC_ERROR 0xFFFFFFFF
#endif

namespace http {

namespace {

void globalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// "localhost" or a loopback address as the URL's host.
bool namesLocalMachine(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    char* host = nullptr;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return false;
    std::string h(host);
    curl_free(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return equalFold(h, "localhost") || isLoopbackHost(h);
}

// The proxy libcurl takes from the environment for the URL, for naming it in an error: the scheme's variable
// (http_proxy only in lower case, as libcurl reads it), else all_proxy; none when no_proxy covers the host.
std::string environmentProxy(const std::string& url) {
    auto env = [](const char* lowerName, const char* upperName) -> std::string {
        if (const char* v = std::getenv(lowerName); v && *v) return v;
        if (upperName)
            if (const char* v = std::getenv(upperName); v && *v) return v;
        return {};
    };
    platform::UrlParts parts = platform::splitUrl(url);
    std::string proxy = parts.scheme == "https" ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", nullptr);
    if (proxy.empty()) proxy = env("all_proxy", "ALL_PROXY");
    if (proxy.empty()) return {};
    std::string noProxy = env("no_proxy", "NO_PROXY");
    std::string_view none = noProxy;
    while (!none.empty()) {
        size_t comma = none.find(',');
        std::string_view entry = trimSpace(none.substr(0, comma));
        none = comma == std::string_view::npos ? std::string_view{} : none.substr(comma + 1);
        if (entry == "*") return {};
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.empty()) continue;
        std::string_view host = parts.host;
        if (equalFold(host, entry) ||
            (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
             equalFold(host.substr(host.size() - entry.size()), entry)))
            return {};
    }
    return proxy;
}

// State shared with the callbacks of one exchange.
struct Exchange {
    const base::Context* ctx = nullptr;
    const ResponseCheck* check = nullptr;
    const BodySink* sink = nullptr;
    ClientResponse response;
    bool checked = false;
    bool stoppedQuietly = false;
    std::optional<base::Error> callerError;   // from the check or the sink: returned unchanged
    std::optional<base::Error> contextError;  // the context ended during the exchange

    base::Status runCheck() {
        checked = true;
        if (*check) return (*check)(response);
        return {};
    }
};

// A status line starts a new header block (after 1xx answers); other lines are fields.
// The client's sockets, like every socket of the program, are not inherited by child processes.
curl_socket_t openUninheritedSocket(void*, curlsocktype, curl_sockaddr* address) {
    auto s = platform::openSocket(address->family, address->socktype, address->protocol);
    return s ? static_cast<curl_socket_t>(*s) : CURL_SOCKET_BAD;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    std::string_view trimmed = trimSpace(line);
    if (trimmed.starts_with("HTTP/")) {
        ex->response.header.clear();
        ex->response.status = 0;
        size_t sp = trimmed.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = trimmed.substr(sp + 1);
            int code = 0;
            size_t i = 0;
            for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
                code = code * 10 + (rest[i] - '0');
            if (i == 3) ex->response.status = code;
        }
        return line.size();
    }
    if (trimmed.empty()) {
        // The end of a header block: the final answer's header is complete (1xx answers come before it).
        if (ex->response.status >= 200 && !ex->checked) {
            if (auto st = ex->runCheck(); !st) {
                ex->callerError = st.error();
                return 0;  // aborts the exchange
            }
        }
        return line.size();
    }
    size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos && colon > 0)
        ex->response.header.add(trimSpace(trimmed.substr(0, colon)), trimSpace(trimmed.substr(colon + 1)));
    return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (!ex->checked) {
        if (auto st = ex->runCheck(); !st) {
            ex->callerError = st.error();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (n == 0 || !*ex->sink) return n;
    auto more = (*ex->sink)(std::string_view(data, n));
    if (!more) {
        ex->callerError = more.error();
        return CURL_WRITEFUNC_ERROR;
    }
    if (!*more) {
        ex->stoppedQuietly = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    if (auto st = ex->ctx->err(); !st) {
        ex->contextError = st.error();
        return 1;
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

Client::Client(ClientConfig config) : config_(std::move(config)) { globalInitOnce(); }

base::Result<ClientResponse> Client::get(const base::Context& ctx, const std::string& url,
                                         const ResponseCheck& check, const BodySink& body) const {
    return get(ctx, url, HeaderMap{}, check, body);
}

base::Result<ClientResponse> Client::get(const base::Context& ctx, const std::string& url,
                                         const HeaderMap& requestHeader, const ResponseCheck& check,
                                         const BodySink& body) const {
    // A request through a proxy names it in its errors (scheme, host and port only).
    std::string through;
    auto transportError = [&url, &through](const std::string& reason) {
        std::string via = through.empty() ? "" : " through proxy " + platform::proxyDisplayName(through);
        return base::fail("Get \"" + url + "\"" + via + ": " + reason);
    };
    if (auto st = ctx.err(); !st) return transportError(st.error().text);

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return transportError("curl_easy_init failed");
    CURL* c = easy.get();

    Exchange ex;
    ex.ctx = &ctx;
    ex.check = &check;
    ex.sink = &body;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // The overall time-out is the configured one or the context's remaining time, whichever ends first.
    long long timeoutMs = config_.timeout.count();
    bool deadlineCaps = false;
    if (auto deadline = ctx.deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now())
                        .count();
        left = std::max<long long>(left, 1);
        if (timeoutMs <= 0 || left < timeoutMs) {
            timeoutMs = left;
            deadlineCaps = true;
        }
    }

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (config_.proxy) {
        auto route = config_.proxy(url);
        if (!route) return transportError("proxy settings: " + route.error().text);
        switch (route->kind) {
        case platform::ProxyRoute::Kind::environment:
            through = environmentProxy(url);
            break;
        case platform::ProxyRoute::Kind::direct:
            curl_easy_setopt(c, CURLOPT_PROXY, "");
            break;
        case platform::ProxyRoute::Kind::proxy:
            through = route->proxy;
            curl_easy_setopt(c, CURLOPT_PROXY, through.c_str());
            curl_easy_setopt(c, CURLOPT_NOPROXY, "");  // the system's bypass list has been applied
            if (route->systemCredentials && through.find('@') == std::string::npos) {
                // The logged-on user's own credentials: an empty user and password make libcurl ask the
                // system (SSPI on Windows, GSS-API elsewhere).
                curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_NEGOTIATE | CURLAUTH_NTLM);
                curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, ":");
            } else if (through.find('@') != std::string::npos) {
                curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
            }
            break;
        }
    } else if (namesLocalMachine(url)) {
        // A proxy from the environment is for the outside world: the local machine is asked directly.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    } else {
        through = environmentProxy(url);
    }
#ifdef _WIN32
    // Schannel checks revocation; where the revocation server cannot be reached (an office proxy that
    // lets through only the distribution server), the check is skipped instead of failing the request.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openUninheritedSocket);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    if (timeoutMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    if (!config_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config_.caFile.c_str());
    // A proxy's answers to CONNECT (its 407s, its "200 Connection established") are not the server's.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> fields(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : requestHeader.fields()) {
        // A line break in a value would start a field of its own: such a field is not sent.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            return transportError("invalid header field " + name);
        curl_slist* grown = curl_slist_append(fields.get(), (name + ": " + value).c_str());
        if (!grown) return transportError("curl_slist_append failed");
        fields.release();
        fields.reset(grown);
    }
    if (fields) curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields.get());

    CURLcode code = curl_easy_perform(c);

    if (ex.callerError) return base::fail(*ex.callerError);
    if (ex.contextError) return transportError(ex.contextError->text);
    if (code == CURLE_WRITE_ERROR && ex.stoppedQuietly) return std::move(ex.response);
    if (code != CURLE_OK) {
        if (code == CURLE_OPERATION_TIMEDOUT && deadlineCaps) {
            // curl's time-out was the context's remaining time; by curl's clock it may end a moment early.
            auto st = ctx.err();
            return transportError(st ? std::string("context deadline exceeded") : st.error().text);
        }
        std::string reason = curl_easy_strerror(code);
        if (errorBuffer[0] != '\0') reason += std::string(": ") + errorBuffer;
        return transportError(reason);
    }
    if (!ex.checked) {
        if (auto st = ex.runCheck(); !st) return base::fail(st.error());
    }
    return std::move(ex.response);
}

}  // namespace http
