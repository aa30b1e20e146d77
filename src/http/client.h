// An HTTP and HTTPS client over libcurl: one exchange at a time per call, an overall time-out, never
// following redirects. Bodies are streamed to the caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "platform/proxy.h"

namespace http {

struct ClientResponse {
    int status = 0;
    HeaderMap header;
};

struct ClientConfig {
    std::chrono::milliseconds timeout{600'000};  // whole exchange, connecting and body included; 0 for none
    std::string caFile;                          // extra trust anchors (tests); empty for the system's
    // Asked for each request: the proxy that carries it (platform::systemProxy for the system's settings).
    // Without one, libcurl's environment variables apply, and the local machine is asked directly.
    platform::ProxyLookup proxy;
};

// Called once the status and header are known; an error aborts the exchange and is returned unchanged.
using ResponseCheck = std::function<base::Status(const ClientResponse&)>;
// Called with each piece of the body; true to go on, false to stop reading quietly, an error to abort.
using BodySink = std::function<base::Result<bool>(std::string_view piece)>;

class Client {
public:
    explicit Client(ClientConfig config = {});
    const ClientConfig& config() const { return config_; }

    // GET the URL. The context's cancellation and deadline end the exchange with the context's error.
    base::Result<ClientResponse> get(const base::Context& ctx, const std::string& url, const ResponseCheck& check,
                                     const BodySink& body) const;
    // The same with header fields of the caller's (such as "Range" and "If-Range"), sent as given.
    base::Result<ClientResponse> get(const base::Context& ctx, const std::string& url, const HeaderMap& requestHeader,
                                     const ResponseCheck& check, const BodySink& body) const;

private:
    ClientConfig config_;
};

}  // namespace http
