/*
 * Builds small site archives on disk, opens them as packages and compares what can be read with
 * what went in. The usual path runs from fixture::completeSite and fixture::writePackage through
 * openSite to open, which hands out a file with stat and readAll. Errors come at two stages:
 * openSite refuses an archive whose structure is broken, while damaged content is noticed when the
 * entry is read.
 */
#include "zip/zip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "docupdate/reader.h"
#include "package_fixture.h"

namespace docupdate {
namespace {

using fixture::file;

// Either failure becomes the returned text, so a comparison with the expected content fails and
// prints the reason.
std::string readAllOf(const zip::Package& pkg, std::string_view name) {
    auto f = pkg.open(name);
    if (!f) return "open failed: " + f.error().text;
    auto data = (*f)->readAll();
    if (!data) return "read failed: " + data.error().text;
    return std::string(*data);
}

// The same small site, written as a plain archive, with Zip64 records, and behind an archive comment
// (the end record is then found by searching back from the end of the file).
TEST(ZipPackage, ReadsFilesAndImpliedFoldersInEveryLayout) {
    struct Layout {
        const char* what;
        zip::WriteOptions opts;
    };
    // The length field of an archive comment has 16 bits, so 60000 still fits. The 22-byte end
    // record then starts 60022 bytes before the end of the file.
    std::string longComment(60000, 'c');
    const Layout layouts[] = {
        {"plain", {}},
        {"zip64", {.forceZip64 = true, .comment = {}}},
        {"comment", {.comment = longComment}},
        {"zip64 and comment", {.forceZip64 = true, .comment = "release notes"}},
    };
    fixture::TempDir dir;
    std::string big(70000, 'x');
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        auto entries = fixture::completeSite();
        entries.push_back(file("de/docs/handbook/index.html", "<p>Handbuch</p>"));
        entries.push_back(file("assets/big.bin", big));
        // An empty entry must read as success with no bytes; a failure would make readAllOf return
        // a message instead.
        entries.push_back(file("empty.txt", ""));
        auto path = fixture::writePackage(dir / "p.zip", entries, l.opts);

        auto pkg = openSite(path);
        ASSERT_TRUE(pkg) << pkg.error().text;
        EXPECT_EQ(readAllOf(**pkg, "de/docs/handbook/index.html"), "<p>Handbuch</p>");
        EXPECT_EQ(readAllOf(**pkg, "assets/big.bin"), big);
        EXPECT_EQ(readAllOf(**pkg, "empty.txt"), "");

        auto f = (*pkg)->open("assets/big.bin");
        ASSERT_TRUE(f);
        auto info = (*f)->stat();
        ASSERT_TRUE(info);
        EXPECT_FALSE(info->isDir);
        EXPECT_EQ(info->size, big.size());
        EXPECT_EQ(info->modTime, 1795042492);

        // "." is the root. A folder opens and has a stat, but reading it is an error.
        for (const char* folder : {".", "de", "de/docs", "de/docs/handbook", "assets", "docs"}) {
            auto d = (*pkg)->open(folder);
            ASSERT_TRUE(d) << folder;
            EXPECT_TRUE((*d)->stat()->isDir) << folder;
            EXPECT_FALSE((*d)->readAll()) << folder;
        }
        // Lookup takes exact names and tidies nothing up, so extra slashes and dot parts are
        // refused. "de/docs/hand" is only the beginning of a folder name, which a plain prefix
        // comparison would accept.
        for (const char* bad : {"missing.html", "de/docs/hand", "/index.html", "docs/", "docs//handbook", "./index.html",
                                "de/../index.html", ""}) {
            EXPECT_FALSE((*pkg)->open(bad)) << bad;
        }
    }
}

TEST(ZipPackage, ChecksumMismatchFailsWhenTheEntryIsRead) {
    fixture::TempDir dir;
    auto entries = fixture::completeSite();
    auto bad = file("docs/broken.html", "payload");
    // The payload stays whole and only the recorded checksum is set, so nothing but the CRC
    // comparison can fail.
    bad.recordedCrc = 0x12345678;
    entries.push_back(bad);
    auto pkg = openSite(fixture::writePackage(dir / "p.zip", entries));
    ASSERT_TRUE(pkg) << pkg.error().text;  // the data is not read while the package is validated
    auto f = (*pkg)->open("docs/broken.html");
    ASSERT_TRUE(f);
    auto data = (*f)->readAll();
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().text, zip::kErrChecksum);
    EXPECT_EQ(readAllOf(**pkg, "index.html"), "<p>home</p>");
}

TEST(ZipPackage, DamagedArchivesAreRefused) {
    fixture::TempDir dir;
    auto good = fixture::readFile(fixture::writePackage(dir / "good.zip", fixture::completeSite()));
    std::string shortDirectory = good;
    // Announce one record more than the directory holds.
    std::size_t end = shortDirectory.rfind(std::string("PK\x05\x06", 4));
    // Offsets 8 and 10 of the end record hold the entry count for this disk and the total, low
    // byte first. Both change together so that they still agree and only the directory contradicts
    // them.
    shortDirectory[end + 8] += 1;
    shortDirectory[end + 10] += 1;
    // And one record fewer than it holds.
    std::string longDirectory = good;
    longDirectory[end + 8] -= 1;
    longDirectory[end + 10] -= 1;
    // The first cut leaves a fragment of the end record. The second drops the first third of the
    // file: the end record is intact, but the directory offset in it no longer fits.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"not a zip", std::string(4096, 'a')},
        {"cut before the end record", good.substr(0, good.size() - 10)},
        {"cut inside the data", good.substr(good.size() / 3)},
        {"count beyond the directory", shortDirectory},
        {"count short of the directory", longDirectory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::writeFile(dir / "bad.zip", c.bytes);
        auto pkg = openSite(dir / "bad.zip");
        ASSERT_FALSE(pkg);
        EXPECT_EQ(pkg.error().text, zip::kErrFormat);
    }
    auto missing = openSite(dir / "absent.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::make_error_code(std::errc::no_such_file_or_directory));
}

// Every single damaged byte, in the data, the headers, the directory or the end records, gives an error or a
// package whose reads stay inside the file (the sanitizers see the difference) and give back exactly the
// bytes of one original entry: the CRC-32 catches damaged data, and the bounds keep a damaged offset or
// size from reading anything else.
TEST(ZipPackage, AnyDamagedByteIsHandledSafely) {
    fixture::TempDir dir;
    auto entries = fixture::completeSite();
    entries.push_back(file("docs/a.html", "abc"));
    std::set<std::string> originals;
    // Contents are collected without their names, since a damaged name or offset may make an entry
    // show another entry's content, which this test accepts.
    for (const auto& e : entries) originals.insert(std::string(e.data));
    for (bool zip64 : {false, true}) {
        std::string good = fixture::readFile(fixture::writePackage(dir / "good.zip", entries, {.forceZip64 = zip64, .comment = {}}));
        for (std::size_t i = 0; i < good.size(); ++i) {
            // The masks flip the lowest bit, the highest bit and all eight: 0x50 becomes 0x51,
            // 0xD0 and 0xAF.
            for (unsigned char flip : {0x01, 0x80, 0xFF}) {
                std::string bad = good;
                bad[i] = static_cast<char>(bad[i] ^ flip);
                fixture::writeFile(dir / "bad.zip", bad);
                auto pkg = openSite(dir / "bad.zip");
                if (!pkg) continue;
                for (const auto& e : (*pkg)->entries()) {
                    auto data = (*pkg)->readEntry(e);
                    if (data) {
                        EXPECT_TRUE(originals.count(*data)) << "byte " << i << " ^ " << int(flip) << ": read "
                                                            << ::testing::PrintToString(*data);
                    }
                    auto opened = (*pkg)->open(e.name);
                    if (!opened) continue;
                    auto bytes = (*opened)->readAll();
                    if (bytes) {
                        EXPECT_TRUE(originals.count(std::string(*bytes))) << "byte " << i << " ^ " << int(flip);
                    }
                }
            }
        }
    }
}

TEST(ZipPackage, NameSharedByTwoEntriesOrByAFileAndAFolderCannotBeOpened) {
    fixture::TempDir dir;
    auto entries = fixture::completeSite();
    entries.push_back(file("twice.html", "one"));
    entries.push_back(file("twice.html", "two"));
    entries.push_back(file("docs/guide", "a file"));
    entries.push_back(file("docs/guide/page.html", "inside"));
    auto pkg = openSite(fixture::writePackage(dir / "p.zip", entries));
    // Clashing names do not stop the package from opening; only looking up such a name fails. The
    // page below docs/guide has a name of its own and stays reachable.
    ASSERT_TRUE(pkg) << pkg.error().text;
    EXPECT_FALSE((*pkg)->open("twice.html"));
    EXPECT_FALSE((*pkg)->open("docs/guide"));
    EXPECT_EQ(readAllOf(**pkg, "docs/guide/page.html"), "inside");
}

TEST(ZipPackage, ReadsAfterCloseFail) {
    fixture::TempDir dir;
    auto pkg = openSite(fixture::writePackage(dir / "p.zip", fixture::completeSite()));
    ASSERT_TRUE(pkg);
    // Opened before the close, so the test shows that a file already handed out stops working too.
    auto f = (*pkg)->open("index.html");
    ASSERT_TRUE(f);
    (*pkg)->close();
    EXPECT_FALSE((*f)->readAll());
}

// Many requests read one open package at once: positioned reads, no shared cursor.
TEST(ZipPackage, ManyThreadsReadOnePackageAtOnce) {
    fixture::TempDir dir;
    auto entries = fixture::completeSite();
    std::vector<std::string> bodies;
    // Lengths run from 1000 to 7111 and none repeats, so content taken from the wrong page is
    // noticed even where the letter comes round again after 26.
    for (int i = 0; i < 64; ++i) bodies.push_back(std::string(1000 + i * 97, static_cast<char>('a' + i % 26)));
    for (int i = 0; i < 64; ++i) entries.push_back(file("pages/p" + std::to_string(i) + ".html", bodies[i]));
    auto pkg = openSite(fixture::writePackage(dir / "p.zip", entries));
    ASSERT_TRUE(pkg) << pkg.error().text;
    sitetree::TreePtr tree = *pkg;

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // t is captured by value because the loop goes on changing it. The other captures are
        // references and stay valid until the joins below.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 300; ++k) {
                // Since 7 and 64 share no factor, 64 steps take a thread through all the pages.
                // Thread 1 starts at 31 and goes on to 38.
                int i = (t * 31 + k * 7) % 64;
                auto f = tree->open("pages/p" + std::to_string(i) + ".html");
                if (!f) {
                    ++wrong;
                    continue;
                }
                auto data = (*f)->readAll();
                if (!data || *data != bodies[i]) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace docupdate
