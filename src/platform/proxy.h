// The system's proxy settings, asked for each request: which proxy, if any, carries a request to a URL.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

struct ProxyRoute {
    enum class Kind {
        environment,  // libcurl's own choice from http_proxy, https_proxy, all_proxy and no_proxy
        direct,       // no proxy
        proxy,        // through `proxy`
    };
    Kind kind = Kind::environment;
    std::string proxy;  // "scheme://host:port" (kind proxy); may carry a user and password of the system's
    // Authenticate to the proxy as the logged-on user (Negotiate or NTLM through the system), never with a
    // password of ours.
    bool systemCredentials = false;
};

using ProxyLookup = std::function<base::Result<ProxyRoute>(const std::string& url)>;

// The system's route for the URL. Windows: WinHTTP's reading of the current user's Internet settings
// (manual servers per scheme with their bypass list; automatic detection and a configuration script through
// WinHTTP, their answers kept for the program's run). Elsewhere: the installed lookup (the GTK build's asks
// GIO), else the environment.
base::Result<ProxyRoute> systemProxy(const std::string& url);

// Makes systemProxy ask this lookup (empty for the default). Call before the first request.
void installProxyLookup(ProxyLookup lookup);

// The system's own answer, without an installed lookup (WinHTTP on Windows; the environment elsewhere).
base::Result<ProxyRoute> platformProxy(const std::string& url);

// The parts of a URL a proxy choice looks at: the scheme in lower case, the host without brackets and
// user info, and the port ("" when the URL names none).
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};
UrlParts splitUrl(std::string_view url);

// The proxy of a WinINet-style list for the scheme: entries "host:port" or "scheme=host:port", separated by
// ';' or white space; the scheme's own entry, else the first one without a scheme, else "" (direct).
std::string proxyForScheme(std::string_view list, std::string_view scheme);

// True when the host is on a WinINet-style bypass list: entries separated by ';', ',' or white space, each a
// host pattern with '*' wildcards (optionally "scheme://" before it and ":port" after), letter case ignored;
// "<local>" stands for every host name without a dot.
bool bypassesProxy(std::string_view bypass, const UrlParts& url);

// A proxy as a log line may name it: its scheme, host and port, never a user or password.
std::string proxyDisplayName(std::string_view proxy);

}  // namespace platform
