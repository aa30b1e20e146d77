// A package's entries served over a real server: read in pieces as the peers take them, so that memory
// does not grow with the entries' sizes or the number of peers, and every byte still arrives right.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "docsite/docsite.h"
#include "http/server.h"
#include "zip/zip.h"
#include "../../support/raw_client.h"
#include "package_fixture.h"

using namespace std::chrono_literals;

namespace {

std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

struct PackageServer {
    explicit PackageServer(const std::string& path) {
        auto pkg = zip::openArchive(path);
        EXPECT_TRUE(pkg.has_value());
        EXPECT_TRUE((*pkg)->loadDirectory().has_value());
        auto l = http::listen("127.0.0.1:0");
        EXPECT_TRUE(l.has_value());
        addr = l->addr();
        server = std::make_unique<http::Server>(http::ServerConfig{.addr = addr, .handler = docsite::Handler(*pkg, "index.html")});
        serving = std::thread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
    }
    ~PackageServer() {
        server->Close();
        serving.join();
    }
    std::string addr;
    std::unique_ptr<http::Server> server;
    std::thread serving;
};

// Resident memory of this process, from /proc; 0 where there is none.
std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return resident * 4096;
}

}  // namespace

TEST(PackageServing, WholeRangedAndMultipartAnswersCarryTheEntrysBytes) {
    fixture::TempDir dir;
    const std::string data = patterned(3 << 20);
    auto entries = fixture::completeSite();
    entries.push_back(fixture::file("media/video.bin", data));
    PackageServer s(fixture::writePackage(dir / "20270101000000.zip", entries));
    struct Case {
        const char* range;  // empty: none
        int status;
        std::string body;   // expected, or empty to look for the parts
    };
    const Case cases[] = {
        {"", 200, data},
        {"bytes=1000-1999", 206, data.substr(1000, 1000)},
        {"bytes=-10", 206, data.substr(data.size() - 10)},
        {"bytes=5-9,2000000-2999999", 206, ""},
    };
    for (const auto& tc : cases) {
        std::string req = "GET /media/video.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
        if (*tc.range) req += std::string("Range: ") + tc.range + "\r\n";
        auto reply = testsupport::exchange(s.addr, req + "\r\n");
        EXPECT_EQ(reply.status, tc.status) << tc.range;
        if (!tc.body.empty()) {
            EXPECT_TRUE(reply.body == tc.body) << tc.range << ": " << reply.body.size() << " bytes";
        } else {
            EXPECT_NE(reply.body.find(data.substr(5, 5)), std::string::npos);
            EXPECT_NE(reply.body.find(data.substr(2000000, 1000000)), std::string::npos);
            EXPECT_NE(reply.body.find("Content-Range: bytes 2000000-2999999/3145728"), std::string::npos);
        }
    }
    auto head = testsupport::exchange(s.addr, "HEAD /media/video.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.hasField("content-length: 3145728"));
    EXPECT_EQ(head.body, "");
}

// A damaged entry is found out when the whole of it has been read: the answer ends short of its length,
// so that the client sees it broken instead of taking wrong bytes for the file.
TEST(PackageServing, DamagedEntryEndsItsAnswerShort) {
    fixture::TempDir dir;
    const std::string data = patterned(1 << 20);
    auto entries = fixture::completeSite();
    entries.push_back(fixture::file("big.bin", data));
    const std::string path = fixture::writePackage(dir / "20270101000000.zip", entries);
    std::string zip = fixture::readFile(path);
    const auto at = zip.find(data.substr(0, 4096));
    ASSERT_NE(at, std::string::npos);
    zip[at + 500000] ^= 1;
    fixture::writeFile(path, zip);
    PackageServer s(path);
    auto reply = testsupport::exchange(s.addr, "GET /big.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.hasField("content-length: 1048576"));
    EXPECT_LT(reply.body.size(), data.size());
}

// Many peers asking for a 40 MiB entry at once (whole and read slowly, HEAD, a one-byte range): memory
// stays below a bound that holds for any number of them (each sending thread reads a piece of 64 KiB at a
// time; an answer that waits for its peer holds none of the entry). Read whole per request, as before,
// 20 requests of each kind took more than 2 GB.
TEST(PackageServing, MemoryOfManyLargeEntryRequestsStaysBounded) {
    if (residentBytes() == 0) GTEST_SKIP() << "no /proc/self/statm here";
    fixture::TempDir dir;
    std::string path;
    {
        auto entries = fixture::completeSite();
        const std::string data = patterned(40 << 20);
        entries.push_back(fixture::file("media/video.bin", data));
        path = fixture::writePackage(dir / "20270101000000.zip", entries);
    }
    PackageServer s(path);
    (void)testsupport::exchange(s.addr, "GET /index.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const std::int64_t idle = residentBytes();
    const char* requests[] = {
        "GET /media/video.bin HTTP/1.1\r\nHost: t\r\n\r\n",
        "HEAD /media/video.bin HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET /media/video.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-0\r\n\r\n",
    };
    std::vector<support::TcpClient> peers;
    for (int i = 0; i < 20; ++i)
        for (const char* req : requests) {
            auto c = testsupport::dial(s.addr);
            ASSERT_TRUE(c.has_value());
            ASSERT_TRUE(c->send(req, 5s));
            peers.push_back(std::move(*c));
        }
    // Every peer reads the start of its answer, so every request has been answered as far as it goes.
    for (auto& c : peers) {
        char buf[1024];
        ASSERT_TRUE(c.receive(buf, sizeof buf, 10s).has_value());
    }
    std::this_thread::sleep_for(200ms);
    const std::int64_t grown = residentBytes() - idle;
    EXPECT_LT(grown, std::int64_t{64} << 20) << grown / (1 << 20) << " MiB above idle";
}
