// The server over real loopback sockets, with time-outs shortened so that the tests run fast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "http/server.h"
#include "platform/platform.h"

using namespace std::chrono_literals;

namespace {

// A raw client socket: what is sent and received is exactly what crosses the wire.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // Reads until `until` appears, the peer closes, or the time is up.
    std::string read(std::chrono::milliseconds limit, std::string_view until = {}) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!until.empty() && got_.find(until) != std::string::npos) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got_.append(buf, static_cast<size_t>(n));
        }
        return got_;
    }
    bool closedByPeer() const { return closed_; }
    void clear() { got_.clear(); }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string got_;
};

struct TestServer {
    explicit TestServer(http::HandlerPtr h, http::ServerConfig c = {}) {
        c.handler = std::move(h);
        auto l = http::listen("127.0.0.1:0");
        EXPECT_TRUE(l.has_value());
        port = l->port();
        server = std::make_unique<http::Server>(c);
        serving = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server->Serve(std::move(l)); });
    }
    ~TestServer() {
        server->Close();
        serving.wait();
    }
    std::string get(const std::string& target) {
        RawClient c(port);
        c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        return c.read(3s);
    }
    int port = 0;
    std::unique_ptr<http::Server> server;
    std::future<base::Status> serving;
};

http::HandlerPtr hello() {
    return http::handlerFunc([](http::ResponseWriter& w, http::Request& r) {
        w.Header().set("Content-Type", "text/plain");
        (void)w.Write("hello " + r.path);
    });
}

}  // namespace

TEST(Server, KeepsConnectionsAliveAndFramesSmallBodiesWithLength) {
    TestServer s(hello());
    RawClient c(s.port);
    c.send("GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = c.read(2s, "hello /a b");
    EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(first.find("Content-Length: 10\r\n"), std::string::npos);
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
    cfg.maxHeaderBytes = 1024;
    TestServer s(http::handlerFunc([&](http::ResponseWriter&, http::Request&) { ++reached; }), cfg);
    for (const auto& tc : cases) {
        RawClient c(s.port);
        c.send(tc.request);
        std::string got = c.read(2s);
        EXPECT_EQ(got.rfind(tc.statusLine, 0), 0u) << tc.name << ": " << got;
        EXPECT_TRUE(c.closedByPeer()) << tc.name;
    }
    EXPECT_EQ(reached.load(), 0);
    // The server still answers after all of that.
    EXPECT_NE(s.get("/").find("200 OK"), std::string::npos);
}

TEST(Server, StreamsChunksAsTheHandlerFlushes) {
    std::promise<void> release;
    auto released = release.get_future().share();
    TestServer s(http::handlerFunc([released](http::ResponseWriter& w, http::Request&) {
        (void)w.Write("line 1\n");
        EXPECT_TRUE(http::Flush(w).has_value());
        released.wait();
        (void)w.Write("line 2\n");
    }));
    RawClient c(s.port);
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string early = c.read(2s, "line 1\n");
    EXPECT_NE(early.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(early.find("7\r\nline 1\n\r\n"), std::string::npos);
    release.set_value();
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
    EXPECT_EQ(slow.read(3s), "");
    EXPECT_TRUE(slow.closedByPeer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    RawClient idle(s.port);
    idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.read(2s, "hello /").find("hello /"), std::string::npos);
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
    std::promise<bool> lateWrite, liftedWrite;
    TestServer s(http::handlerFunc([&](http::ResponseWriter& w, http::Request& r) {
        bool lift = r.path == "/lifted";
        if (lift) {
            EXPECT_TRUE(http::ClearWriteDeadline(w).has_value());
        }
        std::this_thread::sleep_for(400ms);
        bool ok = w.Write(std::string(100000, 'x')).has_value();
        (lift ? liftedWrite : lateWrite).set_value(ok);
    }), cfg);
    s.get("/late");
    EXPECT_FALSE(lateWrite.get_future().get());
    std::string lifted = s.get("/lifted");
    EXPECT_TRUE(liftedWrite.get_future().get());
    EXPECT_NE(lifted.find("200 OK"), std::string::npos);
}

TEST(Server, CancelsTheRequestContextWhenThePeerGoesAway) {
    std::promise<bool> sawCancel;
    TestServer s(http::handlerFunc([&](http::ResponseWriter&, http::Request& r) {
        auto end = std::chrono::steady_clock::now() + 3s;
        while (!r.ctx.done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        sawCancel.set_value(r.ctx.done());
    }));
    {
        RawClient c(s.port);
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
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
    for (int i = 0; i < 8; ++i) {
        blocked.push_back(std::make_unique<RawClient>(s.port));
        blocked.back()->send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (int i = 0; i < 20; ++i) EXPECT_NE(s.get("/quick").find("done"), std::string::npos);
    release.set_value();
    for (auto& c : blocked) EXPECT_NE(c->read(2s, "done").find("done"), std::string::npos);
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
    c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET /304 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.read(2s, "304 Not Modified\r\n");
    got = c.read(300ms);
    EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(got.find("abcde"), std::string::npos);
    EXPECT_NE(got.find("HTTP/1.1 304 Not Modified\r\n"), std::string::npos);
    EXPECT_FALSE(c.closedByPeer());
}

TEST(Server, ShutdownLetsActiveRequestsFinishAndHonoursItsLimit) {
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
    entered.get_future().wait();

    auto tooShort = s.server->Shutdown(50ms);
    ASSERT_FALSE(tooShort.has_value());
    EXPECT_EQ(tooShort.error().text, "context deadline exceeded");
    EXPECT_TRUE(s.server->Shutdown(3s).has_value());
    EXPECT_TRUE(finished);
    std::string got = active.read(1s);
    EXPECT_NE(got.find("finished"), std::string::npos);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
    idle.read(1s);
    EXPECT_TRUE(idle.closedByPeer());
    ASSERT_EQ(s.serving.wait_for(1s), std::future_status::ready);
    auto served = s.serving.get();
    ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(http::isServerClosed(served.error()));
    s.serving = std::async([] { return base::Status{}; });
}

TEST(Server, ListenReportsAddressInUseAndBadAddresses) {
    auto first = http::listen("127.0.0.1:0");
    ASSERT_TRUE(first.has_value());
    auto second = http::listen(first->addr());
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(platform::isAddrInUse(second.error())) << second.error().text;
    EXPECT_NE(second.error().text.find("address already in use"), std::string::npos);

    for (const char* bad : {"[[::1]]:80", "127.0.0.1:70000", "127.0.0.1", "no-such-host.invalid:80"}) {
        auto l = http::listen(bad);
        ASSERT_FALSE(l.has_value()) << bad;
        EXPECT_FALSE(platform::isAddrInUse(l.error())) << bad;
        EXPECT_EQ(l.error().text.rfind("listen tcp", 0), 0u) << l.error().text;
    }
}
