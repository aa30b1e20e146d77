// Socket I/O with deadlines on Winsock. The sockets stay blocking; a read or write here only goes to the
// system once WSAPoll says it will not block. Waits run in slices of at most 100 ms: under Wine a shutdown()
// from another thread wakes no WSAPoll, so a wait looks again by itself.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/socket.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSliceMs = 100;

// Winsock is started once for the process, before the first socket call of ours.
const bool winsockStarted = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

base::Error timeoutError() { return base::Error{"i/o timeout", std::error_code(WSAETIMEDOUT, std::system_category())}; }

base::Error socketError(const std::string& op) { return win::systemError(op, static_cast<unsigned long>(::WSAGetLastError())); }

SOCKET raw(socket_t s) { return static_cast<SOCKET>(s); }

// Waits until the socket is ready for the events or the deadline passes.
base::Status waitFor(socket_t s, short events, Deadline deadline) {
    int ms = kSliceMs;
    if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return std::unexpected(timeoutError());
        ms = static_cast<int>(std::min<long long>(left, kSliceMs));
    }
    WSAPOLLFD p{raw(s), events, 0};
    if (::WSAPoll(&p, 1, ms) == SOCKET_ERROR) return base::fail(socketError("poll"));
    return {};
}

// Sockets whose last readiness report has not been followed by a read yet (see ReadyQueue).
std::mutex reportedMutex;
std::unordered_map<socket_t, bool*> reportedFlags;

void noteRead(socket_t s) {
    std::lock_guard lock(reportedMutex);
    if (auto it = reportedFlags.find(s); it != reportedFlags.end()) *it->second = false;
}

}  // namespace

bool isTimeout(const base::Error& err) { return err.code.value() == WSAETIMEDOUT; }

base::Result<socket_t> acceptWithin(socket_t listener, std::chrono::milliseconds wait) {
    WSAPOLLFD p{raw(listener), POLLRDNORM, 0};
    int n = ::WSAPoll(&p, 1, static_cast<int>(wait.count()));
    if (n <= 0) return kInvalidSocket;
    SOCKET s = ::accept(raw(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        int e = ::WSAGetLastError();
        if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET) return kInvalidSocket;
        return base::fail(win::systemError("accept", static_cast<unsigned long>(e)));
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<socket_t>(s);
}

base::Result<std::size_t> recvSome(socket_t s, void* buf, std::size_t len, Deadline deadline) {
    for (;;) {
        // Only what is there: a blocking recv would wait past the deadline.
        u_long avail = 0;
        if (::ioctlsocket(raw(s), FIONREAD, &avail) != 0) return base::fail(socketError("read"));
        WSAPOLLFD p{raw(s), POLLRDNORM, 0};
        if (avail > 0 || ::WSAPoll(&p, 1, 0) > 0) {
            int n = ::recv(raw(s), static_cast<char*>(buf), static_cast<int>(std::min<std::size_t>(len, 1 << 30)), 0);
            noteRead(s);
            if (n >= 0) return static_cast<std::size_t>(n);
            return base::fail(socketError("read"));
        }
        noteRead(s);
        if (auto st = waitFor(s, POLLRDNORM, deadline); !st) return std::unexpected(st.error());
    }
}

base::Status sendAll(socket_t s, const std::string_view* pieces, std::size_t count, Deadline deadline) {
    std::vector<WSABUF> bufs;
    bufs.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!pieces[i].empty())
            bufs.push_back(WSABUF{static_cast<ULONG>(pieces[i].size()), const_cast<char*>(pieces[i].data())});
    if (deadline && Clock::now() >= *deadline) return std::unexpected(timeoutError());
    std::size_t first = 0;
    while (first < bufs.size()) {
        WSAPOLLFD p{raw(s), POLLWRNORM, 0};
        int ready = ::WSAPoll(&p, 1, 0);
        if (ready == 0) {
            if (auto st = waitFor(s, POLLWRNORM, deadline); !st) return st;
            continue;
        }
        DWORD sent = 0;
        if (::WSASend(raw(s), bufs.data() + first, static_cast<DWORD>(bufs.size() - first), &sent, 0, nullptr, nullptr) != 0)
            return base::fail(socketError("write"));
        while (first < bufs.size() && sent >= bufs[first].len) sent -= bufs[first++].len;
        if (sent > 0) {
            bufs[first].buf += sent;
            bufs[first].len -= sent;
        }
    }
    return {};
}

void setNoDelay(socket_t s) {
    BOOL one = TRUE;
    ::setsockopt(raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void shutdownSocket(socket_t s) { ::shutdown(raw(s), SD_BOTH); }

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
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// ---- ReadyQueue: one thread at a time polls every parked socket; the others wait for what it finds. A
// socket reported once is left out until its next read, so each arrival is reported once.

namespace {
struct queueState {
    struct entry {
        std::uint64_t token;
        bool reported = false;
    };
    std::mutex m;
    std::condition_variable cv;
    std::unordered_map<socket_t, entry> sockets;
    std::deque<ReadyQueue::Event> found;
    bool polling = false;
};
std::mutex queuesMutex;
std::vector<queueState*> queues;
}  // namespace

ReadyQueue::ReadyQueue() {
    std::lock_guard lock(queuesMutex);
    queues.push_back(new queueState);
    handle_ = static_cast<int>(queues.size() - 1);
}

ReadyQueue::~ReadyQueue() {
    std::lock_guard lock(queuesMutex);
    delete queues[static_cast<std::size_t>(handle_)];
    queues[static_cast<std::size_t>(handle_)] = nullptr;
}

static queueState& stateOf(int handle) {
    std::lock_guard lock(queuesMutex);
    return *queues[static_cast<std::size_t>(handle)];
}

void ReadyQueue::add(socket_t s, std::uint64_t token) {
    queueState& q = stateOf(handle_);
    std::lock_guard lock(q.m);
    auto& e = q.sockets[s];
    e = queueState::entry{token};
    std::lock_guard rl(reportedMutex);
    reportedFlags[s] = &e.reported;
}

void ReadyQueue::remove(socket_t s) {
    queueState& q = stateOf(handle_);
    std::lock_guard lock(q.m);
    {
        std::lock_guard rl(reportedMutex);
        reportedFlags.erase(s);
    }
    q.sockets.erase(s);
}

ReadyQueue::Event ReadyQueue::wait(std::chrono::milliseconds limit) {
    queueState& q = stateOf(handle_);
    auto until = Clock::now() + limit;
    std::unique_lock lock(q.m);
    for (;;) {
        if (!q.found.empty()) {
            Event ev = q.found.front();
            q.found.pop_front();
            return ev;
        }
        if (Clock::now() >= until) return {};
        if (q.polling) {
            q.cv.wait_until(lock, until);
            continue;
        }
        std::vector<WSAPOLLFD> fds;
        {
            std::lock_guard rl(reportedMutex);
            for (auto& [s, e] : q.sockets)
                if (!e.reported) fds.push_back(WSAPOLLFD{raw(s), POLLRDNORM, 0});
        }
        q.polling = true;
        lock.unlock();
        // Sockets added meanwhile join at the next round, within 10 ms.
        int n = fds.empty() ? (::Sleep(10), 0) : ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 10);
        lock.lock();
        q.polling = false;
        if (n > 0) {
            std::lock_guard rl(reportedMutex);
            for (auto& p : fds) {
                if (!p.revents) continue;
                auto it = q.sockets.find(static_cast<socket_t>(p.fd));
                if (it == q.sockets.end() || it->second.reported) continue;
                it->second.reported = true;
                q.found.push_back(Event{it->second.token, (p.revents & (POLLHUP | POLLERR)) != 0});
            }
        }
        q.cv.notify_all();
    }
}

}  // namespace platform
