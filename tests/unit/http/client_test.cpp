/*
 * Runs the HTTP client against a local HTTPS server and checks what the callbacks see and how an
 * exchange ends. The fixture gives every test its own server, a client that accepts the server's
 * certificate, and a background context, so the request log starts empty each time. A test places
 * files and routes on the server, then calls get with a check for the response head and a sink for
 * the body. The counting and collecting helpers write into one shared Collected, which is how the
 * order of check and body is observed. Failures are told apart by their error text.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../support/https_server.h"

namespace {

using namespace std::chrono_literals;

// Filled through references held by the callbacks, so it must outlive the get call. Nothing resets
// it: a second call with the same object adds to the counts and the body.
struct Collected {
    int checks = 0;
    bool bodyBeforeCheck = false;
    std::string body;
};

http::ResponseCheck counting(Collected& c) {
    return [&c](const http::ClientResponse&) -> base::Status {
        ++c.checks;
        return {};
    };
}

http::BodySink collecting(Collected& c) {
    return [&c](std::string_view piece) -> base::Result<bool> {
        // This only means something when counting() works on the same Collected. With no check
        // passed, checks stays 0 and the first piece sets the flag.
        if (c.checks == 0) c.bodyBeforeCheck = true;
        c.body.append(piece);
        return true;
    };
}

class ClientTest : public ::testing::Test {
protected:
    testsupport::HttpsServer server;
    // The server is declared first because this initialiser calls server.caFile(), and members are
    // built in order of declaration. Ten minutes keeps the client's own limit out of the tests;
    // the one about that limit makes its own client.
    http::Client client{http::ClientConfig{.timeout = 600'000ms, .caFile = server.caFile(), .proxy = {}}};
    base::Context ctx = base::Context::background();
};

TEST_F(ClientTest, StreamsBodyAfterOneCheckAndCollectsHeader) {
    std::string big(3 << 20, 'a');
    server.writeFile("big", big);
    server.writeFile("empty", "");
    server.setRoutes(R"({"/big": {"headers": {"X-Test": "one"}, "chunk": 100000}})");
    // The empty file shows that the check runs once even when there is no body to deliver.
    for (std::string name : {"big", "empty"}) {
        Collected c;
        auto res = client.get(ctx, server.url("/" + name), counting(c), collecting(c));
        ASSERT_TRUE(res) << res.error().text;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(c.checks, 1) << name;
        EXPECT_FALSE(c.bodyBeforeCheck);
        EXPECT_EQ(c.body, name == "big" ? big : "");
        if (name == "big") {
            // The route spells the field X-Test, so the lower-case lookup also covers names
            // matching without regard to case.
            EXPECT_EQ(res->header.get("x-test"), "one");
        }
    }
}

// Fields of the caller's go out as given; one whose value would break the header is not sent at all.
TEST_F(ClientTest, SendsTheCallersHeaderFields) {
    server.writeFile("file", "0123456789");
    http::HeaderMap ask;
    // Of ten bytes, an open range from 4 selects offsets 4 to 9: six bytes, "456789".
    ask.set("Range", "bytes=4-");
    Collected c;
    auto res = client.get(ctx, server.url("/file"), ask, counting(c), collecting(c));
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->header.get("Content-Range"), "bytes 4-9/10");
    EXPECT_EQ(c.body, "456789");

    http::HeaderMap smuggled;
    smuggled.set("If-Range", "\"x\"\r\nX-Injected: 1");
    auto refused = client.get(ctx, server.url("/file"), smuggled, counting(c), collecting(c));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("invalid header field If-Range"), std::string::npos) << refused.error().text;
    // The single request is the ranged one above, so the refused one never reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTest, RedirectIsTheAnswerItself) {
    server.writeFile("target", "target body");
    server.setRoutes(R"({"/moved": {"status": 302, "headers": {"Location": "/target"}, "body": "moved"}})");
    Collected c;
    auto res = client.get(ctx, server.url("/moved"), counting(c), collecting(c));
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->header.get("Location"), "/target");
    EXPECT_EQ(c.body, "moved");
    // The log holds no /target, which shows that the client did not follow the Location.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/moved"});
}

TEST_F(ClientTest, CallerStopsOrAborts) {
    server.writeFile("big", std::string(4 << 20, 'b'));
    server.setRoutes(R"({"/big": {"chunk": 65536}})");

    // false from the sink ends the exchange quietly with the response.
    size_t seen = 0;
    auto stopped = client.get(ctx, server.url("/big"), nullptr, [&](std::string_view p) -> base::Result<bool> {
        seen += p.size();
        return false;
    });
    ASSERT_TRUE(stopped) << stopped.error().text;
    EXPECT_EQ(stopped->status, 200);
    // The sink refuses its first piece, so less than the full 4 MiB must have been handed over.
    EXPECT_LT(seen, size_t(4 << 20));

    // Errors of the sink and of the check come back unchanged; a failing check sees no body.
    auto sinkFailed = client.get(ctx, server.url("/big"), nullptr,
                                 [](std::string_view) -> base::Result<bool> { return base::fail("disk full"); });
    ASSERT_FALSE(sinkFailed);
    EXPECT_EQ(sinkFailed.error().text, "disk full");

    bool bodySeen = false;
    auto checkFailed = client.get(
        ctx, server.url("/big"),
        [](const http::ClientResponse& r) -> base::Status { return base::fail("status " + std::to_string(r.status)); },
        [&](std::string_view) -> base::Result<bool> {
            bodySeen = true;
            return true;
        });
    ASSERT_FALSE(checkFailed);
    // The whole text is compared: a callback's error gets no "Get" and URL in front, unlike the
    // transport errors below.
    EXPECT_EQ(checkFailed.error().text, "status 200");
    EXPECT_FALSE(bodySeen);
}

TEST_F(ClientTest, DeadlineCancellationAndTimeOutEndAnExchange) {
    server.writeFile("slow", "late");
    server.writeFile("trickle", std::string(200, 't'));
    // The slow route has to outlast the 300 ms limits, and the trickle must still be sending when
    // the canceller fires.
    server.setRoutes(R"({"/slow": {"delay": 5}, "/trickle": {"chunk": 1, "chunkDelay": 0.05}})");
    const std::string slow = server.url("/slow");

    auto start = std::chrono::steady_clock::now();
    auto late = client.get(ctx.withTimeout(300ms), slow, nullptr, nullptr);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "Get \"" + slow + "\": context deadline exceeded");

    // Cancellation is noticed while body bytes arrive.
    auto cancellable = ctx.child();
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancellable.cancel();
    });
    auto cancelled = client.get(cancellable, server.url("/trickle"), nullptr, nullptr);
    // Joined before any assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text, "Get \"" + server.url("/trickle") + "\": context canceled");

    // The same slow route now meets the client's own limit instead of the context's, and the error
    // text differs accordingly.
    http::Client hasty{http::ClientConfig{.timeout = 300ms, .caFile = server.caFile(), .proxy = {}}};
    auto timedOut = hasty.get(ctx, slow, nullptr, nullptr);
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(timedOut.error().text.starts_with("Get \"" + slow + "\": Timeout was reached")) << timedOut.error().text;
    // Three waits of about 300 ms come to roughly a second, so the bound leaves slack for a busy
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(ClientTest, TransportFailuresNameTheUrl) {
    http::Client untrusting;  // the test certificate is not among the system's anchors
    auto untrusted = untrusting.get(ctx, server.url("/x"), nullptr, nullptr);
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().text.starts_with("Get \"" + server.url("/x") + "\": SSL")) << untrusted.error().text;

    // Nothing is expected to listen on port 1 of the loopback address, so the connection is
    // refused without a server.
    auto refused = client.get(ctx, "https://127.0.0.1:1/x", nullptr, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("Get \"https://127.0.0.1:1/x\": Couldn't connect"))
        << refused.error().text;
}

}  // namespace
