#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "platform/socket.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's own annotations (libtsan).
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

base::Error timeoutError() { return base::Error{"i/o timeout", std::error_code(ETIMEDOUT, std::generic_category())}; }

// Waits for the events until the deadline: true when ready, an error on time-out or failure.
base::Status waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        int ms = -1;
        if (deadline) {
            // Rounded up, so 0.3 ms left waits 1 ms: rounding down would give 0 and report a
            // time-out before the deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return base::fail(timeoutError());
            // poll() takes an int; the cap of 1 << 30 ms is about 12 days, and a later deadline
            // just goes round the loop again.
            ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, ms);
        // Ready also covers POLLERR and POLLHUP, which poll() reports unasked; the caller's next
        // recv or sendmsg then returns the actual error or the end of the stream.
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return base::fail(base::systemError("poll", errno));
    }
}

}  // namespace

// Compares only the code, so the message may differ from the one timeoutError gives.
bool isTimeout(const base::Error& err) { return err.code == std::error_code(ETIMEDOUT, std::generic_category()); }

void prepareAddressUse(socket_t s) {
    int one = 1;
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

base::Result<socket_t> openSocket(int family, int type, int protocol) {
    // The flag is set as the socket is made: with a separate fcntl, another thread could fork and
    // exec in between and leak the descriptor.
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return base::fail(base::systemError("socket", errno));
    return static_cast<socket_t>(fd);
}

base::Status prepareListener(socket_t listener) {
    int fd = static_cast<int>(listener);
    int flags = ::fcntl(fd, F_GETFL);
    // Adds to the flags just read, since F_SETFL replaces the whole set. Without O_NONBLOCK,
    // accept4 in acceptNow would block when no connection is waiting.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return base::fail(base::systemError("accept", errno));
    return {};
}

base::Result<socket_t> acceptNow(socket_t listener) {
    for (;;) {
        // On Linux the new socket does not inherit the listener's O_NONBLOCK, so with only
        // SOCK_CLOEXEC given it is a blocking one.
        int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return static_cast<socket_t>(fd);
        if (errno == EINTR) continue;
        // A connection that went away before it was taken, or a protocol error on it, ends only that one.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO || errno == EPERM)
            return kInvalidSocket;
        // EMFILE and its like arrive here as errors too; the caller separates them from a broken
        // listener with isTransientAcceptError.
        return base::fail(base::systemError("accept", errno));
    }
}

bool isTransientAcceptError(const base::Error& err) {
    for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
        if (err.code == std::error_code(e, std::generic_category())) return true;
    return false;
}

base::Result<std::optional<std::size_t>> recvNow(socket_t s, void* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(s), buf, len, MSG_DONTWAIT);
        // A filled optional holding 0 means the end of the stream, an empty one means no data yet.
        // len must not be 0, since a read of no bytes also returns 0.
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        return base::fail(base::systemError("read", errno));
    }
}

base::Result<std::size_t> recvSome(socket_t s, void* buf, std::size_t len, Deadline deadline) {
    int fd = static_cast<int>(s);
    for (;;) {
        // Reading comes before looking at the deadline, so bytes already there are returned even
        // when it has passed.
        ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::systemError("read", errno));
        // Readiness is only a hint: after it the loop reads again, and waits again if the bytes
        // are gone.
        if (auto st = waitFor(fd, POLLIN, deadline); !st) return base::fail(st.error());
    }
}

base::Result<std::size_t> sendNow(socket_t s, const std::string_view* pieces, std::size_t count) {
    int fd = static_cast<int>(s);
    // Filled afresh from `first` and `skip` in each round, so more than 64 pieces go out in
    // several calls without any allocation.
    iovec iov[64];
    std::size_t total = 0;
    std::size_t first = 0, skip = 0;  // the first piece not sent whole, and how much of it was
    for (;;) {
        int n = 0;
        std::size_t asked = 0;
        bool all = true;  // every piece left is in this call
        for (std::size_t i = first; i < count; ++i) {
            std::string_view p = i == first ? pieces[i].substr(skip) : pieces[i];
            // Empty pieces take no slot; if nothing but empty ones is left, n stays 0 and the
            // function is done.
            if (p.empty()) continue;
            if (n == static_cast<int>(std::size(iov))) {
                all = false;
                break;
            }
            // iovec has no const form; sendmsg only reads the bytes.
            iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
            asked += p.size();
        }
        if (n == 0) return total;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(n);
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
        // default end the process.
        ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            // Bytes sent in earlier rounds still count, so the caller can go on from `total`.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return total;
            return base::fail(base::systemError("write", errno));
        }
        total += static_cast<std::size_t>(sent);
        // Saves a call that would most likely end in EAGAIN. When the array could not hold all
        // pieces, the loop goes on and lets EAGAIN decide.
        if (all && static_cast<std::size_t>(sent) < asked) return total;  // the buffer is full
        auto left = static_cast<std::size_t>(sent);
        // Moves the position past what was sent. With pieces of 5 and 3 bytes and 6 sent, the
        // first is used up, 1 is left over, and the next round starts at piece 1 with skip 1. The
        // >= also steps over empty pieces, where 0 >= 0 holds.
        while (first < count && left >= pieces[first].size() - skip) {
            left -= pieces[first].size() - skip;
            skip = 0;
            ++first;
        }
        skip += left;
    }
}

base::Status sendAll(socket_t s, const std::string_view* pieces, std::size_t count, Deadline deadline) {
    int fd = static_cast<int>(s);
    // A list of its own, because the entries are shortened in place after a partial send; the
    // caller's pieces stay untouched.
    std::vector<iovec> iov;
    iov.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!pieces[i].empty()) iov.push_back(iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()});
    std::size_t first = 0;
    // A deadline already past fails before any byte is sent, even if every piece is empty.
    if (deadline && Clock::now() >= *deadline) return base::fail(timeoutError());
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        // The kernel refuses a message with more than IOV_MAX entries; the remaining ones go in
        // later rounds.
        msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::systemError("write", errno));
            // On a time-out part of the data may already be sent, and the error does not say how
            // much, so the stream cannot be resumed from here.
            if (auto st = waitFor(fd, POLLOUT, deadline); !st) return st;
            continue;
        }
        auto sent = static_cast<std::size_t>(n);
        while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
        // A remainder lies inside entry `first`, which therefore exists. With entries of 10 and 20
        // bytes and 15 sent, the second now starts 5 bytes later and has 15 left.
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

void setSendBuffer(socket_t s, std::size_t bytes) {
    // The option takes an int, so larger sizes are held at INT_MAX instead of turning negative.
    int size = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// The descriptor stays open, so its number cannot be reused while other threads still work with
// it; closeSocket releases it.
void shutdownSocket(socket_t s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void shutdownWrite(socket_t s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void closeSocket(socket_t s) { ::close(static_cast<int>(s)); }

std::string peerAddress(socket_t s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Empty when the peer is unknown, for example because the connection is already gone.
    if (::getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    // Every family other than AF_INET is read as IPv6, so s must be an internet socket. The
    // brackets keep the address's colons apart from the port's.
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// One epoll set; each arming is EPOLLONESHOT, which reports readiness that exists when it is armed. An
// eventfd that stays readable (level-triggered, never read) stops every waiter for good.
struct Poller::State {
    int epoll = -1;
    int stop = -1;
    int error = 0;
};

// A failure does not throw: errno is kept in State for status(), and the descriptors not obtained
// stay -1, which the destructor skips.
Poller::Poller() : state_(std::make_unique<State>()) {
    state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (state_->epoll < 0) {
        state_->error = errno;
        return;
    }
    state_->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Token 0 marks the stop event, which is why arm() must not be given 0. Without EPOLLONESHOT
    // this entry keeps firing for every waiter.
    ev.data.u64 = 0;
    if (state_->stop < 0 || ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->stop, &ev) != 0) state_->error = errno;
}

Poller::~Poller() {
    if (state_->stop >= 0) ::close(state_->stop);
    if (state_->epoll >= 0) ::close(state_->epoll);
}

base::Status Poller::status() const {
    if (state_->error) return base::fail(base::systemError("epoll", state_->error));
    return {};
}

base::Status Poller::arm(socket_t s, std::uint64_t token, Interest interest) {
    epoll_event ev{};
    // EPOLLHUP and EPOLLERR are always reported; the peer's half close only matters to readers.
    ev.events = (interest == Interest::read ? EPOLLIN | EPOLLRDHUP : EPOLLOUT) | EPOLLONESHOT;
    ev.data.u64 = token;
    int fd = static_cast<int>(s);
    // Most armings are rearmings: try the change first. The armed socket may report, and its new owner close
    // it, before this call has returned (the system keeps its own hold of the socket meanwhile);
    // ThreadSanitizer's model of epoll orders only first additions, so its look at the socket number here
    // is left out.
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    int changed = ::epoll_ctl(state_->epoll, EPOLL_CTL_MOD, fd, &ev);
    int err = errno;
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    errno = err;
#else
    int changed = ::epoll_ctl(state_->epoll, EPOLL_CTL_MOD, fd, &ev);
#endif
    if (changed == 0) return {};
    if (errno == ENOENT && ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd, &ev) == 0) return {};
    return base::fail(base::systemError("epoll_ctl", errno));
}

// The result is ignored: for a socket that was never armed the call just fails and changes
// nothing.
void Poller::forget(socket_t s) { ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, static_cast<int>(s), nullptr); }

// A shut-down socket reports EPOLLHUP for as long as it is open, so the next arming fires at once.
void Poller::interrupt(socket_t s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

Poller::Event Poller::wait(Deadline deadline) {
    Event ev;
    // waitMany writes out[0] on every return, so ev is set even when the count is 0.
    waitMany(deadline, &ev, 1);
    return ev;
}

std::size_t Poller::waitMany(Deadline deadline, Event* out, std::size_t max) {
    constexpr std::size_t kAtOnce = 64;
    constexpr int kLooksBeforeSleep = 16;
    epoll_event evs[kAtOnce];
    for (;;) {
        int ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        const int room = static_cast<int>(std::clamp<std::size_t>(max, 1, kAtOnce));
        // Under load the next event comes a few microseconds later: a waiter that finds nothing looks again
        // a few times, yielding its core in between, before it sleeps. Workers put to sleep and woken for
        // nearly every request cost two context switches each.
        int n = ::epoll_wait(state_->epoll, evs, room, 0);
        for (int look = 1; n == 0 && ms != 0 && look < kLooksBeforeSleep; ++look) {
            std::this_thread::yield();
            n = ::epoll_wait(state_->epoll, evs, room, 0);
        }
        if (n == 0 && ms != 0) n = ::epoll_wait(state_->epoll, evs, room, ms);
        if (n > 0) {
            for (int i = 0; i < n; ++i) {
                // The end: whatever else came with it belongs to nobody any more.
                if (evs[i].data.u64 == 0 && evs[i].events & EPOLLIN) {
                    out[0] = Event{Event::Kind::stopped, 0, false};
                    return 0;
                }
                out[i] = Event{Event::Kind::ready, evs[i].data.u64,
                               (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
            }
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            if (!deadline || Clock::now() >= *deadline) {
                out[0] = Event{Event::Kind::timedOut, 0, false};
                return 0;
            }
            continue;  // woke a little early
        }
        if (errno != EINTR) {
            out[0] = Event{Event::Kind::stopped, 0, false};
            return 0;
        }
    }
}

void Poller::stopAll() {
    // Adds 1 to the eventfd's counter. As nobody reads it, it stays above 0 and the descriptor
    // stays readable; further calls change nothing for the waiters.
    std::uint64_t one = 1;
    (void)!::write(state_->stop, &one, sizeof one);
}

}  // namespace platform
