// Blocking socket I/O with deadlines for the HTTP server's workers, and the queue in which its connections
// wait for their next request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

using socket_t = std::intptr_t;
inline constexpr socket_t kInvalidSocket = -1;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;  // none: wait for ever

// The error of an operation that ran past its deadline ("i/o timeout").
bool isTimeout(const base::Error& err);

// Waits for a connection on a listening socket for at most `wait`; kInvalidSocket when none came.
base::Result<socket_t> acceptWithin(socket_t listener, std::chrono::milliseconds wait);

// Reads what is there (waiting for at least one byte until the deadline); 0 at the end of the stream.
base::Result<std::size_t> recvSome(socket_t s, void* buf, std::size_t len, Deadline deadline);

// Sends all pieces, in order, in as few system calls as the socket allows.
base::Status sendAll(socket_t s, const std::string_view* pieces, std::size_t count, Deadline deadline);

void setNoDelay(socket_t s);
// Ends both directions: blocked reads and writes on the socket return at once. Safe from any thread.
void shutdownSocket(socket_t s);
void closeSocket(socket_t s);
// The peer as "ip:port" ("[v6]:port" for IPv6).
std::string peerAddress(socket_t s);

// The sockets of a server's connections, shared by the threads that serve them. Whenever something new
// arrives on a socket (data, the peer's end, an error), one waiting thread hears of it once; a socket
// that still holds unread data is not reported again until more arrives.
class ReadyQueue {
public:
    ReadyQueue();
    ~ReadyQueue();
    ReadyQueue(const ReadyQueue&) = delete;
    ReadyQueue& operator=(const ReadyQueue&) = delete;

    struct Event {
        std::uint64_t token = 0;  // 0: nothing happened within the limit
        bool peerClosed = false;  // the peer has closed its side or the connection broke
    };
    // Adds a socket for as long as it is open; `token` (not 0) comes with its events.
    void add(socket_t s, std::uint64_t token);
    // Takes the socket out; due before it is closed, since the system may keep a closed socket's entry
    // until every use of it has ended.
    void remove(socket_t s);
    Event wait(std::chrono::milliseconds limit);

private:
    int handle_;
};

}  // namespace platform
