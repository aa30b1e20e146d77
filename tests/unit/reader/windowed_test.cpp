// The shared windowed run against a fake native window that records its calls; the fake window talks to
// the server with real clients while it is "open".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../support/raw_client.h"
#include "../../support/temp_folder.h"
#include "log/log.h"
#include "http/client.h"
#include "http/server.h"
#include "platform/platform.h"
#include "reader/windowed.h"

namespace fs = std::filesystem;

namespace {

// The native side's state: the boundary is a table of plain function pointers.
struct FakeNative {
    // With 0 here serveWindowed ends with noWebView and makes no further native call.
    int ready = 1;
    std::string language = "de-DE";
    // Runs inside docsWindow, so the window counts as open until it returns. Left empty, the
    // window closes at once.
    std::function<void(const std::string& startUrl)> whileOpen;  // what happens while the window is open
    int running = 0;  // what docsRaiseRunning answers: 1, a reader window serves the port
    // Stays 0 until docsRaiseRunning is called.
    int askedPort = 0;
    // The names of the native calls in the order they came. Tests compare the whole list, so an
    // extra, missing or misplaced call fails.
    std::vector<std::string> calls;
    std::string loaderPath, startUrl, dataFolder, error;
};
// Global because plain function pointers cannot capture anything. The state would leak from one
// run into the next, so SetUp resets it and so does each loop that runs several cases in one test.
FakeNative fake;

int fakeRuntimeReady(const char16_t* loaderPath) {
    fake.calls.push_back("docsRuntimeReady");
    fake.loaderPath = program::narrow(loaderPath);
    return fake.ready;
}
const char* fakeSystemLanguage() {
    fake.calls.push_back("docsSystemLanguage");
    // The pointer refers to the text inside fake, so language must stay unchanged while the caller
    // may still read it.
    return fake.language.c_str();
}
void fakeWindow(const char16_t* startUrl, const char16_t* dataFolder) {
    fake.calls.push_back("docsWindow");
    fake.startUrl = program::narrow(startUrl);
    fake.dataFolder = program::narrow(dataFolder);
    // Called after the arguments are recorded. Its return lets docsWindow return, which is what
    // serveWindowed takes as the closing of the window.
    if (fake.whileOpen) fake.whileOpen(fake.startUrl);
}
void fakeError(const char16_t* text) {
    fake.calls.push_back("docsError");
    fake.error = program::narrow(text);
}
int fakeRaiseRunning(int port) {
    fake.calls.push_back("docsRaiseRunning");
    fake.askedPort = port;
    return fake.running;
}

const program::NativeWindow kNative{
    .docsRuntimeReady = fakeRuntimeReady,
    .docsSystemLanguage = fakeSystemLanguage,
    .docsWindow = fakeWindow,
    .docsError = fakeError,
    .docsRaiseRunning = fakeRaiseRunning,
    .loaderName = "WebView2Loader.dll",
    .dataFolderName = "WebView2",
};

// A GET with a real client: the status and body, or status 0 when no answer came.
std::pair<int, std::string> get(const std::string& url) {
    http::Client client(http::ClientConfig{.timeout = std::chrono::seconds(10), .caFile = {}, .proxy = {}});
    std::string body;
    auto res = client.get(base::Context::background(), url, nullptr, [&](std::string_view piece) -> base::Result<bool> {
        body += piece;
        return true;
    });
    return {res ? res->status : 0, body};
}

// A port that was free a moment ago on the host.
int freePort(const std::string& host) {
    // A colon marks an IPv6 host, which needs brackets in front of the port. The listener is gone
    // when the function returns, which frees the port for the run under test; 0 means that
    // listening failed.
    auto l = http::listen(host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0");
    return l ? l->port() : 0;
}

// The listener is a temporary and is closed again at once, so asking does not keep the address. A
// true answer also shows that no server still holds it.
bool canListen(const std::string& addr) { return http::listen(addr).has_value(); }

// Gives each test a reset fake, its own root folder, a small site to serve and a sink that
// collects the log. The cache folder and language file are only named here, not created, so a test
// can tell whether a run made them.
class Windowed : public ::testing::Test {
protected:
    void SetUp() override {
        fake = FakeNative{};
        root = testsupport::freshFolder("windowed");
        ASSERT_FALSE(root.empty());
        folders = {.cacheFolder = (root / "cache").string(), .languageFile = (root / "language").string()};
        site = http::handlerFunc([this](http::ResponseWriter& w, http::Request& r) {
            if (r.path == "/slow") {
                // A promise can be set only once, so a test may request /slow a single time. The
                // handler then stays blocked until the test sets slowRelease, which keeps a
                // request in progress for as long as needed.
                slowEntered.set_value();
                slowRelease.get_future().wait();
                return;
            }
            (void)w.Write("site " + r.path);
        });
        base::log::setSink([this](std::string_view l) {
            std::lock_guard g(logMutex);
            logLines.emplace_back(l);
        });
    }
    void TearDown() override {
        // The sink captures this, so it has to be removed before the fixture and its members go
        // away.
        base::log::setSink(nullptr);
        fs::remove_all(root);
    }

    // Only names the address. Listening is left to serveWindowed, so a test can occupy the port
    // beforehand or check that it was never opened.
    std::unique_ptr<http::Server> makeServer(const std::string& addr) {
        return std::make_unique<http::Server>(http::ServerConfig{.addr = addr, .handler = site});
    }

    fs::path root;
    program::WindowedFolders folders;
    http::HandlerPtr site;
    std::promise<void> slowEntered, slowRelease;
    // Guards logLines, which the sink and the test body use from different threads. Flush the log
    // before reading, or a line still queued is missed.
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(Windowed, ServesTheChainAtTheStartUrlAndClosesAtOnceWhenTheWindowCloses) {
    const int port = freePort("127.0.0.1");
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto server = makeServer(addr);
    std::pair<int, std::string> page, language;
    std::thread slowClient;
    std::promise<int> slowStatus;
    fake.whileOpen = [&](const std::string& url) {
        page = get(url + "docs/");
        // Sent as raw text because the get helper passes no headers, and this request carries
        // X-Corvane-Docs.
        const auto reply = testsupport::exchange(
            addr, "GET /__crv_docs_locale HTTP/1.1\r\nHost: " + addr +
                      "\r\nX-Corvane-Docs: language\r\nConnection: close\r\n\r\n");
        language = {reply.status, reply.body};
        // A request still being answered when the window closes must not hold the close up.
        slowClient = std::thread([&, url] { slowStatus.set_value(get(url + "slow").first); });
        // Without this wait the window could close before the request had reached the handler, and
        // the status 0 checked below would say nothing about cutting off an answer in progress.
        slowEntered.get_future().wait();
    };

    EXPECT_EQ(program::serveWindowed(*server, kNative, folders), program::WindowedEnd::windowClosed);

    // docsRaiseRunning is absent because the port was free: it is asked only when the port is
    // taken.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"docsRuntimeReady", "docsSystemLanguage", "docsWindow"}));
    EXPECT_EQ(fake.startUrl, "http://" + addr + "/");
    EXPECT_EQ(page, (std::pair<int, std::string>{200, "site /docs/"}));
    // The language route is the outermost layer and reports the language the native side gave.
    EXPECT_EQ(language, (std::pair<int, std::string>{200, "{\"selected\":\"\",\"system\":\"de-DE\"}\n"}));

    const fs::path loader(fake.loaderPath);
    EXPECT_EQ(loader.filename(), "WebView2Loader.dll");
    // The loader is expected in the folder of the running test program, whatever the working
    // directory is. The program's name has an .exe ending on Windows only.
    EXPECT_TRUE(fs::exists(loader.parent_path() / "unit_reader") || fs::exists(loader.parent_path() / "unit_reader.exe"))
        << fake.loaderPath;

    const fs::path data = root / "cache" / "Corvane" / "OfflineDocs" / "WebView2";
    EXPECT_EQ(fs::path(fake.dataFolder), data);
    ASSERT_TRUE(fs::is_directory(data));
#ifndef _WIN32
    // The run creates the data folder and the two above it, and each of the three must be open to
    // its owner alone.
    for (const fs::path& p : {data, data.parent_path(), data.parent_path().parent_path()})
        EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
#endif

    // Closed at once: the request in progress was cut off, nothing listens any more, nothing was logged.
    auto status = slowStatus.get_future();
    // The handler is still blocked here, so an answer can only mean that the connection was cut.
    // The 5 seconds stay below the client's own 10 second timeout, which would also give status 0.
    EXPECT_EQ(status.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    // Released only after the status was checked, since an earlier release could let the request
    // finish normally. Without it the handler would wait forever.
    slowRelease.set_value();
    slowClient.join();
    // The server's accept loop lets go of the listening socket within its polling period.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!canListen(addr) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(canListen(addr));
    base::log::flush();  // the sink receives lines on the log's writer thread
    std::lock_guard g(logMutex);
    EXPECT_EQ(logLines, std::vector<std::string>{});
}

TEST_F(Windowed, StartUrlCarriesTheBoundAddressWithAFallBackPortWhenTaken) {
    struct Case {
        std::string host;
        bool taken;
        std::string urlHost;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"::1", true, "[::1]"},
        {"::1", false, "[::1]"},
    };
    for (const Case& c : cases) {
        // Counted as a failure and not skipped, so a machine without IPv6 loopback cannot pass
        // with these cases left out.
        if (c.host == "::1" && !canListen("[::1]:0")) {
            ADD_FAILURE() << "no IPv6 loopback on this machine";
            continue;
        }
        fake = FakeNative{};
        const std::string hostPart = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
        // Listening on port 0 yields a port that is certainly in use while the holder lives. The
        // optional lets the case free it before the run, or keep it to the end of the loop body.
        std::optional<http::Listener> holder;
        if (auto l = http::listen(hostPart + ":0")) holder = std::move(*l);
        ASSERT_TRUE(holder);
        const int port = holder->port();
        if (!c.taken) holder.reset();  // free again
        auto server = makeServer(hostPart + ":" + std::to_string(port));
        int status = 0;
        fake.whileOpen = [&](const std::string& url) { status = get(url).first; };

        EXPECT_EQ(program::serveWindowed(*server, kNative, folders), program::WindowedEnd::windowClosed) << c.host;

        const std::string prefix = "http://" + c.urlHost + ":";
        ASSERT_EQ(fake.startUrl.substr(0, prefix.size()), prefix) << fake.startUrl;
        ASSERT_EQ(fake.startUrl.back(), '/') << fake.startUrl;
        const int bound = std::stoi(fake.startUrl.substr(prefix.size()));
        if (c.taken) {
            EXPECT_NE(bound, port) << c.host;
        } else {
            EXPECT_EQ(bound, port) << c.host;
        }
        // The address must also answer, so a URL that names the wanted port instead of the bound
        // one fails here.
        EXPECT_EQ(status, 200) << fake.startUrl;
    }
}

TEST_F(Windowed, ATakenPortHeldByARunningReaderHandsOverAndOneHeldByAnotherProgramFallsBack) {
    struct Case {
        bool taken;
        int running;
        std::vector<std::string> calls;
        program::WindowedEnd end;
    };
    // The last row has a running reader but a free port: the reader must not be asked then, and
    // the window opens as usual.
    const Case cases[] = {
        {true, 1, {"docsRuntimeReady", "docsSystemLanguage", "docsRaiseRunning"}, program::WindowedEnd::handedOver},
        {true, 0, {"docsRuntimeReady", "docsSystemLanguage", "docsRaiseRunning", "docsWindow"},
         program::WindowedEnd::windowClosed},
        {false, 1, {"docsRuntimeReady", "docsSystemLanguage", "docsWindow"}, program::WindowedEnd::windowClosed},
    };
    for (const Case& c : cases) {
        fake = FakeNative{};
        fake.running = c.running;
        std::optional<http::Listener> holder;
        if (auto l = http::listen("127.0.0.1:0")) holder = std::move(*l);
        ASSERT_TRUE(holder);
        const int port = holder->port();
        if (!c.taken) holder.reset();
        auto server = makeServer("127.0.0.1:" + std::to_string(port));

        EXPECT_EQ(program::serveWindowed(*server, kNative, folders), c.end) << c.taken << c.running;

        EXPECT_EQ(fake.calls, c.calls);
        if (c.taken) {
            // The question is about the port that was configured, not about a fall-back port.
            EXPECT_EQ(fake.askedPort, port);
        }
        base::log::flush();  // the sink is called from the log's writer
        std::lock_guard g(logMutex);
        // Handing over leaves one log line, while the two runs that open a window log nothing. The
        // lines are cleared afterwards because the cases share one fixture.
        EXPECT_EQ(logLines.size(), c.end == program::WindowedEnd::handedOver ? 1u : 0u);
        logLines.clear();
    }
}

#ifdef _WIN32
// A port in a range that Windows excludes (Hyper-V, WSL) or held exclusively by another account: bind fails
// with WSAEACCES, which this machine cannot produce, so the first listen is a stand-in that reports it.
TEST(WindowListener, AReservedPortMovesToOneTheSystemPicks) {
    std::vector<std::string> tried;
    auto listen = [&](const std::string& addr) -> base::Result<http::Listener> {
        tried.push_back(addr);
        // Only the first attempt is refused. Later ones reach the real http::listen, so the
        // listener returned has a real port.
        if (tried.size() == 1)
            return base::fail(base::Error{"listen tcp " + addr + ": bind: access denied",
                                          std::error_code(10013 /* WSAEACCES */, std::system_category())});
        return http::listen(addr);
    };
    auto listener = program::openWindowListener("127.0.0.1:46173", listen);
    ASSERT_TRUE(listener) << listener.error().text;
    // Exactly two attempts, and the second keeps the host and changes only the port to 0.
    EXPECT_EQ(tried, (std::vector<std::string>{"127.0.0.1:46173", "127.0.0.1:0"}));
    EXPECT_NE(listener->port(), 0);
}
#endif

TEST_F(Windowed, RefusedRuntimeCreatesNothingAndListensOnNothing) {
    fake.ready = 0;
    const std::string addr = "127.0.0.1:" + std::to_string(freePort("127.0.0.1"));
    auto server = makeServer(addr);

    EXPECT_EQ(program::serveWindowed(*server, kNative, folders), program::WindowedEnd::noWebView);

    // The runtime is asked before anything else, so a refusal comes before any folder is made, any
    // route added or any port opened.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"docsRuntimeReady"});
    EXPECT_FALSE(fs::exists(root / "cache"));
    EXPECT_FALSE(fs::exists(root / "language"));
    EXPECT_EQ(server->handler(), site);  // no language route either
    EXPECT_TRUE(canListen(addr));
}

TEST_F(Windowed, ListenFailureOtherThanInUseIsShownWithoutASecondAttempt) {
    const std::string addrs[] = {
        "192.0.2.1:" + std::to_string(freePort("127.0.0.1")),  // an address of no interface of this machine
        "127.0.0.1:99999",                                     // no such port
    };
    for (const std::string& addr : addrs) {
        fake = FakeNative{};
        // The same attempt made directly gives the error text to expect, so the test does not
        // depend on the system's wording.
        auto expected = http::listen(addr);
        ASSERT_FALSE(expected) << addr;
        // Makes sure the address fails for another reason than a port in use, which would lead to
        // the fall-back that this test rules out.
        ASSERT_FALSE(platform::isAddrInUse(expected.error())) << expected.error().text;
        auto server = makeServer(addr);

        EXPECT_EQ(program::serveWindowed(*server, kNative, folders), program::WindowedEnd::failed) << addr;

        EXPECT_EQ(fake.calls, (std::vector<std::string>{"docsRuntimeReady", "docsSystemLanguage", "docsError"}));
        // The first attempt's own text: a second attempt on port 0 would have named ":0".
        EXPECT_EQ(fake.error, expected.error().text);
    }
}

TEST_F(Windowed, CacheFolderThatCannotBeMadeIsShownAndNothingIsServed) {
    const fs::path blocker = root / "not-a-folder";
    // An ordinary file stands where the folder should be, so creating folders below it fails even
    // for a user whom permissions would not stop.
    std::ofstream(blocker) << "x";
    folders.cacheFolder = blocker.string();
    const std::string addr = "127.0.0.1:" + std::to_string(freePort("127.0.0.1"));
    auto server = makeServer(addr);

    EXPECT_EQ(program::serveWindowed(*server, kNative, folders), program::WindowedEnd::failed);

    // No docsSystemLanguage here: the folder is made after the runtime check and before the
    // language is asked.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"docsRuntimeReady", "docsError"}));
    EXPECT_NE(fake.error.find(blocker.string()), std::string::npos) << fake.error;
    EXPECT_TRUE(canListen(addr));
}

#ifndef _WIN32
TEST_F(Windowed, UserCacheFolderThatCannotBeDeterminedIsShown) {
    const char* old = std::getenv("XDG_CACHE_HOME");
    // Copied because setenv may invalidate the text that getenv returned. Afterwards old serves
    // only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    // With no cache folder given, the run asks platform::userCacheDir, which refuses the relative
    // path set above.
    folders.cacheFolder.clear();
    auto server = makeServer("127.0.0.1:" + std::to_string(freePort("127.0.0.1")));

    const auto end = program::serveWindowed(*server, kNative, folders);
    // Asked while the variable still has the bad value; after the restore it would no longer give
    // the same error.
    const auto expected = platform::userCacheDir();

    // Restored ahead of the checks, because a failing ASSERT returns at once and would leave the
    // changed variable to later tests.
    if (old) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(end, program::WindowedEnd::failed);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"docsRuntimeReady", "docsError"}));
    ASSERT_FALSE(expected);
    EXPECT_EQ(fake.error, expected.error().text);
}
#endif

TEST(WindowedText, Utf8AndUtf16BothWays) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
        std::string back;  // UTF-8 after the round trip
    };
    // Each byte that cannot be decoded becomes its own U+FFFD, so the cut sequence E6 96 gives two
    // and the encoded surrogate ED A0 80 three. These rows come back different from what went in.
    // U+1F4D6 becomes the pair D83D DCD6 and returns unchanged. The literal "a\xFF" "b" is split
    // because b would otherwise be read as another hex digit.
    const Case cases[] = {
        {"", u"", ""},
        {"http://127.0.0.1:46173/", u"http://127.0.0.1:46173/", "http://127.0.0.1:46173/"},
        {"C:\\Users\\文档\\Документы", u"C:\\Users\\文档\\Документы", "C:\\Users\\文档\\Документы"},
        {"\xF0\x9F\x93\x96 book", u"\U0001F4D6 book", "\xF0\x9F\x93\x96 book"},
        {"a\xFF" "b", u"a\uFFFDb", "a\xEF\xBF\xBD" "b"},           // a byte that begins nothing
        {"\xE6\x96", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut sequence
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(program::wide(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(program::narrow(c.utf16), c.back) << c.utf8;
    }
    EXPECT_EQ(program::narrow(u"x\xD800y"), "x\xEF\xBF\xBDy");  // an unpaired surrogate
}

}  // namespace
