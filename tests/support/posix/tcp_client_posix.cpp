/*
 * Connects, sends and receives over a non-blocking socket, so that a time limit can bound waits
 * that would otherwise block. connect, send and receive each turn their limit into one deadline,
 * try the system call first and go to waitUntil when it cannot finish at once. After a wait, send
 * and receive repeat the call and connect reads the socket's error, since readiness alone does not
 * mean success. handle_ carries the socket between the methods and is kClosed when there is none.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/tcp_client.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the events until the deadline; an "i/o timeout" error when it passes first.
base::Status waitUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that 0.3 ms left waits 1 ms instead of counting as passed. An interrupted
        // poll comes back here and waits just for what remains.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return base::fail(base::Error{"i/o timeout", std::error_code(ETIMEDOUT, std::generic_category())});
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return base::fail(base::systemError("poll", errno));
    }
}

}  // namespace

base::Result<TcpClient> TcpClient::connect(const std::string& host, int port, std::chrono::milliseconds limit) {
    // One deadline for all addresses: the time one of them takes is gone for the next.
    const auto deadline = Clock::now() + limit;
    const std::string where = "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                              std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
        return base::fail(where + ": lookup " + host + ": " + ::gai_strerror(rc));
    base::Error last = base::makeError(where + ": no address");
    TcpClient client;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last = base::systemError(where + ": socket", errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            if (auto waited = waitUntil(fd, POLLOUT, deadline); !waited) {
                last = base::wrap(where, waited.error());
                ::close(fd);
                continue;
            }
            // A writable socket only says that the attempt is over; SO_ERROR tells how it ended.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            // The failure branch below reads errno, whether connect failed at once or after the
            // wait.
            errno = err;
        }
        if (rc != 0) {
            last = base::systemError(where + ": connect", errno);
            ::close(fd);
            continue;
        }
        client.handle_ = fd;
        break;
    }
    ::freeaddrinfo(found);
    if (!client.open()) return base::fail(last);
    return client;
}

base::Status TcpClient::send(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const int fd = static_cast<int>(handle_);
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL a peer that has gone could raise SIGPIPE, which ends the process by
        // default; here it becomes a write error.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::systemError("write", errno));
        if (auto waited = waitUntil(fd, POLLOUT, deadline); !waited) return waited;
    }
    return {};
}

base::Result<std::size_t> TcpClient::receive(char* into, std::size_t size, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const int fd = static_cast<int>(handle_);
    for (;;) {
        // Tried before any wait, so bytes already here are returned even when the limit is zero.
        const ssize_t n = ::recv(fd, into, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::systemError("read", errno));
        if (auto waited = waitUntil(fd, POLLIN, deadline); !waited) return base::fail(waited.error());
    }
}

void TcpClient::closeSending() {
    if (open()) ::shutdown(static_cast<int>(handle_), SHUT_WR);
}

// Setting kClosed makes a second call, such as the destructor's, do nothing.
void TcpClient::close() {
    if (open()) ::close(static_cast<int>(handle_));
    handle_ = kClosed;
}

}  // namespace support
