// The language route behind the real HTTP server, spoken to over real sockets with hand-written requests
// (so that Host, Origin and the method can be anything a client might send).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../support/raw_client.h"
#include "../../support/temp_folder.h"
#include "docprefs/docprefs.h"
#include "http/server.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Reply;

// Sends one request on a fresh connection ("Connection: close") and reads the reply to the end.
Reply exchange(bool v6, int port, const std::string& request) {
    return testsupport::exchange((v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port), request);
}

// An empty host, marker or origin leaves its field out altogether, which is how a case sends a
// request without it.
std::string request(std::string_view method, std::string_view target, std::string_view host,
                    std::string_view origin, std::string_view body = "", std::string_view marker = "language") {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (!host.empty()) r += "Host: " + std::string(host) + "\r\n";
    if (!marker.empty()) r += "X-Corvane-Docs: " + std::string(marker) + "\r\n";
    if (!origin.empty()) r += "Origin: " + std::string(origin) + "\r\n";
    // A POST states its length even when the body is empty. The "Connection: close" below matters
    // too: the client reads until the server ends the connection, and would otherwise wait out its
    // time limit.
    if (method == "POST" || !body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "Connection: close\r\n\r\n";
    r += body;
    return r;
}

// Gives the bytes unchanged, without line-end translation. A file that cannot be opened reads as
// an empty string, so the route table asks whether the file exists before it calls this.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the route on an IPv4 and, where there is one, an IPv6 loopback server. Both share one
// handler and so one language file.
class LocaleServer : public ::testing::Test {
protected:
    void SetUp() override {
        root = testsupport::freshFolder("locale-server");
        ASSERT_FALSE(root.empty());
        // The path is only named here, not created: the first POST that is accepted has to make
        // the folders itself.
        folder = root / "Corvane" / "OfflineDocs";
        file = folder / "language";
        // The site behind the route repeats the path it was given, so that a reply shows whether
        // the request was passed on.
        auto site = http::handlerFunc([](http::ResponseWriter& w, http::Request& r) {
            w.Header().set("Content-Type", "text/html; charset=utf-8");
            (void)w.Write("<p>site " + r.path + "</p>");
        });
        handler = docprefs::withLocaleAt(site, file.string(), "en-US");
        // Port 0 lets the system choose a free port, which start() reads back from the listener.
        start(v4, "127.0.0.1:0");
        start(v6, "[::1]:0");
    }
    void TearDown() override {
        // Serve() occupies the thread, so the server is closed before the join. A server that
        // never started has no thread to join and is passed over.
        for (Running* s : {&v4, &v6}) {
            if (!s->server) continue;
            s->server->Close();
            s->thread.join();
        }
        fs::remove_all(root);
    }

    struct Running {
        std::unique_ptr<http::Server> server;
        std::thread thread;
        int port = 0;
    };
    void start(Running& s, const std::string& addr) {
        auto l = http::listen(addr);
        if (!l) return;  // no IPv6 loopback on this machine: its cases are skipped
        // The listener is opened here and not on the new thread, so that the port is known when
        // start() returns.
        s.port = l->port();
        s.server = std::make_unique<http::Server>(http::ServerConfig{.addr = addr, .handler = handler});
        // The thread keeps a reference to the Running, which therefore has to stay in place until
        // TearDown has joined it.
        s.thread = std::thread([&s, listener = std::move(*l)]() mutable { (void)s.server->Serve(std::move(listener)); });
    }
    std::string host4() const { return "127.0.0.1:" + std::to_string(v4.port); }

    fs::path root, folder, file;
    http::HandlerPtr handler;
    Running v4, v6;
};

TEST_F(LocaleServer, RouteTableOverTheWire) {
    const std::string h = host4();
    const std::string o = "http://" + h;
    const std::string lh = "localhost:" + std::to_string(v4.port);
    // 8 letters and 7 parts of 8 characters, each with its hyphen, make 64 bytes, the longest tag
    // accepted; one more letter makes the refused 65.
    std::string tag64 = "abcdefgh";
    for (int i = 0; i < 7; ++i) tag64 += "-a1b2c3d";
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
        std::string fileAfter;   // expected file contents; "-" for no file
    };
    // The cases share one file and run in this order, so a case's expected contents depend on
    // those before it: the GET with a query finds "en" because the POST above it stored that. A
    // refused request repeats the previous contents. The HEAD case expects no body, since HTTP
    // sends none in reply to HEAD, while PUT with the same status brings the message.
    const Case cases[] = {
        {"GET, no file", request("GET", "/__crv_docs_locale", h, ""), 200,
         "{\"selected\":\"\",\"system\":\"en-US\"}\n", "-"},
        {"trailing slash is a site path", request("GET", "/__crv_docs_locale/", h, ""), 200,
         "<p>site /__crv_docs_locale/</p>", "-"},
        {"POST en", request("POST", "/__crv_docs_locale", h, o, "en"), 204, "", "en"},
        {"GET with a query", request("GET", "/__crv_docs_locale?x=1", h, ""), 200,
         "{\"selected\":\"en\",\"system\":\"en-US\"}\n", "en"},
        {"POST with a line feed", request("POST", "/__crv_docs_locale", h, o, "de\n"), 400, "Invalid language\n",
         "en"},
        {"POST of 64 bytes", request("POST", "/__crv_docs_locale", h, o, tag64), 204, "", tag64},
        {"POST of 65 bytes", request("POST", "/__crv_docs_locale", h, o, tag64 + "a"), 400, "Invalid language\n",
         tag64},
        {"POST without Origin", request("POST", "/__crv_docs_locale", h, "", "ru"), 403, "Forbidden\n", tag64},
        {"POST, Origin of the other name", request("POST", "/__crv_docs_locale", h, "http://" + lh, "ru"), 403,
         "Forbidden\n", tag64},
        {"POST, Origin of another port",
         request("POST", "/__crv_docs_locale", h, "http://127.0.0.1:" + std::to_string(v4.port + 1), "ru"), 403,
         "Forbidden\n", tag64},
        {"POST through localhost", request("POST", "/__crv_docs_locale", lh, "http://" + lh, "ko"), 204, "", "ko"},
        {"Host in upper case", request("GET", "/__crv_docs_locale", "LOCALHOST:" + std::to_string(v4.port), ""),
         403, "Forbidden\n", "ko"},
        {"Host without port", request("POST", "/__crv_docs_locale", "127.0.0.1", "http://127.0.0.1", "ru"), 403,
         "Forbidden\n", "ko"},
        {"no marker", request("GET", "/__crv_docs_locale", h, "", "", ""), 403, "Forbidden\n", "ko"},
        {"HEAD", request("HEAD", "/__crv_docs_locale", h, o), 405, "", "ko"},
        {"PUT", request("PUT", "/__crv_docs_locale", h, o, "ru"), 405, "Method not allowed\n", "ko"},
    };
    for (const Case& c : cases) {
        const Reply r = exchange(false, v4.port, c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        // The one case that reaches the site is recognised by its name, so the two texts must be
        // changed together.
        const bool onRoute = std::string_view(c.name) != "trailing slash is a site path";
        EXPECT_EQ(r.hasField("cache-control: no-store"), onRoute) << c.name;
        // Field names and values were lower-cased when the reply was read.
        if (c.status == 405) {
            EXPECT_TRUE(r.hasField("allow: get, post")) << c.name;
        }
        if (c.status >= 400) {
            EXPECT_TRUE(r.hasField("content-type: text/plain; charset=utf-8")) << c.name;
        }
        if (c.status == 200 && onRoute) {
            EXPECT_TRUE(r.hasField("content-type: application/json")) << c.name;
        }
        EXPECT_EQ(fs::exists(file) ? readFile(file) : "-", c.fileAfter) << c.name;
    }
}

TEST_F(LocaleServer, FileWithWhiteSpaceAndCrlfReadsTrimmed) {
    fs::create_directories(folder);
    // Written in binary, so that the file holds exactly one carriage return and one line feed on
    // Windows too.
    std::ofstream(file, std::ios::binary) << "  de\r\n";
    const Reply r = exchange(false, v4.port, request("GET", "/__crv_docs_locale", host4(), ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"selected\":\"de\",\"system\":\"en-US\"}\n");
}

TEST_F(LocaleServer, Ipv6LoopbackPasses) {
    if (!v6.server) GTEST_SKIP() << "no IPv6 loopback";
    const std::string h = "[::1]:" + std::to_string(v6.port);
    const Reply post = exchange(true, v6.port, request("POST", "/__crv_docs_locale", h, "http://" + h, "vi"));
    EXPECT_EQ(post.status, 204);
    const Reply get = exchange(true, v6.port, request("GET", "/__crv_docs_locale", h, ""));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "{\"selected\":\"vi\",\"system\":\"en-US\"}\n");
}

TEST_F(LocaleServer, StoringFailureAnswers500AndLeavesNoTemporaryFile) {
    fs::create_directories(file);  // a folder where the file should be
    const std::string h = host4();
    const Reply r = exchange(false, v4.port, request("POST", "/__crv_docs_locale", h, "http://" + h, "fr"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Could not save language\n");
    EXPECT_TRUE(r.hasField("cache-control: no-store"));
    EXPECT_TRUE(fs::is_directory(file));
    // The one entry is the folder named "language" made above; a temporary file left by the failed
    // POST would be a second.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(LocaleServer, ConcurrentPostsAndGetsSeeOnePostedTagWhole) {
    const std::vector<std::string> tags = {"zh-Hant", "pt-BR", "en", "de", "abcdefgh-a1b2c3d4-x"};
    const std::string h = host4();
    // A tag is stored before the clients start, so that no GET can rightly find the file missing,
    // and an empty selection counts as bad.
    ASSERT_EQ(exchange(false, v4.port, request("POST", "/__crv_docs_locale", h, "http://" + h, tags[0])).status,
              204);
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 12; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                // Threads 0, 3, 6 and 9 post and the other eight read, which makes 240 POSTs
                // against 480 GETs.
                if (t % 3 == 0) {
                    // Thread 3 begins with "de" and goes on to the longest tag. The lengths
                    // differ, so a mixture of an old and a new tag would not be found in the list.
                    const auto& tag = tags[(t + i) % tags.size()];
                    if (exchange(false, v4.port, request("POST", "/__crv_docs_locale", h, "http://" + h, tag)).status !=
                        204)
                        ++bad;
                    continue;
                }
                const Reply r = exchange(false, v4.port, request("GET", "/__crv_docs_locale", h, ""));
                // With exceptions off, a malformed body gives a value that is not an object and is
                // counted below; an exception leaving the thread would end the whole test program.
                const auto j = nlohmann::json::parse(r.body, nullptr, false);
                const std::string got = j.is_object() ? j.value("selected", "") : "";
                if (r.status != 200 || std::find(tags.begin(), tags.end(), got) == tags.end()) ++bad;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(bad.load(), 0);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"language"});
}

}  // namespace
