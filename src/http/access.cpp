#include "http/access.h"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace http {

bool isLoopbackHost(std::string_view host) {
    // A zone index names an interface; such a literal is never taken for the loopback address.
    if (host.empty() || host.find('%') != std::string_view::npos) return false;
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
    const auto v6 = addr.to_v6();
    if (v6.is_loopback()) return true;
    return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

bool checkPrivateAccess(const Request& r, std::string_view endpointName, bool requireOrigin) {
    auto peer = splitHostPort(r.remoteAddr);
    if (!peer || !isLoopbackHost(peer->host)) return false;

    auto host = splitHostPort(r.host);
    if (!host || !(host->host == "localhost" || isLoopbackHost(host->host))) return false;

    if (r.header.get("X-Corvane-Docs") != endpointName) return false;

    if (requireOrigin && r.header.get("Origin") != "http://" + r.host) return false;
    return true;
}

}  // namespace http
