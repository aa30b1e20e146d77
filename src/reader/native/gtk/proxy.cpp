// The GTK build's proxy choice: GIO's default resolver, which follows the desktop's proxy settings (GNOME's
// through GSettings) and, where the desktop sets none, the environment's variables.
#include "reader/native/gtk/proxy.h"

#include <gio/gio.h>

namespace program::gtk {

base::Result<platform::ProxyRoute> gioProxy(const std::string& url) {
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
    if (!proxies) {
        std::string text = error ? error->message : "no answer";
        if (error) g_error_free(error);
        return base::fail("GIO proxy lookup: " + text);
    }
    platform::ProxyRoute route;
    route.kind = platform::ProxyRoute::Kind::direct;
    // The resolver lists what to try in order; the first of a kind libcurl speaks is taken.
    for (gchar** p = proxies; *p; ++p) {
        std::string proxy = *p;
        if (proxy == "direct://") break;
        for (const char* scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://"}) {
            if (proxy.starts_with(scheme)) {
                route.kind = platform::ProxyRoute::Kind::proxy;
                route.proxy = proxy;
                route.systemCredentials = true;
                break;
            }
        }
        if (route.kind == platform::ProxyRoute::Kind::proxy) break;
    }
    g_strfreev(proxies);
    return route;
}

void installGioProxy() { platform::installProxyLookup(gioProxy); }

}  // namespace program::gtk
