#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "log/log.h"
#include "docupdate/reader.h"
#include "zip/zip.h"
#include "../../support/recorder.h"
#include "package_fixture.h"

namespace docupdate {
namespace {

using fixture::file;
namespace fs = std::filesystem;

constexpr const char* kBuiltIn = "20261118225453";

// Stands in for the site handler: remembers the tree it serves (none for the built-in chain) and answers
// every request with its home page.
struct SiteHandler : http::Handler {
    sitetree::TreePtr tree;
    void ServeHTTP(http::ResponseWriter& w, http::Request&) override {
        if (!tree) {
            (void)w.Write("built-in");
            return;
        }
        auto f = tree->open("index.html");
        auto data = f ? (*f)->readAll() : base::Result<std::string_view>(base::fail(f.error()));
        (void)w.Write(data ? *data : std::string_view(data.error().text));
    }
};

docsite::SiteHandlerBuilder builder() {
    return [](sitetree::TreePtr tree) {
        auto h = std::make_shared<SiteHandler>();
        h->tree = std::move(tree);
        return h;
    };
}

// Log lines written during the test.
class LogCapture {
public:
    LogCapture() {
        base::log::setSink([this](std::string_view line) {
            std::lock_guard l(m_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { base::log::setSink({}); }
    std::vector<std::string> lines() {
        base::log::flush();  // the sink receives lines on the log's writer thread
        std::lock_guard l(m_);
        return lines_;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

std::string homePage(const reader& r) {
    auto h = std::dynamic_pointer_cast<SiteHandler>(r.active);
    if (!h || !h->tree) return "built-in";
    auto f = h->tree->open("index.html");
    if (!f) return f.error().text;
    auto data = (*f)->readAll();
    return data ? std::string(*data) : data.error().text;
}

void setModified(const std::string& path, std::chrono::seconds ago) {
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::now() - ago, ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
}

class StoreScan : public ::testing::Test {
protected:
    std::string package(const std::string& version) {
        return fixture::writePackage(store / (version + ".zip"), fixture::completeSite("<p>" + version + "</p>"));
    }
    std::shared_ptr<reader> scan(std::string version = kBuiltIn) {
        return newReader(std::move(version), builtInSite, builder(), store.path(), "https://example.test/v1/", {});
    }
    bool exists(const std::string& name) { return fs::exists(store / name); }

    fixture::TempDir store;
    LogCapture log;
    http::HandlerPtr builtInSite = std::make_shared<SiteHandler>();
};

TEST_F(StoreScan, NewestValidPackageWinsAndOlderOnesAreDeleted) {
    package("20251231000000");
    package(kBuiltIn);
    package("20270101000000");
    auto r = scan();
    EXPECT_EQ(r->version, "20270101000000");
    EXPECT_EQ(homePage(*r), "<p>20270101000000</p>");
    EXPECT_TRUE(r->archive);
    // The one equal to the built-in version is older than the new active one, so it goes too.
    EXPECT_FALSE(exists("20251231000000.zip"));
    EXPECT_FALSE(exists(std::string(kBuiltIn) + ".zip"));
    EXPECT_TRUE(exists("20270101000000.zip"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoreScan, PackageOfTheActiveVersionIsNeitherOpenedNorDeleted) {
    // Not a valid package at all: opening it would log a line.
    fixture::writeFile(store / (std::string(kBuiltIn) + ".zip"), "not a zip");
    auto r = scan();
    EXPECT_EQ(r->version, kBuiltIn);
    EXPECT_EQ(r->active, builtInSite);
    EXPECT_FALSE(r->archive);
    EXPECT_TRUE(exists(std::string(kBuiltIn) + ".zip"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoreScan, DamagedNewerPackageIsLoggedKeptAndTriedAgain) {
    fixture::writeFile(store / "20270201000000.zip", "damaged");
    package("20270101000000");
    auto r = scan();
    EXPECT_EQ(r->version, "20270101000000");
    EXPECT_TRUE(exists("20270201000000.zip"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("忽略无法读取的文档资源 20270201000000: zip: not a valid zip file\n")) << lines[0];

    r->loadNewest();
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(r->version, "20270101000000");
}

#ifndef _WIN32  // FIFOs and links to devices are POSIX file system objects
// Something other than a regular file under a newer package's name is refused like a damaged package,
// and at once: opening a FIFO must not wait for a writer (the scan would hold the start-up or the
// update routes forever).
TEST_F(StoreScan, NewerNamesThatAreNotRegularFilesAreRefusedAtOnce) {
    package("20270101000000");
    ASSERT_EQ(::mkfifo((store / "20270201000000.zip").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", store / "20270301000000.zip");
    fs::create_symlink(store.path(), store / "20270401000000.zip");  // a link to a folder lists as a file
    auto r = scan();
    EXPECT_EQ(r->version, "20270101000000");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Links are not read through, whatever they point to.
    const std::string link = platform::systemErrorText(ELOOP);
    const std::pair<const char*, std::string> order[] = {
        {"20270401000000", link}, {"20270301000000", link}, {"20270201000000", "not a regular file"}};
    for (size_t i = 0; i < 3; ++i) {
        const std::string want = std::string("忽略无法读取的文档资源 ") + order[i].first + ": open " + store.path() +
                                 "/" + order[i].first + ".zip: " + order[i].second + "\n";
        EXPECT_TRUE(lines[i].ends_with(want)) << lines[i];
    }
}
#endif

TEST_F(StoreScan, NamesThatAreNotPackagesAreLeftAlone) {
    fixture::writePackage(store / "20270101000000.ZIP", fixture::completeSite());
    fixture::writePackage(store / "2027010100000.zip", fixture::completeSite());
    fixture::writeFile(store / ".update-1", "a file, not a work folder");
    fixture::writeFile(store / "notes.txt", "");
    fs::create_directory(store / "20270101000000.zip");
    fs::create_directory(store / "20200101000000.zip");  // older than active, but a folder
    setModified(store / ".update-1", std::chrono::hours(48));
    auto r = scan();
    EXPECT_EQ(r->version, kBuiltIn);
    EXPECT_FALSE(r->archive);
    for (const char* name : {"20270101000000.ZIP", "2027010100000.zip", ".update-1", "notes.txt", "20270101000000.zip",
                             "20200101000000.zip"})
        EXPECT_TRUE(exists(name)) << name;
    EXPECT_TRUE(log.lines().empty());
}

// A work folder that no live process holds was left by a killed install: it goes at the next scan, however
// young; one that an install holds stays, and so do the kept downloads.
TEST_F(StoreScan, WorkFoldersThatNoProcessHoldsAreRemoved) {
    for (const char* name : {".update-1", ".update-2"}) {
        fs::create_directories(store / (std::string(name) + "/deep"));
        fixture::writeFile(store / (std::string(name) + "/download.xz"), "partial");
    }
    auto held = platform::HeldFolder::make(store.path(), ".update-");
    ASSERT_TRUE(held) << held.error().text;
    fixture::writeFile(platform::joinPath({held->path(), "content.zip"}), "in the making");
    fs::create_directories(store / ".update-resume");
    fixture::writeFile(store / (".update-resume/20270101000000-" + std::string(64, 'a') + ".xz"), "kept");
    scan();
    EXPECT_FALSE(exists(".update-1"));
    EXPECT_FALSE(exists(".update-2"));
    EXPECT_TRUE(fs::exists(platform::joinPath({held->path(), "content.zip"})));
    EXPECT_TRUE(exists(".update-resume/20270101000000-" + std::string(64, 'a') + ".xz"));
}

// Kept downloads are judged by their release and by the latest change to either of a release's files,
// not by the folder's own time; the folder goes once nothing is left in it.
TEST_F(StoreScan, KeptDownloadsOfOldReleasesOrLeftForADayAreRemoved) {
    package("20270101000000");  // becomes the active version
    const std::string digest(64, 'a');
    const std::string kept = store / ".update-resume";
    fs::create_directories(kept);
    auto put = [&](const std::string& name, std::chrono::hours ago) {
        fixture::writeFile(kept + "/" + name, "bytes");
        setModified(kept + "/" + name, ago);
    };
    put("20261231000000-" + digest + ".xz", std::chrono::hours(1));   // older than the active version
    put("20261231000000-" + digest + ".json", std::chrono::hours(1));
    put("20270101000000-" + digest + ".xz", std::chrono::hours(1));   // the active version itself
    put("20270201000000-" + digest + ".xz", std::chrono::hours(1));   // newer, appended an hour ago
    put("20270201000000-" + digest + ".json", std::chrono::hours(30));  // written when it began
    put("20270301000000-" + digest + ".xz", std::chrono::hours(25));  // newer, but left for a day
    put("20270301000000-" + digest + ".json", std::chrono::hours(25));
    put(".20270201000000-" + digest + ".json-123", std::chrono::hours(25));  // an interrupted write
    put(".20270201000000-" + digest + ".json-456", std::chrono::hours(2));
    setModified(kept, std::chrono::hours(48));

    scan();
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(kept)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".20270201000000-" + digest + ".json-456",
                                              "20270201000000-" + digest + ".json",
                                              "20270201000000-" + digest + ".xz"}));

    // Once the active version reaches their release, they go; the folder goes once it is empty.
    package("20270201000000");
    scan();
    EXPECT_TRUE(exists(".update-resume/.20270201000000-" + digest + ".json-456"));  // judged alone: 2 h old
    EXPECT_FALSE(exists(".update-resume/20270201000000-" + digest + ".xz"));
    fs::remove(kept + "/.20270201000000-" + digest + ".json-456");
    scan();
    EXPECT_FALSE(exists(".update-resume"));
}

// A response that started on the old package still reads it after the switch; the package is closed
// when the last reference to it goes.
TEST_F(StoreScan, LaterScanSwitchesToANewerPackageAndTheOldOneClosesWhenUnused) {
    package("20270101000000");
    auto r = scan();
    std::weak_ptr<zip::Package> first = r->archive;
    ASSERT_FALSE(first.expired());
    auto openedEarlier = r->archive->open("index.html");
    ASSERT_TRUE(openedEarlier);

    package("20270301000000");
    r->loadNewest();
    EXPECT_EQ(r->version, "20270301000000");
    EXPECT_EQ(homePage(*r), "<p>20270301000000</p>");
    EXPECT_FALSE(exists("20270101000000.zip"));
    auto data = (*openedEarlier)->readAll();
    ASSERT_TRUE(data) << data.error().text;
    EXPECT_EQ(*data, "<p>20270101000000</p>");
    EXPECT_FALSE(first.expired());
    openedEarlier->reset();
    EXPECT_TRUE(first.expired()) << "the replaced package must be closed with its last reference";
}

TEST_F(StoreScan, MissingStoreFolderChangesNothing) {
    auto r = newReader(kBuiltIn, builtInSite, builder(), store / "absent", "https://example.test/v1/", {});
    EXPECT_EQ(r->active, builtInSite);
    EXPECT_FALSE(fs::exists(store / "absent"));
    EXPECT_TRUE(log.lines().empty());
}

// Site requests take their references to the active site while scans replace it (meant for the
// ThreadSanitizer build too): none ever meets a closed package, and each replaced package is closed by
// whoever drops its last reference, a request or the scan.
TEST_F(StoreScan, RequestsNeverReadAClosedPackageWhileScansReplaceIt) {
    package("20270101000000");
    auto r = scan();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, failures{0};
    std::vector<std::thread> requests;
    for (int t = 0; t < 8; ++t) {
        requests.emplace_back([&] {
            while (!stop) {
                auto req = http::newRequest("GET", "/");
                http::Recorder w;
                r->ServeHTTP(w, *req);
                if (w.body.rfind("<p>2027", 0) != 0) ++failures;
                ++reads;
            }
        });
    }
    for (int i = 2; i <= 21; ++i) {
        package(base::format("202701%d000000", i + 10));
        // Requests get in between the scans also on a machine with few cores, where the scans could
        // otherwise all run before a request thread is first scheduled.
        for (const int before = reads.load(); reads.load() == before;) std::this_thread::yield();
        r->loadNewest();
    }
    stop = true;
    for (auto& th : requests) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(r->version, "20270131000000");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(store.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"20270131000000.zip"});
}

// The package rules, one case per fault (empty expectation: accepted).
TEST(PackageRules, AcceptOnlyCompleteSitesOfStoredRegularFiles) {
    using Mutation = std::function<void(std::vector<zip::EntryToWrite>&)>;
    auto add = [](zip::EntryToWrite e) { return [e](std::vector<zip::EntryToWrite>& v) { v.push_back(e); }; };
    auto withAttrs = [](std::string name, std::uint16_t host, std::uint32_t attrs) {
        auto e = file(std::move(name), "x");
        e.versionMadeBy = static_cast<std::uint16_t>(host << 8 | 20);
        e.externalAttrs = attrs;
        return e;
    };
    auto sized = [](std::uint64_t size) {
        auto e = file("assets/huge.bin", "x");
        e.recordedSize = size;
        return e;
    };
    auto compressed = file("assets/app.js", "x");
    compressed.method = 8;
    const std::string invalid = "资源条目格式无效";
    const struct {
        const char* what;
        Mutation change;
        std::string want;
        bool zip64 = false;
    } cases[] = {
        {"complete site", [](auto&) {}, ""},
        {"complete site with Zip64 records", [](auto&) {}, "", true},
        {"directory entry", add(file("docs/", "")), invalid},
        {"compressed entry", add(compressed), invalid},
        {"absolute path", add(file("/etc/x", "x")), invalid},
        {"empty element", add(file("docs//x.html", "x")), invalid},
        {"dot element", add(file("docs/./x.html", "x")), invalid},
        {"dot-dot element", add(file("docs/../../x.html", "x")), invalid},
        {"invalid UTF-8", add(file("docs/\xff.html", "x")), invalid},
        {"backslash is an ordinary character", add(file("docs\\x.html", "x")), ""},
        {"UTF-8 name", add(file("zh-Hant/文件.html", "x")), ""},
        {"MS-DOS folder attribute", add(withAttrs("a", 0, 0x10)), invalid},
        {"NTFS folder attribute", add(withAttrs("a", 11, 0x10)), invalid},
        {"VFAT folder attribute", add(withAttrs("a", 14, 0x10)), invalid},
        {"MS-DOS archive attribute", add(withAttrs("a", 0, 0x20)), ""},
        {"Unix symbolic link", add(withAttrs("a", 3, 0120777u << 16)), invalid},
        {"Unix folder", add(withAttrs("a", 3, 040755u << 16)), invalid},
        {"Unix named pipe", add(withAttrs("a", 3, 010644u << 16)), invalid},
        {"OS X socket", add(withAttrs("a", 19, 0140644u << 16)), invalid},
        {"Unix regular file with DOS folder bit", add(withAttrs("a", 3, 0100644u << 16 | 0x10)), ""},
        {"Unix type bits zero", add(withAttrs("a", 3, 0)), ""},
        {"other host with folder bit", add(withAttrs("a", 10, 0x10)), ""},
        {"entry of exactly 128 MiB", add(sized(134217728)), ""},
        {"entry one byte over 128 MiB", add(sized(134217729)), invalid},
        {"64-bit size of 4 GiB + 1 in Zip64 field", add(sized((1ULL << 32) + 1)), invalid, true},
        {"missing search index", [](auto& v) { v.erase(v.begin() + 2); }, "缺少文档资源 search-index.json"},
        {"empty index.html",
         [](auto& v) {
             v[0].data = "";
             v.erase(v.begin() + 2);
         },
         "缺少文档资源 index.html"},
        {"updates/index.html only a folder",
         [](auto& v) { v[3].name = "updates/index.html/page.html"; }, "缺少文档资源 updates/index.html"},
        {"handbook given twice", add(file("docs/handbook/index.html", "again")), "缺少文档资源 docs/handbook/index.html"},
    };
    fixture::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto entries = fixture::completeSite();
        c.change(entries);
        auto path = fixture::writePackage(dir / "p.zip", entries, {.forceZip64 = c.zip64, .comment = {}});
        auto pkg = openSite(path);
        if (c.want.empty()) {
            EXPECT_TRUE(pkg) << pkg.error().text;
        } else {
            ASSERT_FALSE(pkg);
            EXPECT_EQ(pkg.error().text, c.want);
        }
    }
}

TEST(PackageRules, AtMostOneHundredThousandEntries) {
    fixture::TempDir dir;
    auto entries = fixture::completeSite();
    while (entries.size() < 100000) entries.push_back(file("f/" + std::to_string(entries.size()), "x"));
    EXPECT_TRUE(openSite(fixture::writePackage(dir / "max.zip", entries)));
    entries.push_back(file("one-more", "x"));
    auto pkg = openSite(fixture::writePackage(dir / "over.zip", entries));
    ASSERT_FALSE(pkg);
    EXPECT_EQ(pkg.error().text, "资源包的条目过多");
}

TEST(Version, FourteenDigitsExactly) {
    for (const char* good : {"20261118225453", "00000000000000", "99999999999999"}) EXPECT_TRUE(validVersion(good)) << good;
    for (const char* bad : {"", "2026111822545", "202611182254531", "2026111822545a", "+2026111822545",
                            " 20261118225453", "20261118225453\n", "２0261118225453"})
        EXPECT_FALSE(validVersion(bad)) << bad;
}

#ifndef _WIN32  // the XDG folders are a POSIX convention
// Wrap reads the user's cache folder from the environment; these tests set it and put it back.
class WrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"XDG_CACHE_HOME", "HOME"})
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    }
    void TearDown() override {
        ::unsetenv("XDG_CACHE_HOME");
        for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved_;
    LogCapture log;
    http::HandlerPtr builtInSite = std::make_shared<SiteHandler>();
};

TEST_F(WrapTest, ScansTheStoreBelowTheUserCacheFolder) {
    fixture::TempDir cache;
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    auto root = storeFolder();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, cache.path() + "/Corvane/OfflineDocs/content-v1");
    fs::create_directories(*root);
    fixture::writePackage(*root + "/20270101000000.zip", fixture::completeSite("<p>stored</p>"));

    auto handler = Wrap(kBuiltIn, builtInSite, builder());
    auto r = std::dynamic_pointer_cast<reader>(handler);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->root, *root);
    EXPECT_TRUE(r->base.ends_with("/offline-docs/resources/v1/")) << r->base;
    EXPECT_EQ(r->client.config().timeout, std::chrono::seconds(600));
    EXPECT_EQ(r->version, "20270101000000");
    EXPECT_EQ(homePage(*r), "<p>stored</p>");
}

TEST_F(WrapTest, WithoutUpdateLayerWhenVersionIsInvalidOrCacheFolderUnknown) {
    fixture::TempDir cache;
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    EXPECT_EQ(Wrap("2026111822545", builtInSite, builder()), builtInSite);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fs::is_empty(cache.path()));

    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(Wrap(kBuiltIn, builtInSite, builder()), builtInSite);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" neither $XDG_CACHE_HOME nor $HOME are defined\n")) << lines[0];
}
#else
// On Windows the user's cache folder is %LocalAppData%; these tests set it and put it back.
class WrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const wchar_t* v = ::_wgetenv(L"LocalAppData")) saved_ = v;
    }
    void TearDown() override { ::_wputenv_s(L"LocalAppData", saved_.c_str()); }
    std::wstring saved_;
    LogCapture log;
    http::HandlerPtr builtInSite = std::make_shared<SiteHandler>();
};

TEST_F(WrapTest, ScansTheStoreBelowLocalAppData) {
    // A folder name outside the system's ANSI code page: the platform layer must read the variable wide.
    fixture::TempDir temp;
    const std::string cache = temp / "本地数据";
    ASSERT_TRUE(platform::makeDirs(cache));
    ::_wputenv_s(L"LocalAppData", fs::path(std::u8string(cache.begin(), cache.end())).c_str());
    auto root = storeFolder();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, cache + "\\Corvane\\OfflineDocs\\content-v1");
    ASSERT_TRUE(platform::makeDirs(*root));
    fixture::writePackage(*root + "\\20270101000000.zip", fixture::completeSite("<p>stored</p>"));

    auto r = std::dynamic_pointer_cast<reader>(Wrap(kBuiltIn, builtInSite, builder()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->root, *root);
    EXPECT_EQ(r->version, "20270101000000");
    EXPECT_EQ(homePage(*r), "<p>stored</p>");
}

TEST_F(WrapTest, WithoutUpdateLayerWhenLocalAppDataIsUndefined) {
    ::_wputenv_s(L"LocalAppData", L"");  // an empty value removes the variable
    EXPECT_EQ(Wrap(kBuiltIn, builtInSite, builder()), builtInSite);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" %LocalAppData% is not defined\n")) << lines[0];
}
#endif

}  // namespace
}  // namespace docupdate
