// Socket I/O for the HTTP server: non-blocking reads, accepts and writes, blocking writes with deadlines,
// and the poller in which connections wait, one-shot, for their next bytes or for room to write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Before a listening socket is bound: on POSIX a restarted server may bind at once although connections
// of the last run wait in TIME_WAIT (SO_REUSEADDR); on Windows no other socket may bind the address while
// this one holds it (SO_EXCLUSIVEADDRUSE; Windows' SO_REUSEADDR would let another program take the port).
void prepareAddressUse(socket_t s);

// A new socket (family, type and protocol as socket() takes them) that no child process inherits:
// SOCK_CLOEXEC on POSIX, WSA_FLAG_NO_HANDLE_INHERIT on Windows (overlapped, as Winsock's socket() makes them).
base::Result<socket_t> openSocket(int family, int type, int protocol);

// Prepares a listening socket for acceptNow (non-blocking accepts).
base::Status prepareListener(socket_t listener);

// Takes one waiting connection without waiting: kInvalidSocket when none is waiting (or one was aborted
// before it could be taken). The new socket is blocking, close-on-exec, and not inherited by children.
// A failure is either transient (isTransientAcceptError: out of descriptors or memory; waited out and
// retried) or permanent (a broken listener: a bad or closed handle, not a listening socket).
base::Result<socket_t> acceptNow(socket_t listener);
bool isTransientAcceptError(const base::Error& err);

// Reads what is there without waiting: the byte count, 0 at the end of the stream, or nullopt when nothing
// is there yet.
base::Result<std::optional<std::size_t>> recvNow(socket_t s, void* buf, std::size_t len);

// Reads what is there (waiting for at least one byte until the deadline); 0 at the end of the stream.
base::Result<std::size_t> recvSome(socket_t s, void* buf, std::size_t len, Deadline deadline);

// Sends all pieces, in order, in as few system calls as the socket allows, waiting while the socket's
// buffer is full until the deadline.
base::Status sendAll(socket_t s, const std::string_view* pieces, std::size_t count, Deadline deadline);

// Sends what the socket's buffer takes now from the pieces, in order, without waiting: the number of bytes
// taken (fewer than the pieces hold when the buffer is full, 0 when it was full already). An error when the
// connection is broken or was interrupted.
base::Result<std::size_t> sendNow(socket_t s, const std::string_view* pieces, std::size_t count);

void setNoDelay(socket_t s);
// Fixes the size of the socket's send buffer (the system no longer sizes it by itself); a hint that the
// system may round or bound.
void setSendBuffer(socket_t s, std::size_t bytes);
// Ends both directions: blocked reads and writes on the socket return at once. Safe from any thread.
void shutdownSocket(socket_t s);
// Ends our sending side: the peer reads the end of the stream after what was sent.
void shutdownWrite(socket_t s);
void closeSocket(socket_t s);
// The peer as "ip:port" ("[v6]:port" for IPv6).
std::string peerAddress(socket_t s);

// The readiness seam. A socket is armed with a token; the next time it is ready (or at once, when it
// already is: bytes the system holds, the peer's end, an error, an interrupt), exactly one waiting thread
// receives one event with that token, and the arming is spent. Nothing more is reported for the socket
// until it is armed again, so the thread that receives the event owns the socket until it arms it again
// (or forgets and closes it). All calls are safe from any thread.
class Poller {
public:
    enum class Interest { read, write };

    struct Event {
        enum class Kind { ready, timedOut, stopped };
        Kind kind = Kind::timedOut;
        std::uint64_t token = 0;  // ready only
        bool peerClosed = false;  // ready: the peer has ended its side or the connection broke (a hint)
    };

    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // The poller could be created; every other call needs it.
    base::Status status() const;

    // Arms s for one event with `token` (not 0; the caller's tokens should tell a socket's successive
    // uses apart, since an event taken by a waiter just before a rearm or a forget can still arrive). A
    // socket armed again before its event replaces the earlier arming: only the newest token is reported,
    // once. Readiness for read includes the peer's end and errors. Readiness for write means the send buffer has
    // room, or the connection is broken or interrupted; the peer's ending only its sending side is not
    // reported for write (it may still read what is sent).
    base::Status arm(socket_t s, std::uint64_t token, Interest interest = Interest::read);

    // Takes s out of the poller; due before it is closed. Its armed event, if any, is not reported afterwards
    // (an event already taken by a waiter may be).
    void forget(socket_t s);

    // Ends s in both directions for good and makes its current or next arming report at once (an event with
    // peerClosed). Sticky until s is forgotten, so it cannot be lost in a race with a rearm. For deadlines and
    // shutdown: the owner then sees reads end and closes the socket.
    void interrupt(socket_t s);

    // Waits until an armed socket reports (ready), the deadline passes (timedOut), or stopAll was called
    // (stopped). Wakes for nothing else: an idle poller costs no wake-ups.
    Event wait(Deadline deadline);

    // The same, taking up to `max` (at least 1) events that are ready together, so that a busy thread needs
    // fewer waits: out[0] to out[count - 1] are ready events, each owned by the caller as a single one
    // would be. A count of 0 means nothing was ready: out[0] says timedOut or stopped. (The epoll poller
    // looks again a few times, yielding its core, before a waiter sleeps: a busy server's workers are not put
    // to sleep and woken for every event.)
    std::size_t waitMany(Deadline deadline, Event* out, std::size_t max);

    // Every wait, current and later, returns stopped at once. For the end of the server.
    void stopAll();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
