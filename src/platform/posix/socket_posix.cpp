#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/socket.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

base::Error timeoutError() { return base::Error{"i/o timeout", std::error_code(ETIMEDOUT, std::generic_category())}; }

// Waits for the events until the deadline: true when ready, an error on time-out or failure.
base::Status waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        int ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return std::unexpected(timeoutError());
            ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, ms);
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return base::fail(base::systemError("poll", errno));
    }
}

}  // namespace

bool isTimeout(const base::Error& err) { return err.code == std::error_code(ETIMEDOUT, std::generic_category()); }

base::Result<socket_t> acceptWithin(socket_t listener, std::chrono::milliseconds wait) {
    pollfd p{static_cast<int>(listener), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n <= 0) return kInvalidSocket;
    int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return kInvalidSocket;
        return base::fail(base::systemError("accept", errno));
    }
    return static_cast<socket_t>(fd);
}

base::Result<std::size_t> recvSome(socket_t s, void* buf, std::size_t len, Deadline deadline) {
    int fd = static_cast<int>(s);
    for (;;) {
        ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::systemError("read", errno));
        if (auto st = waitFor(fd, POLLIN, deadline); !st) return std::unexpected(st.error());
    }
}

base::Status sendAll(socket_t s, const std::string_view* pieces, std::size_t count, Deadline deadline) {
    int fd = static_cast<int>(s);
    std::vector<iovec> iov;
    iov.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!pieces[i].empty()) iov.push_back(iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()});
    std::size_t first = 0;
    if (deadline && Clock::now() >= *deadline) return std::unexpected(timeoutError());
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::systemError("write", errno));
            if (auto st = waitFor(fd, POLLOUT, deadline); !st) return st;
            continue;
        }
        auto sent = static_cast<std::size_t>(n);
        while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
        if (sent > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
            iov[first].iov_len -= sent;
        }
    }
    return {};
}

void setNoDelay(socket_t s) {
    int one = 1;
    ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void shutdownSocket(socket_t s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void closeSocket(socket_t s) { ::close(static_cast<int>(s)); }

std::string peerAddress(socket_t s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

ReadyQueue::ReadyQueue() : handle_(::epoll_create1(EPOLL_CLOEXEC)) {}

ReadyQueue::~ReadyQueue() { ::close(handle_); }

void ReadyQueue::add(socket_t s, std::uint64_t token) {
    // Edge-triggered: no re-arming after each event, so that a request costs no call here.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = token;
    ::epoll_ctl(handle_, EPOLL_CTL_ADD, static_cast<int>(s), &ev);
}

void ReadyQueue::remove(socket_t s) { ::epoll_ctl(handle_, EPOLL_CTL_DEL, static_cast<int>(s), nullptr); }

ReadyQueue::Event ReadyQueue::wait(std::chrono::milliseconds limit) {
    epoll_event ev{};
    for (;;) {
        int n = ::epoll_wait(handle_, &ev, 1, static_cast<int>(limit.count()));
        if (n == 1) return Event{ev.data.u64, (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
        if (n == 0 || errno != EINTR) return {};
    }
}

}  // namespace platform
