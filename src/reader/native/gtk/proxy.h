// The proxy for each request of the GTK build, from GIO's resolver.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/proxy.h"

namespace program::gtk {

// GIO's answer for the URL: its first proxy that libcurl can use, else direct.
base::Result<platform::ProxyRoute> gioProxy(const std::string& url);

// Makes platform::systemProxy, which the update layer asks, answer with gioProxy.
void installGioProxy();

}  // namespace program::gtk
