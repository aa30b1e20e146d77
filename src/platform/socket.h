// Blocking socket I/O with deadlines, for the HTTP server's connection threads, and the watch that tells
// when a peer has gone away while its request is being answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// Waits until the socket has something to read (or its end) or the deadline passes. For a read that is
// known to find nothing yet, this first saves the system call that would fail.
base::Status waitReadable(socket_t s, Deadline deadline);

// Sends all pieces, in order, in as few system calls as the socket allows.
base::Status sendAll(socket_t s, const std::string_view* pieces, std::size_t count, Deadline deadline);

void setNoDelay(socket_t s);
// The processors this process may run on (at least 1).
unsigned usableCores();
// Ends both directions: blocked reads and writes on the socket return at once. Safe from any thread.
void shutdownSocket(socket_t s);
void closeSocket(socket_t s);
// The peer as "ip:port" ("[v6]:port" for IPv6).
std::string peerAddress(socket_t s);

// Sockets waiting to become readable, shared by the threads that serve them. Each readiness goes to one
// waiting thread, and an armed socket is reported once, then not again until it is armed anew. Closing a
// socket takes it out.
class ReadyQueue {
public:
    ReadyQueue();
    ~ReadyQueue();
    ReadyQueue(const ReadyQueue&) = delete;
    ReadyQueue& operator=(const ReadyQueue&) = delete;
    // Adds the socket (`again` false) or arms it again after it was reported; `token` comes back with it.
    void arm(socket_t s, void* token, bool again);
    // Takes the socket out; due before it is closed, since the system may keep a closed socket's entry
    // until every use of it has ended.
    void remove(socket_t s);
    // The token of a socket that became readable (or reached its end), or nullptr after `limit`.
    void* wait(std::chrono::milliseconds limit);

private:
    int handle_;
};

// Calls a function when the peer of a watched socket closes its side or the connection breaks, at most
// once per watch. A socket is watched for as long as its connection lasts, so that requests cost no
// system calls here. Data that arrives meanwhile (a pipelined request) is left unread and does not count.
class PeerWatcher {
public:
    static PeerWatcher& instance();
    void watch(socket_t s, std::function<void()> onGone);
    void unwatch(socket_t s);

private:
    PeerWatcher();
    struct Impl;
    Impl* impl_;
};

}  // namespace platform
