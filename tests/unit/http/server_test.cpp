// The server over real loopback sockets, with time-outs shortened so that the tests run fast.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "http/serve_content.h"
#include "http/server.h"
#include "thread_start_seam.h"
#include "platform/platform.h"

using namespace std::chrono_literals;

namespace {

// A raw client socket: what is sent and received is exactly what crosses the wire.
class RawClient {
public:
    // A receive buffer size (before connecting) keeps what the server can hand over to a peer that does not
    // read small.
    explicit RawClient(int port, int receiveBuffer = 0) {
        // The results of socket() and connect() are not asserted here. A failed connect shows in
        // connected(), or later as a read() that brings nothing.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Leaving a scope is how the tests make a peer go away. Closing while received bytes are still
    // unread makes Linux send a reset instead of an orderly end.
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed connection into an ignored error; without it SIGPIPE
    // would end the whole test process. The socket blocks, so a long text holds the caller until
    // the kernel has taken it, which needs a server that reads.
    void send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Each piece in its own segment.
    void noDelay() {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Only the sending half ends: the server reads end of stream, while its answer can still be
    // received.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // Reads until `until` appears, the peer closes, or the time is up.
    std::string read(std::chrono::milliseconds limit, std::string_view until = {}) {
        // The end is fixed once, so a peer that trickles bytes cannot stretch the limit.
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The search covers all that was received since the last clear(), not only new bytes.
            // Text that came with an earlier answer ends the wait at once, before the socket is
            // looked at.
            if (!until.empty() && got_.find(until) != std::string::npos) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // What is left is cut to whole milliseconds, so a remainder under 1 ms counts as time
            // up; poll() is thus never given 0 or a negative value, which would mean no wait or an
            // endless one.
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // Time running out or a poll error leaves closed_ as it was, so callers can tell a
            // silent peer from one that closed.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // 0 is an orderly end and -1 an error such as a reset; both count as closed by the
            // peer.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got_.append(buf, static_cast<size_t>(n));
        }
        // The whole collected text is returned, also after a time-out, so a second read() with no
        // `until` yields the earlier bytes plus whatever came late.
        return got_;
    }
    bool closedByPeer() const { return closed_; }
    void clear() { got_.clear(); }

private:
    int fd_ = -1;
    bool connected_ = false;
    // Set only by a read() that runs into the end. A test must therefore read past the last answer
    // before closedByPeer() can turn true.
    bool closed_ = false;
    std::string got_;
};

// Runs a server for the length of a scope: the constructor opens the listener and starts Serve on
// another thread, the destructor closes and waits. Tests connect as soon as the constructor
// returns, without waiting for Serve, so the socket must already be listening by then.
struct TestServer {
    explicit TestServer(http::HandlerPtr h, http::ServerConfig c = {}) {
        c.handler = std::move(h);
        // Port 0 lets the kernel choose a free port, so tests do not collide. The number is read
        // off before the listener is moved into the serving thread.
        auto l = http::listen("127.0.0.1:0");
        EXPECT_TRUE(l.has_value());
        port = l->port();
        server = std::make_unique<http::Server>(c);
        serving = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server->Serve(std::move(l)); });
    }
    ~TestServer() {
        // Close makes Serve return, and only then can the wait end. The thread uses `server`
        // through `this`, so it must be done before the members go. wait() needs a valid future,
        // so a test that calls serving.get() has to put a new one in its place.
        server->Close();
        serving.wait();
    }
    std::string get(const std::string& target) {
        // A connection of its own for each call. With "Connection: close" the read ends when the
        // server closes after the answer; otherwise it would last the full 3 s.
        RawClient c(port);
        c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        return c.read(3s);
    }
    int port = 0;
    std::unique_ptr<http::Server> server;
    std::future<base::Status> serving;
};

// The number of threads of this process.
int threadCount() {
    // A line such as "Threads:\t12" is cut after its 8-character label, and stoi skips the tab. -1
    // means that the line was not found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// How many times `what` occurs in `text`.
size_t count(const std::string& text, std::string_view what) {
    // Matches do not overlap, as the search goes on behind each one. `what` must not be empty, or
    // the position would never advance.
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The descriptor of this process's socket listening on the port.
int listeningSocketOn(int port) {
    DIR* dir = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        // The entries "." and ".." become 0 and drop out below with the three standard streams.
        // The directory's own descriptor is no socket, so getsockopt fails on it.
        int fd = std::atoi(e->d_name);
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_in a{};
        socklen_t alen = sizeof a;
        // Accepted connections have the same local port as their listener; SO_ACCEPTCONN is what
        // tells the listener from them.
        if (fd > 2 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && ntohs(a.sin_port) == port)
            found = fd;
    }
    ::closedir(dir);
    return found;
}

// The body of a chunked message: the chunks' data joined; empty when the framing is broken.
std::string dechunk(std::string_view body) {
    std::string out;
    for (;;) {
        auto eol = body.find("\r\n");
        if (eol == std::string_view::npos) return {};
        std::size_t size = 0;
        // The size line must be hexadecimal digits to its end, so a chunk extension counts as
        // broken framing here.
        auto [p, ec] = std::from_chars(body.data(), body.data() + eol, size, 16);
        // The chunk must be there in full: for "7\r\nline 1\n\r\n", eol is 1 and size 7, so 1 + 2
        // + 7 + 2 = 12 bytes are needed. The check comes before the substr calls, which rely on
        // it.
        if (ec != std::errc() || p != body.data() + eol || body.size() < eol + 2 + size + 2) return {};
        // Only the zero chunk ends the body successfully, so an answer cut off midway gives an
        // empty string and not a partial one.
        if (size == 0) return out;
        out.append(body.substr(eol + 2, size));
        if (body.substr(eol + 2 + size, 2) != "\r\n") return {};
        body.remove_prefix(eol + 2 + size + 2);
    }
}

// Bytes that tell their position: a misplaced or lost piece shows.
std::string patterned(std::size_t size, char salt) {
    std::string s(size, '\0');
    // 7919 leaves 15 when divided by 26, and 15 shares no factor with 26, so all 26 letters appear
    // before the pattern repeats. With salt 1 it begins b, q, f. Different salts give different
    // letters at the same position, which tells one piece from another.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7919 + salt) % 26);
    return s;
}

// Echoes the decoded path and sets no length, so the framing is left to the server.
http::HandlerPtr hello() {
    return http::handlerFunc([](http::ResponseWriter& w, http::Request& r) {
        w.Header().set("Content-Type", "text/plain");
        (void)w.Write("hello " + r.path);
    });
}

}  // namespace

// Two requests over one connection: the second is answered only if the first answer was framed so
// that the connection could stay open.
TEST(Server, KeepsConnectionsAliveAndFramesSmallBodiesWithLength) {
    TestServer s(hello());
    RawClient c(s.port);
    c.send("GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = c.read(2s, "hello /a b");
    EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    // The path arrives decoded, "%20" as a space, so the body "hello /a b" has 10 bytes.
    EXPECT_NE(first.find("Content-Length: 10\r\n"), std::string::npos);
    // Without this the first answer would still be in the text that the next check searches.
    c.clear();
    c.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.read(2s, "hello /second").find("hello /second"), std::string::npos);
    EXPECT_FALSE(c.closedByPeer());
}

TEST(Server, AnswersMalformedRequestsItself) {
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    const Case cases[] = {
        {"garbage request line", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 "},
        {"bad percent-encoding", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
        {"missing Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
        {"oversized header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
    };
    std::atomic<int> reached{0};
    http::ServerConfig cfg;
    // Small enough for the 2000-byte field below to exceed it, while the other cases stay well
    // under it and fail for their own reason.
    cfg.maxHeaderBytes = 1024;
    TestServer s(http::handlerFunc([&](http::ResponseWriter&, http::Request&) { ++reached; }), cfg);
    for (const auto& tc : cases) {
        RawClient c(s.port);
        c.send(tc.request);
        // With no text to wait for, the read ends early only when the server closes, which the
        // check after the next one asks for.
        std::string got = c.read(2s);
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(got.rfind(tc.statusLine, 0), 0u) << tc.name << ": " << got;
        EXPECT_TRUE(c.closedByPeer()) << tc.name;
    }
    // Checked before the request below, which does reach the handler and would count.
    EXPECT_EQ(reached.load(), 0);
    // The server still answers after all of that.
    EXPECT_NE(s.get("/").find("200 OK"), std::string::npos);
}

TEST(Server, StreamsChunksAsTheHandlerFlushes) {
    std::promise<void> release;
    // The handler captures a copy of the shared future; waiting on it is const, so the lambda need
    // not be mutable.
    auto released = release.get_future().share();
    TestServer s(http::handlerFunc([released](http::ResponseWriter& w, http::Request&) {
        (void)w.Write("line 1\n");
        EXPECT_TRUE(http::flush(w).has_value());
        released.wait();
        (void)w.Write("line 2\n");
    }));
    RawClient c(s.port);
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The handler is still blocked at this point, so the first line can only have come through the
    // flush. The checks here do not leave the test on failure, so the release below is reached and
    // the handler is not left waiting while the server is torn down.
    std::string early = c.read(2s, "line 1\n");
    EXPECT_NE(early.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(early.find("7\r\nline 1\n\r\n"), std::string::npos);
    release.set_value();
    // The text was not cleared, so it holds both lines; the zero chunk arrives only after the
    // handler has returned.
    std::string all = c.read(2s, "0\r\n\r\n");
    EXPECT_NE(all.find("7\r\nline 2\n\r\n0\r\n\r\n"), std::string::npos);
}

TEST(Server, CutsOffSlowHeadersAndIdleConnections) {
    http::ServerConfig cfg;
    cfg.readHeaderTimeout = 300ms;
    cfg.idleTimeout = 400ms;
    TestServer s(hello(), cfg);

    RawClient slow(s.port);
    slow.send("GET / HTTP/1.1\r\nHo");
    auto start = std::chrono::steady_clock::now();
    // An unfinished header is cut off without any answer, so the text stays empty.
    EXPECT_EQ(slow.read(3s), "");
    EXPECT_TRUE(slow.closedByPeer());
    // The 2 s lie well above the 300 ms limit and below the read's own 3 s, so a read that merely
    // timed out fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    RawClient idle(s.port);
    idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.read(2s, "hello /").find("hello /"), std::string::npos);
    // The answer is already in, so this read only waits for the close, due 400 ms after the
    // connection falls idle.
    idle.read(3s);
    EXPECT_TRUE(idle.closedByPeer());
}

// The first request's header limit runs from the connection's start, not from its first byte.
TEST(Server, FirstHeaderIsDueWithinTheLimitOfTheConnectionsStart) {
    http::ServerConfig cfg;
    cfg.readHeaderTimeout = 600ms;
    TestServer s(hello(), cfg);

    auto connected = std::chrono::steady_clock::now();
    RawClient late(s.port);
    // The first byte goes out 500 ms into a limit of 600 ms, which leaves the unfinished header
    // about 100 ms.
    std::this_thread::sleep_for(500ms);
    late.send("GET / HTTP/1.1\r\n");
    EXPECT_EQ(late.read(3s), "");
    EXPECT_TRUE(late.closedByPeer());
    // Counted from the first byte, the limit would end about 1100 ms after connecting.
    EXPECT_LT(std::chrono::steady_clock::now() - connected, 900ms);
}

TEST(Server, WriteDeadlineFailsLateWritesUnlessLifted) {
    http::ServerConfig cfg;
    cfg.writeTimeout = 200ms;
    // Each promise is set by exactly one request: a second request to the same path would make
    // set_value throw in the handler.
    std::promise<bool> lateWrite, liftedWrite;
    TestServer s(http::handlerFunc([&](http::ResponseWriter& w, http::Request& r) {
        bool lift = r.path == "/lifted";
        if (lift) {
            EXPECT_TRUE(http::clearWriteDeadline(w).has_value());
        }
        // Twice the write time-out, so the deadline has passed before the first byte is written,
        // unless it was lifted above.
        std::this_thread::sleep_for(400ms);
        bool ok = w.Write(std::string(100000, 'x')).has_value();
        (lift ? liftedWrite : lateWrite).set_value(ok);
    }), cfg);
    // The answer itself is not looked at; what counts is whether the handler's Write reported the
    // failure, which the promise carries to the test's thread.
    s.get("/late");
    EXPECT_FALSE(lateWrite.get_future().get());
    std::string lifted = s.get("/lifted");
    EXPECT_TRUE(liftedWrite.get_future().get());
    EXPECT_NE(lifted.find("200 OK"), std::string::npos);
}

TEST(Server, CancelsTheRequestContextWhenThePeerGoesAway) {
    std::promise<bool> sawCancel;
    TestServer s(http::handlerFunc([&](http::ResponseWriter&, http::Request& r) {
        // The bound makes a missed cancellation a failed check instead of a handler that never
        // returns.
        auto end = std::chrono::steady_clock::now() + 3s;
        while (!r.ctx.done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        sawCancel.set_value(r.ctx.done());
    }));
    {
        RawClient c(s.port);
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        // Gives the request time to reach the handler, so that the peer goes away during the
        // request and not before it.
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(sawCancel.get_future().get());
}

TEST(Server, OneBlockedHandlerDoesNotStallOthers) {
    std::promise<void> release;
    auto released = release.get_future().share();
    TestServer s(http::handlerFunc([released](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/block") released.wait();
        (void)w.Write("done");
    }));
    std::vector<std::unique_ptr<RawClient>> blocked;
    // Eight handlers wait at once and stay so until the release below, while the quick requests
    // run one after another.
    for (int i = 0; i < 8; ++i) {
        blocked.push_back(std::make_unique<RawClient>(s.port));
        blocked.back()->send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // Each call gives up after 3 s, so a stalled server shows as a failed check and not as a hang.
    for (int i = 0; i < 20; ++i) EXPECT_NE(s.get("/quick").find("done"), std::string::npos);
    release.set_value();
    for (auto& c : blocked) EXPECT_NE(c->read(2s, "done").find("done"), std::string::npos);
}

// A peer that reads a large answer slowly holds no worker: with a single one, another connection is
// answered while the rest of the large one waits for room in the slow peer's socket, and the slow peer still
// gets every byte, in order. Bytes written without a keeper are copied up to a bound; a larger write, and a
// flush, wait for the socket on the worker instead.
TEST(Server, LargeAnswersGoOutWhileTheOnlyWorkerServesOthers) {
    // 12 MiB and 3 MiB are far more than a peer with a small receive buffer can be handed at once.
    // The shared pointer given to writeStable beside the bytes is the keeper that holds them until
    // they are sent.
    auto big1 = std::make_shared<const std::string>(patterned(12 << 20, 1));
    auto big2 = std::make_shared<const std::string>(patterned(3 << 20, 2));
    // One size on each side of the copying bound: 100 KiB is taken over and frees the worker, 2
    // MiB is not, as workerFree in the table records.
    const std::string copied = patterned(100 << 10, 3), tooMuchToCopy = patterned(2 << 20, 4);
    http::ServerConfig cfg;
    cfg.maxWorkers = 1;
    // Taken before the server exists, so the later comparison counts only the threads that came
    // with it.
    const int threadsBefore = threadCount();
    TestServer s(http::handlerFunc([&](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/kept") {
            w.Header().set("Content-Length", std::to_string(big1->size()));
            (void)w.writeStable(*big1, big1);
        } else if (r.path == "/mixed") {
            (void)w.Write("start");
            (void)w.writeStable(*big1, big1);
            (void)w.Write(copied);
            (void)w.writeStable(*big2, big2);
            (void)w.Write("end");
        } else if (r.path == "/large-copy") {
            (void)w.Write(tooMuchToCopy);
            (void)w.writeStable(*big2, big2);
        } else if (r.path == "/flushed") {
            (void)w.writeStable(*big2, big2);
            EXPECT_TRUE(http::flush(w).has_value());
            (void)w.Write("after");
        } else {
            (void)w.Write("small");
        }
    }), cfg);
    // "/mixed" puts copied pieces between kept ones, so a server that sent either kind ahead of
    // the other would break the order. Only "/kept" declares a length; the others arrive in chunks
    // and are joined again by dechunk().
    const struct {
        const char* path;
        std::string body;
        bool chunked;
        bool workerFree;  // while the slow peer does not read
    } cases[] = {
        {"/kept", *big1, false, true},
        {"/mixed", "start" + *big1 + copied + *big2 + "end", true, true},
        {"/large-copy", tooMuchToCopy + *big2, true, false},
        {"/flushed", *big2 + "after", true, false},
    };
    for (const auto& c : cases) {
        RawClient slow(s.port, 64 << 10);
        slow.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::this_thread::sleep_for(200ms);  // the socket buffers fill up
        // In the other two cases the only worker is itself waiting for the slow peer, so a second
        // request would not be answered before that peer reads.
        if (c.workerFree) {
            EXPECT_NE(s.get("/small").find("\r\n\r\nsmall"), std::string::npos) << c.path;
        }
        EXPECT_LE(threadCount(), threadsBefore + 3) << "one worker, the clock and the test's serving thread";
        std::string got = slow.read(30s);
        EXPECT_TRUE(slow.closedByPeer()) << c.path;
        auto at = got.find("\r\n\r\n");
        // Must stop the test: npos + 4 wraps round to 3, and the body would be cut from inside the
        // status line.
        ASSERT_NE(at, std::string::npos) << c.path;
        std::string body = got.substr(at + 4);
        if (c.chunked) body = dechunk(body);
        EXPECT_EQ(body.size(), c.body.size()) << c.path;
        // A plain comparison, because EXPECT_EQ would print megabytes of text on a mismatch.
        EXPECT_TRUE(body == c.body) << c.path;
    }
}

// The write deadline, counted from the request, ends an answer whose peer stopped reading, also while its
// rest waits without a worker; lifted, it lets the answer finish. A peer that goes away ends the answer
// too. Either way the keeper of the bytes is let go.
TEST(Server, StalledLargeAnswersEndAtTheWriteDeadlineOrWhenThePeerGoes) {
    auto big = std::make_shared<const std::string>(patterned(16 << 20, 5));
    http::ServerConfig cfg;
    cfg.writeTimeout = 300ms;
    cfg.maxWorkers = 1;
    TestServer s(http::handlerFunc([big](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/small") {
            (void)w.Write("small");
            return;
        }
        // Every large answer except "/late" has its deadline lifted, so "/gone" cannot end through
        // the time-out: only the peer's leaving can end it.
        if (r.path != "/late") {
            EXPECT_TRUE(http::clearWriteDeadline(w).has_value());
        }
        w.Header().set("Content-Length", std::to_string(big->size()));
        (void)w.writeStable(*big, big);
    }), cfg);
    // Read after the server was built, so the copies kept inside the handler belong to the
    // baseline; a count above it means that an answer still holds the bytes.
    const long held = big.use_count();  // here and in the handler
    // The server gives up the bytes on its own threads, some time after the client sees the end,
    // so the count is polled for up to about 3 s.
    auto letGo = [&] {
        for (int i = 0; i < 300 && big.use_count() > held; ++i) std::this_thread::sleep_for(10ms);
        return big.use_count() == held;
    };

    {
        RawClient late(s.port, 64 << 10);
        late.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
        // Well past the 300 ms deadline, with the peer reading nothing in the meantime.
        std::this_thread::sleep_for(1s);
        EXPECT_NE(s.get("/small").find("\r\n\r\nsmall"), std::string::npos);
        // Brings what was already in the socket buffers, then the end; the size check below shows
        // that the rest was dropped.
        std::string got = late.read(10s);
        EXPECT_TRUE(late.closedByPeer());
        EXPECT_LT(got.size(), big->size()) << "the deadline ended the answer";
        EXPECT_TRUE(letGo());
    }
    {
        RawClient lifted(s.port, 64 << 10);
        lifted.send("GET /lifted HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // Also longer than the write time-out: without the lift this answer would be cut short
        // like the one before.
        std::this_thread::sleep_for(1s);
        std::string got = lifted.read(30s);
        auto at = got.find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos);
        EXPECT_TRUE(got.compare(at + 4, std::string::npos, *big) == 0) << got.size() - at - 4 << " bytes";
        EXPECT_TRUE(letGo());
    }
    {
        RawClient gone(s.port, 64 << 10);
        gone.send("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
        // Once the header has arrived the answer is under way, and 16 MiB cannot fit in the
        // buffers, so its keeper must still be held at the next check.
        gone.read(300ms, "\r\n\r\n");
        EXPECT_GT(big.use_count(), held) << "the rest waits for the peer";
    }
    EXPECT_TRUE(letGo()) << "a peer that went away ends its answer";
}

TEST(Server, HeadAndBodylessStatusesSendNoBody) {
    TestServer s(http::handlerFunc([](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/304") {
            w.WriteHeader(304);
            return;
        }
        w.Header().set("Content-Length", "5");
        (void)w.Write("abcde");
    }));
    RawClient c(s.port);
    // Both requests go out in one write. If the HEAD answer carried its body, those bytes would
    // stand before the 304 status line.
    c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET /304 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.read(2s, "304 Not Modified\r\n");
    // Reads on for the full 300 ms after the second status line, so that a body sent late would be
    // seen too.
    got = c.read(300ms);
    EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(got.find("abcde"), std::string::npos);
    EXPECT_NE(got.find("HTTP/1.1 304 Not Modified\r\n"), std::string::npos);
    EXPECT_FALSE(c.closedByPeer());
}

TEST(Server, ShutdownLetsActiveRequestsFinishAndHonoursItsLimit) {
    // The handler sets this on each call, and a promise takes only one value, so this server may
    // be sent only one complete request.
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    TestServer s(http::handlerFunc([&](http::ResponseWriter& w, http::Request&) {
        entered.set_value();
        std::this_thread::sleep_for(300ms);
        (void)w.Write("finished");
        finished = true;
    }));
    RawClient active(s.port);
    active.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    RawClient idle(s.port);  // connected, sent nothing: closed at once
    // The handler must be running before Shutdown is called, otherwise there might be no active
    // request to wait for.
    entered.get_future().wait();

    // The handler sleeps for 300 ms, so a limit of 50 ms runs out first. The failed call leaves
    // the request running, and the second call waits for the same one.
    auto tooShort = s.server->Shutdown(50ms);
    ASSERT_FALSE(tooShort.has_value());
    EXPECT_EQ(tooShort.error().text, "context deadline exceeded");
    EXPECT_TRUE(s.server->Shutdown(3s).has_value());
    EXPECT_TRUE(finished);
    std::string got = active.read(1s);
    EXPECT_NE(got.find("finished"), std::string::npos);
    // The client did not ask for this: the server announces the close because it is shutting down.
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
    idle.read(1s);
    EXPECT_TRUE(idle.closedByPeer());
    ASSERT_EQ(s.serving.wait_for(1s), std::future_status::ready);
    auto served = s.serving.get();
    ASSERT_FALSE(served.has_value());
    // Serve returns an error after an orderly shutdown too; isServerClosed tells that one from a
    // real failure.
    EXPECT_TRUE(http::isServerClosed(served.error()));
    // get() has left the future invalid, and the destructor of TestServer waits on it, so a
    // finished one takes its place.
    s.serving = std::async([] { return base::Status{}; });
}

TEST(Server, ListenReportsAddressInUseAndBadAddresses) {
    auto first = http::listen("127.0.0.1:0");
    ASSERT_TRUE(first.has_value());
    // The first listener is still open, and its addr() names the port that the kernel chose, so
    // the second attempt meets a taken address.
    auto second = http::listen(first->addr());
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(platform::isAddrInUse(second.error())) << second.error().text;
    EXPECT_NE(second.error().text.find("address already in use"), std::string::npos);

    // In turn: doubled brackets, a port above 65535, no port at all, and a name under .invalid, a
    // domain reserved so that it never resolves.
    for (const char* bad : {"[[::1]]:80", "127.0.0.1:70000", "127.0.0.1", "no-such-host.invalid:80"}) {
        auto l = http::listen(bad);
        ASSERT_FALSE(l.has_value()) << bad;
        EXPECT_FALSE(platform::isAddrInUse(l.error())) << bad;
        EXPECT_EQ(l.error().text.rfind("listen tcp", 0), 0u) << l.error().text;
    }
}

// A field may be as long as the whole header limit allows; past it, 431. Cookies (no route reads them, and
// any page on any 127.0.0.1 port can set them) are served however many there are within the limit, and
// are not kept in the request. The server lives on after each.
TEST(Server, AnswersHugeHeaderValuesAndManyCookies) {
    std::string cookies;
    for (int i = 0; i < 40; ++i) cookies += "Cookie: c" + std::to_string(i) + "=" + std::string(2000, 'v') + "\r\n";
    std::string oneCookieLine = "Cookie: ";  // 100 KB, as a browser sends 25 cookies of 4 KB
    for (int i = 0; i < 25; ++i) oneCookieLine += (i ? "; c" : "c") + std::to_string(i) + "=" + std::string(4000, 'v');
    oneCookieLine += "\r\n";
    struct Case {
        const char* name;
        std::string headers;
        const char* statusLine;
    };
    // The server keeps its default header limit, which these cases bracket: a 900 KiB value must
    // fit, while a value of 1 MiB, with its name and the request line on top, must not.
    const Case cases[] = {
        {"64 KiB value", "X-Big: " + std::string(64 << 10, 'a') + "\r\n", "HTTP/1.1 200 "},
        {"900 KiB value", "X-Big: " + std::string(900 << 10, 'a') + "\r\n", "HTTP/1.1 200 "},
        {"1 MiB value", "X-Big: " + std::string(1 << 20, 'a') + "\r\n", "HTTP/1.1 431 "},
        {"2 MiB value", "X-Big: " + std::string(2 << 20, 'a') + "\r\n", "HTTP/1.1 431 "},
        {"64 KiB name", std::string(64 << 10, 'n') + ": v\r\n", "HTTP/1.1 200 "},
        {"80 KB of cookies", cookies, "HTTP/1.1 200 "},
        {"100 KB in one cookie field", oneCookieLine, "HTTP/1.1 200 "},
    };
    TestServer s(http::handlerFunc([](http::ResponseWriter& w, http::Request& r) {
        (void)w.Write("hello " + r.path + (r.header.has("Cookie") ? " with cookies" : ""));
    }));
    for (const auto& tc : cases) {
        RawClient c(s.port);
        // Sent from another thread: the server may answer before it has read everything.
        std::thread sender([&] { c.send("GET / HTTP/1.1\r\nHost: x\r\n" + tc.headers + "\r\n"); });
        // Index 9 is the first digit of the status code, just behind "HTTP/1.1 ". A served request
        // is awaited up to its body, a refused one only to the end of its header.
        std::string got = c.read(5s, tc.statusLine[9] == '2' ? "hello /" : "\r\n\r\n");
        // The thread uses `c` and `tc`, so it must end before this round does. Joining before the
        // read could wait on a send that the server no longer takes in.
        sender.join();
        EXPECT_EQ(got.rfind(tc.statusLine, 0), 0u) << tc.name << ": " << got.substr(0, 80);
        EXPECT_EQ(got.find("with cookies"), std::string::npos) << tc.name;
        EXPECT_NE(s.get("/alive").find("hello /alive"), std::string::npos) << tc.name;
    }
}

// A coding the server cannot undo would leave the body to be read as the next request.
TEST(Server, RefusesTransferCodingsItCannotRead) {
    struct Case {
        const char* codings;
        const char* statusLine;  // nullptr: served
    };
    // The coding is compared as a whole name and without regard to case: "Chunked" is served,
    // "xchunked" is not. An unknown coding gets 501; a list that names chunked anywhere but once
    // at its end gets 400.
    const Case cases[] = {
        {"chunked", nullptr},
        {"Chunked", nullptr},
        {"xchunked", "HTTP/1.1 501 "},
        {"gzip, chunked", "HTTP/1.1 501 "},
        {"identity", "HTTP/1.1 501 "},
        {"chunked, identity", "HTTP/1.1 400 "},
        {"chunked, chunked", "HTTP/1.1 400 "},
    };
    std::atomic<int> reached{0};
    TestServer s(http::handlerFunc([&](http::ResponseWriter& w, http::Request& r) {
        ++reached;
        (void)w.Write(r.path + " body=" + r.body + ";");
    }));
    for (const auto& tc : cases) {
        reached = 0;
        RawClient c(s.port);
        // A chunked body with a second request right behind it. Served properly, the two reach the
        // handler as two requests; a server that answered and read on without undoing the coding
        // could take later bytes for a request.
        c.send(std::string("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + tc.codings +
               "\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string got = c.read(3s, tc.statusLine ? "\r\n\r\n" : "/smuggled body=;");
        if (!tc.statusLine) {
            EXPECT_NE(got.find("/p body=hello;"), std::string::npos) << tc.codings << ": " << got;
            // Both "/p" and the request behind it were handled.
            EXPECT_EQ(reached.load(), 2) << tc.codings;
            continue;
        }
        EXPECT_EQ(got.rfind(tc.statusLine, 0), 0u) << tc.codings << ": " << got;
        // The first read stopped at the end of the answer's header; this one runs on to the close.
        c.read(3s);
        EXPECT_TRUE(c.closedByPeer()) << tc.codings;
        // Neither request reached the handler, so the bytes behind the refused header were not
        // read as a request.
        EXPECT_EQ(reached.load(), 0) << tc.codings;
    }
}

TEST(Server, ClosesAHalfClosedConnectionOnceAnswered) {
    TestServer s(hello());  // the idle limit is two minutes
    RawClient c(s.port);
    c.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    // The server sees the end of the input right behind the request and must still answer it
    // before closing.
    c.shutdownWrite();
    auto start = std::chrono::steady_clock::now();
    std::string got = c.read(10s);
    EXPECT_NE(got.find("hello /x"), std::string::npos);
    EXPECT_TRUE(c.closedByPeer());
    // 5 s is below the read's own 10 s and far below the idle limit, so only the half-close can
    // explain an end this early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Pipelined requests, all in one write, answered in order; sizes that end on the read size (8 KiB) and
// sizes that do not.
TEST(Server, AnswersPipelinedRequestsInOrder) {
    struct Case {
        int count;
        size_t size;
    };
    // 128 requests of 64 bytes fill one 8 KiB read exactly, while 8193 moves the boundary on by
    // one byte with each request. A request of 20000 bytes spans several reads.
    const Case cases[] = {{200, 64}, {40, 512}, {20, 1024}, {4, 4096}, {2, 8192}, {300, 100}, {3, 20000}, {64, 8193}};
    TestServer s(http::handlerFunc([](http::ResponseWriter& w, http::Request& r) {
        w.Header().set("X-Path", r.path);
        (void)w.Write("got " + r.path + ";");
    }));
    for (const auto& tc : cases) {
        std::string all, expectedOrder;
        for (int i = 0; i < tc.count; ++i) {
            // Mixing the methods checks that each answer follows its own request: two of three
            // must come without a body.
            std::string method = i % 3 == 1 ? "GET" : "HEAD";
            std::string head = method + " /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nX-Pad: ";
            // The 4 bytes are the two line ends behind the padding. For request 0 of size 64 the
            // head has 34 bytes, so 26 of padding make 34 + 26 + 4 = 64. The size must be at least
            // the head plus 4, or the unsigned subtraction wraps.
            size_t pad = tc.size - head.size() - 4;
            all += head + std::string(pad, 'p') + "\r\n\r\n";
            expectedOrder += "X-Path: /" + std::to_string(i) + "\r\n";
        }
        RawClient c(s.port);
        c.send(all);
        std::string last = "X-Path: /" + std::to_string(tc.count - 1) + "\r\n";
        std::string got = c.read(5s, last);
        // The last path header may arrive before the end of its answer; the extra 200 ms also
        // bring in any surplus answer for the counts below.
        got = c.read(200ms);
        EXPECT_EQ(count(got, "HTTP/1.1 200 OK\r\n"), static_cast<size_t>(tc.count)) << tc.count << " x " << tc.size;
        std::string order;
        for (auto at = got.find("X-Path: "); at != std::string::npos; at = got.find("X-Path: ", at + 1))
            order += got.substr(at, got.find("\r\n", at) + 2 - at);
        EXPECT_EQ(order, expectedOrder) << tc.count << " x " << tc.size;
        // GET is used for i = 1, 4, 7 and so on, which gives (count + 1) / 3 of them: 67 for 200
        // requests, 1 for 2, 3 or 4. Only their answers carry the body text.
        EXPECT_EQ(count(got, "got /"), static_cast<size_t>((tc.count + 1) / 3)) << tc.count << " x " << tc.size;
        EXPECT_FALSE(c.closedByPeer());
    }
}

TEST(Server, ReadsRequestsSplitIntoPiecesAndAfterABody) {
    TestServer s(http::handlerFunc([](http::ResponseWriter& w, http::Request& r) {
        (void)w.Write(r.method + " " + r.path + " [" + r.body + "];");
    }));
    RawClient c(s.port);
    // Without this the kernel could join the small pieces into larger segments, and the server
    // would not see the splits.
    c.noDelay();
    std::string slow = "GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n";
    // The 33 bytes go out as 11 pieces. The line end of the request line and that of the Host
    // field are both split between two pieces.
    for (size_t i = 0; i < slow.size(); i += 3) {
        c.send(slow.substr(i, 3));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_NE(c.read(3s, "GET /pieces [];").find("GET /pieces [];"), std::string::npos);
    c.clear();
    // Each body is followed directly by the next request, as in "helloGET /b", so one byte too
    // many or too few taken for the body spoils the request behind it. Both ways of giving a
    // body's length are covered.
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\nHost: x\r\n\r\n"
           "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /d HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.read(3s, "GET /d [];");
    auto a = got.find("POST /a [hello];"), b = got.find("GET /b [];"), cc = got.find("POST /c [abc];"), d = got.find("GET /d [];");
    ASSERT_NE(d, std::string::npos) << got;
    // npos is the largest value, so a missing earlier answer breaks the chain of comparisons. A
    // missing last one would not, which is why it is asserted separately.
    EXPECT_TRUE(a < b && b < cc && cc < d) << got;
}

// Connections that never finish their header hold no thread; a well-behaved client is answered meanwhile.
TEST(Server, SlowHeadersHoldNoThreads) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft limit to the hard one, which a process may do without privileges.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // Both ends of each connection are in this process, so each costs two descriptors, and 200
    // stay spare for the rest. A limit of 4096 gives (4096 - 200) / 2 = 1948 connections; from
    // 6200 on it is the full 3000.
    const int slowCount = static_cast<int>(std::min<rlim_t>(3000, (lim.rlim_cur - 200) / 2));
    http::ServerConfig cfg;
    cfg.maxWorkers = 16;
    TestServer s(hello(), cfg);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < slowCount; ++i) {
        slow.push_back(std::make_unique<RawClient>(s.port));
        // The last field is left open, so the header stays incomplete for as long as the client
        // lives.
        slow.back()->send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    }
    std::this_thread::sleep_for(300ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(s.get("/quick").find("hello /quick"), std::string::npos);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Counted while all the slow connections are still open; a thread for each would put the
    // number in the thousands.
    int threads = threadCount();
    std::printf("%d slow-header connections: %d threads in the test process, a normal request took %lld ms\n",
                slowCount, threads, static_cast<long long>(took.count()));
    // The workers, the clock, the thread in Serve, and the test's own.
    EXPECT_LE(threads, 16 + 4);
    EXPECT_LT(took, 3s);
}

TEST(Server, SurvivesThreadsThatCannotStart) {
    {
        testsupport::refuseThreadStarts(true);
        http::Server server(http::ServerConfig{});
        auto l = http::listen("127.0.0.1:0");
        ASSERT_TRUE(l.has_value());
        // Called on the test's own thread, because Serve is expected to return at once with an
        // error when it cannot start its threads.
        auto served = server.Serve(std::move(*l));
        // Starts are allowed again before the result is asserted, since a failed ASSERT leaves the
        // test and later tests need their threads.
        testsupport::refuseThreadStarts(false);
        ASSERT_FALSE(served.has_value());
        EXPECT_FALSE(http::isServerClosed(served.error()));
    }
    // Serving, then the system refuses more threads while every worker is held up.
    std::promise<void> release;
    auto released = release.get_future().share();
    TestServer s(http::handlerFunc([released](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/block") released.wait();
        (void)w.Write("done");
    }));
    EXPECT_NE(s.get("/before").find("done"), std::string::npos);  // serving, with its first workers
    testsupport::refuseThreadStarts(true);
    std::vector<std::unique_ptr<RawClient>> blocked;
    // Two more than the usable cores and never fewer than four: 10 requests on 8 cores, 4 on one.
    // Holding up every worker takes at least as many blocking requests as there are workers
    // started so far.
    for (unsigned i = 0; i < std::max(2u, platform::usableCores()) + 2; ++i) {
        blocked.push_back(std::make_unique<RawClient>(s.port));
        blocked.back()->send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // Time for the server to take in the requests while no thread can start; only then are starts
    // allowed again and the handlers released.
    std::this_thread::sleep_for(200ms);
    testsupport::refuseThreadStarts(false);
    release.set_value();
    // A request that found no free worker must have been kept and not dropped: every client gets
    // its answer, if late.
    for (auto& c : blocked) EXPECT_NE(c->read(3s, "done").find("done"), std::string::npos);
    EXPECT_NE(s.get("/after").find("done"), std::string::npos);
}

TEST(Server, NoThreadOfItsOwnIsStillEndingOnceItIsGone) {
    // A process that ends while one of its threads is ending can crash (Wine): so the server's end waits
    // for its threads' end, here drawn out after their work.
    testsupport::lingerAtThreadEnd(200ms);
    {
        TestServer s(hello());
        EXPECT_NE(s.get("/").find("hello /"), std::string::npos);
        EXPECT_GE(testsupport::serverThreadsNotEnded(), 2);  // the clock and a worker at least
    }
    // Looked at right after the destructor: threads linger 200 ms past their work, so a server
    // that did not wait for them would leave the count above 0.
    EXPECT_EQ(testsupport::serverThreadsNotEnded(), 0);
    // The setting belongs to no server object, so it would go on slowing the tests that follow.
    testsupport::lingerAtThreadEnd(0ms);
}

TEST(Server, ServeEndsWithTheErrorOfAListenerThatFailsForGood) {
    TestServer s(hello());
    EXPECT_NE(s.get("/").find("hello /"), std::string::npos);
    // The test has no handle on the listener, which was moved into Serve, so its descriptor is
    // looked up by port.
    int fd = listeningSocketOn(s.port);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RDWR);  // accept now fails with EINVAL
    // Serve has to end by itself here, as neither Close nor Shutdown has been called.
    ASSERT_EQ(s.serving.wait_for(3s), std::future_status::ready);
    auto served = s.serving.get();
    ASSERT_FALSE(served.has_value());
    EXPECT_FALSE(http::isServerClosed(served.error()));
    EXPECT_NE(served.error().text.find("accept"), std::string::npos) << served.error().text;
    // As get() has used up the future, the destructor needs another one to wait on.
    s.serving = std::async([] { return base::Status{}; });
}

TEST(Server, ShutdownCancelsRunningRequestsAndHandlersSwapSafely) {
    std::promise<void> entered;
    TestServer s(http::handlerFunc([&](http::ResponseWriter& w, http::Request& r) {
        if (r.path != "/long") return (void)w.Write("first");
        entered.set_value();
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!r.ctx.done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        (void)w.Write(r.ctx.done() ? "cancelled" : "not cancelled");
    }));
    // Swapping the handler while requests run.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // The same handler is put back again and again, so every request gets the same answer
        // whichever side of a swap it falls on.
        auto h = s.server->handler();
        while (!stop) s.server->setHandler(h);
    });
    for (int i = 0; i < 20; ++i) EXPECT_NE(s.get("/x").find("first"), std::string::npos);
    stop = true;
    // The swapping thread must have ended before the part on Shutdown begins, and before `stop`
    // and the server go out of scope.
    swapper.join();

    RawClient c(s.port);
    c.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
    entered.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.server->Shutdown(5s).has_value());
    // The handler would go on for 10 s by itself, and Shutdown would give up after 5, so ending
    // within 3 s means that the context was cancelled.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(c.read(2s, "cancelled").find("cancelled"), std::string::npos);
}

// The header limit holds over the whole header, however many pieces it comes in.
TEST(Server, HeaderLimitHoldsForAHeaderSentInPieces) {
    http::ServerConfig cfg;
    cfg.maxHeaderBytes = 1024;
    std::atomic<int> reached{0};
    TestServer s(http::handlerFunc([&](http::ResponseWriter&, http::Request&) { ++reached; }), cfg);
    RawClient c(s.port);
    // Keeps the fields from being joined into fewer, larger segments.
    c.noDelay();
    c.send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(20ms);
    // The request line has 16 bytes and each of the first ten fields 103, so the total passes 1024
    // with the tenth: 16 + 10 * 103 = 1046. No single piece comes near the limit, so only a count
    // over all of them can find it.
    for (int i = 0; i < 30; ++i) {
        c.send("X-Field-" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n");
        std::this_thread::sleep_for(5ms);
    }
    // The header is complete only here. Sends after the server has closed fail quietly, so the
    // loop need not watch for the refusal.
    c.send("Host: x\r\n\r\n");
    std::string got = c.read(3s, "\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got.substr(0, 80);
    EXPECT_EQ(reached.load(), 0);
}

namespace {

// Content that must be read, as a package entry is: the writer reads it piece by piece as it sends.
class ReadContent final : public http::Content {
public:
    // Shares ownership of the bytes, so an answer still being sent keeps them alive after the
    // handler has returned.
    explicit ReadContent(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_->size(); }
    // Fills `into` completely and checks no bounds: offset plus length must stay within size().
    base::Status readAt(std::uint64_t offset, std::span<char> into) override {
        std::copy_n(bytes_->data() + offset, into.size(), into.data());
        return {};
    }

private:
    std::shared_ptr<const std::string> bytes_;
};

}  // namespace

// Peers that ask for many small ranges and never read cannot hold the workers: no answer waits for its
// peer on a worker, multipart bodies included, and a Range past the rule is answered whole. A normal
// client meanwhile gets its answer.
TEST(Server, MultiRangePeersThatNeverReadHoldNoWorker) {
    auto file = std::make_shared<const std::string>(1 << 20, 'f');
    // 4,000 ranges of 100 bytes: as parts, with their headers, more than the socket buffers hold; past the
    // rule, the file with 200.
    std::string manyTiny = "bytes=";
    // Begins "bytes=0-99,200-299". The gaps of 100 bytes keep the ranges from touching, and the
    // last one, 799800-799899, still lies inside the file of 1,048,576 bytes.
    for (int i = 0; i < 4000; ++i) manyTiny += (i ? "," : "") + std::to_string(i * 200) + "-" + std::to_string(i * 200 + 99);
    std::string fewLarge = "bytes=";  // 60 ranges of 16 KB: a multipart answer larger than the socket holds
    // The last range is 1003000-1018999, also inside the file; together the 60 ranges ask for
    // 960,000 bytes.
    for (int i = 0; i < 60; ++i) fewLarge += (i ? "," : "") + std::to_string(i * 17000) + "-" + std::to_string(i * 17000 + 15999);
    struct Case {
        const char* name;
        std::string range;
        bool inMemory;
        const char* statusLine;
    };
    const Case cases[] = {
        {"4,000 small ranges of bytes in memory", manyTiny, true, "HTTP/1.1 200 "},
        {"4,000 small ranges of content read", manyTiny, false, "HTTP/1.1 200 "},
        {"60 ranges of content read", fewLarge, false, "HTTP/1.1 206 "},
    };
    for (const auto& tc : cases) {
        // The handler refers to `tc` and `file`. Each case has its own server, which is gone
        // before `tc` moves on to the next one.
        TestServer s(http::handlerFunc([&](http::ResponseWriter& w, http::Request& r) {
            if (r.path == "/alive") return (void)w.Write("hello");
            http::ContentPtr content = tc.inMemory ? http::memoryContent(*file, file) : std::make_shared<ReadContent>(file);
            http::serveContent(w, r, "file.bin", 0, content);
        }));
        // Declared after the server and so destroyed before it: the 300 peers have closed when the
        // server is torn down.
        std::vector<std::unique_ptr<RawClient>> peers;
        for (int i = 0; i < 300; ++i) {
            peers.push_back(std::make_unique<RawClient>(s.port, 4096));
            ASSERT_TRUE(peers.back()->connected());
            peers.back()->send("GET /file.bin HTTP/1.1\r\nHost: x\r\nRange: " + tc.range + "\r\n\r\n");
        }
        // Only the first peer reads, and just until the header's end has arrived, to see which
        // rule applied: 200 with the whole file for 4,000 ranges, 206 for 60.
        EXPECT_EQ(peers.front()->read(5s, "\r\n\r\n").rfind(tc.statusLine, 0), 0u) << tc.name;
        // Asked while the 300 answers are still unread. get() gives up after 3 s, so workers held
        // by those peers would show as a failure here.
        EXPECT_NE(s.get("/alive").find("hello"), std::string::npos) << tc.name;
    }
}
