#include "http/access.h"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace http {

namespace {

// Four decimal fields of 0 to 255 without leading zeros. The systems' own parsers differ in what else
// they take ("127.1" and "127.0.0.01" pass on Windows), so the form is checked here first.
bool strictIPv4(std::string_view s) {
    int fields = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') value = value * 10 + (s[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[0] == '0')) return false;
        ++fields;
        s.remove_prefix(digits);
        if (s.empty()) return fields == 4;
        if (s[0] != '.' || fields == 4) return false;
        s.remove_prefix(1);
    }
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    // A zone index names an interface; such a literal is never taken for the loopback address.
    if (host.empty() || host.find('%') != std::string_view::npos) return false;
    // IPv6 without brackets (Windows' parser takes "[::1]"), IPv4 in its strict form.
    if (host.find(':') != std::string_view::npos ? host.find_first_of("[]") != std::string_view::npos : !strictIPv4(host))
        return false;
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
