// The listening socket: binding "host:port" through Asio's resolver and acceptor, and the errors that
// Serve reports.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cctype>
#include <charconv>
#include <utility>

#include "http/server.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::socket_t;

namespace {

base::Error asioError(const std::string& op, const boost::system::error_code& ec) {
    // Keep the system's error number so that callers can recognise "address already in use"; the wording is
    // the system's, starting in lower case like the rest of the message.
    // The system's own words come from the platform layer, in UTF-8 on every system.
    std::string reason = ec.category() == boost::system::system_category() ? platform::SystemErrorText(ec.value()) : ec.message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return base::Error{op + ": " + reason, std::error_code(ec.value(), std::generic_category())};
}


std::string formatEndpoint(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

Listener::Listener(Listener&& o) noexcept
    : handle_(std::exchange(o.handle_, -1)), addr_(std::move(o.addr_)), port_(std::exchange(o.port_, 0)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        if (handle_ >= 0) platform::closeSocket(static_cast<socket_t>(handle_));
        handle_ = std::exchange(o.handle_, -1);
        addr_ = std::move(o.addr_);
        port_ = std::exchange(o.port_, 0);
    }
    return *this;
}

Listener::~Listener() {
    if (handle_ >= 0) platform::closeSocket(static_cast<socket_t>(handle_));
}

base::Result<Listener> listen(const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp) return base::fail("listen tcp: " + hp.error().text);
    int port = -1;
    {
        auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
        if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size() || port < 0 || port > 65535)
            return base::fail("listen tcp: address " + hp->port + ": invalid port");
    }
    asio::io_context ioc;
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (hp->host.empty()) {
        ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    } else {
        auto ip = asio::ip::make_address(hp->host, ec);
        if (!ec) {
            ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
        } else {
            tcp::resolver resolver(ioc);
            auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
            if (ec || results.empty()) return base::fail("listen tcp: lookup " + hp->host + ": no such host");
            // Prefer IPv4, as the usual resolvers of "localhost" do.
            ep = results.begin()->endpoint();
            for (const auto& r : results)
                if (r.endpoint().address().is_v4()) {
                    ep = r.endpoint();
                    break;
                }
        }
    }
    std::string where = "listen tcp " + addr;
    tcp::acceptor a(ioc);
    // Opened by us rather than by Asio: no child process (a web view's, a browser) may inherit it.
    auto fd = platform::openSocket(ep.protocol().family(), ep.protocol().type(), ep.protocol().protocol());
    if (!fd) return base::fail(base::wrap(where, fd.error()));
    a.assign(ep.protocol(), static_cast<tcp::acceptor::native_handle_type>(*fd), ec);
    if (ec) {
        platform::closeSocket(*fd);
        return base::fail(asioError(where + ": socket", ec));
    }
    if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
    platform::prepareAddressUse(static_cast<socket_t>(a.native_handle()));
    a.bind(ep, ec);
    if (ec) return base::fail(asioError(where + ": bind", ec));
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(asioError(where + ": listen", ec));
    Listener l;
    auto local = a.local_endpoint(ec);
    l.port_ = local.port();
    l.addr_ = formatEndpoint(local);
    l.handle_ = static_cast<long long>(a.release(ec));
    if (ec) return base::fail(asioError(where, ec));
    return l;
}


}  // namespace http
