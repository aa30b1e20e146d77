// The HTTP/1.1 server. Connections that wait for a request are parked in one ready queue; a worker thread
// takes a connection when a request arrives, reads it, runs the handler and writes the answer itself (no
// hand-over between threads on the way, and the handler's bytes go to the socket without a copy), then
// parks the connection again. About one worker per processor runs; a monitor adds a worker whenever one is
// held up (a handler that blocks, a slow peer), so one request never stalls the others. Beast parses; the
// socket I/O with its deadlines is platform/socket.h.
#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/serve_content.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using platform::socket_t;

namespace {

// Small bodies are held back so that the header and the body leave in one write and get a Content-Length.
constexpr std::size_t kBufferBeforeCommit = 4096;

base::Error asioError(const std::string& op, const boost::system::error_code& ec) {
    // Keep the system's error number so that callers can recognise "address already in use"; the wording is
    // the system's, starting in lower case like the rest of the message.
    std::string reason = ec.message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return base::Error{op + ": " + reason, std::error_code(ec.value(), std::generic_category())};
}

std::string formatEndpoint(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

// The Date header value, formatted once per second on each connection thread.
const std::string& currentDate() {
    thread_local std::time_t last = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        text = formatHttpDate(now);
    }
    return text;
}

// A socket as Beast's synchronous reads want it, with the deadline of the current read.
class DeadlineStream {
public:
    explicit DeadlineStream(socket_t s) : s_(s) {}
    platform::Deadline deadline;

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        auto b = *asio::buffer_sequence_begin(buffers);
        auto n = platform::recvSome(s_, b.data(), b.size(), deadline);
        if (!n) {
            ec = platform::isTimeout(n.error()) ? asio::error::timed_out : asio::error::connection_reset;
            return 0;
        }
        if (*n == 0) ec = asio::error::eof;
        else ec = {};
        return *n;
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    socket_t s_;
};

}  // namespace

// One connection's shared state: the server closes or wakes connections through it, and the ready queue's
// events pass it from worker to worker. The record outlives its connection (see ConnTable).
struct ConnState {
    std::uint32_t index = 0;   // in the table
    std::uint32_t generation = 0;  // which of the record's connections; set under the server's mutex
    socket_t sock = platform::kInvalidSocket;
    std::string remoteAddr;
    enum class Phase { New, Idle, Active };
    std::atomic<Phase> phase = Phase::New;
    std::atomic<Clock::rep> parkedUntil{0};  // while parked: when the monitor closes it
    Clock::time_point acceptedAt;            // the first request's limits count from here

    // Who has the connection, with the generation above the low byte. A worker takes a parked one when
    // something arrives; what arrives while a worker has it is noted, and that worker looks again before it
    // lets go, so that nothing is missed.
    enum Owner : std::uint8_t { kParked, kOwned, kOwnedAndMoreArrived, kEnded };
    std::atomic<std::uint64_t> owner{kEnded};
    static std::uint64_t ownerValue(std::uint32_t gen, Owner o) { return std::uint64_t{gen} << 8 | o; }

    // An event of connection `gen`: true when the caller now owns it.
    bool take(std::uint32_t gen) {
        std::uint64_t o = owner.load(std::memory_order_relaxed);
        for (;;) {
            auto state = static_cast<Owner>(o & 0xff);
            if (o >> 8 != gen || state == kEnded) return false;  // an event of an earlier connection
            auto next = ownerValue(gen, state == kParked ? kOwned : kOwnedAndMoreArrived);
            if (owner.compare_exchange_weak(o, next, std::memory_order_acquire, std::memory_order_relaxed))
                return state == kParked;
        }
    }
    // The owner lets go: false when something arrived meanwhile, which the owner must read first.
    bool letGo() {
        std::uint64_t o = ownerValue(generation, kOwned);
        if (owner.compare_exchange_strong(o, ownerValue(generation, kParked), std::memory_order_release,
                                          std::memory_order_relaxed))
            return true;
        owner.store(ownerValue(generation, kOwned), std::memory_order_relaxed);
        return false;
    }

    std::mutex m;  // guards the rest
    std::optional<base::Context> ctx;  // the request in progress
    bool watched = false;              // the peer's end cancels it
    bool peerGone = false;             // the peer has closed its side

    void beginRequest(const base::Context& c, bool watch) {
        std::lock_guard lock(m);
        ctx = c;
        watched = watch;
        if (watched && peerGone) ctx->cancel();
    }
    void endRequest() {
        std::lock_guard lock(m);
        ctx.reset();
    }
    void peerClosed(std::uint32_t gen) {
        std::lock_guard lock(m);
        if (gen != generation) return;
        peerGone = true;
        if (ctx && watched) ctx->cancel();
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
        return chunks_[i / kPerChunk].load(std::memory_order_acquire) + i % kPerChunk;
    }
    // Under the server's mutex: a free record with its next generation, or nullptr when all are in use.
    ConnState* allocate() {
        ConnState* c;
        if (!free_.empty()) {
            c = free_.back();
            free_.pop_back();
        } else {
            if (made_ == kPerChunk * kChunks) return nullptr;
            if (made_ % kPerChunk == 0) chunks_[made_ / kPerChunk].store(new ConnState[kPerChunk], std::memory_order_release);
            c = at(made_);
            c->index = made_++;
        }
        std::lock_guard lock(c->m);
        if (++c->generation == 0) ++c->generation;  // a token is never 0
        c->peerGone = false;
        c->ctx.reset();
        return c;
    }
    void release(ConnState* c) { free_.push_back(c); }  // under the server's mutex

    static std::uint64_t token(const ConnState& c) { return std::uint64_t{c.index} << 32 | c.generation; }
    ConnState* byToken(std::uint64_t t, std::uint32_t& gen) const {
        gen = static_cast<std::uint32_t>(t);
        return at(static_cast<std::uint32_t>(t >> 32));
    }

private:
    std::array<std::atomic<ConnState*>, kChunks> chunks_{};
    std::vector<ConnState*> free_;
    std::uint32_t made_ = 0;
};

// A worker's clock: when it took its current connection (0 while it waits for one).
struct WorkerState {
    std::atomic<Clock::rep> busySince{0};
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    ServerConfig* config = nullptr;
    std::mutex m;
    std::condition_variable changed;
    ConnTable table;
    std::unordered_set<ConnState*> conns;  // the open connections; only a connection's owner removes it
    std::vector<std::shared_ptr<WorkerState>> workers;  // guarded by m
    bool closed = false;  // Shutdown or Close was called
    std::atomic<bool> shuttingDown{false};
    std::thread acceptThread;
    socket_t listener = platform::kInvalidSocket;
    platform::ReadyQueue ready;
    const unsigned runningWorkers = std::max(2u, platform::usableCores());

    void acceptLoop();
    void monitorLoop();
    void workerLoop(std::shared_ptr<WorkerState> self);
    void startWorker();
    // Serves the requests that have arrived on c; false when the connection is over.
    bool serveRequests(ConnState& c);
    // Serves c until it has nothing more to read, then lets it wait in the queue (or closes it).
    void serveUntilParked(ConnState& c);
    void finishConnection(ConnState& c);
    unsigned heldUpWorkers(Clock::time_point now) const;
};

// The writer a handler receives; used only on the connection's thread.
class ConnWriter : public ResponseWriter, public Flusher, public WriteDeadlineController {
public:
    ConnWriter(Server::Impl& server, socket_t sock, const Request& r, bool keepAlive, Clock::time_point writeDeadline)
        : server_(server), sock_(sock), deadline_(writeDeadline), isHead_(r.method == "HEAD"),
          http11_(r.protoMinor >= 1), keepAlive_(keepAlive) {}

    HeaderMap& Header() override { return header_; }

    void WriteHeader(int code) override {
        if (wroteHeader_) return;
        if (code < 100 || code > 999) code = 500;
        wroteHeader_ = true;
        status_ = code;
        sent_ = header_;
        if (auto cl = sent_.get("Content-Length"); !cl.empty()) {
            std::int64_t n = -1;
            auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
            if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0) declared_ = n;
            else sent_.del("Content-Length");
        }
    }

    base::Result<size_t> Write(std::string_view bytes) override {
        if (failed_) return base::fail(*failed_);
        if (!wroteHeader_) {
            if (!header_.has("Content-Type") && !bytes.empty())
                header_.set("Content-Type", detectContentType(bytes.substr(0, 512)));
            WriteHeader(200);
        }
        if (!bodyAllowedForStatus(status_)) return base::fail("http: request method or response status code does not allow body");
        if (declared_ >= 0 && written_ + static_cast<std::int64_t>(bytes.size()) > declared_)
            return base::fail("http: wrote more than the declared Content-Length");
        written_ += static_cast<std::int64_t>(bytes.size());
        if (isHead_ || bytes.empty()) return bytes.size();
        if (!headerSent_ && pending_.size() + bytes.size() <= kBufferBeforeCommit) {
            pending_.append(bytes);
            return bytes.size();
        }
        if (auto st = send(bytes, false); !st) return std::unexpected(st.error());
        return bytes.size();
    }

    base::Status Flush() override {
        if (failed_) return base::fail(*failed_);
        if (!wroteHeader_) WriteHeader(200);
        return send({}, false);
    }

    base::Status ClearWriteDeadline() override {
        deadline_.reset();
        return {};
    }

    // After the handler returned: sends what is left. False when the connection cannot be reused.
    bool finish() {
        if (!wroteHeader_) WriteHeader(200);
        if (failed_) return false;
        if (!headerSent_ && declared_ < 0 && bodyAllowedForStatus(status_) && !(isHead_ && written_ == 0)) {
            declared_ = written_;
            sent_.set("Content-Length", std::to_string(written_));
        }
        if (!send({}, true)) return false;
        if (declared_ >= 0 && written_ < declared_ && !isHead_ && bodyAllowedForStatus(status_)) return false;
        return keepAlive_ && !closeDelimited_;
    }

private:
    // Sends the header (the first time), the held-back bytes and `bytes` in one gather write.
    base::Status send(std::string_view bytes, bool last) {
        std::string head;
        if (!headerSent_) {
            head = serializeHeader();
            headerSent_ = true;
        }
        char chunkHead[24];
        std::string_view chunkLine;
        std::size_t bodySize = pending_.size() + bytes.size();
        if (chunked_ && bodySize > 0) {
            auto [p, ec] = std::to_chars(chunkHead, chunkHead + 20, bodySize, 16);
            *p++ = '\r';
            *p++ = '\n';
            chunkLine = std::string_view(chunkHead, static_cast<size_t>(p - chunkHead));
        }
        std::string_view tail;
        if (chunked_ && bodySize > 0) tail = last ? "\r\n0\r\n\r\n" : "\r\n";
        else if (chunked_ && last) tail = "0\r\n\r\n";
        const std::string_view pieces[] = {head, chunkLine, pending_, bytes, tail};
        auto st = platform::sendAll(sock_, pieces, std::size(pieces), deadline_);
        pending_.clear();
        if (!st) {
            failed_ = st.error().text;
            return st;
        }
        return {};
    }

    std::string serializeHeader() {
        bool bodyless = !bodyAllowedForStatus(status_);
        if (!bodyless && declared_ < 0 && !isHead_) {
            if (http11_) chunked_ = true;
            else closeDelimited_ = true;
        }
        if (bodyless) sent_.del("Transfer-Encoding");
        if (!sent_.has("Date")) sent_.set("Date", currentDate());
        if (chunked_) sent_.set("Transfer-Encoding", "chunked");
        if (server_.shuttingDown.load()) keepAlive_ = false;
        bool closing = !keepAlive_ || closeDelimited_;
        if (closing) sent_.set("Connection", "close");
        std::string h;
        h.reserve(256);
        h += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
        h += std::to_string(status_);
        h += ' ';
        std::string_view reason = statusText(status_);
        if (reason.empty()) h += "status code " + std::to_string(status_);
        else h += reason;
        h += "\r\n";
        for (const auto& [k, v] : sent_.fields()) {
            // Field values must not break the framing.
            if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
            h += k;
            h += ": ";
            h += v;
            h += "\r\n";
        }
        if (!http11_ && !closing) h += "Connection: keep-alive\r\n";
        h += "\r\n";
        return h;
    }

    Server::Impl& server_;
    socket_t sock_;
    platform::Deadline deadline_;
    HeaderMap header_;
    HeaderMap sent_;
    std::string pending_;
    std::optional<std::string> failed_;
    std::int64_t declared_ = -1;
    std::int64_t written_ = 0;
    int status_ = 200;
    bool wroteHeader_ = false;
    bool headerSent_ = false;
    bool chunked_ = false;
    bool closeDelimited_ = false;
    bool isHead_;
    bool http11_;
    bool keepAlive_;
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

// Parse failures that deserve an answer (the rest, such as time-outs and a vanished peer, close silently).
std::optional<std::pair<int, std::string_view>> answerForReadError(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return std::pair{431, std::string_view("431 Request Header Fields Too Large")};
    if (ec == bhttp::error::body_limit) return std::pair{413, std::string_view("413 Request Entity Too Large")};
    if (ec.category() == beast::error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message)
        return std::pair{400, std::string_view("400 Bad Request")};
    return std::nullopt;
}

}  // namespace

// Builds the request from the parsed message, or gives the error answer.
static base::Result<Request> buildRequest(bhttp::request<bhttp::string_body>& msg, const std::string& remoteAddr) {
    std::string_view target(msg.target().data(), msg.target().size());
    auto built = newRequest(std::string_view(msg.method_string().data(), msg.method_string().size()), target);
    if (!built) return base::fail("400 Bad Request");
    Request req = std::move(*built);
    req.protoMinor = msg.version() % 10;
    for (const auto& f : msg)
        req.header.add(std::string_view(f.name_string().data(), f.name_string().size()),
                       std::string_view(f.value().data(), f.value().size()));
    auto hosts = req.header.values("Host");
    if (hosts.size() > 1) return base::fail("400 Bad Request: too many Host headers");
    if (req.host.empty()) {
        if (hosts.empty() && req.protoMinor >= 1) return base::fail("400 Bad Request: missing required Host header");
        if (!hosts.empty()) req.host = std::string(hosts.front());
    }
    if (req.host.find_first_of(" \t\r\n\"<>\\^`{|}") != std::string::npos)
        return base::fail("400 Bad Request: malformed Host header");
    req.remoteAddr = remoteAddr;
    req.body = std::move(msg.body());
    return req;
}

bool Server::Impl::serveRequests(ConnState& c) {
    const socket_t sock = c.sock;
    const ServerConfig& cfg = *config;
    DeadlineStream stream(sock);
    beast::flat_buffer buffer;
    {
        // What woke us may have been read already: look without waiting.
        auto space = buffer.prepare(8192);
        auto n = platform::recvSome(sock, space.data(), space.size(), Clock::now());
        if (!n) return platform::isTimeout(n.error());
        if (*n == 0) return false;
        buffer.commit(*n);
    }
    for (;;) {
        // A connection's first request has its header and request limits from the connection's start;
        // later ones from their first byte.
        auto start = c.phase.load() == ConnState::Phase::New ? c.acceptedAt : Clock::now();
        c.phase.store(ConnState::Phase::Active);
        auto requestDeadline = start + cfg.readTimeout;
        stream.deadline = std::min(start + cfg.readHeaderTimeout, requestDeadline);
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(cfg.maxHeaderBytes, UINT32_MAX)));
        parser.body_limit(cfg.maxBodyBytes);
        beast::error_code ec;
        bhttp::read_header(stream, buffer, parser, ec);
        const auto writeDeadline = Clock::now() + cfg.writeTimeout;  // counted from the end of the header
        if (!ec && !parser.is_done()) {
            if (parser.get()[bhttp::field::expect] == "100-continue" && parser.get().version() >= 11) {
                std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
                if (!platform::sendAll(sock, &interim, 1, requestDeadline)) return false;
            }
            stream.deadline = requestDeadline;
            bhttp::read(stream, buffer, parser, ec);
        }
        if (ec) {
            if (auto answer = answerForReadError(ec)) answerAndClose(sock, answer->first, answer->second);
            return false;
        }
        auto req = buildRequest(parser.get(), c.remoteAddr);
        if (!req) {
            answerAndClose(sock, 400, req.error().text);
            return false;
        }
        bool keepAlive = parser.get().keep_alive() && !shuttingDown.load();
        base::Context ctx = base::Context::background();
        req->ctx = ctx;
        // While the handler runs, a peer that goes away cancels the request (unless it already sent more,
        // which is read after this answer).
        c.beginRequest(ctx, buffer.size() == 0);
        ConnWriter w(*this, sock, *req, keepAlive, writeDeadline);
        if (cfg.handler) cfg.handler->ServeHTTP(w, *req);
        bool reusable = w.finish();
        c.endRequest();
        ctx.cancel();  // the request is over: anything still bound to it ends
        if (!reusable || shuttingDown.load()) return false;
        if (buffer.size() == 0) return true;  // nothing pipelined: wait in the queue
    }
}

void Server::Impl::serveUntilParked(ConnState& c) {
    for (;;) {
        if (!serveRequests(c)) return finishConnection(c);
        if (c.phase.load() == ConnState::Phase::Active) {
            // Answered: the next request is due within the idle time-out.
            c.parkedUntil.store((Clock::now() + config->idleTimeout).time_since_epoch().count());
            c.phase.store(ConnState::Phase::Idle);
        }
        // Shutdown closes parked connections; one parked after it looked is closed here instead.
        if (shuttingDown.load()) platform::shutdownSocket(c.sock);
        if (c.letGo()) return;
    }
}

void Server::Impl::finishConnection(ConnState& c) {
    // Out of the set first, so that Close never touches the socket number once it is reused.
    {
        std::lock_guard lock(m);
        conns.erase(&c);
    }
    c.owner.store(ConnState::ownerValue(c.generation, ConnState::kEnded), std::memory_order_relaxed);
    ready.remove(c.sock);
    platform::shutdownSocket(c.sock);
    platform::closeSocket(c.sock);
    std::lock_guard lock(m);
    table.release(&c);
    changed.notify_all();
}

void Server::Impl::workerLoop(std::shared_ptr<WorkerState> self) {
    for (;;) {
        auto ev = ready.wait(std::chrono::milliseconds(250));
        if (!ev.token) {
            // Nothing to do: a worker beyond the running number ends, and all end once the server is done.
            std::lock_guard lock(m);
            bool done = closed && conns.empty();
            if (done || workers.size() > runningWorkers + heldUpWorkers(Clock::now())) {
                workers.erase(std::find(workers.begin(), workers.end(), self));
                changed.notify_all();
                return;
            }
            continue;
        }
        std::uint32_t gen;
        ConnState* c = table.byToken(ev.token, gen);
        if (ev.peerClosed) c->peerClosed(gen);
        if (!c->take(gen)) continue;  // its owner reads what came, or it has ended
        self->busySince.store(Clock::now().time_since_epoch().count());
        serveUntilParked(*c);
        self->busySince.store(0);
    }
}

void Server::Impl::startWorker() {
    auto w = std::make_shared<WorkerState>();
    workers.push_back(w);
    std::thread([self = shared_from_this(), w] { self->workerLoop(w); }).detach();
}

// A worker is held up when its connection has kept it for longer than a quick answer takes.
constexpr auto kHeldUpAfter = std::chrono::milliseconds(20);

unsigned Server::Impl::heldUpWorkers(Clock::time_point now) const {
    unsigned n = 0;
    for (const auto& w : workers) {
        auto since = w->busySince.load();
        if (since != 0 && now - Clock::time_point(Clock::duration(since)) > kHeldUpAfter) ++n;
    }
    return n;
}

// Keeps enough workers free to take new requests, and closes connections parked for too long.
void Server::Impl::monitorLoop() {
    auto nextSweep = Clock::now();
    for (;;) {
        std::unique_lock lock(m);
        if (changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return closed && conns.empty(); })) return;
        auto now = Clock::now();
        while (workers.size() < runningWorkers + heldUpWorkers(now)) startWorker();
        if (now < nextSweep) continue;
        nextSweep = now + std::chrono::milliseconds(100);
        for (ConnState* c : conns) {
            if (c->phase.load() == ConnState::Phase::Active) continue;
            if (now.time_since_epoch().count() > c->parkedUntil.load()) platform::shutdownSocket(c->sock);
        }
    }
}

void Server::Impl::acceptLoop() {
    for (;;) {
        {
            std::lock_guard lock(m);
            if (closed) break;
        }
        auto s = platform::acceptWithin(listener, std::chrono::milliseconds(100));
        if (!s) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // e.g. out of file descriptors
            continue;
        }
        if (*s == platform::kInvalidSocket) continue;
        platform::setNoDelay(*s);
        std::unique_lock lock(m);
        ConnState* c = closed ? nullptr : table.allocate();
        if (!c) {
            lock.unlock();
            platform::closeSocket(*s);
            continue;
        }
        c->sock = *s;
        c->remoteAddr = platform::peerAddress(*s);
        c->phase.store(ConnState::Phase::New);
        // The first request's header is due within the header time-out.
        c->acceptedAt = Clock::now();
        c->parkedUntil.store((c->acceptedAt + config->readHeaderTimeout).time_since_epoch().count());
        c->owner.store(ConnState::ownerValue(c->generation, ConnState::kParked), std::memory_order_release);
        conns.insert(c);
        lock.unlock();
        ready.add(*s, ConnTable::token(*c));  // from here on, a worker may have it
    }
    platform::closeSocket(listener);
    listener = platform::kInvalidSocket;
}

// ---- Listener ----

Listener::Listener(Listener&& o) noexcept : handle_(o.handle_), addr_(std::move(o.addr_)), port_(o.port_) {
    o.handle_ = -1;
}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        this->~Listener();
        new (this) Listener(std::move(o));
    }
    return *this;
}

Listener::~Listener() {
    if (handle_ >= 0) platform::closeSocket(static_cast<socket_t>(handle_));
}

base::Result<Listener> listen(const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp) return base::fail("listen tcp: " + hp.error().text);
    int port = -1;
    {
        auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
        if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size() || port < 0 || port > 65535)
            return base::fail("listen tcp: address " + hp->port + ": invalid port");
    }
    asio::io_context ioc;
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (hp->host.empty()) {
        ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    } else {
        auto ip = asio::ip::make_address(hp->host, ec);
        if (!ec) {
            ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
        } else {
            tcp::resolver resolver(ioc);
            auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
            if (ec || results.empty()) return base::fail("listen tcp: lookup " + hp->host + ": no such host");
            // Prefer IPv4, as the usual resolvers of "localhost" do.
            ep = results.begin()->endpoint();
            for (const auto& r : results)
                if (r.endpoint().address().is_v4()) {
                    ep = r.endpoint();
                    break;
                }
        }
    }
    std::string where = "listen tcp " + addr;
    tcp::acceptor a(ioc);
    a.open(ep.protocol(), ec);
    if (ec) return base::fail(asioError(where + ": socket", ec));
    if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
    a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    a.bind(ep, ec);
    if (ec) return base::fail(asioError(where + ": bind", ec));
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(asioError(where + ": listen", ec));
    Listener l;
    auto local = a.local_endpoint(ec);
    l.port_ = local.port();
    l.addr_ = formatEndpoint(local);
    l.handle_ = static_cast<long long>(a.release(ec));
    if (ec) return base::fail(asioError(where, ec));
    return l;
}


bool isServerClosed(const base::Error& err) { return err.text == kServerClosed; }

// ---- Server ----

Server::Server(ServerConfig config) : config_(std::move(config)), impl_(std::make_shared<Impl>()) {
    impl_->config = &config_;
}

Server::~Server() {
    Close();
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
    // Connection threads still answering keep the state alive; they see the closed sockets and end.
    std::unique_lock lock(impl_->m);
    impl_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->conns.empty(); });
}

base::Status Server::ListenAndServe() {
    {
        std::lock_guard lock(impl_->m);
        if (impl_->closed) return base::fail(std::string(kServerClosed));
    }
    auto l = listen(config_.addr);
    if (!l) return std::unexpected(l.error());
    return Serve(std::move(*l));
}

base::Status Server::Serve(Listener listener) {
    std::unique_lock lock(impl_->m);
    if (impl_->closed) return base::fail(std::string(kServerClosed));
    if (impl_->acceptThread.joinable()) return base::fail("http: Serve called twice");
    impl_->listener = static_cast<socket_t>(listener.handle_);
    listener.handle_ = -1;
    for (unsigned i = 0; i < impl_->runningWorkers; ++i) impl_->startWorker();
    std::thread([impl = impl_] { impl->monitorLoop(); }).detach();
    impl_->acceptThread = std::thread([impl = impl_] { impl->acceptLoop(); });
    impl_->changed.wait(lock, [&] { return impl_->closed; });
    return base::fail(std::string(kServerClosed));
}

base::Status Server::Shutdown(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->m);
    impl_->closed = true;
    impl_->shuttingDown = true;
    impl_->changed.notify_all();
    // Connections waiting for a request are closed; the others end after their answer.
    for (ConnState* c : impl_->conns)
        if (c->phase != ConnState::Phase::Active) platform::shutdownSocket(c->sock);
    if (!impl_->changed.wait_for(lock, limit, [&] { return impl_->conns.empty(); }))
        return base::fail("context deadline exceeded");
    return {};
}

void Server::Close() {
    std::lock_guard lock(impl_->m);
    impl_->closed = true;
    impl_->shuttingDown = true;
    impl_->changed.notify_all();
    for (ConnState* c : impl_->conns) {
        c->cancelRequest();
        platform::shutdownSocket(c->sock);
    }
}

}  // namespace http
