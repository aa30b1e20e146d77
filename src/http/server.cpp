// The HTTP/1.1 server. Beast parses (http/request_reader.h); the connections, deadlines and threads are
// our own, over the one-shot poller of platform/socket.h. Beside this file: the queue of unsent bytes
// (unsent.h), the writer a handler receives (conn_writer.cpp) and the listening socket (listener.cpp).
//
// Threads and ownership
// ---------------------
// Threads: the caller of Serve (it waits for the end), the workers (a pool of one per processor that grows
// to cover held-up workers, never beyond ServerConfig::maxWorkers), and one clock thread (deadlines,
// held-up workers, the watch on long requests). Starting a thread may fail; the clock and one worker are
// started first, and the server goes on with the ones it has (the clock tries again for held-up workers).
// Nothing wakes while nothing happens: workers wait in the poller without a time limit (a surplus worker
// waits with one, once, and ends), and the clock sleeps until its earliest deadline, looking at the workers
// now and then only while some are busy (a worker tells it only when it was not looking). A request takes
// no lock and writes nothing that other cores share: the handler is read without a lock, a worker's busy
// mark is on its own cache line.
//
// A connection is owned by exactly one thread at a time, or by the poller. The poller's arming is
// one-shot: the worker that receives a connection's event owns it, reads what the system holds without
// waiting, feeds it to the connection's reader, answers every complete request in order, and parks the
// connection (arms it again) only when no complete request is buffered and a read found nothing more, or
// right after an answer when no byte of the next request is buffered (the arming reports bytes already
// waiting at once, so the read that would find nothing is saved): the drain rule. Events come several at a
// time (a worker held up by one hands the rest back). A connection whose header is incomplete is parked too, so a slow peer holds no thread;
// only running a handler holds one. Once armed, the worker must not touch the connection's owner-only
// fields again: the next event may be running on another worker already.
//
// Answers are written without waiting for a full socket. What the socket does not take waits in the
// writer (unsent.h: bytes written with a keeper, as the carried tree's files, are held by reference; a
// Content, as a package entry or a multipart body, is named by offset and read by the thread that sends,
// a piece at a time, only while the socket takes it; other bytes are copied, up to a bound beyond which the
// writer waits for the socket as a flush does). When the handler has returned with bytes still unsent, they
// move to the connection (phase sending), and the owner arms it for writability instead of reading; each
// event sends what the socket takes, and once all is out the connection goes on with the next request as
// above. So a peer that reads a large answer slowly holds no thread and none of the content's bytes, and
// the keepers (a package's file) live exactly as long as their bytes are unsent. The writer's completion
// (the request log's line) runs on the owner once the last byte is out, or when the connection ends.
//
// The listener is armed the same way: the worker that gets its event accepts what is waiting (at most a
// batch), arms each new connection, and arms the listener again; after a transient failure (out of
// descriptors) the clock arms it again a little later. Shutdown and Close interrupt it, and its owner closes
// it. A connection answered with an error has its sending side shut and is parked while what the peer still
// sends is read and dropped (a close with unread bytes would reset the connection and could lose the
// answer), for a short limit.
//
// Hand-over: the owner bumps `handoff` (release) before it arms, and the next owner reads it (acquire)
// after the event; the poller's system calls order the two in time, the atomic makes that ordering visible
// to the memory model (and to ThreadSanitizer). Other threads touch a connection only through its atomics
// (phase, deadline), its mutex (the request's context, the watch), and, under the server's mutex while it
// is in `conns`, the poller's interrupt, which ends its socket without closing it. Only the owner
// removes it from `conns` and closes the socket, in that order, so that no other thread can touch a
// socket number that has been reused.
//
// Deadlines: the clock keeps one heap entry per connection. An entry that comes due compares the
// connection's current deadline (which the owner moves with plain atomic stores, no lock): later means
// push again; past while the connection waits for bytes or for room (sending: the write deadline) means
// interrupt it. While a handler runs, the write deadline is the writer's own business. Shutdown lets a
// sending connection finish its answer, as it lets a running handler finish.
//
// The watch: while a handler runs, nobody reads the socket, so the peer's going away is not seen. When a
// request has run longer than a quick answer takes, the clock arms its socket with a watch token; its
// event only marks the peer gone and cancels the request's context. The owner rearms the socket for
// reading when it parks it, which replaces the watch.
#include "http/server.h"
#include "http/thread_start.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/conn_writer.h"
#include "http/request_reader.h"
#include "http/unsent.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace http {

using Clock = std::chrono::steady_clock;
using platform::socket_t;

namespace {

// The send buffer of a connection. Left to grow by itself (to 4 MB on Linux), a buffer full of a large
// answer for a peer that reads in small pieces met windows smaller than a segment, and the connection
// waited for the system's probe timer (200 ms and more) again and again: a 4 MB answer's p99 was several
// times nginx's. A fixed buffer of this size keeps the tail at nginx's and costs no throughput on loopback.
constexpr std::size_t kSendBuffer = 256 * 1024;
// The deadline of an answer whose write deadline was lifted: far enough never to come, near enough to add
// to a clock reading.
constexpr auto kNoWriteDeadline = std::chrono::hours(24 * 365);
// A worker is held up when its connection has kept it for longer than a quick answer takes.
constexpr auto kHeldUpAfter = std::chrono::milliseconds(20);
// Events a worker takes at once, and how long serving them may take before it hands the rest back.
constexpr std::size_t kEventsAtOnce = 16;
constexpr auto kBatchHeldUpAfter = std::chrono::milliseconds(2);
// How often the clock looks at the workers while some are busy: soon after one gets busy, then less and
// less often while every look finds them moving on (a busy core is not woken 100 times a second to learn
// that its requests are quick), back to the first pace once one is found held up.
constexpr auto kFirstLook = std::chrono::milliseconds(10);
constexpr auto kLongestLook = std::chrono::milliseconds(160);
// The clock wakes this long after an entry comes due, so that entries due close together (connections opened
// together) take one wake-up; deadlines are kept to within this.
constexpr auto kClockSlack = std::chrono::milliseconds(100);
// A surplus worker waits this long for work before it ends.
constexpr auto kSurplusLinger = std::chrono::seconds(5);
// After a transient accept failure (out of descriptors), the listener waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// Tokens: the record's index above, then a watch bit and the generation (31 bits, never 0). The
// listener's token names no record.
constexpr std::uint64_t kWatchBit = 1u << 31;
constexpr std::uint64_t kListenerToken = 0xffffffff'00000001ull;

}  // namespace

struct ConnState {
    std::uint32_t index = 0;                   // in the table
    std::atomic<std::uint32_t> generation{0};  // which of the record's connections; set under the server's mutex
    socket_t sock = platform::kInvalidSocket;
    // waiting for bytes (parked or being read); active: a handler answers; sending: the handler is done and
    // the rest of its answer waits for room in the socket.
    enum class Phase : std::uint8_t { waiting, active, sending };
    std::atomic<Phase> phase{Phase::waiting};
    std::atomic<Clock::rep> deadline{0};  // while waiting or sending: when the clock ends the connection
    std::atomic<std::uint32_t> handoff{0};
    std::atomic<Clock::rep> scheduledAt{0};  // the time of its entry in the clock's heap; set under the clock's mutex

    // The owner's alone.
    std::string remoteAddr;
    std::optional<RequestReader> reader;
    Clock::time_point requestStart;  // the current request's limits count from here
    bool betweenRequests = false;    // answered, and no byte of the next request yet
    bool draining = false;           // answered with an error: what still comes is read and dropped
    Unsent unsent;                   // the rest of an answer whose handler is done
    bool closeAfterSent = false;     // the connection ends once that rest is out
    std::function<void()> onAnswered;  // the writer's completion, due once that rest is out or the connection ends

    std::mutex m;  // guards the rest
    std::optional<base::Context> ctx;  // the request in progress
    bool watchable = false;            // the peer's end cancels it (nothing more was pipelined)
    bool watchArmed = false;
    bool peerGone = false;

    void beginRequest(const base::Context& c, bool watch) {
        std::lock_guard lock(m);
        ctx = c;
        watchable = watch;
        watchArmed = false;
        if (watchable && peerGone) ctx->cancel();
    }
    void endRequest() {
        std::lock_guard lock(m);
        ctx.reset();
        watchable = false;
    }
    void peerClosed(std::uint32_t gen) {
        std::lock_guard lock(m);
        if (gen != generation.load(std::memory_order_relaxed)) return;
        peerGone = true;
        if (ctx && watchable) ctx->cancel();
    }
    void cancelRequest() {
        std::lock_guard lock(m);
        if (ctx) ctx->cancel();
    }
};

// The connection records. They live as long as the server and are reused, because an event can still name
// a record after its connection has ended; the generation in the event tells it from the record's next
// connection. Records are found by index without a lock.
class ConnTable {
public:
    static constexpr std::uint32_t kPerChunk = 256, kChunks = 4096;  // about a million connections at once

    ConnTable() = default;
    ConnTable(const ConnTable&) = delete;
    ConnTable& operator=(const ConnTable&) = delete;
    ~ConnTable() {
        for (auto& chunk : chunks_) delete[] chunk.load();
    }

    ConnState* at(std::uint32_t i) const {
        if (i >= kPerChunk * kChunks) return nullptr;
        ConnState* chunk = chunks_[i / kPerChunk].load(std::memory_order_acquire);
        return chunk ? chunk + i % kPerChunk : nullptr;
    }
    // Under the server's mutex: a free record with its next generation, or nullptr when all are in use.
    ConnState* allocate() {
        ConnState* c;
        if (!free_.empty()) {
            c = free_.back();
            free_.pop_back();
        } else {
            if (made_ == kPerChunk * kChunks) return nullptr;
            if (made_ % kPerChunk == 0)
                chunks_[made_ / kPerChunk].store(new ConnState[kPerChunk], std::memory_order_release);
            c = at(made_);
            c->index = made_++;
        }
        std::lock_guard lock(c->m);
        auto gen = (c->generation.load(std::memory_order_relaxed) + 1) & (kWatchBit - 1);
        c->generation.store(gen == 0 ? 1 : gen, std::memory_order_relaxed);
        c->peerGone = false;
        c->watchable = c->watchArmed = false;
        c->ctx.reset();
        return c;
    }
    void release(ConnState* c) { free_.push_back(c); }  // under the server's mutex

    static std::uint64_t token(const ConnState& c, bool watch = false) {
        return std::uint64_t{c.index} << 32 | (watch ? kWatchBit : 0) | c.generation.load(std::memory_order_relaxed);
    }
    static std::uint32_t indexOf(std::uint64_t t) { return static_cast<std::uint32_t>(t >> 32); }
    static std::uint32_t generationOf(std::uint64_t t) { return static_cast<std::uint32_t>(t & (kWatchBit - 1)); }
    static bool isWatch(std::uint64_t t) { return (t & kWatchBit) != 0; }

private:
    std::array<std::atomic<ConnState*>, kChunks> chunks_{};
    std::vector<ConnState*> free_;
    std::uint32_t made_ = 0;
};

// A worker as the clock sees it: since when it has had its connection (0 while it waits), and which. On a
// cache line of its own: its worker writes it for every event.
struct alignas(64) WorkerState {
    std::atomic<Clock::rep> busySince{0};
    std::atomic<ConnState*> conn{nullptr};

    // The events it took together and has not served yet. Its own until it serves them; the clock takes
    // them from a worker held up by an earlier one and hands them back to the poller.
    std::mutex pendingMutex;
    std::array<platform::Poller::Event, kEventsAtOnce> pending;
    std::size_t pendingFrom = 0, pendingTo = 0;

    // The next event to serve, if any.
    std::optional<platform::Poller::Event> next() {
        std::lock_guard lock(pendingMutex);
        if (pendingFrom == pendingTo) return std::nullopt;
        return pending[pendingFrom++];
    }
    // Takes the events not served yet, appending them to out.
    void takePending(std::vector<platform::Poller::Event>& out) {
        std::lock_guard lock(pendingMutex);
        out.insert(out.end(), pending.begin() + static_cast<std::ptrdiff_t>(pendingFrom),
                   pending.begin() + static_cast<std::ptrdiff_t>(pendingTo));
        pendingFrom = pendingTo = 0;
    }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    explicit Impl(ServerConfig c) : config(std::move(c)) { replaceHandler(config.handler); }

    ServerConfig config;  // fixed once serving starts; the handler lives in `handler`
    // The current handler, read by every request without a lock or a reference count (a count's increment
    // is a write to memory that every core shares). Every handler ever set is kept while the server
    // lives, so a swap never pulls one from under a request that runs it; handlers are set a few times
    // per run at most.
    mutable std::mutex handlerMutex;
    HandlerPtr handler;                  // under handlerMutex
    std::vector<HandlerPtr> handlersSet; // under handlerMutex
    std::atomic<Handler*> handlerNow{nullptr};
    HandlerPtr currentHandler() const {
        std::lock_guard lock(handlerMutex);
        return handler;
    }
    void replaceHandler(HandlerPtr h) {
        std::lock_guard lock(handlerMutex);
        handlerNow.store(h.get(), std::memory_order_release);
        if (h) handlersSet.push_back(h);
        handler = std::move(h);
    }

    std::mutex m;
    std::condition_variable changed;
    ConnTable table;
    std::unordered_set<ConnState*> conns;               // the open connections; only a connection's owner removes it
    std::vector<std::shared_ptr<WorkerState>> workers;  // guarded by m
    std::atomic<unsigned> workerCount{0};
    // The workers and the clock: every thread started and not yet joined, and those of them whose work is
    // done. A thread is joined once done, so that none is still ending when the process ends (under Wine a
    // process that ends while one of its threads is ending may crash or hang). Guarded by m.
    std::vector<std::thread> threads;
    std::vector<std::thread::id> threadsDone;
    bool threadsAllDone() const { return threadsDone.size() == threads.size(); }
    bool serving = false;
    bool closed = false;          // Shutdown or Close was called, or the listener failed
    bool listenerClosed = true;
    bool stopped = false;         // the poller was stopped: every thread ends
    std::optional<base::Error> failure;  // the listener's permanent failure
    std::atomic<bool> shuttingDown{false};
    socket_t listener = platform::kInvalidSocket;
    std::atomic<std::uint32_t> listenerHandoff{0};
    platform::Poller poller;
    // One per processor: more would only take turns on them. A handler that holds its worker up is covered
    // by another (the clock's round), so one processor with one worker still serves the rest.
    unsigned runningWorkers = platform::usableCores();

    // The clock's state.
    struct Due {
        Clock::time_point at;
        ConnState* conn;  // nullptr: rearm the listener
        std::uint32_t generation;
        bool operator>(const Due& o) const { return at > o.at; }
    };
    std::mutex clockMutex;
    std::condition_variable clockChanged;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> dues;
    bool clockStop = false;
    // The clock looks at the workers now and then while some are busy. It is told when a worker gets busy
    // only while it is not looking (a worker that finds this false sets it and wakes the clock), so a
    // request costs no shared write and no wake-up of the clock.
    std::atomic<bool> clockLooking{false};

    void workerLoop(std::shared_ptr<WorkerState> self);
    // Under m: starts a worker or the clock; false when the system would not start a thread.
    bool startThread(std::function<void()> run);
    // Under m: joins the threads that are done with their work.
    void joinDoneThreads();
    bool startWorker();  // under m
    void clockLoop();
    void schedule(Due d);

    void handleEvent(const platform::Poller::Event& ev, WorkerState& self);
    void acceptConnections();
    // Serves c until it must wait for bytes (then parks it) or it is over (then closes it).
    void serve(ConnState& c, WorkerState& self);
    // Runs the handler for one complete request; false when the connection cannot go on. The rest of an
    // answer that the socket did not take is left in c.unsent.
    bool answer(ConnState& c, Request& req, bool keepAlive, WorkerState& self);
    // Sends what the socket takes of c.unsent; once all is out, the connection waits for its next request.
    // False when c is no longer this thread's: parked until the socket has room, or closed.
    bool sendRest(ConnState& c);
    void awaitNext(ConnState& c);  // after a complete answer
    void park(ConnState& c, platform::Poller::Interest interest = platform::Poller::Interest::read);
    void drain(ConnState& c);
    void failAndDrain(ConnState& c, int status, std::string_view text);
    void closeListener();  // under m
    bool rearmListener() {
        // Read before the hand-over: once armed, the listener's next owner may close it and clear the field.
        const socket_t l = listener;
        listenerHandoff.fetch_add(1, std::memory_order_release);
        return poller.arm(l, kListenerToken).has_value();
    }
    void finishConnection(ConnState& c);
    void closeAll();    // under m: ends the listener and every connection
    void maybeStop();   // under m: stops every thread once nothing is left
    // Under m: the workers that one connection has kept for longer than a quick answer takes (the one
    // count both the clock and a surplus worker go by); `each`, when given, sees every one of them.
    unsigned heldUpWorkers(Clock::time_point now, const std::function<void(WorkerState&)>& each = {}) const;
    bool anyWorkerBusy() const;  // under m
    // Hands an event taken with others back to the poller unserved (its worker was held up by an earlier
    // one); from the worker that took it, or from the clock.
    void giveBack(const platform::Poller::Event& ev);
};
namespace {

// The server's own answer to a request that never reaches a handler.
void answerAndClose(socket_t s, int code, std::string_view text) {
    std::string msg = "HTTP/1.1 " + std::to_string(code) + " " + std::string(statusText(code)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    msg.append(text);
    std::string_view piece = msg;
    (void)platform::sendAll(s, &piece, 1, Clock::now() + std::chrono::seconds(5));
}

}  // namespace

// The error answer is out and our side is shut; the peer may still be sending the request. Closing now
// with its bytes unread would reset the connection, and a reset can drop the answer before the peer reads
// it, so the rest is read and dropped until the peer ends or a short limit passes.
constexpr auto kDrainLimit = std::chrono::seconds(2);

void Server::Impl::drain(ConnState& c) {
    char sink[16384];
    for (;;) {
        auto n = platform::recvNow(c.sock, sink, sizeof sink);
        if (!n || (*n && **n == 0)) return finishConnection(c);
        if (!*n) return park(c);
    }
}

void Server::Impl::failAndDrain(ConnState& c, int status, std::string_view text) {
    answerAndClose(c.sock, status, text);
    platform::shutdownWrite(c.sock);
    c.draining = true;
    c.deadline.store(ticks(Clock::now() + kDrainLimit), std::memory_order_relaxed);
    drain(c);
}

void Server::Impl::serve(ConnState& c, WorkerState& self) {
    if (c.draining) return drain(c);
    if (!c.unsent.empty() && !sendRest(c)) return;  // the socket has room for more of the last answer
    const ServerConfig& cfg = config;
    RequestReader& reader = *c.reader;
    for (;;) {
        auto progress = reader.advance();
        if (progress == RequestReader::Progress::failed) {
            if (!reader.failure().status) return finishConnection(c);
            return failAndDrain(c, reader.failure().status, reader.failure().text);
        }
        if (progress == RequestReader::Progress::headerDone) {
            auto requestDeadline = c.requestStart + cfg.readTimeout;
            c.deadline.store(ticks(requestDeadline), std::memory_order_relaxed);
            if (reader.expectsContinue()) {
                std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
                if (!platform::sendAll(c.sock, &interim, 1, requestDeadline)) return finishConnection(c);
            }
            continue;
        }
        if (progress == RequestReader::Progress::complete) {
            bool keepAlive = reader.keepAlive();
            auto req = reader.take(c.remoteAddr);
            if (!req) return failAndDrain(c, 400, req.error().text);
            if (!answer(c, *req, keepAlive, self)) return finishConnection(c);
            if (!c.unsent.empty()) {
                if (!sendRest(c)) return;
            } else {
                awaitNext(c);
            }
            // Nothing of the next request here yet: a peer that waits for this answer has sent nothing
            // more, so the read would find nothing. The arming reports bytes that are already there at once.
            if (reader.buffered() == 0) return park(c);
            continue;
        }
        // More bytes are needed: take what the system holds, or park.
        auto space = reader.space();
        auto n = platform::recvNow(c.sock, space.data(), space.size());
        if (!n || (*n && **n == 0)) return finishConnection(c);  // an error, or the peer's end
        if (!*n) return park(c);
        reader.commit(**n);
        if (c.betweenRequests) {
            // The next request's header and request limits count from its first byte.
            c.betweenRequests = false;
            c.requestStart = Clock::now();
            c.deadline.store(ticks(c.requestStart + std::min(cfg.readHeaderTimeout, cfg.readTimeout)),
                             std::memory_order_relaxed);
        }
    }
}

bool Server::Impl::answer(ConnState& c, Request& req, bool keepAlive, WorkerState& self) {
    keepAlive = keepAlive && !shuttingDown.load();
    const auto writeDeadline = Clock::now() + config.writeTimeout;  // counted from the end of the header
    base::Context ctx = base::Context::background();
    req.ctx = ctx;
    // While the handler runs, a peer that goes away cancels the request (unless it already sent more,
    // which is read after this answer).
    c.phase.store(ConnState::Phase::active, std::memory_order_relaxed);
    c.beginRequest(ctx, c.reader->buffered() == 0);
    if (shuttingDown.load()) ctx.cancel();
    self.conn.store(&c, std::memory_order_release);
    Handler* h = handlerNow.load(std::memory_order_acquire);  // kept alive by handlersSet
    ConnWriter w(shuttingDown, c.sock, req, keepAlive, writeDeadline);
    bool reusable = false;
    try {
        if (h) h->ServeHTTP(w, req);
        reusable = w.finish();
    } catch (...) {
        // A handler that throws ends its connection, not the process; an answer not yet begun says so.
        w.abandon();
    }
    self.conn.store(nullptr, std::memory_order_relaxed);
    c.endRequest();
    ctx.cancel();  // the request is over: anything still bound to it ends
    const bool goOn = reusable && !shuttingDown.load();
    auto answered = w.takeCompletion();
    if (w.failed()) w.unsent() = Unsent{};  // an answer broken off sends no more of itself
    if (!w.unsent().empty()) {
        // The rest goes out as the socket takes it, within the write deadline; a peer that reads slowly
        // holds no thread meanwhile. Shutdown lets it finish (it looks at the phase).
        c.unsent = std::move(w.unsent());
        c.onAnswered = std::move(answered);
        c.closeAfterSent = !goOn;
        auto deadline = w.deadline().value_or(Clock::now() + kNoWriteDeadline);
        c.deadline.store(ticks(deadline), std::memory_order_relaxed);
        c.phase.store(ConnState::Phase::sending, std::memory_order_relaxed);
        return true;
    }
    c.phase.store(ConnState::Phase::waiting, std::memory_order_relaxed);
    if (answered) answered();
    return goOn;
}

bool Server::Impl::sendRest(ConnState& c) {
    auto done = c.unsent.sendNow(c.sock);
    if (done && !*done && Clock::now() < Clock::time_point(Clock::duration(c.deadline.load(std::memory_order_relaxed)))) {
        park(c, platform::Poller::Interest::write);
        return false;
    }
    if (done && *done && c.onAnswered) std::exchange(c.onAnswered, {})();  // the last byte is out
    if (!done || !*done || c.closeAfterSent || shuttingDown.load()) {
        finishConnection(c);  // broken, past the write deadline, or done with a connection that ends
        return false;
    }
    c.phase.store(ConnState::Phase::waiting, std::memory_order_relaxed);
    awaitNext(c);
    return true;
}

void Server::Impl::awaitNext(ConnState& c) {
    // The next request is due within the idle limit, or at once when it is already here.
    c.betweenRequests = true;
    c.deadline.store(ticks(Clock::now() + config.idleTimeout), std::memory_order_relaxed);
    if (c.reader->buffered() > 0) {
        c.betweenRequests = false;
        c.requestStart = Clock::now();
        c.deadline.store(ticks(c.requestStart + std::min(config.readHeaderTimeout, config.readTimeout)),
                         std::memory_order_relaxed);
    }
}

void Server::Impl::park(ConnState& c, platform::Poller::Interest interest) {
    // Shutdown interrupts parked connections; one parked after it looked is interrupted here instead.
    if (shuttingDown.load() && c.betweenRequests) poller.interrupt(c.sock);
    // A deadline earlier than the clock's entry (the header limit of a request begun on a kept-alive
    // connection) needs an entry of its own; later ones the clock finds when the entry comes due.
    if (auto due = c.deadline.load(std::memory_order_relaxed); due < c.scheduledAt.load(std::memory_order_relaxed))
        schedule(Due{Clock::time_point(Clock::duration(due)), &c, c.generation.load(std::memory_order_relaxed)});
    // Everything the arming needs is read first: once armed, the record may already serve a new owner.
    const socket_t sock = c.sock;
    const std::uint64_t token = ConnTable::token(c);
    c.handoff.fetch_add(1, std::memory_order_release);
    if (!poller.arm(sock, token, interest)) {
        c.handoff.load(std::memory_order_acquire);  // not armed: still ours
        finishConnection(c);
    }
}

void Server::Impl::finishConnection(ConnState& c) {
    // Out of the set first, so that no other thread touches the socket number once it is reused.
    {
        std::lock_guard lock(m);
        conns.erase(&c);
    }
    poller.forget(c.sock);
    platform::shutdownSocket(c.sock);
    platform::closeSocket(c.sock);
    c.reader.reset();
    c.draining = false;
    c.unsent = Unsent{};  // lets go of the bytes' keepers
    c.closeAfterSent = false;
    if (c.onAnswered) std::exchange(c.onAnswered, {})();  // an answer cut short is over too
    std::lock_guard lock(m);
    table.release(&c);
    maybeStop();
    changed.notify_all();
}

void Server::Impl::handleEvent(const platform::Poller::Event& ev, WorkerState& self) {
    if (ev.token == kListenerToken) {
        listenerHandoff.load(std::memory_order_acquire);
        return acceptConnections();
    }
    ConnState* c = table.at(ConnTable::indexOf(ev.token));
    if (!c) return;
    std::uint32_t gen = ConnTable::generationOf(ev.token);
    if (ConnTable::isWatch(ev.token)) {
        // Only the watch of a running request: the owner is elsewhere.
        if (ev.peerClosed) c->peerClosed(gen);
        return;
    }
    c->handoff.load(std::memory_order_acquire);  // the previous owner's writes are visible from here
    if (ev.peerClosed) c->peerClosed(gen);
    // Sequentially consistent with the clock's giving up its look (clockLoop): either it sees this worker
    // busy, or this worker sees it not looking.
    self.busySince.store(ticks(Clock::now()), std::memory_order_seq_cst);
    if (!clockLooking.load(std::memory_order_seq_cst) && !clockLooking.exchange(true)) {
        // Under its mutex, so that the news cannot slip past its wait.
        { std::lock_guard lock(clockMutex); }
        clockChanged.notify_one();
    }
    serve(*c, self);
    self.busySince.store(0, std::memory_order_relaxed);
}

void Server::Impl::acceptConnections() {
    for (int taken = 0; taken < 64; ++taken) {
        auto s = platform::acceptNow(listener);
        if (!s || *s == platform::kInvalidSocket) {
            std::unique_lock lock(m);
            if (closed) {
                closeListener();
                maybeStop();
                changed.notify_all();
                return;
            }
            if (!s && !platform::isTransientAcceptError(s.error())) {
                // A listener that fails for good ends Serve with the error.
                failure = s.error();
                closeListener();
                closeAll();
                changed.notify_all();
                return;
            }
            lock.unlock();
            if (!s) return schedule(Due{Clock::now() + kAcceptRetry, nullptr, 0});  // waited out, then retried
            break;
        }
        platform::setNoDelay(*s);
        platform::setSendBuffer(*s, kSendBuffer);
        std::unique_lock lock(m);
        ConnState* c = closed ? nullptr : table.allocate();
        if (!c) {
            lock.unlock();
            platform::closeSocket(*s);
            continue;
        }
        c->sock = *s;
        c->phase.store(ConnState::Phase::waiting, std::memory_order_relaxed);
        c->requestStart = Clock::now();  // the first request's limits count from the connection's start
        c->betweenRequests = false;
        auto due = c->requestStart + std::min(config.readHeaderTimeout, config.readTimeout);
        c->deadline.store(ticks(due), std::memory_order_relaxed);
        conns.insert(c);
        auto gen = c->generation.load(std::memory_order_relaxed);
        lock.unlock();
        c->remoteAddr = platform::peerAddress(*s);
        c->reader.emplace(RequestLimits{config.maxHeaderBytes, config.maxBodyBytes});
        schedule(Due{due, c, gen});
        park(*c);  // from here on, a worker may have it
    }
    // The listener changes hands through the poller like a connection (see the top of the file).
    const socket_t l = listener;
    listenerHandoff.fetch_add(1, std::memory_order_release);
    if (!poller.arm(l, kListenerToken)) {
        std::lock_guard lock(m);
        listenerHandoff.load(std::memory_order_acquire);
        failure = base::makeError("http: cannot watch the listener");
        closeListener();
        closeAll();
        changed.notify_all();
    }
}

void Server::Impl::workerLoop(std::shared_ptr<WorkerState> self) {
    // Events come several at a time when several are ready, so that a busy worker waits less often. One
    // that kept the worker longer than a quick answer takes hands the rest back for the other workers (or,
    // if it blocks, the clock does).
    std::array<platform::Poller::Event, kEventsAtOnce> events;
    std::vector<platform::Poller::Event> rest;
    for (;;) {
        platform::Deadline deadline;
        if (workerCount.load(std::memory_order_relaxed) > runningWorkers) deadline = Clock::now() + kSurplusLinger;
        const std::size_t n = poller.waitMany(deadline, events.data(), events.size());
        if (n > 0) {
            {
                std::lock_guard lock(self->pendingMutex);
                std::copy_n(events.begin(), n, self->pending.begin());
                self->pendingFrom = 0;
                self->pendingTo = n;
            }
            const auto start = Clock::now();
            while (auto ev = self->next()) {
                handleEvent(*ev, *self);
                if (Clock::now() - start > kBatchHeldUpAfter) break;
            }
            self->takePending(rest);
            for (const auto& ev : rest) giveBack(ev);
            rest.clear();
            continue;
        }
        const auto& ev = events[0];
        std::lock_guard lock(m);
        if (ev.kind == platform::Poller::Event::Kind::timedOut &&
            workers.size() <= runningWorkers + heldUpWorkers(Clock::now()))
            continue;
        // stopped, or a surplus worker that found nothing to do.
        workers.erase(std::find(workers.begin(), workers.end(), self));
        workerCount.store(static_cast<unsigned>(workers.size()), std::memory_order_relaxed);
        threadsDone.push_back(std::this_thread::get_id());
        changed.notify_all();
        return;
    }
}

void Server::Impl::giveBack(const platform::Poller::Event& ev) {
    if (ev.token == kListenerToken) {
        listenerHandoff.load(std::memory_order_acquire);
        if (!rearmListener()) {
            std::lock_guard lock(m);
            failure = base::makeError("http: cannot watch the listener");
            closeListener();
            closeAll();
            changed.notify_all();
        }
        return;
    }
    ConnState* c = table.at(ConnTable::indexOf(ev.token));
    if (!c) return;
    if (ConnTable::isWatch(ev.token)) {
        if (ev.peerClosed) c->peerClosed(ConnTable::generationOf(ev.token));
        return;
    }
    c->handoff.load(std::memory_order_acquire);  // ours now, as the event's
    if (ev.peerClosed) c->peerClosed(ConnTable::generationOf(ev.token));
    // Armed as its owner left it: for room to write while the rest of an answer waits, else for bytes.
    // What made it ready is still there, so the arming reports it at once to another worker.
    park(*c, c->unsent.empty() ? platform::Poller::Interest::read : platform::Poller::Interest::write);
}

bool Server::Impl::startThread(std::function<void()> run) {
    joinDoneThreads();
    auto started = detail::startThread(std::move(run));
    if (!started) return false;
    threads.push_back(std::move(*started));
    return true;
}

void Server::Impl::joinDoneThreads() {
    for (const std::thread::id id : threadsDone) {
        auto it = std::find_if(threads.begin(), threads.end(), [id](const std::thread& t) { return t.get_id() == id; });
        if (it == threads.end()) continue;
        it->join();  // done with its work and with m: what is left is its end
        threads.erase(it);
    }
    threadsDone.clear();
}

bool Server::Impl::startWorker() {
    auto w = std::make_shared<WorkerState>();
    if (!startThread([self = shared_from_this(), w] { self->workerLoop(w); })) return false;
    workers.push_back(w);
    workerCount.store(static_cast<unsigned>(workers.size()), std::memory_order_relaxed);
    return true;
}

bool Server::Impl::anyWorkerBusy() const {
    return std::any_of(workers.begin(), workers.end(),
                       [](const auto& w) { return w->busySince.load(std::memory_order_seq_cst) != 0; });
}

unsigned Server::Impl::heldUpWorkers(Clock::time_point now, const std::function<void(WorkerState&)>& each) const {
    unsigned n = 0;
    for (const auto& w : workers) {
        auto since = w->busySince.load(std::memory_order_relaxed);
        if (since == 0 || now - Clock::time_point(Clock::duration(since)) <= kHeldUpAfter) continue;
        ++n;
        if (each) each(*w);
    }
    return n;
}

void Server::Impl::schedule(Due d) {
    std::lock_guard lock(clockMutex);
    bool earliest = dues.empty() || d.at < dues.top().at;
    if (d.conn) d.conn->scheduledAt.store(ticks(d.at), std::memory_order_relaxed);
    dues.push(d);
    if (earliest) clockChanged.notify_one();
}

// Ends connections past their deadlines, rearms the listener after a wait, and, while workers are busy,
// adds workers for the held-up ones and watches their long requests.
void Server::Impl::clockLoop() {
    std::vector<Due> ripe;
    std::vector<platform::Poller::Event> stranded;
    Clock::duration lookEvery = kFirstLook;
    for (;;) {
        {
            std::unique_lock lock(clockMutex);
            for (;;) {
                if (clockStop) {
                    lock.unlock();
                    std::lock_guard g(m);
                    threadsDone.push_back(std::this_thread::get_id());
                    changed.notify_all();
                    return;
                }
                auto now = Clock::now();
                if (!dues.empty() && dues.top().at <= now) break;
                if (clockLooking.load(std::memory_order_seq_cst)) {
                    auto until = now + lookEvery;
                    if (!dues.empty()) until = std::min(until, dues.top().at + kClockSlack);
                    clockChanged.wait_until(lock, until);
                    break;
                }
                if (dues.empty()) {
                    clockChanged.wait(lock);
                } else {
                    auto until = dues.top().at + kClockSlack;  // a copy: the heap may change while we wait
                    clockChanged.wait_until(lock, until);
                }
            }
            auto now = Clock::now();
            while (!dues.empty() && dues.top().at <= now) {
                const Due& d = dues.top();
                // An entry replaced by an earlier one of the same connection is dropped.
                if (!d.conn || d.conn->scheduledAt.load(std::memory_order_relaxed) == ticks(d.at)) ripe.push_back(d);
                dues.pop();
            }
        }
        auto now = Clock::now();
        std::vector<std::pair<Due, Clock::time_point>> again;  // and the time of the entry it follows
        {
            std::lock_guard lock(m);
            for (const Due& d : ripe) {
                if (!d.conn) {
                    // The listener's wait after a transient failure is over.
                    if (closed) {
                        closeListener();
                    } else if (!rearmListener()) {
                        failure = base::makeError("http: cannot watch the listener");
                        closeListener();
                        closeAll();
                    }
                    changed.notify_all();
                    continue;
                }
                ConnState& c = *d.conn;
                if (!conns.contains(&c) || c.generation.load(std::memory_order_relaxed) != d.generation) continue;
                auto due = Clock::time_point(Clock::duration(c.deadline.load(std::memory_order_relaxed)));
                bool active = c.phase.load(std::memory_order_relaxed) == ConnState::Phase::active;
                if (active) again.push_back({Due{std::max(due, now + config.readHeaderTimeout), &c, d.generation}, d.at});
                else if (due > now) again.push_back({Due{due, &c, d.generation}, d.at});
                else poller.interrupt(c.sock);  // its owner, or the next event, ends it
            }
            // Held-up workers: cover them, up to the bound, watch their requests, and hand back the events
            // they took and have not served.
            unsigned heldUp = heldUpWorkers(now, [&](WorkerState& w) {
                w.takePending(stranded);
                ConnState* c = w.conn.load(std::memory_order_acquire);
                if (!c) return;
                std::lock_guard cl(c->m);
                if (c->ctx && c->watchable && !c->watchArmed) {
                    c->watchArmed = true;
                    (void)poller.arm(c->sock, ConnTable::token(*c, true));
                }
            });
            while (!closed && workers.size() < runningWorkers + heldUp && workers.size() < config.maxWorkers)
                if (!startWorker()) break;  // the system refused a thread: go on with those there are
            lookEvery = heldUp > 0 ? kFirstLook : std::min<Clock::duration>(lookEvery * 2, kLongestLook);
            // No worker busy: stop looking until one tells. Given up first, then looked again, against a
            // worker that got busy meanwhile and saw the clock still looking (see handleEvent).
            if (!anyWorkerBusy()) {
                clockLooking.store(false, std::memory_order_seq_cst);
                if (anyWorkerBusy()) clockLooking.store(true, std::memory_order_seq_cst);
                else lookEvery = kFirstLook;
            }
        }
        ripe.clear();
        for (const auto& ev : stranded) giveBack(ev);  // outside m: a failed arming closes its connection
        stranded.clear();
        if (!again.empty()) {
            std::lock_guard lock(clockMutex);
            for (auto& [d, was] : again) {
                // Unless the owner has given the connection an earlier entry meanwhile.
                if (d.conn->scheduledAt.load(std::memory_order_relaxed) != ticks(was)) continue;
                d.conn->scheduledAt.store(ticks(d.at), std::memory_order_relaxed);
                dues.push(d);
            }
        }
    }
}

void Server::Impl::closeListener() {
    if (listenerClosed) return;
    poller.forget(listener);
    platform::closeSocket(listener);
    listener = platform::kInvalidSocket;
    listenerClosed = true;
}

void Server::Impl::closeAll() {
    closed = true;
    shuttingDown = true;
    if (listener != platform::kInvalidSocket && !listenerClosed) poller.interrupt(listener);
    for (ConnState* c : conns) {
        c->cancelRequest();
        poller.interrupt(c->sock);
    }
    maybeStop();
}

void Server::Impl::maybeStop() {
    if (!closed || !conns.empty() || !listenerClosed || stopped) return;
    stopped = true;
    poller.stopAll();
    std::lock_guard lock(clockMutex);
    clockStop = true;
    clockChanged.notify_all();
}


// ---- Server ----

namespace {

// The server's own error codes; only "closed" so far.
class ServerErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "http.server"; }
    std::string message(int) const override { return std::string(kServerClosed); }
};

const ServerErrorCategory serverErrors;

}  // namespace

base::Error serverClosedError() { return base::Error{std::string(kServerClosed), std::error_code(1, serverErrors)}; }

bool isServerClosed(const base::Error& err) { return err.code == std::error_code(1, serverErrors); }

Server::Server(ServerConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

Server::~Server() {
    Close();
    // Close cancelled the running requests; their handlers end soon. One that does not is left running: it
    // holds the state and its handler, so nothing it uses goes away.
    std::unique_lock lock(impl_->m);
    const bool ended =
        impl_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->threadsAllDone(); });
    std::vector<std::thread> threads = std::move(impl_->threads);
    impl_->threads.clear();
    impl_->threadsDone.clear();
    lock.unlock();
    for (std::thread& t : threads) {
        if (ended && t.get_id() != std::this_thread::get_id()) t.join();
        else t.detach();
    }
}

ServerConfig& Server::config() { return impl_->config; }

HandlerPtr Server::handler() const { return impl_->currentHandler(); }

void Server::setHandler(HandlerPtr h) { impl_->replaceHandler(std::move(h)); }

base::Status Server::ListenAndServe() {
    {
        std::lock_guard lock(impl_->m);
        if (impl_->closed) return base::fail(serverClosedError());
    }
    auto l = listen(impl_->config.addr);
    if (!l) return base::fail(l.error());
    return Serve(std::move(*l));
}

base::Status Server::Serve(Listener listener) {
    Impl& d = *impl_;
    std::unique_lock lock(d.m);
    if (d.closed) return base::fail(serverClosedError());
    if (d.serving) return base::fail("http: Serve called twice");
    if (auto st = d.poller.status(); !st) return st;
    if (auto st = platform::prepareListener(static_cast<socket_t>(listener.handle_)); !st) return st;
    d.serving = true;
    d.listener = static_cast<socket_t>(std::exchange(listener.handle_, -1));
    d.listenerClosed = false;
    // The bound holds from the start: a pool of one per processor is cut to it.
    d.runningWorkers = static_cast<unsigned>(
        std::clamp<std::size_t>(d.runningWorkers, 1, std::max<std::size_t>(1, d.config.maxWorkers)));
    // The threads that must exist first: the clock and one worker. The rest of the pool as the system
    // allows (a task limit); the clock starts what is missing later, when workers are held up.
    bool clock = d.startThread([impl = impl_] { impl->clockLoop(); });
    for (unsigned i = 0; clock && i < d.runningWorkers; ++i)
        if (!d.startWorker()) break;
    if (!clock || d.workers.empty()) {
        d.failure = base::makeError("http: cannot start the server's threads");
    } else {
        d.listenerHandoff.fetch_add(1, std::memory_order_release);
        if (auto st = d.poller.arm(d.listener, kListenerToken); !st) d.failure = st.error();
    }
    if (d.failure) {
        d.closeListener();
        d.closeAll();
        return base::fail(*d.failure);
    }
    d.changed.wait(lock, [&] { return d.closed; });
    if (d.failure) return base::fail(*d.failure);
    return base::fail(serverClosedError());
}

base::Status Server::Shutdown(std::chrono::milliseconds limit) {
    Impl& d = *impl_;
    std::unique_lock lock(d.m);
    d.closed = true;
    d.shuttingDown = true;
    d.changed.notify_all();
    if (d.listener != platform::kInvalidSocket && !d.listenerClosed) d.poller.interrupt(d.listener);
    // Connections waiting for a request are closed; the running requests are told to end (their contexts
    // are cancelled) and their connections close after the answer.
    for (ConnState* c : d.conns) {
        if (c->phase.load() != ConnState::Phase::waiting) c->cancelRequest();
        else d.poller.interrupt(c->sock);
    }
    d.maybeStop();
    if (!d.changed.wait_for(lock, limit, [&] { return d.conns.empty(); }))
        return base::fail("context deadline exceeded");
    return {};
}

void Server::Close() {
    std::lock_guard lock(impl_->m);
    impl_->closeAll();
    impl_->changed.notify_all();
}

}  // namespace http
