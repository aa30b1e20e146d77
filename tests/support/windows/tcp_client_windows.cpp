// The TCP client on Winsock: a non-blocking socket whose waits are WSAPoll calls with the time left.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "support/tcp_client.h"
#include "platform/windows/wide.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the calling thread's last Winsock error, so it must run before another Winsock call, such
// as closesocket, can replace that code.
base::Error socketError(const std::string& op) { return platform::win::systemError(op, static_cast<unsigned long>(::WSAGetLastError())); }

base::Status waitUntil(SOCKET s, short events, Clock::time_point deadline) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a time-out reported too
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::fail(base::Error{"i/o timeout", std::error_code(WSAETIMEDOUT, std::system_category())});
    WSAPOLLFD p{s, events, 0};
    const int n = ::WSAPoll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0) return base::fail(socketError("poll"));
    if (n == 0) return base::fail(base::Error{"i/o timeout", std::error_code(WSAETIMEDOUT, std::system_category())});
    // Success means only that the poll reported something, which may be an error or a hang-up; the
    // callers learn which from SO_ERROR or from their next send or recv.
    return {};
}

// Winsock calls fail until WSAStartup has run, so the start is tied to the initialisation of this
// constant.
const bool kWinsockStarted = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

}  // namespace

base::Result<TcpClient> TcpClient::connect(const std::string& host, int port, std::chrono::milliseconds limit) {
    // Fixed before the lookup and shared by the addresses tried: time spent on one that does not
    // answer is lost to the next.
    const auto deadline = Clock::now() + limit;
    const std::string where = "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                              std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
        return base::fail(base::wrap(where + ": lookup " + host, platform::win::systemError("getaddrinfo", static_cast<unsigned long>(rc))));
    // Holds the latest failure while the addresses are tried in turn; it is returned only when
    // none of them connects.
    base::Error last = base::makeError(where + ": no address");
    TcpClient client;
    for (addrinfo* a = found; a; a = a->ai_next) {
        SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            last = socketError(where + ": socket");
            continue;
        }
        u_long nonBlocking = 1;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        int rc = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
        // WSAEWOULDBLOCK from a non-blocking connect means that the attempt is under way; the
        // socket turns writable once it has succeeded.
        if (rc != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            if (auto waited = waitUntil(s, POLLWRNORM, deadline); !waited) {
                last = base::wrap(where, waited.error());
                ::closesocket(s);
                continue;
            }
            // The end of the wait does not tell how the attempt ended. SO_ERROR does, and its code
            // is stored as the last error for socketError to read below.
            int err = 0;
            int len = sizeof err;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
            rc = err == 0 ? 0 : -1;
            ::WSASetLastError(err);
        }
        if (rc != 0) {
            last = socketError(where + ": connect");
            ::closesocket(s);
            continue;
        }
        client.handle_ = static_cast<std::intptr_t>(s);
        break;
    }
    ::freeaddrinfo(found);
    if (!client.open()) return base::fail(last);
    return client;
}

base::Status TcpClient::send(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const SOCKET s = static_cast<SOCKET>(handle_);
    // Sends first and waits only when the socket cannot take more; one call may take part of the
    // bytes, and the loop goes on with the rest.
    while (!bytes.empty()) {
        const int n = ::send(s, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)), 0);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return base::fail(socketError("write"));
        if (auto waited = waitUntil(s, POLLWRNORM, deadline); !waited) return waited;
    }
    return {};
}

base::Result<std::size_t> TcpClient::receive(char* into, std::size_t size, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const SOCKET s = static_cast<SOCKET>(handle_);
    // Bytes that have already arrived are returned without a wait, even when the limit is zero.
    for (;;) {
        const int n = ::recv(s, into, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return base::fail(socketError("read"));
        if (auto waited = waitUntil(s, POLLRDNORM, deadline); !waited) return base::fail(waited.error());
    }
}

void TcpClient::closeSending() {
    if (open()) ::shutdown(static_cast<SOCKET>(handle_), SD_SEND);
}

// Resetting the handle makes a second close do nothing, which the destructor relies on after an
// explicit close.
void TcpClient::close() {
    if (open()) ::closesocket(static_cast<SOCKET>(handle_));
    handle_ = kClosed;
}

}  // namespace support
