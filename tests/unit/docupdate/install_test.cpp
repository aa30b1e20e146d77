#include <lzma.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "../../support/https_server.h"
#include "docupdate/reader.h"
#include "zip/zip.h"
#include "package_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kVersion = "20261201000000";  // newer than the built-in version, not ahead of the clock

std::string xzCompress(std::string_view data) {
    std::string out(data.size() + data.size() / 2 + 4096, '\0');
    size_t pos = 0;
    lzma_ret ret = lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                           data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
    EXPECT_EQ(ret, LZMA_OK);
    out.resize(pos);
    return out;
}

// As the publishing tool writes it: blocks of `blockSize` that record their sizes, encoded on threads.
std::string xzCompressInBlocks(std::string_view data, uint64_t blockSize) {
    lzma_mt mt{};
    mt.threads = 4;
    mt.block_size = blockSize;
    mt.preset = 1;
    mt.check = LZMA_CHECK_CRC64;
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder_mt(&strm, &mt), LZMA_OK);
    std::string out(data.size() + data.size() / 8 + 65536, '\0');
    strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
    strm.avail_in = data.size();
    strm.next_out = reinterpret_cast<uint8_t*>(out.data());
    strm.avail_out = out.size();
    lzma_ret ret;
    do ret = lzma_code(&strm, LZMA_FINISH);
    while (ret == LZMA_OK);
    EXPECT_EQ(ret, LZMA_STREAM_END);
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

std::string sha256(std::string_view data) {
    platform::Sha256 h;
    h.update(data);
    return h.hexDigest();
}

struct Report {
    std::string phase;
    std::int64_t count;
};

class InstallTest : public ::testing::Test {
protected:
    InstallTest() {
        r.root = store / "Corvane/OfflineDocs/content-v1";
        r.base = server.url("/v1/");
        r.client = http::Client(http::ClientConfig{.timeout = 600'000ms, .caFile = server.caFile(), .proxy = {}});
        fs::create_directory(server.folder() + "/v1");
    }

    // Publishes the package as the transport file and returns the release that describes it.
    docupdate::release publish(const std::vector<zip::EntryToWrite>& entries,
                               const std::function<std::string(std::string_view)>& compress = xzCompress) {
        std::string zipPath = store / "built.zip";
        fixture::writePackage(zipPath, entries);
        zip = fixture::readFile(zipPath);
        fs::remove(zipPath);
        transport = compress(zip);
        server.writeFile("v1/" + kVersion + ".zip.xz", transport);
        return docupdate::release{1, kVersion, static_cast<std::int64_t>(transport.size()),
                                  static_cast<std::int64_t>(zip.size()), sha256(transport)};
    }

    base::Status install(const docupdate::release& rel, base::Context ctx = base::Context::background()) {
        reports.clear();
        return r.install(ctx, [this](std::string_view phase, std::int64_t n) -> base::Status {
            reports.push_back({std::string(phase), n});
            return {};
        }, rel);
    }

    // The names in the store folder, work folders included.
    std::vector<std::string> storeNames() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(r.root, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    bool applied() const {
        return std::any_of(reports.begin(), reports.end(), [](const Report& x) { return x.phase == "applying"; });
    }

    fixture::TempDir store;
    testsupport::HttpsServer server;
    docupdate::reader r;
    std::string zip;  // the package last published
    std::string transport;
    std::vector<Report> reports;
};

TEST_F(InstallTest, StoresTheVerifiedPackageAndReportsProgress) {
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto entries = fixture::completeSite();
    entries.push_back(fixture::file("downloads/data.bin", big));
    auto rel = publish(entries);
    server.setRoutes(R"({"/v1/)" + kVersion + R"(.zip.xz": {"chunk": 400000, "chunkDelay": 0.1}})");

    auto st = install(rel);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(storeNames(), std::vector<std::string>{kVersion + ".zip"});
    EXPECT_EQ(fs::status(r.root).permissions() & fs::perms::all, fs::perms::owner_all);
#ifndef _WIN32
    // The package as any file of the user's: 0666 less the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(r.root + "/" + kVersion + ".zip").permissions() & fs::perms::all,
              static_cast<fs::perms>(0666 & ~mask));
#endif
    auto pkg = docupdate::openSite(r.root + "/" + kVersion + ".zip");
    ASSERT_TRUE(pkg) << pkg.error().text;
    (*pkg)->close();

    // Downloading counts (the route reports 0 before the install starts) rise from the first chunk to the
    // full length, at most one per 200 ms besides the first and the last; then applying.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_GT(reports[0].count, 0);
    EXPECT_EQ(reports.back().phase, "applying");
    EXPECT_EQ(reports.back().count, rel.Size);
    EXPECT_EQ(reports[reports.size() - 2].count, rel.Size);
    for (size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].phase, "downloading");
        if (i > 0) {
            EXPECT_GT(reports[i].count, reports[i - 1].count);
        }
    }
    EXPECT_LT(reports.size(), 3 + size_t(rel.Size / 400000) + 2);
}

TEST_F(InstallTest, FailuresLeaveTheStoreAsItWas) {
    auto rel = publish(fixture::completeSite());
    const std::string good = transport;
    const std::string route = "/v1/" + kVersion + ".zip.xz";
    std::string upper = rel.SHA256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string corrupt = good;
    corrupt[corrupt.size() / 2] ^= 0x55;

    struct Case {
        std::string name;
        std::string routes;                     // server behaviour for the transport file
        std::string body;                       // the transport file served (empty: the good one)
        std::function<void(docupdate::release&)> edit;  // changes to the release (no digest: the body's)
        std::string error;
        bool applying;
        bool kept = false;  // the bytes received stay for a resumed download
    } cases[] = {
        {"longer body", R"({"ROUTE": {"extra": 10}})", "", nullptr, "资源包校验失败", false},
        {"shorter body", R"({"ROUTE": {"truncate": 10}})", "", nullptr, "资源包校验失败", false, true},
        {"wrong content", "{}", std::string(good.size(), 'z'), nullptr, "资源包校验失败", true},
        {"upper-case digest", "{}", "", [&](auto& x) { x.SHA256 = upper; }, "资源包校验失败", true},
        {"not xz", "{}", "PK\3\4 not an xz file", [](auto& x) { x.SHA256.clear(); },
         "xz: file format not recognized", true},
        {"damaged xz", "{}", corrupt, [](auto& x) { x.SHA256.clear(); }, "xz: compressed data is corrupt", true},
        {"truncated xz", "{}", good.substr(0, good.size() - 20), [](auto& x) { x.SHA256.clear(); },
         "xz: unexpected end of input", true},
        {"unpacked one more", "{}", "", [](auto& x) { x.Unpacked -= 1; }, "资源包长度不符", true},
        {"unpacked one less", "{}", "", [](auto& x) { x.Unpacked += 1; }, "资源包长度不符", true},
        {"missing", R"({"ROUTE": {"status": 404}})", "", nullptr, kVersion + ".zip.xz: HTTP 404", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body.empty() ? good : c.body;
        server.writeFile("v1/" + kVersion + ".zip.xz", body);
        std::string routes = c.routes;
        if (auto at = routes.find("ROUTE"); at != std::string::npos) routes.replace(at, 5, route);
        server.setRoutes(routes);
        docupdate::release x = rel;
        x.Size = static_cast<std::int64_t>(body.size());
        if (c.edit) {
            c.edit(x);
            if (x.SHA256.empty()) x.SHA256 = sha256(body);
        }
        auto st = install(x);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, c.error);
        EXPECT_EQ(applied(), c.applying);
        EXPECT_EQ(storeNames(), c.kept ? std::vector<std::string>{".update-resume"} : std::vector<std::string>{});
        fs::remove_all(r.root + "/.update-resume");
    }

    // A package that is not a complete site is refused by the package rules.
    auto entries = fixture::completeSite();
    entries.pop_back();
    auto incomplete = publish(entries);
    server.setRoutes("{}");
    auto st = install(incomplete);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "缺少文档资源 updates/index.html");
    EXPECT_EQ(storeNames(), std::vector<std::string>{});
}

// A transport file of many blocks decodes on several threads: the blocks come out in order, and damage to
// one of them fails the install with the same error as a file read block by block.
TEST_F(InstallTest, TransportInManyBlocks) {
    constexpr uint64_t blockSize = 64 << 10;
    std::string noise(1 << 20, '\0');
    std::uint32_t x = 7;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    const std::string text(1 << 20, 't');
    auto entries = fixture::completeSite();
    entries.push_back(fixture::file("downloads/noise.bin", noise));
    entries.push_back(fixture::file("docs/text.html", text));
    auto rel = publish(entries, [](std::string_view zip) { return xzCompressInBlocks(zip, blockSize); });
    ASSERT_GT(zip.size(), 8 * blockSize);  // many blocks
    const std::string good = transport;
    const std::string half = zip.substr(0, zip.size() / 2);
    const std::string twoStreams = xzCompressInBlocks(half, blockSize) + xzCompressInBlocks(zip.substr(half.size()), blockSize);
    std::string corrupt = good;
    corrupt[corrupt.size() / 2] ^= 0x55;

    struct Case {
        std::string name;
        std::string body;
        std::int64_t unpackedChange;
        std::string error;  // empty: the install succeeds
    } cases[] = {
        {"one stream", good, 0, ""},
        {"two streams one after the other", twoStreams, 0, ""},
        {"damaged block in the middle", corrupt, 0, "xz: compressed data is corrupt"},
        {"cut in the middle", good.substr(0, good.size() / 2), 0, "xz: unexpected end of input"},
        {"cut in the stream footer", good.substr(0, good.size() - 1), 0, "xz: unexpected end of input"},
        {"unpacked one less", good, -1, "资源包长度不符"},
    };
    const std::string destination = r.root + "/" + kVersion + ".zip";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(destination);
        server.writeFile("v1/" + kVersion + ".zip.xz", c.body);
        docupdate::release y = rel;
        y.Size = static_cast<std::int64_t>(c.body.size());
        y.SHA256 = sha256(c.body);
        y.Unpacked += c.unpackedChange;
        auto st = install(y);
        if (c.error.empty()) {
            ASSERT_TRUE(st) << st.error().text;
            EXPECT_EQ(storeNames(), std::vector<std::string>{kVersion + ".zip"});
            EXPECT_TRUE(fixture::readFile(destination) == zip);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text, c.error);
            EXPECT_EQ(storeNames(), std::vector<std::string>{});
        }
    }
}

TEST_F(InstallTest, ReporterAndContextEndTheInstall) {
    auto rel = publish(fixture::completeSite(std::string(200000, 'h')));
    server.setRoutes(R"({"/v1/)" + kVersion + R"(.zip.xz": {"chunk": 1000, "chunkDelay": 0.1}})");

    // The reporter fails from its second call on: the copy stops there with the reporter's error.
    int calls = 0;
    auto failing = r.install(base::Context::background(), [&](std::string_view, std::int64_t) -> base::Status {
        if (++calls >= 2) return base::fail("write tcp: broken pipe");
        return {};
    }, rel);
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().text, "write tcp: broken pipe");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(storeNames(), std::vector<std::string>{".update-resume"});  // the first chunk, for a resume

    // Data that does not compress, for a transport file of some size.
    auto noise = [](size_t size) {
        std::string out(size, '\0');
        std::uint32_t x = 11;
        for (char& c : out) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
        return out;
    };

    // The page goes away during the download (a trickle of 20 s): the copy ends at once, nothing is applied.
    auto entries = fixture::completeSite();
    const std::string someNoise = noise(200000), moreNoise = noise(4 << 20);  // entries only view their data
    entries.push_back(fixture::file("downloads/noise.bin", someNoise));
    auto trickled = publish(entries);
    auto leaving = base::Context::background().child();
    reports.clear();
    auto left = r.install(leaving, [&](std::string_view phase, std::int64_t n) -> base::Status {
        reports.push_back({std::string(phase), n});
        if (reports.size() == 2) leaving.cancel();
        return {};
    }, trickled);
    ASSERT_FALSE(left);
    EXPECT_TRUE(left.error().text.ends_with("context canceled")) << left.error().text;
    EXPECT_FALSE(applied());
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(storeNames(), std::vector<std::string>{".update-resume"});

    // The page goes away once the download is complete: decompression stops at its next block. The
    // transport is damaged near its end, so a decompression that ran on would end with the xz error.
    entries.back() = fixture::file("downloads/noise.bin", moreNoise);
    auto large = publish(entries);
    std::string damaged = transport;
    damaged[damaged.size() - 1000] ^= 0x55;
    server.writeFile("v1/" + kVersion + ".zip.xz", damaged);
    large.SHA256 = sha256(damaged);
    server.setRoutes("{}");
    auto page = base::Context::background().child();
    auto gone = r.install(page, [&](std::string_view phase, std::int64_t) -> base::Status {
        if (phase == "applying") page.cancel();
        return {};
    }, large);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "context canceled");
    EXPECT_EQ(storeNames(), std::vector<std::string>{});
}

// Data that does not compress, for a transport file of some size.
std::string noise(size_t size, std::uint32_t seed = 11) {
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
    return out;
}

// The answers of the distribution server to requests for the transport file, once it has logged at least
// `count` of them: it logs an answer when it has ended it, which may be after the client has gone.
std::vector<nlohmann::json> transportAnswers(const testsupport::HttpsServer& server, size_t count = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        std::vector<nlohmann::json> out;
        for (const std::string& line : server.answers()) {
            auto j = nlohmann::json::parse(line);
            if (j["path"].get<std::string>().ends_with(".zip.xz")) out.push_back(j);
        }
        if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
        std::this_thread::sleep_for(20ms);
    }
}

// A download cut at several points goes on where it stopped: the next install asks for the rest only, and
// the package stored is byte for byte the one an uninterrupted install stores. A server that ignores the
// range, or whose file has another entity tag now, sends the whole file again; kept bytes that were damaged
// on disk fail the digest and are removed.
TEST_F(InstallTest, CutDownloadsResume) {
    const std::string data = noise(1536 << 10);
    auto entries = fixture::completeSite();
    entries.push_back(fixture::file("downloads/noise.bin", data));
    auto rel = publish(entries);
    const std::int64_t size = rel.Size;
    const std::string route = "/v1/" + kVersion + ".zip.xz";
    const std::string destination = r.root + "/" + kVersion + ".zip";
    const std::string keptData = r.root + "/.update-resume/" + kVersion + "-" + rel.SHA256 + ".xz";
    ASSERT_TRUE(install(rel));
    const std::string uninterrupted = fixture::readFile(destination);
    size_t asked = 1;  // requests for the transport file so far

    struct Case {
        std::string name;
        std::string cut;     // route of the first attempt
        std::string resume;  // route of the second
        bool leaves = false;  // the page goes away during the first attempt instead
        bool damage = false;  // a kept byte is changed on disk in between
        bool asksRange;       // the second attempt asks for the rest
        int status;           // and gets this answer
    } cases[] = {
        {"dropped at 10 %", R"({"cutAfter": 157286})", "{}", false, false, true, 206},
        {"dropped at 50 %", R"({"cutAfter": 786432})", "{}", false, false, true, 206},
        {"dropped at 99 %", R"({"cutAfter": 1557000})", "{}", false, false, true, 206},
        {"page gone", R"({"chunk": 65536, "chunkDelay": 0.05})", "{}", true, false, true, 206},
        {"modification time only", R"({"cutAfter": 786432, "etag": null})", R"({"etag": null})", false, false,
         true, 206},
        {"server ignores ranges", R"({"cutAfter": 786432})", R"({"ignoreRange": true})", false, false, true, 200},
        {"file has another entity tag", R"({"cutAfter": 786432})", R"({"etag": "\"other\""})", false, false, true,
         200},
        {"no validator: nothing kept", R"({"cutAfter": 786432, "etag": null, "lastModified": null})", "{}", false,
         false, false, 200},
        {"kept bytes damaged", R"({"cutAfter": 786432})", "{}", false, true, true, 206},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(destination);
        fs::remove_all(r.root + "/.update-resume");
        auto setRoute = [&](const std::string& json) { server.setRoutes("{\"" + route + "\": " + json + "}"); };

        setRoute(c.cut);
        base::Status first;
        if (c.leaves) {
            auto page = base::Context::background().child();
            first = r.install(page, [&](std::string_view, std::int64_t n) -> base::Status {
                if (n >= 300000) page.cancel();
                return {};
            }, rel);
        } else {
            first = install(rel);
        }
        ASSERT_FALSE(first);
        ++asked;
        std::int64_t held = 0;
        if (c.asksRange) {
            ASSERT_TRUE(fs::exists(keptData));
            held = static_cast<std::int64_t>(fs::file_size(keptData));
            ASSERT_GT(held, 0);
            ASSERT_LT(held, size);
        } else {
            EXPECT_EQ(storeNames(), std::vector<std::string>{});
        }
        if (c.damage) {
            std::fstream f(keptData, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(held / 2);
            f.put('\x5a');
        }

        setRoute(c.resume);
        transportAnswers(server, asked);  // the first attempt's answer has ended
        auto second = install(rel);
        auto answers = transportAnswers(server, ++asked);
        ASSERT_EQ(answers.size(), asked);
        const nlohmann::json a = answers.back();
        EXPECT_EQ(a["status"], c.status);
        if (c.asksRange) {
            EXPECT_EQ(a["range"], "bytes=" + std::to_string(held) + "-");
            EXPECT_FALSE(a["ifRange"].is_null());
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports[0].count, held);  // the progress starts at the bytes held
            if (c.status == 200) {
                // A whole file instead of the rest: the count starts again at 0, never falls mid-way.
                ASSERT_GE(reports.size(), 3u);
                EXPECT_EQ(reports[1].count, 0);
                EXPECT_GT(reports[2].count, 0);
            }
        } else {
            EXPECT_TRUE(a["range"].is_null());
        }
        EXPECT_EQ(a["sent"], c.status == 206 ? size - held : size);

        if (c.damage) {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().text, "资源包校验失败");
            EXPECT_EQ(storeNames(), std::vector<std::string>{});  // removed: the next attempt starts anew
            second = install(rel);
            auto again = transportAnswers(server, ++asked);
            ASSERT_EQ(again.size(), asked);
            EXPECT_TRUE(again.back()["range"].is_null());
        }
        ASSERT_TRUE(second) << second.error().text;
        EXPECT_EQ(storeNames(), std::vector<std::string>{kVersion + ".zip"});
        EXPECT_TRUE(fixture::readFile(destination) == uninterrupted);
    }

    // A 206 for another part than the rest of what is held fails, and the held bytes go.
    fs::remove(destination);
    server.setRoutes("{\"" + route + "\": {\"cutAfter\": 786432}}");
    ASSERT_FALSE(install(rel));
    server.setRoutes("{\"" + route + "\": {\"headers\": {\"Content-Range\": \"bytes 0-99/" + std::to_string(size) + "\"}}}");
    auto misfit = install(rel);
    ASSERT_FALSE(misfit);
    EXPECT_EQ(misfit.error().text, kVersion + ".zip.xz: HTTP 206");
    EXPECT_EQ(storeNames(), std::vector<std::string>{});
}

// Before a byte is fetched, the store's volume must hold what is still to come, the unpacked package and
// a margin; bytes already held count as fetched.
TEST_F(InstallTest, FreeSpaceIsCheckedBeforeTheDownload) {
    const std::string data = noise(1 << 20);
    auto entries = fixture::completeSite();
    entries.push_back(fixture::file("downloads/noise.bin", data));
    auto rel = publish(entries);
    const std::uint64_t needed = static_cast<std::uint64_t>(rel.Size + rel.Unpacked) + docupdate::kFreeSpaceMargin;
    const std::string route = "/v1/" + kVersion + ".zip.xz";
    std::uint64_t free = 0;
    r.freeSpace = [&](const std::string& path) -> base::Result<std::uint64_t> {
        EXPECT_EQ(path, r.root);
        return free;
    };

    free = needed - 1;
    auto refused = install(rel);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("磁盘空间不足: 需要 ")) << refused.error().text;
    EXPECT_NE(refused.error().text.find("，可用 "), std::string::npos) << refused.error().text;
    EXPECT_TRUE(server.answers().empty());  // nothing was asked for
    EXPECT_EQ(storeNames(), std::vector<std::string>{});

    free = 1 << 20;
    EXPECT_NE(install(rel).error().text.find("可用 1.0 MiB"), std::string::npos);

    // Half the file held: half as much room is needed for the download.
    free = needed;
    server.setRoutes("{\"" + route + "\": {\"cutAfter\": " + std::to_string(rel.Size / 2) + "}}");
    ASSERT_FALSE(install(rel));
    free = needed - static_cast<std::uint64_t>(rel.Size / 2) - 1;
    ASSERT_FALSE(install(rel));  // a byte short: refused, and the bytes held stay for later
    EXPECT_TRUE(fs::exists(r.root + "/.update-resume/" + kVersion + "-" + rel.SHA256 + ".xz"));
    free = needed - static_cast<std::uint64_t>(rel.Size / 2);
    server.setRoutes("{}");
    auto resumed = install(rel);
    ASSERT_TRUE(resumed) << resumed.error().text;

    // No answer from the system: the install goes on.
    fs::remove(r.root + "/" + kVersion + ".zip");
    r.freeSpace = [](const std::string&) -> base::Result<std::uint64_t> { return base::fail("statvfs: no"); };
    EXPECT_TRUE(install(rel));
}

// The same on a small file system of its own (a 24 MiB tmpfs), where the system's answer decides.
TEST_F(InstallTest, FreeSpaceOnASmallFileSystem) {
#ifndef __linux__
    GTEST_SKIP() << "a tmpfs is mounted on Linux only";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string mountPoint = store / "small";
    fs::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmountAtEnd{mountPoint};
    r.root = mountPoint + "/content-v1";

    // About 6 MiB to download and 6 MiB unpacked, with the margin more than 24 MiB.
    const std::string big = noise(6 << 20, 5);
    auto entries = fixture::completeSite();
    entries.push_back(fixture::file("downloads/noise.bin", big));
    auto tooLarge = publish(entries);
    auto refused = install(tooLarge);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("磁盘空间不足")) << refused.error().text;
    EXPECT_EQ(storeNames(), std::vector<std::string>{});

    auto small = publish(fixture::completeSite());
    auto fits = install(small);
    EXPECT_TRUE(fits) << fits.error().text;
    EXPECT_EQ(storeNames(), std::vector<std::string>{kVersion + ".zip"});
#endif
}

TEST_F(InstallTest, RenameFailureCountsOnlyWhenTheStoredPackageIsValid) {
    auto rel = publish(fixture::completeSite("<p>new</p>"));
    ASSERT_TRUE(platform::makeDirs(r.root));
    const std::string destination = r.root + "/" + kVersion + ".zip";

    // A folder of the destination name cannot be replaced and is no package: the rename's error.
    fs::create_directories(destination + "/keep");
    auto blocked = install(rel);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().text.find(destination), std::string::npos) << blocked.error().text;
    fs::remove_all(destination);

    // An immutable valid package of that name: the rename fails, the install still succeeds.
    fixture::writePackage(destination, fixture::completeSite("<p>held</p>"));
    if (std::system(("chattr +i " + destination + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no immutable files here";
    auto held = install(rel);
    std::system(("chattr -i " + destination).c_str());
    EXPECT_TRUE(held) << held.error().text;
    EXPECT_EQ(storeNames(), std::vector<std::string>{kVersion + ".zip"});
}

}  // namespace

namespace {

// Every file below the folder with its bytes (links as "-> target"), without following links.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), folder).generic_string();
        if (it->is_symlink()) out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[name] = fixture::readFile(it->path().string());
        else out[name] = "folder";
    }
    return out;
}

bool makeFolderLink(const std::string& target, const std::string& link) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    return !ec;
}

}  // namespace

// The faults a hostile server, a damaged disk or a user's own links left in the store, each made on real
// files first: a link where a folder of ours belongs (to a folder of the user's, whose files must stay as
// they are), validators that cannot be sent back, a file or folder in the way, and versions that would
// never apply. Each install ends as it should, and the decoy folder beside the store is never touched.
TEST_F(InstallTest, StoreFaultsAreHeld) {
    const std::string data = noise(600 << 10);
    auto entries = fixture::completeSite();
    entries.push_back(fixture::file("downloads/noise.bin", data));
    auto rel = publish(entries);
    const std::string route = "/v1/" + kVersion + ".zip.xz";
    const std::string destination = r.root + "/" + kVersion + ".zip";
    const std::string kept = r.root + "/.update-resume";
    const std::string keptName = kVersion + "-" + rel.SHA256;
    const std::string decoy = store / "decoy";
    auto cutRoute = [&](const std::string& extra) {
        return "{\"" + route + "\": {\"cutAfter\": " + std::to_string(rel.Size / 2) + extra + "}}";
    };
    // The transport file and its manifest on a stick, for the offline import.
    const std::string stick = store / "stick";
    fs::create_directories(stick);
    fixture::writeFile(stick + "/" + kVersion + ".zip.xz", transport);
    auto writeManifest = [&](const docupdate::release& x) {
        fixture::writeFile(stick + "/latest.json", nlohmann::json{{"format", 1}, {"version", x.Version}, {"size", x.Size},
                                                                  {"unpackedSize", x.Unpacked}, {"sha256", x.SHA256}}
                                                       .dump());
    };

    enum class Via { route, cutThenRoute, scan, import };
    struct Case {
        std::string name;
        std::function<bool()> setUp;  // makes the fault on disk; false where this system cannot
        Via how;
        std::string cut = {};    // the first attempt's route, for cutThenRoute
        std::string error = {};  // empty: the install succeeds
        bool resumes = false;  // the second attempt asks for the rest only
    } cases[] = {
        {"kept downloads folder is a link to the user's folder", [&] { return makeFolderLink(decoy, kept); },
         Via::route},
        {"the same, for a resumed download", [&] { return makeFolderLink(decoy, kept); }, Via::cutThenRoute,
         cutRoute(""), "", true},
        {"the same, at a scan", [&] { return makeFolderLink(decoy, kept); }, Via::scan},
        {"the same, at an offline import", [&] { return makeFolderLink(decoy, kept); }, Via::import},
        {"a work folder's name is a link to the user's folder",
         [&] { return makeFolderLink(decoy, r.root + "/.update-4711"); }, Via::scan},
        {"a file where the kept downloads folder belongs",
         [&] { fixture::writeFile(kept, "in the way"); return true; }, Via::cutThenRoute, cutRoute(""), "", true},
        {"entity tag with a bare CR: the modification time is kept instead", [] { return true; }, Via::cutThenRoute,
         cutRoute(R"(, "etag": "\"a\rb\"")"), "", true},
        {"entity tag with a bare CR and no modification time: nothing kept", [] { return true; }, Via::cutThenRoute,
         cutRoute(R"(, "etag": "\"a\rb\"", "lastModified": null)"), "", false},
        {"kept validator that cannot be sent", [&] {
             fs::create_directories(kept);
             fixture::writeFile(kept + "/" + keptName + ".xz", transport.substr(0, transport.size() / 2));
             fixture::writeFile(kept + "/" + keptName + ".json", R"({"etag":"\"a\rb\"","lastModified":""})");
             return true;
         }, Via::route},
        {"kept modification time that is no HTTP date", [&] {
             fs::create_directories(kept);
             fixture::writeFile(kept + "/" + keptName + ".xz", transport.substr(0, transport.size() / 2));
             fixture::writeFile(kept + "/" + keptName + ".json", R"({"etag":"","lastModified":"yesterday\n"})");
             return true;
         }, Via::route},
        {"damaged kept .json", [&] {
             fs::create_directories(kept);
             fixture::writeFile(kept + "/" + keptName + ".xz", transport.substr(0, transport.size() / 2));
             fixture::writeFile(kept + "/" + keptName + ".json", R"({"etag":"\"abc)");
             return true;
         }, Via::route},
        {"folders where the kept files belong", [&] {
             fs::create_directories(kept + "/" + keptName + ".xz/x");
             fs::create_directories(kept + "/" + keptName + ".json/y");
             return true;
         }, Via::cutThenRoute, cutRoute(""), "", true},
        {"version far ahead of the clock", [] { return true; }, Via::route, "",
         "资源版本 99991231235959 超前于系统时间一天以上，不予安装"},
        {"the same, at an offline import", [] { return true; }, Via::import, "",
         "资源版本 99991231235959 超前于系统时间一天以上，不予安装"},
        {"import of a version older than the stored active one", [&] {
             fixture::writePackage(r.root + "/20261210000000.zip", fixture::completeSite("<p>active</p>"));
             return true;
         }, Via::import, "", "资源版本 " + kVersion + " 不比当前版本 20261210000000 新"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(r.root);
        fs::remove_all(decoy);
        ASSERT_TRUE(platform::makeDirs(r.root));
        fs::create_directories(decoy + "/inner");
        // Names that an install or a scan would remove or write in its own folders.
        fixture::writeFile(decoy + "/" + keptName + ".xz", "the user's bytes");
        fixture::writeFile(decoy + "/" + keptName + ".json", R"({"etag":"\"x\"","lastModified":""})");
        fixture::writeFile(decoy + "/20200101000000-" + std::string(64, 'b') + ".xz", "older release");
        fixture::writeFile(decoy + "/inner/notes.txt", "notes");
        const auto decoysBefore = snapshot(decoy);
        if (!c.setUp()) {
            std::cout << "skipped here: " << c.name << " (no links)\n";
            continue;
        }
        const auto storeBefore = snapshot(r.root);
        docupdate::release x = rel;
        const bool future = c.error.find("99991231235959") != std::string::npos;
        if (future) x.Version = "99991231235959";
        server.setRoutes("{}");

        base::Status st;
        std::string fileNamed;  // an offline import names the file it was given before the reason
        switch (c.how) {
            case Via::route: st = install(x); break;
            case Via::cutThenRoute: {
                server.setRoutes(c.cut);
                EXPECT_FALSE(install(x));
                transportAnswers(server, server.answers().size());
                server.setRoutes("{}");
                const size_t before = transportAnswers(server).size();
                st = install(x);
                auto answers = transportAnswers(server, before + 1);
                EXPECT_GT(answers.size(), before) << "no request made";
                if (answers.size() > before) {
                    EXPECT_EQ(answers.back()["range"].is_null(), !c.resumes) << answers.back().dump();
                }
                break;
            }
            case Via::scan: {
                auto scanned = docupdate::newReader("20261118225453", nullptr, {}, r.root, r.base, {});
                EXPECT_EQ(scanned->version, "20261118225453");
                break;
            }
            case Via::import: {
                writeManifest(x);
                fs::rename(stick + "/" + kVersion + ".zip.xz", stick + "/" + x.Version + ".zip.xz");
                fileNamed = stick + "/" + x.Version + ".zip.xz: ";
                auto imported = docupdate::importPackage(r.root, "20261118225453", stick + "/" + x.Version + ".zip.xz");
                fs::rename(stick + "/" + x.Version + ".zip.xz", stick + "/" + kVersion + ".zip.xz");
                st = imported ? base::Status{} : base::Status(base::fail(imported.error()));
                break;
            }
        }
        EXPECT_EQ(snapshot(decoy), decoysBefore);
        if (c.how == Via::scan) continue;
        if (!c.error.empty()) {
            EXPECT_FALSE(st);
            if (!st) {
                EXPECT_EQ(st.error().text, fileNamed + c.error);
            }
            EXPECT_EQ(snapshot(r.root), storeBefore);  // the store as it was
            continue;
        }
        EXPECT_TRUE(st) << st.error().text;
        // The package and nothing else of ours (an import leaves the link it never used where it was).
        auto names = storeNames();
        std::erase_if(names, [&](const std::string& n) { return n == ".update-resume" && fs::is_symlink(kept); });
        EXPECT_EQ(names, std::vector<std::string>{kVersion + ".zip"});
        EXPECT_TRUE(fixture::readFile(destination) == zip);
    }
}

// A version is a UTC time; one more than a day ahead of the clock is refused, up to the second.
TEST(FutureVersions, MoreThanADayAheadOfTheClockAreRefused) {
    using namespace std::chrono;
    const auto now = sys_days(year(2026) / December / 31) + hours(12);
    const std::pair<const char*, bool> cases[] = {
        {"20261231120000", true}, {"20270101120000", true},   {"20270101120001", false},
        {"20270102000000", false}, {"99991231235959", false}, {"20261118225453", true},
    };
    for (auto [version, accepted] : cases) {
        SCOPED_TRACE(version);
        auto st = docupdate::refuseFutureVersion(version, now);
        EXPECT_EQ(bool(st), accepted);
        if (!st) {
            EXPECT_EQ(st.error().text, std::string("资源版本 ") + version + " 超前于系统时间一天以上，不予安装");
        }
    }
}
