#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "../../support/raw_client.h"
#include "../../support/recorder.h"
#include "http/server.h"
#include "reader/request_log.h"

using namespace std::chrono;

TEST(RequestLog, CompactDurationForm) {
    const std::pair<nanoseconds, const char*> cases[] = {
        {0ns, "0s"},
        {850ns, "850ns"},
        {1us, "1µs"},
        {12500ns, "12.5µs"},
        {1204803ns, "1.204803ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {2500ms, "2.5s"},
        {90s, "1m30s"},
        {60s, "1m0s"},
        {hours(1) + 500ms, "1h0m0.5s"},
        {hours(26) + minutes(3) + 4s + 5ns, "26h3m4.000000005s"},
        {-1500ms, "-1.5s"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(program::formatDuration(d), text) << d.count();
}

namespace {
struct CapturedLog {
    CapturedLog() {
        base::log::setSink([this](std::string_view l) {
            std::lock_guard g(m);
            lines.emplace_back(l);
        });
    }
    ~CapturedLog() { base::log::setSink(nullptr); }
    // The lines logged so far (the sink receives them on the log's writer thread).
    std::vector<std::string> taken() {
        base::log::flush();
        std::lock_guard g(m);
        return lines;
    }
    std::mutex m;
    std::vector<std::string> lines;
};
}  // namespace

TEST(RequestLog, OneLinePerRequestWithPathAsReceivedAndLastStatus) {
    auto inner = http::handlerFunc([](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/nothing") return;  // writes nothing: the server answers 200
        if (r.path == "/twice") {
            w.WriteHeader(206);
            w.WriteHeader(416);
            return;
        }
        if (r.path == "/bad") {
            http::plainError(w, "invalid path", 400);
            return;
        }
        (void)w.Write("page");
    });
    auto logged = program::logRequests(inner);
    const std::pair<std::string, std::string> cases[] = {
        {"/docs/handbook/?x=1", "GET /docs/handbook/ 200 "},
        {"/a/../b", "GET /a/../b 200 "},
        {"/nothing", "GET /nothing 200 "},
        {"/twice", "GET /twice 416 "},
        {"/bad", "GET /bad 400 "},
        {"/caf%C3%A9", "GET /café 200 "},
        // Decoded control characters would start a forged line or drive the terminal: escaped.
        {"/a%0A2026/01/01%2000:00:00%20GET%20/x", "GET /a\\x0a2026/01/01 00:00:00 GET /x 200 "},
        {"/%1B[2J%7F%C2%9B%C3%A9", "GET /\\x1b[2J\\x7f\\u009bé 200 "},
    };
    CapturedLog log;
    for (const auto& [target, expected] : cases) {
        auto r = http::newRequest("GET", target);
        ASSERT_TRUE(r.has_value());
        http::Recorder w;
        logged->ServeHTTP(w, *r);
    }
    const auto lines = log.taken();
    ASSERT_EQ(lines.size(), std::size(cases));
    const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*) [0-9.]+(ns|µs|ms|s)\n$)");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
        EXPECT_EQ(m[1].str() + " ", cases[i].second);
    }
}

TEST(RequestLog, TheWrappedWriterOffersNoFlush) {
    auto logged = program::logRequests(http::handlerFunc([](http::ResponseWriter& w, http::Request&) {
        EXPECT_FALSE(http::flush(w).has_value());
    }));
    CapturedLog log;
    auto r = http::newRequest("GET", "/");
    http::Recorder w;
    logged->ServeHTTP(w, *r);
    EXPECT_EQ(w.flushes, 0);
}

// The line belongs to the end of the answer: a large answer to a peer that reads late is logged once its
// last byte is out, with the time up to then; one whose peer goes away, once the connection has ended.
TEST(RequestLog, LineOfASlowLargeAnswerComesAtItsEndWithItsRealDuration) {
    auto body = std::make_shared<const std::string>(32 << 20, 'x');  // more than the socket buffers hold
    auto logged = program::logRequests(http::handlerFunc([body](http::ResponseWriter& w, http::Request&) {
        (void)w.writeStable(*body, body);  // returns at once; the bytes go out as the peer takes them
    }));
    auto listener = http::listen("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    const std::string addr = listener->addr();
    http::Server server(http::ServerConfig{.addr = addr, .handler = logged});
    std::thread serving([&] { (void)server.Serve(std::move(*listener)); });
    CapturedLog log;
    auto lines = [&] {
        std::lock_guard g(log.m);
        return log.lines;
    };
    auto waitForLines = [&](size_t n) {
        for (int i = 0; i < 500 && lines().size() < n; ++i) std::this_thread::sleep_for(10ms);
        return lines();
    };

    for (bool readsLate : {true, false}) {
        auto c = testsupport::dial(addr);
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->send("GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 5s));
        const size_t before = lines().size();
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(lines().size(), before) << "logged before the answer was out";
        if (readsLate) {
            EXPECT_GT(testsupport::readToEnd(*c, 30s).size(), body->size());
        } else {
            c->close();  // the peer goes away with the answer unread
        }
        auto now = waitForLines(before + 1);
        ASSERT_EQ(now.size(), before + 1) << readsLate;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(now.back(), m, std::regex(R"(GET /big 200 ([0-9.]+)s\n$)"))) << now.back();
        // The server's clock starts when the request has arrived, a little after the sleep above began.
        EXPECT_GE(std::stod(m[1].str()), 1.0) << now.back();
    }
    server.Close();
    serving.join();
}
