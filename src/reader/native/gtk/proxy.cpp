// The GTK build's proxy choice: GIO's default resolver, which follows the desktop's proxy settings (GNOME's
// through GSettings) and, where the desktop sets none, the environment's variables. The update layer asks it
// headless too; GIO is opened at the first lookup rather than linked, so that a start that never asks (and
// -version, -install) loads none of its libraries. In window mode the window library has loaded it already.
#include "reader/native/gtk/proxy.h"

#include <dlfcn.h>
#include <gio/gio.h>  // for the types and signatures only: the functions are looked up at run time

namespace program::gtk {

namespace {

constexpr char kGioLibrary[] = "libgio-2.0.so.0";

struct Gio {
    decltype(&g_proxy_resolver_get_default) resolver = nullptr;
    decltype(&g_proxy_resolver_lookup) lookup = nullptr;
    decltype(&g_strfreev) freeStrings = nullptr;
    decltype(&g_error_free) freeError = nullptr;
    std::string error;  // why GIO could not be had; empty when it could
};

template <typename F>
bool bind(void* library, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(library, name));
    return f != nullptr;
}

Gio openGio() {
    Gio gio;
    void* library = dlopen(kGioLibrary, RTLD_NOW | RTLD_LOCAL);  // kept for the rest of the run
    if (!library || !bind(library, "g_proxy_resolver_get_default", gio.resolver) ||
        !bind(library, "g_proxy_resolver_lookup", gio.lookup) || !bind(library, "g_strfreev", gio.freeStrings) ||
        !bind(library, "g_error_free", gio.freeError)) {
        const char* reason = dlerror();
        gio.error = reason ? reason : kGioLibrary;
    }
    return gio;
}

const Gio& gio() {
    static const Gio opened = openGio();  // once, whichever thread asks first
    return opened;
}

}  // namespace

base::Result<platform::ProxyRoute> gioProxy(const std::string& url) {
    const Gio& g = gio();
    if (!g.error.empty()) return base::fail("GIO proxy lookup: " + g.error);
    GError* error = nullptr;
    gchar** proxies = g.lookup(g.resolver(), url.c_str(), nullptr, &error);
    if (!proxies) {
        std::string text = error ? error->message : "no answer";
        if (error) g.freeError(error);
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
    g.freeStrings(proxies);
    return route;
}

void installGioProxy() { platform::installProxyLookup(gioProxy); }

}  // namespace program::gtk
