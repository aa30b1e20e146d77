/*
 * Drives the documentation update endpoint end to end over real sockets: a local HTTP server
 * answers from the reader under test, while a local HTTPS server plays the release source. The
 * fixture builds both; publish() puts a compressed package and its manifest on the remote, and
 * post() calls an update route with the fields the access rule asks for. Answers, entity tags, the
 * log and the remote's request list then show what happened. An install is accepted only for the
 * version that a preceding check found, so the tests publish, check and install in that order. The
 * later tests set slow peers, a stalled client and parallel readers against running updates.
 */
#include <curl/curl.h>
#include <lzma.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../../support/https_server.h"
#include "../../support/raw_client.h"
#include "log/log.h"
#include "docsite/docsite.h"
#include "docupdate/reader.h"
#include "http/server.h"
#include "package_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Versions here have fourteen digits. SiteRequestsDuringInstallsAndScans cuts exactly that many
// characters out of the entity tag, so a version of another length would break its comparison.
const std::string kBuiltIn = "20261118225453";
const std::string kNewer = "20261201000000";  // not ahead of the clock: installs refuse that

// Encodes in one call, so the buffer must hold the worst case beforehand: 1000 input bytes get
// 1000 + 500 + 4096 = 5596 bytes of room. The encoder reports the length used in pos, and the
// string is cut to it. If encoding fails, pos stays 0 and the result is empty.
std::string xzCompress(std::string_view data) {
    std::string out(data.size() + data.size() / 2 + 4096, '\0');
    size_t pos = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                      data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

// A status of 0 means that the transfer did not complete, since request() fills it in only after
// success. The access rule test uses this to find out whether an address can be reached.
struct Answer {
    long status = 0;
    std::string header;  // the raw header block
    std::string body;

    // The line end is part of the search, so a longer value does not pass: "Allow: POST" is not
    // found in "Allow: POST, GET". Upper and lower case must match.
    bool hasField(const std::string& line) const { return header.find(line + "\r\n") != std::string::npos; }
};

// Serves as curl's callback for both the header and the body, which arrive in pieces and are
// therefore appended. It must return the full byte count; curl takes any other number as a write
// error and aborts the transfer.
size_t appendTo(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One request with exactly the given header fields (a "Host:" field replaces curl's own).
Answer request(const std::string& method, const std::string& url, const std::vector<std::string>& fields) {
    Answer a;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // This changes only the method word that is sent, not how curl handles the exchange. HEAD
    // therefore also needs NOBODY, or curl would wait for a body, and POST needs the empty fields
    // below to send a body of length zero. A lower-case "post" goes out as written, without them.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    }
    // A field name with nothing after the colon makes curl leave out the field it would add
    // itself. Without the "Accept:" entry each request would carry curl's own Accept value, and
    // the tests that choose between plain and streamed answers would not control what the server
    // sees.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    list = curl_slist_append(list, "Accept:");
    for (auto& f : fields) list = curl_slist_append(list, f.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, appendTo);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.header);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    // The list is only referenced by the handle, not copied, so it has to live until the transfer
    // is over.
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return a;
}

// Each test gets its own folders, remote, reader and server, so no version found or installed in
// one test is seen by the next.
class EndpointTest : public ::testing::Test {
protected:
    EndpointTest() {
        fs::create_directories(carried / "site");
        for (const auto& e : fixture::completeSite("<p>carried</p>")) {
            fs::create_directories(fs::path(carried / ("site/" + e.name)).parent_path());
            fixture::writeFile(carried / ("site/" + e.name), e.data);
        }
        // Used twice below: called once on the carried folder to make the built-in site, and
        // passed on as a function that can make a handler from another tree.
        auto builder = [](sitetree::TreePtr tree) { return docsite::Handler(std::move(tree), "index.html"); };
        fs::create_directory(remote.folder() + "/v1");
        r = docupdate::newReader(kBuiltIn, builder(sitetree::folderTree(carried / "site")), builder,
                                 store / "content-v1", remote.url("/v1/"), {600'000ms, remote.caFile(), {}});
        // Port 0 lets the system pick a free port, which is read before the listener moves into
        // the serving thread. Listening on all interfaces rather than on loopback alone is what
        // lets the remote peer cases connect.
        auto listener = http::listen("0.0.0.0:0");
        EXPECT_TRUE(listener);
        port = std::to_string(listener->port());
        server = std::make_unique<http::Server>(http::ServerConfig{.addr = "", .handler = r});
        serving = std::thread([this, l = std::move(*listener)]() mutable { (void)server->Serve(std::move(l)); });
        // The sink runs on the log's writer thread while the test thread reads the text, hence the
        // lock. It captures this, so it must be removed before the fixture goes away.
        base::log::setSink([this](std::string_view line) {
            std::lock_guard lock(logMutex);
            log += line;
        });
    }
    // The order matters: the sink goes first because it writes to members, then Close() makes
    // Serve() return so that join() can finish. Destroying a thread that is still joinable would
    // end the whole process.
    ~EndpointTest() override {
        base::log::setSink(nullptr);
        server->Close();
        serving.join();
    }

    // Publishes a complete site as the newer release (with a manifest that may lie about the digest).
    void publish(std::string_view marker, bool wrongDigest = false, const std::string& version = kNewer) {
        // The package is built outside content-v1 and removed once read, so a check never finds it
        // in the store and the new version can only arrive by download.
        std::string zipPath = store / "built.zip";
        auto entries = fixture::completeSite(marker);
        entries[1].data = marker;  // the handbook page too
        fixture::writePackage(zipPath, entries);
        std::string zip = fixture::readFile(zipPath);
        fs::remove(zipPath);
        std::string xz = xzCompress(zip);
        platform::Sha256 h;
        // The digest and "size" describe the compressed bytes that are downloaded, while
        // "unpackedSize" is the length of the zip inside. With wrongDigest only the digest is
        // false; the size still fits, so the download runs to its full length before the mismatch
        // can show.
        h.update(wrongDigest ? "other" : xz);
        size = std::to_string(xz.size());
        remote.writeFile("v1/" + version + ".zip.xz", xz);
        remote.writeFile("v1/latest.json", R"({"format":1,"version":")" + version + R"(","size":)" + size +
                                               R"(,"unpackedSize":)" + std::to_string(zip.size()) +
                                               R"(,"sha256":")" + h.hexDigest() + "\"}");
    }

    std::string local(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
    // The three fields that together satisfy the access rule: a loopback host with the port, an
    // origin naming the same host and port, and the marker. Extra fields are added behind them and
    // replace nothing.
    std::vector<std::string> allowed(std::vector<std::string> extra = {}) const {
        std::vector<std::string> f = {"Host: 127.0.0.1:" + port, "Origin: http://127.0.0.1:" + port,
                                      "X-Corvane-Docs: update"};
        f.insert(f.end(), extra.begin(), extra.end());
        return f;
    }
    Answer post(const std::string& route, std::vector<std::string> extra = {}) {
        return request("POST", local("/__crv_docs_update/" + route), allowed(std::move(extra)));
    }
    // The flush has to come before the lock: the writer thread takes the same mutex in the sink,
    // so flushing while holding it would leave both threads waiting for each other.
    std::string logText() {
        base::log::flush();  // the sink receives lines on the log's writer thread
        std::lock_guard lock(logMutex);
        return log;
    }
    // Counts downloads of the kNewer package only; manifest requests and packages of other
    // versions do not show up here.
    size_t transportRequests() const {
        auto reqs = remote.requests();
        return std::count(reqs.begin(), reqs.end(), "/v1/" + kNewer + ".zip.xz");
    }

    // Members are destroyed in reverse order, so the folders and the remote outlive the server and
    // the reader that work with them.
    fixture::TempDir carried, store;
    testsupport::HttpsServer remote;
    std::shared_ptr<docupdate::reader> r;
    std::unique_ptr<http::Server> server;
    std::thread serving;
    std::string port, size;
    std::mutex logMutex;
    std::string log;
};

// The table also fixes which rule wins. A GET from an allowed page gets 405, but a GET from a
// remote peer gets 403, so access is decided before the method. The first case uses GET to show
// that localhost passes the access rule without starting a check.
TEST_F(EndpointTest, AccessRuleMethodsAndRoutes) {
    const std::string h = "127.0.0.1:" + port, lh = "localhost:" + port;
    struct Case {
        std::string name, ip, method, path;
        std::vector<std::string> fields;
        long status;
        std::string body;
    } cases[] = {
        {"localhost host with its origin", "127.0.0.1", "GET", "check",
         {"Host: " + lh, "Origin: http://" + lh, "X-Corvane-Docs: update"}, 405, "Method not allowed\n"},
        {"origin names another host", "127.0.0.1", "POST", "check",
         {"Host: " + lh, "Origin: http://" + h, "X-Corvane-Docs: update"}, 403, "Forbidden\n"},
        {"host without port", "127.0.0.1", "POST", "check",
         {"Host: 127.0.0.1", "Origin: http://127.0.0.1", "X-Corvane-Docs: update"}, 403, "Forbidden\n"},
        {"remote peer", "192.0.2.2", "POST", "check",
         {"Host: " + h, "Origin: http://" + h, "X-Corvane-Docs: update"}, 403, "Forbidden\n"},
        {"remote peer, GET", "192.0.2.2", "GET", "check", {"Host: " + h}, 403, "Forbidden\n"},
        {"no marker", "127.0.0.1", "POST", "check", {"Host: " + h, "Origin: http://" + h}, 403, "Forbidden\n"},
        {"marker in other case", "127.0.0.1", "POST", "check",
         {"Host: " + h, "Origin: http://" + h, "X-Corvane-Docs: Update"}, 403, "Forbidden\n"},
        {"no origin", "127.0.0.1", "POST", "check", {"Host: " + h, "X-Corvane-Docs: update"}, 403, "Forbidden\n"},
        {"cross-origin preflight", "127.0.0.1", "OPTIONS", "check",
         {"Host: " + h, "Origin: http://example.com", "Access-Control-Request-Method: POST"}, 403, "Forbidden\n"},
        {"lower-case post", "127.0.0.1", "post", "check", allowed(), 405, "Method not allowed\n"},
        {"unknown route", "127.0.0.1", "POST", "status", allowed(), 404, "404 page not found\n"},
        {"route with a slash", "127.0.0.1", "POST", "check/", allowed(), 404, "404 page not found\n"},
        {"install before any check", "127.0.0.1", "POST", "install?version=" + kNewer, allowed(), 409,
         "Check again\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ip != "127.0.0.1") {
            // The peer rule needs an address of this machine that is not loopback.
            Answer probe = request("GET", "http://" + c.ip + ":" + port + "/", {});
            // No answer means that this machine does not have the address, so the case is skipped
            // instead of failing. The probe may take up to the 60 second limit of request().
            if (probe.status == 0) continue;
        }
        Answer a = request(c.method, "http://" + c.ip + ":" + port + "/__crv_docs_update/" + c.path, c.fields);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_TRUE(a.hasField("Cache-Control: no-store")) << a.header;
        EXPECT_TRUE(a.hasField("Content-Type: text/plain; charset=utf-8")) << a.header;
        if (c.status == 405) {
            EXPECT_TRUE(a.hasField("Allow: POST")) << a.header;
        }
    }

    // Without the final slash the path is a site request: the fallback page with the entity tag.
    Answer site = request("GET", local("/__crv_docs_update"), {});
    EXPECT_EQ(site.status, 200);
    EXPECT_EQ(site.body, "<p>carried</p>");
    EXPECT_TRUE(site.hasField("ETag: \"docs-" + kBuiltIn + "\"")) << site.header;
    EXPECT_FALSE(site.hasField("Cache-Control: no-store"));
}

TEST_F(EndpointTest, CheckThenInstallActivatesTheRelease) {
    publish("<p>new</p>");
    Answer check = post("check");
    ASSERT_EQ(check.status, 200) << check.body;
    EXPECT_TRUE(check.hasField("Content-Type: application/json"));
    EXPECT_TRUE(check.hasField("Cache-Control: no-store"));
    EXPECT_EQ(check.body, R"({"current":")" + kBuiltIn + R"(","latest":")" + kNewer + R"(","size":)" + size + "}\n");

    // Neither a version that the check did not name nor a missing one may start a download; the
    // request count below confirms that the remote was not asked for the package.
    EXPECT_EQ(post("install?version=20261201000001").body, "Check again\n");
    EXPECT_EQ(post("install").status, 409);
    EXPECT_EQ(transportRequests(), 0u);

    // Accepting application/json beside the streaming type gives the single JSON answer.
    // StreamedInstallSendsProgressLines names only application/x-ndjson and gets progress lines.
    Answer install = post("install?version=" + kNewer, {"Accept: application/x-ndjson, application/json"});
    ASSERT_EQ(install.status, 200) << install.body;
    EXPECT_TRUE(install.hasField("Content-Type: application/json")) << install.header;
    EXPECT_EQ(install.body, R"({"current":")" + kNewer + R"(","latest":")" + kNewer + R"(","size":)" + size + "}\n");

    Answer page = request("GET", local("/"), {});
    EXPECT_EQ(page.body, "<p>new</p>");
    EXPECT_TRUE(page.hasField("ETag: \"docs-" + kNewer + "\"")) << page.header;

    // Installing the active version again downloads nothing and succeeds.
    Answer again = post("install?version=" + kNewer);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, install.body);
    EXPECT_EQ(transportRequests(), 1u);

    // A failed check withdraws the release found before.
    remote.setRoutes(R"({"/v1/latest.json": {"status": 500}})");
    Answer broken = post("check");
    EXPECT_EQ(broken.status, 502);
    EXPECT_EQ(broken.body, "Update failed\n");
    // The client is told only "Update failed"; the cause goes to the log.
    EXPECT_NE(logText().find("文档更新失败: latest.json: HTTP 500"), std::string::npos) << logText();
    EXPECT_EQ(post("install?version=" + kNewer).body, "Check again\n");
}

TEST_F(EndpointTest, StreamedInstallSendsProgressLines) {
    const std::vector<std::string> streamed = {"Accept: application/x-ndjson"};
    // A store folder that cannot be made: the page still hears of the install before its end.
    fixture::writeFile(store / "content-v1", "in the way");
    publish("<p>new</p>");
    ASSERT_EQ(post("check").status, 200);
    Answer blocked = post("install?version=" + kNewer, streamed);
    EXPECT_EQ(blocked.body, R"({"phase":"downloading","received":0,"total":)" + size + "}\n" +
                                R"({"phase":"error"})" "\n");
    fs::remove(store / "content-v1");

    publish("<p>new</p>", /*wrongDigest=*/true);
    ASSERT_EQ(post("check").status, 200);
    Answer bad = post("install?version=" + kNewer, streamed);
    // The status has already gone out with the first progress line, so a later failure cannot
    // change it. A streamed install that failed still reports 200, and only the last line of the
    // body tells the outcome.
    EXPECT_EQ(bad.status, 200);
    EXPECT_TRUE(bad.hasField("Content-Type: application/x-ndjson")) << bad.header;
    // The digest is judged after the whole package has arrived and the applying phase has been
    // announced, which is why the error follows both lines with the full count.
    EXPECT_EQ(bad.body, R"({"phase":"downloading","received":0,"total":)" + size + "}\n" +
                            R"({"phase":"downloading","received":)" + size + R"(,"total":)" + size + "}\n" +
                            R"({"phase":"applying","received":)" + size + R"(,"total":)" + size + "}\n" +
                            R"({"phase":"error"})" "\n");
    EXPECT_NE(logText().find("文档更新失败: 资源包校验失败"), std::string::npos) << logText();

    publish("<p>new</p>");
    ASSERT_EQ(post("check").status, 200);
    Answer good = post("install?version=" + kNewer, streamed);
    EXPECT_EQ(good.status, 200);
    // Only the end is compared, so the number of downloading lines before it is left open. The
    // last line carries the fields of the plain answer plus the phase.
    EXPECT_TRUE(good.body.ends_with(R"({"phase":"applying","received":)" + size + R"(,"total":)" + size + "}\n" +
                                    R"({"current":")" + kNewer + R"(","latest":")" + kNewer +
                                    R"(","phase":"done","size":)" + size + "}\n"))
        << good.body;
    EXPECT_TRUE(request("GET", local("/docs/handbook/"), {}).hasField("ETag: \"docs-" + kNewer + "\""));
}

TEST_F(EndpointTest, OneOperationAtATime) {
    publish("<p>new</p>");
    ASSERT_EQ(post("check").status, 200);
    // The delay keeps the install running for about two seconds. The loop below waits until the
    // remote has seen the package request, so the posts after it surely meet an install in
    // progress.
    remote.setRoutes(R"({"/v1/)" + kNewer + R"(.zip.xz": {"delay": 2}})");
    Answer first;
    std::thread installing([&] { first = post("install?version=" + kNewer); });
    while (transportRequests() == 0) std::this_thread::sleep_for(10ms);

    // There is no "status" route, yet the answer is the busy one: a running operation is reported
    // before the route is looked at. After the install the same request gets 404.
    EXPECT_EQ(post("status").body, "Update in progress\n");
    Answer busy = post("check");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "Update in progress\n");
    // Site requests go on from the old site meanwhile.
    Answer page = request("GET", local("/"), {});
    EXPECT_EQ(page.body, "<p>carried</p>");
    installing.join();
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(post("status").status, 404);
}

TEST_F(EndpointTest, CheckHasADeadline) {
    publish("<p>new</p>");
    remote.setRoutes(R"({"/v1/latest.json": {"delay": 3}})");
    // The remote answers after 3 s and the deadline is 0.3 s, so a reply within 2 s proves that
    // the check gave up by itself and did not wait for the manifest.
    r->checkDeadline = 300ms;
    auto start = std::chrono::steady_clock::now();
    Answer late = post("check");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(late.status, 502);
    EXPECT_NE(logText().find("context deadline exceeded"), std::string::npos) << logText();
}

// A client that asks for a large file and then stops reading; the file is larger than the socket buffers
// can hold, so the server's writes block soon.
class StalledClient {
public:
    StalledClient(const std::string& port, const std::string& path) {
        auto c = testsupport::dial("127.0.0.1:" + port);
        EXPECT_TRUE(c) << c.error().text;
        if (c) client_ = std::move(*c);
        // With "Connection: close" the server ends the connection after the response, which is
        // what lets readAll() find the end. The constructor sends the request and reads nothing.
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
        EXPECT_TRUE(client_.send(req, std::chrono::seconds(10)));
    }

    // Reads on to the end of the response: the header block and the body.
    std::string readAll() { return testsupport::readToEnd(client_, std::chrono::seconds(120)); }

private:
    support::TcpClient client_;
};

// A peer that stops reading a large response holds nobody up: a check that switches the site completes,
// page requests are answered from the new site, and the stalled response still gets every byte of the
// package it started on, which is closed only once that response has ended.
TEST_F(EndpointTest, StalledReaderHoldsUpNeitherChecksNorPages) {
    // Both versions sort after kBuiltIn. Their packages are written straight into the store, where
    // a check finds and activates them without an install.
    const std::string first = "20270101000000", second = "20270201000000";
    std::string big(40 << 20, '\0');
    // 7919 leaves 15 when divided by 26, so the text runs a, p, e, t and repeats only after 26
    // bytes. A lost or doubled stretch shows up in the final comparison unless its length is a
    // multiple of 26.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    auto entries = fixture::completeSite("<p>first</p>");
    entries.push_back(fixture::file("downloads/big.bin", big));
    fs::create_directories(store / "content-v1");
    fixture::writePackage(store / ("content-v1/" + first + ".zip"), entries);
    publish("<p>second</p>", false, first);  // a manifest naming the active version: nothing to install
    ASSERT_EQ(post("check").status, 200);
    ASSERT_EQ(request("GET", local("/"), {}).body, "<p>first</p>");
    // A weak pointer watches the package without keeping it open, so expired() tells when the last
    // real user has let go.
    std::weak_ptr<zip::Package> firstPackage = r->archive;

    StalledClient stalled(port, "/downloads/big.bin");
    std::this_thread::sleep_for(500ms);  // the server has filled the socket buffers and waits to write

    fixture::writePackage(store / ("content-v1/" + second + ".zip"), fixture::completeSite("<p>second</p>"));
    // A page asked for while the check runs: it must not queue behind the check's scan.
    using Ms = std::chrono::duration<double, std::milli>;
    Answer check;
    Ms checkTook{};
    std::thread checking([&] {
        auto t0 = std::chrono::steady_clock::now();
        check = post("check");
        checkTook = std::chrono::steady_clock::now() - t0;
    });
    // Gives the check a head start. The page may still come from either site, depending on how far
    // the check has got, so only its status is tested; the times are printed and not judged.
    std::this_thread::sleep_for(20ms);
    auto t1 = std::chrono::steady_clock::now();
    Answer during = request("GET", local("/docs/handbook/"), {});
    Ms pageTook = std::chrono::steady_clock::now() - t1;
    checking.join();
    std::printf("while a client stalls: check %.1f ms, handbook page %.1f ms\n", checkTook.count(), pageTook.count());
    EXPECT_EQ(during.status, 200);

    Answer page = request("GET", local("/"), {});
    EXPECT_EQ(check.status, 200) << check.body;
    // The manifest still names the first version as the latest, so only the "current" field is
    // looked for.
    EXPECT_NE(check.body.find("\"current\":\"" + second + "\""), std::string::npos) << check.body;
    EXPECT_EQ(page.body, "<p>second</p>");
    EXPECT_TRUE(page.hasField("ETag: \"docs-" + second + "\"")) << page.header;
    // The old file's name is already gone from the store while the stalled response goes on
    // reading the open package.
    EXPECT_FALSE(fs::exists(store / ("content-v1/" + first + ".zip")));
    EXPECT_FALSE(firstPackage.expired()) << "the stalled response still reads the first package";

    std::string response = stalled.readAll();
    auto bodyAt = response.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_NE(response.substr(0, bodyAt).find("ETag: \"docs-" + first + "\""), std::string::npos);
    // The blank line that ends the header takes 4 bytes: if it is found at 200, the body starts at
    // 204. The body must be exactly as long as the file, so it has to arrive without chunk
    // framing.
    EXPECT_EQ(response.size() - bodyAt - 4, big.size());
    // Comparing inside EXPECT_TRUE keeps 40 MiB of text out of the message if the bytes differ.
    EXPECT_TRUE(response.compare(bodyAt + 4, std::string::npos, big) == 0);

    // The server's task lets go of the response a moment after the last byte went out.
    for (int i = 0; i < 500 && !firstPackage.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(firstPackage.expired()) << "the first package is closed once its last response has ended";
}

// Many site requests while installs and scans run (meant for the ThreadSanitizer build too): every answer
// is complete and comes from the package that its entity tag names, so no request read a package that
// was being replaced or closed, and every scan got its turn between the readers.
TEST_F(EndpointTest, SiteRequestsDuringInstallsAndScans) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // Readers note faults here under the lock instead of asserting; the test thread reads the list
    // only after joining them all.
    std::vector<std::string> faults;
    std::mutex faultMutex;
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            CURL* c = curl_easy_init();  // one kept-alive connection per reader
            const std::string url = local(t % 2 ? "/" : "/docs/handbook/");
            while (!stop) {
                std::string header, body;
                curl_easy_setopt(c, CURLOPT_URL, url.c_str());
                curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, appendTo);
                // Both strings are new in each round, so their addresses have to be set again
                // before each transfer even though the handle is kept.
                curl_easy_setopt(c, CURLOPT_HEADERDATA, &header);
                curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendTo);
                curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
                long status = 0;
                if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
                auto tag = header.find("ETag: \"docs-");
                // The text searched for is 12 characters long, and the version after it has 14.
                // Without an entity tag the version is empty, no real page matches the expected
                // text, and the answer counts as a fault.
                std::string version = tag == std::string::npos ? "" : header.substr(tag + 12, 14);
                // The built-in site has different texts for the two pages, while publish() writes
                // the same marker into both, so one expected text serves every installed version.
                std::string expected = version == kBuiltIn ? (t % 2 ? "<p>carried</p>" : "<p>handbook</p>")
                                                          : "<p>v " + version + "</p>";
                if (status != 200 || body != expected) {
                    std::lock_guard lock(faultMutex);
                    faults.push_back(std::to_string(status) + " " + version + " " + body);
                }
                ++answered;
            }
            curl_easy_cleanup(c);
        });
    }
    for (int k = 1; k <= 5; ++k) {
        // Gives 20261201000001 to 20261201000005, each newer than the one before. A k of two
        // digits would make the version too long for the cut in the readers.
        std::string version = "2026120100000" + std::to_string(k);
        publish("<p>v " + version + "</p>", false, version);
        ASSERT_EQ(post("check").status, 200);
        Answer installed = post("install?version=" + version, k % 2 ? std::vector<std::string>{"Accept: application/x-ndjson"}
                                                                     : std::vector<std::string>{});
        ASSERT_EQ(installed.status, 200);
        // This decides whether the install worked, since a streamed one answers 200 even when it
        // fails. Odd rounds stream and even rounds do not, and both kinds of answer contain this
        // field on success.
        ASSERT_TRUE(installed.body.find("\"current\":\"" + version + "\"") != std::string::npos) << installed.body;
        ASSERT_EQ(post("check").status, 200);  // one more scan while the readers go on
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    // Only the newest package is left in the store.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(store / "content-v1")) names.push_back(e.path().filename().string());
    // The comparison is exact, so a replaced package or any other file left in the folder fails
    // the test.
    EXPECT_EQ(names, std::vector<std::string>{"20261201000005.zip"});
}

}  // namespace
