// The site pack: a small folder packed with the real packer, then read back through the tree interface.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sitetree/pack.h"

namespace {

namespace fs = std::filesystem;

// Parent folders are created first because std::ofstream doesn't create them. The temporary stream
// closes at the end of its statement, so the file is complete on disk before the function returns.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces become a default-constructed iterator, which marks the end of the stream.
    // istreambuf_iterator reads raw characters, so white space and NUL bytes in a pack are kept.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Names that sort differently by full path than folder by folder ("a-b" < "a/..." < "a.b" byte-wise), a
// name outside ASCII, an empty file, an empty folder and a dot file.
class PackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own name is part of the folder name, so two tests of this fixture don't write
        // into each other's folder.
        dir_ = fs::temp_directory_path() / ("pack_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier run would add its files to the pack and upset the exact
        // counts checked below.
        fs::remove_all(dir_);
        writeFile(dir_ / "in/index.html", "<h1>home</h1>");
        // This file and the next hold the same 12 bytes in different folders, which is what the
        // shared-content test relies on.
        writeFile(dir_ / "in/a/x.txt", "shared bytes");
        writeFile(dir_ / "in/de/a/x.txt", "shared bytes");
        writeFile(dir_ / "in/a-b", "dash");
        writeFile(dir_ / "in/a.b", "dot");
        writeFile(dir_ / "in/caf\xc3\xa9/menu.txt", "menu");
        writeFile(dir_ / "in/empty", "");
        writeFile(dir_ / "in/.nojekyll", "");
        // No file lies below c, so these three folders reach the pack only if folders are recorded
        // for themselves and not derived from file names.
        fs::create_directories(dir_ / "in/c/d/e");
        // The pack lies beside "in", not inside it, so a second writePack doesn't pack the first
        // one's output.
        pack_ = (dir_ / "site.pack").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the pack, loads it into bytes_ and opens a tree over that buffer. Failures are
    // recorded with EXPECT because gtest's ASSERT macros need a function returning void; a failed
    // open gives a null pointer, so callers assert the result before using it.
    sitetree::TreePtr packAndOpen() {
        auto stats = sitetree::writePack((dir_ / "in").string(), pack_, "site");
        EXPECT_TRUE(stats) << stats.error().text;
        bytes_ = std::make_shared<std::string>(readFile(pack_));
        // The buffer goes in both as the bytes to read and as a shared pointer. It also stays in
        // bytes_, so that a test can compare addresses with it or copy it for damage.
        auto tree = sitetree::openPack(*bytes_, bytes_);
        EXPECT_TRUE(tree) << tree.error().text;
        return tree ? *tree : nullptr;
    }

    fs::path dir_;
    std::string pack_;
    std::shared_ptr<std::string> bytes_;
};

TEST_F(PackTest, LooksUpFilesFoldersAndRejectsTheRest) {
    auto tree = packAndOpen();
    ASSERT_TRUE(tree);

    // content is null for names that must not open. The loop leaves such a case before it compares
    // contents, so the null never reaches std::strlen.
    struct Case {
        const char* name;
        bool opens;
        bool isDir;
        const char* content;
    };
    // "." is the root above the top folder and "site" the top folder itself. Names therefore carry
    // the "site/" prefix, and "index.html" alone finds nothing.
    const Case cases[] = {
        {".", true, true, ""},
        {"site", true, true, ""},
        {"site/index.html", true, false, "<h1>home</h1>"},
        {"site/a", true, true, ""},
        {"site/a/x.txt", true, false, "shared bytes"},
        {"site/a-b", true, false, "dash"},
        {"site/a.b", true, false, "dot"},
        {"site/caf\xc3\xa9/menu.txt", true, false, "menu"},
        {"site/empty", true, false, ""},
        {"site/.nojekyll", true, false, ""},
        {"site/c/d/e", true, true, ""},
        // missing: a prefix of a name, a name with more after it, neighbours in the sort order
        {"sit", false, false, nullptr},
        {"site/a/x", false, false, nullptr},
        {"site/a/x.txt/more", false, false, nullptr},
        {"site/a-", false, false, nullptr},
        {"site/zzz", false, false, nullptr},
        {"index.html", false, false, nullptr},
        // not tree paths
        {"", false, false, nullptr},
        {"/site", false, false, nullptr},
        {"site/", false, false, nullptr},
        {"site//a", false, false, nullptr},
        {"site/./a", false, false, nullptr},
        {"site/../site/a", false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = tree->open(c.name);
        // A failed ASSERT returns from the whole test, so later names aren't tried; the trace
        // above says which name it was.
        ASSERT_EQ(file.has_value(), c.opens);
        if (!c.opens) continue;
        auto info = (*file)->stat();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->isDir, c.isDir);
        // The files were written moments ago, yet the tree must report 0: a pack gives no
        // modification times, for files or folders.
        EXPECT_EQ(info->modTime, 0);
        auto bytes = (*file)->readAll();
        if (c.isDir) {
            // Reading a folder has to be an error, which keeps it distinct from an empty file,
            // whose read succeeds with no bytes.
            EXPECT_FALSE(bytes);
            continue;
        }
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, c.content);
        EXPECT_EQ(info->size, std::strlen(c.content));
    }
}

TEST_F(PackTest, StoresIdenticalContentsOnceAndReadsInPlace) {
    auto tree = packAndOpen();
    ASSERT_TRUE(tree);
    auto a = tree->open("site/a/x.txt");
    auto b = tree->open("site/de/a/x.txt");
    ASSERT_TRUE(a && b);
    auto bytesA = (*a)->readAll();
    auto bytesB = (*b)->readAll();
    ASSERT_TRUE(bytesA && bytesB);
    // Equal addresses, not merely equal text, show that both names lead to one stored content.
    EXPECT_EQ(bytesA->data(), bytesB->data());
    // A view of the pack itself, not a copy.
    EXPECT_GE(bytesA->data(), bytes_->data());
    EXPECT_LE(bytesA->data() + bytesA->size(), bytes_->data() + bytes_->size());
    // The first and the last occurrence coincide, so the text isn't stored a second time anywhere
    // in the pack.
    EXPECT_EQ(bytes_->find("shared bytes"), bytes_->rfind("shared bytes"));

    // Packs the same folder again just to get the counts, which packAndOpen doesn't return. The
    // open tree reads from memory, so overwriting the file doesn't disturb it.
    auto stats = sitetree::writePack((dir_ / "in").string(), pack_, "site");
    ASSERT_TRUE(stats);
    // index.html, the two x.txt, a-b, a.b, menu.txt, empty and .nojekyll make 8. Each of the two
    // duplicate pairs saves one content, which leaves 6.
    EXPECT_EQ(stats->files, 8u);
    EXPECT_EQ(stats->contents, 6u);  // the two copies share one content, the two empty files another
    EXPECT_EQ(stats->folders, 9u);   // the root, site, a, de, de/a, the café folder, c, c/d, c/d/e
}

TEST_F(PackTest, SubTreeOfTheTopFolder) {
    auto tree = packAndOpen();
    ASSERT_TRUE(tree);
    auto site = sitetree::subTree(tree, "site");
    ASSERT_TRUE(site) << site.error().text;
    auto page = (*site)->open("index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(*(*page)->readAll(), "<h1>home</h1>");
    auto root = (*site)->open(".");
    ASSERT_TRUE(root);
    EXPECT_TRUE((*root)->stat()->isDir);
    // Inside the sub-tree this name would mean site/site/index.html, which doesn't exist. The last
    // check shows that a file can't serve as a sub-tree's root.
    EXPECT_FALSE((*site)->open("site/index.html"));
    EXPECT_FALSE(sitetree::subTree(tree, "site/index.html"));
}

// Damaged bytes fail to open or fail the lookup; they never read outside the pack.
TEST_F(PackTest, RejectsDamagedPacks) {
    ASSERT_TRUE(packAndOpen());
    const std::string good = *bytes_;
    sitetree::PackHeader header;
    // Copied with memcpy rather than read through a cast pointer, since a string's buffer promises
    // no alignment for the struct.
    std::memcpy(&header, good.data(), sizeof header);

    // Returns a damaged copy: change edits a copy of the header, which then overwrites the start
    // of a copy of the pack. good and header stay intact for the next case.
    auto withHeader = [&](auto change) {
        std::string bytes = good;
        sitetree::PackHeader h = header;
        change(h);
        std::memcpy(bytes.data(), &h, sizeof h);
        return bytes;
    };
    // The cases cover truncation, a wrong start of equal length, and header fields that disagree
    // with the real size. The all-ones namesSize tests for overflow: in 64-bit arithmetic an
    // offset of 64 plus that size wraps to 63, so a bounds check that merely adds the two would
    // pass.
    const std::string broken[] = {
        "",
        good.substr(0, 40),
        good.substr(0, good.size() - 1),
        "NOTAPACK" + good.substr(8),
        withHeader([](auto& h) { h.formatVersion = 2; }),
        withHeader([](auto& h) { h.entryCount = 0x10000000; }),
        withHeader([](auto& h) { h.namesSize = ~0ull; }),
        withHeader([](auto& h) { h.dataOffset = h.packSize + 1; }),
    };
    for (const auto& bytes : broken) {
        EXPECT_FALSE(sitetree::openPack(bytes)) << bytes.size();
    }

    // A record pointing past the data or the names: the lookup fails.
    auto withEntry = [&](std::string_view name, auto change) {
        std::string bytes = good;
        for (std::uint32_t i = 0; i < header.entryCount; ++i) {
            sitetree::PackEntry e;
            char* at = bytes.data() + header.tableOffset + i * sizeof e;
            std::memcpy(&e, at, sizeof e);
            if (std::string_view(good).substr(header.namesOffset + e.nameOffset, e.nameSize) == name) {
                change(e);
                std::memcpy(at, &e, sizeof e);
            }
        }
        return bytes;
    };
    const std::string badData = withEntry("site/index.html", [&](auto& e) {
        // The content now starts exactly where the data ends, so its single byte is the first one
        // outside.
        e.dataOffset = header.dataSize;
        e.size = 1;
    });
    auto tree = sitetree::openPack(badData);
    // Opening still succeeds because the bad record is noticed at lookup, and the other files stay
    // readable. badData must outlive the tree, which was given no owner for the bytes.
    ASSERT_TRUE(tree);
    EXPECT_FALSE((*tree)->open("site/index.html"));
    EXPECT_TRUE((*tree)->open("site/a/x.txt"));

    const std::string badName = withEntry("site", [&](auto& e) {
        e.nameOffset = std::uint32_t(header.namesSize);
        e.nameSize = 1;
    });
    tree = sitetree::openPack(badName);
    ASSERT_TRUE(tree);
    EXPECT_FALSE((*tree)->open("site"));
}

// A failed write must leave neither the target nor a ".part" file beside it. The loop then uses a
// folder that exists, so that the top name is what is being tested.
TEST(PackWrite, FailsWithoutItsFolderOrWithABadTop) {
    auto out = (fs::temp_directory_path() / "pack_write_missing.pack").string();
    EXPECT_FALSE(sitetree::writePack("/nonexistent/site/folder", out, "site"));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".part"));
    for (const char* top : {"", "/site", "a//b", "..", "site/"}) {
        EXPECT_FALSE(sitetree::writePack(fs::temp_directory_path().string(), out, top)) << top;
    }
}

}  // namespace
