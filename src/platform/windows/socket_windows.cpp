// Socket I/O and the readiness seam on Winsock.
//
// Connection sockets are non-blocking (accepted ones inherit it from the listener): a read or write never
// waits inside the system, and the waits with deadlines are WSAPoll calls of at most 100 ms, because under
// Wine a shutdown() from another thread wakes no WSAPoll: a wait looks again by itself.
//
// The poller is one thread that waits in WSAPoll for every armed socket and a wake-up socket (a loopback
// datagram pair) that arming, forgetting and interrupting use to make it take in the change. What it finds
// goes to a queue, from which exactly one waiting thread takes each event. It serves listeners, reads and
// writes alike, which an I/O completion port with zero-byte receives would not.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/socket.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSliceMs = 100;

const bool kWinsockStarted = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

SOCKET raw(socket_t s) { return static_cast<SOCKET>(s); }

base::Error timeoutError() { return base::Error{"i/o timeout", std::error_code(WSAETIMEDOUT, std::system_category())}; }

base::Error socketError(const std::string& op, int code = ::WSAGetLastError()) {
    return win::systemError(op, static_cast<unsigned long>(code));
}

// Waits (one slice at most) until the socket is ready for the events; an error once the deadline passed.
base::Status waitFor(socket_t s, short events, Deadline deadline) {
    int ms = kSliceMs;
    if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return base::fail(timeoutError());
        ms = static_cast<int>(std::min<long long>(left, kSliceMs));
    }
    WSAPOLLFD p{raw(s), events, 0};
    if (::WSAPoll(&p, 1, ms) == SOCKET_ERROR) return base::fail(socketError("poll"));
    return {};
}

void setNonBlocking(SOCKET s, bool on) {
    u_long mode = on ? 1 : 0;
    ::ioctlsocket(s, FIONBIO, &mode);
}

}  // namespace

bool isTimeout(const base::Error& err) { return err.code.value() == WSAETIMEDOUT; }

void prepareAddressUse(socket_t s) {
    BOOL one = TRUE;
    ::setsockopt(raw(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
}

base::Result<socket_t> openSocket(int family, int type, int protocol) {
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return base::fail(socketError("socket", ::WSAGetLastError()));
    return static_cast<socket_t>(s);
}

base::Status prepareListener(socket_t listener) {
    setNonBlocking(raw(listener), true);
    return {};
}

base::Result<socket_t> acceptNow(socket_t listener) {
    SOCKET s = ::accept(raw(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int e = ::WSAGetLastError();
        // Nothing waiting, or a connection reset before it was taken: only that one ends.
        if (e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAEINTR) return kInvalidSocket;
        return base::fail(socketError("accept", e));
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Non-blocking like the listener (see the top of this file).
    setNonBlocking(s, true);
    return static_cast<socket_t>(s);
}

bool isTransientAcceptError(const base::Error& err) {
    return err.code.value() == WSAEMFILE || err.code.value() == WSAENOBUFS;
}

base::Result<std::optional<std::size_t>> recvNow(socket_t s, void* buf, std::size_t len) {
    const int n = ::recv(raw(s), static_cast<char*>(buf), static_cast<int>(std::min<std::size_t>(len, 1 << 30)), 0);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    const int e = ::WSAGetLastError();
    if (e == WSAEWOULDBLOCK) return std::optional<std::size_t>();
    return base::fail(socketError("read", e));
}

base::Result<std::size_t> recvSome(socket_t s, void* buf, std::size_t len, Deadline deadline) {
    for (;;) {
        auto n = recvNow(s, buf, len);
        if (!n) return base::fail(n.error());
        if (*n) return **n;
        if (auto st = waitFor(s, POLLRDNORM, deadline); !st) return base::fail(st.error());
    }
}

base::Status sendAll(socket_t s, const std::string_view* pieces, std::size_t count, Deadline deadline) {
    std::vector<WSABUF> bufs;
    bufs.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!pieces[i].empty())
            bufs.push_back(WSABUF{static_cast<ULONG>(pieces[i].size()), const_cast<char*>(pieces[i].data())});
    if (deadline && Clock::now() >= *deadline) return base::fail(timeoutError());
    std::size_t first = 0;
    while (first < bufs.size()) {
        DWORD sent = 0;
        if (::WSASend(raw(s), bufs.data() + first, static_cast<DWORD>(bufs.size() - first), &sent, 0, nullptr, nullptr) != 0) {
            const int e = ::WSAGetLastError();
            if (e != WSAEWOULDBLOCK) return base::fail(socketError("write", e));
            if (auto st = waitFor(s, POLLWRNORM, deadline); !st) return st;
            continue;
        }
        while (first < bufs.size() && sent >= bufs[first].len) sent -= bufs[first++].len;
        if (sent > 0) {
            bufs[first].buf += sent;
            bufs[first].len -= sent;
        }
    }
    return {};
}

base::Result<std::size_t> sendNow(socket_t s, const std::string_view* pieces, std::size_t count) {
    std::vector<WSABUF> bufs;
    bufs.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!pieces[i].empty())
            bufs.push_back(WSABUF{static_cast<ULONG>(pieces[i].size()), const_cast<char*>(pieces[i].data())});
    std::size_t total = 0, first = 0;
    while (first < bufs.size()) {
        DWORD sent = 0;
        if (::WSASend(raw(s), bufs.data() + first, static_cast<DWORD>(bufs.size() - first), &sent, 0, nullptr, nullptr) != 0) {
            const int e = ::WSAGetLastError();
            if (e == WSAEWOULDBLOCK) return total;  // the buffer is full
            return base::fail(socketError("write", e));
        }
        if (sent == 0) return total;
        total += sent;
        while (first < bufs.size() && sent >= bufs[first].len) sent -= bufs[first++].len;
        if (sent > 0) {
            bufs[first].buf += sent;
            bufs[first].len -= sent;
        }
    }
    return total;
}

void setSendBuffer(socket_t s, std::size_t bytes) {
    int size = static_cast<int>(std::min<std::size_t>(bytes, 1 << 30));
    ::setsockopt(raw(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

void setNoDelay(socket_t s) {
    BOOL one = TRUE;
    ::setsockopt(raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void shutdownSocket(socket_t s) { ::shutdown(raw(s), SD_BOTH); }

void shutdownWrite(socket_t s) { ::shutdown(raw(s), SD_SEND); }

void closeSocket(socket_t s) { ::closesocket(raw(s)); }

std::string peerAddress(socket_t s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getpeername(raw(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    std::string out = "[";  // appended piece by piece: gcc 12 warns wrongly (-Wrestrict) on "[" + ... chains
    out += host;
    out += "]:";
    out += std::to_string(ntohs(a->sin6_port));
    return out;
}

// ---- Poller

struct Poller::State {
    struct Arming {
        std::uint64_t token;
        short events;
    };
    std::mutex m;
    std::condition_variable ready;              // waiters: an event was queued, or stopAll
    std::unordered_map<socket_t, Arming> armed;  // waiting for readiness
    std::unordered_set<socket_t> interrupted;   // report at once when armed, until forgotten
    std::deque<std::pair<socket_t, Event>> queue;
    bool stopped = false;
    bool quit = false;
    bool wakePending = false;
    SOCKET wakeRecv = INVALID_SOCKET, wakeSend = INVALID_SOCKET;
    int error = 0;
    std::thread thread;

    // Under m: makes the polling thread take in a change.
    void wake() {
        if (wakePending) return;
        wakePending = true;
        char b = 0;
        ::send(wakeSend, &b, 1, 0);
    }

    // Under m.
    void report(socket_t s, Event ev) {
        queue.emplace_back(s, ev);
        ready.notify_one();
    }

    void pollLoop() {
        std::vector<WSAPOLLFD> fds;
        std::vector<std::uint64_t> tokens;
        std::unique_lock lock(m);
        while (!quit) {
            fds.assign(1, WSAPOLLFD{wakeRecv, POLLRDNORM, 0});
            tokens.assign(1, 0);
            for (const auto& [s, a] : armed) {
                fds.push_back(WSAPOLLFD{raw(s), a.events, 0});
                tokens.push_back(a.token);
            }
            wakePending = false;
            lock.unlock();
            const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1);
            lock.lock();
            if (n == SOCKET_ERROR) {
                // A socket closed under the poll: take in the changes and look again.
                lock.unlock();
                ::Sleep(1);
                lock.lock();
                continue;
            }
            if (fds[0].revents) {
                char sink[64];
                while (::recv(wakeRecv, sink, sizeof sink, 0) > 0) {
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const auto s = static_cast<socket_t>(fds[i].fd);
                auto it = armed.find(s);
                // Only the arming that was polled: one forgotten or armed anew meanwhile is not this event.
                if (it == armed.end() || it->second.token != tokens[i]) continue;
                armed.erase(it);
                report(s, Event{Event::Kind::ready, tokens[i], (fds[i].revents & (POLLHUP | POLLERR)) != 0});
            }
        }
    }
};

Poller::Poller() : state_(std::make_unique<State>()) {
    State& st = *state_;
    // The wake-up pair: a datagram socket on loopback that sends to itself's twin.
    st.wakeRecv = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    st.wakeSend = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (st.wakeRecv == INVALID_SOCKET || st.wakeSend == INVALID_SOCKET ||
        ::bind(st.wakeRecv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(st.wakeRecv, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(st.wakeSend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        st.error = ::WSAGetLastError();
        return;
    }
    setNonBlocking(st.wakeRecv, true);
    setNonBlocking(st.wakeSend, true);
    st.thread = std::thread([&st] { st.pollLoop(); });
}

Poller::~Poller() {
    State& st = *state_;
    if (st.thread.joinable()) {
        {
            std::lock_guard lock(st.m);
            st.quit = true;
            st.wakePending = false;
            st.wake();
        }
        st.thread.join();
    }
    if (st.wakeRecv != INVALID_SOCKET) ::closesocket(st.wakeRecv);
    if (st.wakeSend != INVALID_SOCKET) ::closesocket(st.wakeSend);
}

base::Status Poller::status() const {
    if (state_->error) return base::fail(socketError("poller", state_->error));
    return {};
}

base::Status Poller::arm(socket_t s, std::uint64_t token, Interest interest) {
    State& st = *state_;
    std::lock_guard lock(st.m);
    // A new arming replaces an event not yet taken, as it replaces an earlier arming.
    std::erase_if(st.queue, [s](const auto& q) { return q.first == s; });
    if (st.interrupted.contains(s)) {
        st.armed.erase(s);
        st.report(s, Event{Event::Kind::ready, token, true});
        return {};
    }
    st.armed[s] = State::Arming{token, static_cast<short>(interest == Interest::read ? POLLRDNORM : POLLWRNORM)};
    st.wake();
    return {};
}

void Poller::forget(socket_t s) {
    State& st = *state_;
    std::lock_guard lock(st.m);
    std::erase_if(st.queue, [s](const auto& q) { return q.first == s; });
    st.interrupted.erase(s);
    if (st.armed.erase(s)) st.wake();
}

void Poller::interrupt(socket_t s) {
    ::shutdown(raw(s), SD_BOTH);
    State& st = *state_;
    std::lock_guard lock(st.m);
    st.interrupted.insert(s);
    if (auto it = st.armed.find(s); it != st.armed.end()) {
        const std::uint64_t token = it->second.token;
        st.armed.erase(it);
        st.report(s, Event{Event::Kind::ready, token, true});
        st.wake();
    }
}

Poller::Event Poller::wait(Deadline deadline) {
    State& st = *state_;
    std::unique_lock lock(st.m);
    for (;;) {
        if (st.stopped) return Event{Event::Kind::stopped, 0, false};
        if (!st.queue.empty()) {
            Event ev = st.queue.front().second;
            st.queue.pop_front();
            return ev;
        }
        if (!deadline) {
            st.ready.wait(lock);
        } else if (st.ready.wait_until(lock, *deadline) == std::cv_status::timeout && st.queue.empty() && !st.stopped) {
            return Event{Event::Kind::timedOut, 0, false};
        }
    }
}

std::size_t Poller::waitMany(Deadline deadline, Event* out, std::size_t max) {
    out[0] = wait(deadline);
    if (out[0].kind != Event::Kind::ready) return 0;
    // What else is queued already comes along.
    State& st = *state_;
    std::lock_guard lock(st.m);
    std::size_t n = 1;
    for (; n < max && !st.queue.empty() && !st.stopped; ++n) {
        out[n] = st.queue.front().second;
        st.queue.pop_front();
    }
    return n;
}

void Poller::stopAll() {
    State& st = *state_;
    std::lock_guard lock(st.m);
    st.stopped = true;
    st.ready.notify_all();
}

}  // namespace platform
