/*
 * Calls the language route's handler directly, with requests built in memory and answers kept in a
 * Recorder, so that no socket is needed. The LocaleRoute fixture puts the route in front of a
 * small site handler that notes when it is reached, and keeps the language file in a new folder
 * for each test. Its tests send a request that would pass the access rule, often with one thing
 * changed, and then compare the reply and what is on disk. The last test instead lets the route
 * find its file through the environment variables of the user's configuration folder.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../support/temp_folder.h"
#include "docprefs/docprefs.h"
#include "../../support/recorder.h"

namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so a test that cares about the difference asks
// fs::exists.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the old contents. The stream is closed on return, so a request sent next finds the data
// in the file.
void writeFile(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Names in the folder other than the language file itself: a temporary file left behind shows here.
std::vector<std::string> strayFiles(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code form makes a missing folder an empty range instead of an exception, so an
    // empty result can also mean that there is no folder.
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename() != "language") out.push_back(e.path().filename().string());
    return out;
}

struct Exchange {
    http::Recorder rec;
    bool passedOn = false;
};

// A request as the site's own page sends it, which each case then spoils in one way.
struct Call {
    // These defaults are answered with 200. Host and Origin name the same address and port, so a
    // case that moves a POST to another host has to change both if it should still pass.
    std::string method = "GET";
    std::string target = "/__crv_docs_locale";
    std::string body;
    std::string remote = "127.0.0.1:50000";
    std::string host = "127.0.0.1:46173";
    std::string marker = "language";
    std::string origin = "http://127.0.0.1:46173";  // empty: no Origin
};

class LocaleRoute : public ::testing::Test {
protected:
    void SetUp() override {
        root = testsupport::freshFolder("locale-test");
        ASSERT_FALSE(root.empty());
        folder = root / "Corvane" / "OfflineDocs";
        file = folder / "language";
        // Built here and not beside the field, because the file's path is known only once the
        // folder has been made.
        route = docprefs::withLocaleAt(next, file.string(), "en-US");
    }
    void TearDown() override { fs::remove_all(root); }

    // Builds the request, runs it through the route on the calling thread and gives the recorded
    // answer.
    std::unique_ptr<Exchange> send(const Call& c) {
        auto ex = std::make_unique<Exchange>();
        auto r = http::newRequest(c.method, c.target);
        EXPECT_TRUE(r.has_value()) << c.target;
        r->remoteAddr = c.remote;
        // The host goes into the request's own member and into the header, so that both agree
        // whichever one is looked at.
        r->host = c.host;
        r->header.set("Host", c.host);
        // An empty marker or Origin means that the field is absent, not that it is sent with an
        // empty value.
        if (!c.marker.empty()) r->header.set("X-Corvane-Docs", c.marker);
        if (!c.origin.empty()) r->header.set("Origin", c.origin);
        r->body = c.body;
        // The flag belongs to the fixture and is set by the site handler, so it is cleared before
        // the call and copied straight after it. Two send() calls must therefore not overlap.
        lastPassedOn = false;
        route->ServeHTTP(ex->rec, *r);
        ex->passedOn = lastPassedOn;
        return ex;
    }
    // Starts from the default Call, whose Origin matches its Host, so the access rule lets it
    // through and only the body decides the outcome.
    std::unique_ptr<Exchange> post(std::string body) {
        Call c;
        c.method = "POST";
        c.body = std::move(body);
        return send(c);
    }

    fs::path root, folder, file;
    bool lastPassedOn = false;
    http::HandlerPtr next = http::handlerFunc([this](http::ResponseWriter& w, http::Request&) {
        lastPassedOn = true;
        (void)w.Write("site");
    });
    http::HandlerPtr route;
};

// The common form of the route's refusals: for 403 and "Forbidden" the body is "Forbidden" with a
// line feed. The fields are read from the header as it was sent, so one set after the status would
// not count.
void expectPlainError(const http::Recorder& rec, int code, std::string_view message) {
    EXPECT_EQ(rec.code, code);
    EXPECT_EQ(rec.body, std::string(message) + "\n");
    EXPECT_EQ(rec.sent.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.sent.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec.sent.get("Cache-Control"), "no-store");
}

TEST_F(LocaleRoute, OnlyTheExactPathIsTheRoute) {
    struct Case {
        const char* target;
        bool route;
    };
    // %2F decodes to a slash, which makes the path one character too long. A different case or a
    // folder in front is likewise another path, and goes to the site.
    const Case cases[] = {
        {"/__crv_docs_locale", true},
        {"/__crv_docs_locale?x=1", true},
        {"/__crv_docs_%6Cocale", true},  // the decoded path is compared
        {"/__crv_docs_locale/", false},
        {"/__crv_docs_locale%2F", false},
        {"/__crv_docs_localex", false},
        {"/__CRV_DOCS_LOCALE", false},
        {"/de/__crv_docs_locale", false},
        {"/", false},
    };
    for (const Case& c : cases) {
        Call call;
        call.target = c.target;
        auto ex = send(call);
        EXPECT_EQ(ex->passedOn, !c.route) << c.target;
        if (c.route) {
            EXPECT_EQ(ex->rec.code, 200) << c.target;
            EXPECT_EQ(ex->rec.sent.get("Cache-Control"), "no-store") << c.target;
        } else {
            EXPECT_EQ(ex->rec.body, "site") << c.target;
            // The route must leave the replies of the site as they are, without its own caching
            // rule.
            EXPECT_FALSE(ex->rec.sent.has("Cache-Control")) << c.target;
        }
    }
}

TEST_F(LocaleRoute, GetReportsTrimmedFileAndSystemLanguage) {
    struct Case {
        const char* name;
        const char* contents;  // nullptr: no file
        const char* body;
    };
    const Case cases[] = {
        {"no file", nullptr, R"({"selected":"","system":"en-US"})"},
        {"bare tag", "fr", R"({"selected":"fr","system":"en-US"})"},
        {"white space and CRLF", "  de\r\n", R"({"selected":"de","system":"en-US"})"},
        {"only white space", " \t\r\n", R"({"selected":"","system":"en-US"})"},
        {"Unicode white space", "\u3000\u00a0fr\u2009\u0085", R"({"selected":"fr","system":"en-US"})"},
        {"not checked against the pattern", "FR x", R"({"selected":"FR x","system":"en-US"})"},
        {"escaped for HTML", "<b>\"&\\", R"({"selected":"\u003cb\u003e\"\u0026\\","system":"en-US"})"},
    };
    for (const Case& c : cases) {
        // The folder goes as well as the file, so the case without contents also runs without a
        // parent folder.
        fs::remove_all(folder);
        if (c.contents) {
            fs::create_directories(folder);
            writeFile(file, c.contents);
        }
        auto ex = send(Call{});
        EXPECT_EQ(ex->rec.code, 200) << c.name;
        EXPECT_EQ(ex->rec.body, std::string(c.body) + "\n") << c.name;
        EXPECT_EQ(ex->rec.sent.get("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(ex->rec.sent.get("Cache-Control"), "no-store") << c.name;
        EXPECT_FALSE(ex->passedOn);
    }
}

TEST_F(LocaleRoute, GetEscapesTheSystemLanguageToo) {
    route = docprefs::withLocaleAt(next, file.string(), "x<y>&\n");
    auto ex = send(Call{});
    EXPECT_EQ(ex->rec.body, "{\"selected\":\"\",\"system\":\"x\\u003cy\\u003e\\u0026\\n\"}\n");
    // Parsing gives the original text back: the escapes change how the value is written, not the
    // value.
    EXPECT_EQ(nlohmann::json::parse(ex->rec.body)["system"], "x<y>&\n");
}

// What a user or another program may have put in the file's place. Each is answered at once: a GET never
// waits on a FIFO and never reads more than the bound.
TEST_F(LocaleRoute, GetReadsOnlyASmallRegularFile) {
    // Filled with letters so that trimming takes nothing away: this size is read in full, and one
    // byte more is refused with 500.
    const std::string atBound(docprefs::kMaxLanguageFileBytes, 'x');
    struct Case {
        const char* name;
        std::function<void()> make;
        int code;
        std::string selected;  // for 200
    } cases[] = {
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, 500, ""},
        {"link to a FIFO", [&] { ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0); fs::create_symlink(folder / "fifo", file); }, 500, ""},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, 500, ""},
        {"folder", [&] { fs::create_directories(file); }, 500, ""},
        {"link to a folder", [&] { fs::create_symlink("/", file); }, 500, ""},
        {"one byte over the bound", [&] { writeFile(file, atBound + "x"); }, 500, ""},
        {"exactly the bound", [&] { writeFile(file, atBound); }, 200, atBound},
        {"link to a small regular file", [&] { writeFile(folder / "other", "pt-BR"); fs::create_symlink(folder / "other", file); }, 200, "pt-BR"},
        {"dangling link reads as no file", [&] { fs::create_symlink(folder / "absent", file); }, 200, ""},
        {"file where a folder should be", [&] { fs::remove_all(root / "Corvane"); writeFile(root / "Corvane", "x"); }, 500, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed from the upper level, because one case puts a plain file in place of that
        // folder.
        fs::remove_all(root / "Corvane");
        fs::create_directories(folder);
        c.make();
        // The request runs on a thread of its own, so that a GET stuck on a FIFO is reported after
        // ten seconds instead of hanging the test here.
        auto answered = std::async(std::launch::async, [&] { return send(Call{}); });
        if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            // Let a reader stuck on a FIFO go, so that the test can end.
            int fd = ::open((folder / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
            // The FIFO is the "fifo" entry in the link case and the language file itself in the
            // other. O_NONBLOCK makes the open fail instead of waiting when nobody has the FIFO
            // open for reading.
            if (fd < 0) fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        auto ex = answered.get();
        if (c.code == 500) {
            expectPlainError(ex->rec, 500, "Could not read language");
        } else {
            EXPECT_EQ(ex->rec.code, 200);
            EXPECT_EQ(ex->rec.body, "{\"selected\":\"" + c.selected + "\",\"system\":\"en-US\"}\n");
        }
    }
}

TEST_F(LocaleRoute, PostStoresExactlyAValidTag) {
    // 8 letters and 7 times 8 characters give 64, the greatest length. The other tag reaches 65
    // with parts that are each short enough, so its total length is the one thing wrong with it.
    std::string longest = "abcdefgh";
    for (int i = 0; i < 7; ++i) longest += "-a1b2c3d";
    const std::string tooLong = "abcdefgh-a1b2c3d-a1b2c3d-a1b2c3d-a1b2c3d-a1b2c3d-a1b2c3d-a1b2c3-a";
    ASSERT_EQ(longest.size(), 64u);
    ASSERT_EQ(tooLong.size(), 65u);
    struct Case {
        std::string body;
        bool stored;
    };
    // The cases mark the edges of the pattern: "e" is one letter too short and "abcdefghi", with
    // nine, one too long; a later part of nine digits is refused too. Parts are joined by single
    // hyphens, and nothing is trimmed from a posted body.
    const Case cases[] = {
        {"en", true},
        {"zh-Hant", true},
        {"pt-BR", true},
        {"x-1-2", false},  // the first part is letters only, two at least
        {longest, true},
        {tooLong, false},
        {"en\n", false},
        {"\nen", false},
        {" en", false},
        {"", false},
        {"e", false},
        {"abcdefghi", false},
        {"en-", false},
        {"en--US", false},
        {"en-123456789", false},
        {"en_US", false},
        {"fr", true},
    };
    // The file starts with contents that no case posts. From then on this holds the last tag
    // accepted, so a refused body must leave the file exactly as the case before left it.
    std::string expected = "none";
    fs::create_directories(folder);
    writeFile(file, expected);
    for (const Case& c : cases) {
        auto ex = post(c.body);
        if (c.stored) {
            EXPECT_EQ(ex->rec.code, 204) << c.body;
            EXPECT_EQ(ex->rec.body, "") << c.body;
            EXPECT_EQ(ex->rec.sent.get("Cache-Control"), "no-store") << c.body;
            expected = c.body;
        } else {
            expectPlainError(ex->rec, 400, "Invalid language");
        }
        EXPECT_EQ(readFile(file), expected) << c.body;
        EXPECT_TRUE(strayFiles(folder).empty()) << c.body;
    }
    // A body with a NUL byte inside is refused as a whole.
    EXPECT_EQ(post(std::string("de\0x", 4))->rec.code, 400);
}

TEST_F(LocaleRoute, PostMakesOwnerOnlyFolders) {
    // Neither folder exists yet, so this one POST has to make both levels.
    ASSERT_EQ(post("ja")->rec.code, 204);
    EXPECT_EQ(readFile(file), "ja");
#ifndef _WIN32
    // The comparison is exact: any permission for the group or for others fails it.
    for (const fs::path& p : {root / "Corvane", folder}) EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
#endif
}

TEST_F(LocaleRoute, AccessRuleRefusesWithNoStore) {
    struct Case {
        const char* name;
        Call call;
        int code;
    };
    // Applies one change to a fresh default Call, so that a case shows just what sets it apart
    // from a request that is accepted.
    auto with = [](auto change) {
        Call c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"GET needs no Origin", with([](Call& c) { c.origin.clear(); }), 200},
        {"GET from a remote peer", with([](Call& c) { c.remote = "192.0.2.7:50000"; }), 403},
        {"GET without marker", with([](Call& c) { c.marker.clear(); }), 403},
        {"GET marked for updates", with([](Call& c) { c.marker = "update"; }), 403},
        {"GET with host in upper case", with([](Call& c) { c.host = "LOCALHOST:46173"; }), 403},
        {"GET with host without port", with([](Call& c) { c.host = "127.0.0.1"; }), 403},
        {"GET through [::1]", with([](Call& c) { c.remote = "[::1]:50000"; c.host = "[::1]:46173"; }), 200},
        {"GET through localhost", with([](Call& c) { c.host = "localhost:46173"; }), 200},
        {"POST", with([](Call& c) { c.method = "POST"; c.body = "ko"; }), 204},
        {"POST without Origin", with([](Call& c) { c.method = "POST"; c.body = "ko"; c.origin.clear(); }), 403},
        {"POST with Origin of another host",
         with([](Call& c) { c.method = "POST"; c.body = "ko"; c.origin = "http://localhost:46173"; }), 403},
        {"POST with Origin of another port",
         with([](Call& c) { c.method = "POST"; c.body = "ko"; c.origin = "http://127.0.0.1:46174"; }), 403},
        {"POST through [::1]", with([](Call& c) {
             // Peer, Host and Origin move to the IPv6 loopback together; with the default Origin
             // left in place this would be a POST from another host.
             c.method = "POST";
             c.body = "ko";
             c.remote = "[::1]:50000";
             c.host = "[::1]:46173";
             c.origin = "http://[::1]:46173";
         }), 204},
        {"HEAD from a remote peer: access comes first", with([](Call& c) { c.method = "HEAD"; c.remote = "192.0.2.7:1"; }),
         403},
    };
    for (const Case& c : cases) {
        // Clears what an accepted POST stored, or the check below that a refused POST leaves no
        // file would find the earlier one.
        fs::remove_all(folder);
        auto ex = send(c.call);
        EXPECT_EQ(ex->rec.code, c.code) << c.name;
        EXPECT_EQ(ex->rec.sent.get("Cache-Control"), "no-store") << c.name;
        if (c.code == 403) {
            expectPlainError(ex->rec, 403, "Forbidden");
            if (c.call.method == "POST") {
                EXPECT_FALSE(fs::exists(file)) << c.name;
            }
        }
    }
}

TEST_F(LocaleRoute, OtherMethodsGet405WithAllow) {
    // "get" and "Post" are here because method names are compared with their case, so neither
    // counts as the method it resembles.
    for (const char* method : {"HEAD", "PUT", "OPTIONS", "DELETE", "get", "Post"}) {
        Call c;
        c.method = method;
        // A valid tag, so that a method which stored it by mistake would leave a file for the last
        // check to find.
        c.body = "en";
        auto ex = send(c);
        // The Recorder keeps the body for HEAD as well, so the message is expected here although
        // it would not be sent over a connection.
        expectPlainError(ex->rec, 405, "Method not allowed");
        EXPECT_EQ(ex->rec.sent.get("Allow"), "GET, POST") << method;
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(LocaleRoute, StoringFailureKeepsOldFileAndLeavesNoTemporaryFile) {
    // A folder where the file should be: the rename fails.
    fs::create_directories(file);
    // Something inside the folder lets the test see that the failed POST neither emptied nor
    // replaced it.
    writeFile(file / "inside", "x");
    expectPlainError(post("en")->rec, 500, "Could not save language");
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(readFile(file / "inside"), "x");
    EXPECT_EQ(strayFiles(folder), std::vector<std::string>{});

    // A file where the folder should be: the folder cannot be made.
    fs::remove_all(root / "Corvane");
    // The contents are compared afterwards, so clearing this file away to make room for the folder
    // would also fail the test.
    writeFile(root / "Corvane", "keep");
    expectPlainError(post("en")->rec, 500, "Could not save language");
    EXPECT_EQ(readFile(root / "Corvane"), "keep");

#ifndef _WIN32
    // The write itself fails (a file size limit of one byte), with an old file in place.
    fs::remove(root / "Corvane");
    fs::create_directories(folder);
    writeFile(file, "fr");
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // A write beyond the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error that the route can answer.
    auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // Only the soft limit is lowered, since an ordinary process could not raise the hard one
    // again. Of the two bytes of "de" one fits. The limit holds for the whole process, so it is
    // put back right after the POST, before the checks.
    tiny.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto ex = post("de");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldSignal);
    expectPlainError(ex->rec, 500, "Could not save language");
    // The old tag is still whole, which it would not be if the new one were written straight over
    // it.
    EXPECT_EQ(readFile(file), "fr");
    EXPECT_EQ(strayFiles(folder), std::vector<std::string>{});
#endif
}

TEST_F(LocaleRoute, ConcurrentPostsAndGetsSeeWholeTags) {
    const std::vector<std::string> tags = {"zh-Hant", "en", "pt-BR", "abcdefgh-a1b2c3d4-12345678-abcdefgh-xyz"};
    // Stored before the threads start, so that a GET which reports no selection is a failure.
    ASSERT_EQ(post(tags[0])->rec.code, 204);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Even threads post and odd ones read, four of each, with 150 requests apiece.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                // Each request has a Recorder of its own and goes to the route directly, because
                // send() works through a flag shared by the fixture.
                http::Recorder rec;
                auto r = http::newRequest(t % 2 ? "GET" : "POST", "/__crv_docs_locale");
                r->remoteAddr = "127.0.0.1:1";
                r->host = "127.0.0.1:2";
                r->header.set("X-Corvane-Docs", "language");
                r->header.set("Origin", "http://127.0.0.1:2");
                // The tags are 2 to 39 characters long, so a short one written over part of a long
                // one would match none of them.
                r->body = tags[(t + i) % tags.size()];
                route->ServeHTTP(rec, *r);
                if (t % 2) {
                    // Parsing without exceptions turns a broken body into a counted failure;
                    // thrown on this thread, it would end the program.
                    const auto got = nlohmann::json::parse(rec.body, nullptr, false);
                    const bool whole = rec.code == 200 && got.is_object() &&
                                       std::find(tags.begin(), tags.end(), got.value("selected", "")) != tags.end();
                    if (!whole) ++failures;
                } else if (rec.code != 204) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(strayFiles(folder), std::vector<std::string>{});
}

#ifndef _WIN32  // the XDG folders are a POSIX convention
TEST(WithLocale, UsesTheUserConfigurationFolder) {
    const fs::path config = testsupport::freshFolder("locale-config");
    ASSERT_FALSE(config.empty());
    // The values are copied before the environment is changed, since the pointers from getenv may
    // not outlive a setenv. Later the pointers serve only to tell a variable that was unset from
    // one that was set.
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "";
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    auto next = http::handlerFunc([](http::ResponseWriter&, http::Request&) {});

    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ASSERT_EQ(docprefs::languageFilePath().value(), (config / "Corvane" / "OfflineDocs" / "language").string());
    auto route = docprefs::WithLocale(next, "de-DE");
    // A handler other than the one passed in shows that the route was added; the last check relies
    // on the opposite.
    EXPECT_NE(route, next);
    auto r = http::newRequest("POST", "/__crv_docs_locale");
    r->remoteAddr = "127.0.0.1:1";
    r->host = "localhost:8080";
    r->header.set("X-Corvane-Docs", "language");
    r->header.set("Origin", "http://localhost:8080");
    r->body = "vi";
    http::Recorder rec;
    route->ServeHTTP(rec, *r);
    EXPECT_EQ(rec.code, 204);
    EXPECT_EQ(readFile(config / "Corvane" / "OfflineDocs" / "language"), "vi");

    // No folder that the platform can name: no route at all.
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    ::unsetenv("HOME");
    // The XDG convention ignores a relative path, and without HOME there is nothing to fall back
    // on. The site's handler then comes back unwrapped.
    EXPECT_EQ(docprefs::WithLocale(next, "de-DE"), next);

    // The environment belongs to the whole process, so later tests must find it as it was; a
    // variable that was not set is removed again.
    if (oldXdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
    fs::remove_all(config);
}

#endif

}  // namespace
