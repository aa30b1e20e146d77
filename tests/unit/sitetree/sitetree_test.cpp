/*
 * Checks the rule for tree paths, then the tree that serves a real folder, then sub-trees cut from
 * it. The path table needs no files; the other tests share a fixture that builds a small site on
 * disk for each test and removes it afterwards. Reads go through open, which yields a file object
 * or an error, and then through stat or readAll on that object. A secret file lies beside the
 * site, so a name that climbs out of the folder would find something real.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../support/temp_folder.h"
#include "sitetree/sitetree.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(ValidPath, Table) {
    struct Case {
        std::string name;
        bool valid;
    };
    // Dots are refused only as a whole segment: "a..b" and "..." are ordinary names, while "x/./y"
    // and "x/../y" are not. The single exception is "." by itself, the root.
    const Case cases[] = {
        {".", true},          {"x", true},         {"x/y", true},      {"de/docs/handbook/index.html", true},
        {".DS_Store", true},  {"a..b", true},      {"...", true},      {"\xC3\xA9t\xC3\xA9", true},
        {"", false},          {"/", false},        {"/x", false},      {"x/", false},
        {"x//y", false},      {"./x", false},      {"x/.", false},     {"x/./y", false},
        {"..", false},        {"../x", false},     {"x/../y", false},  {"x/..", false},
        {"\xFF", false},      {"a\xC3", false},    {"\xC0\xAF", false},  // stray byte, cut short, overlong "/"
        {"\xED\xA0\x80", false},                                         // a surrogate
    };
    // PrintToString escapes the bytes that aren't valid text, so a failure message stays readable.
    for (const Case& c : cases) EXPECT_EQ(sitetree::validPath(c.name), c.valid) << testing::PrintToString(c.name);
}

// A small site in a fresh temporary folder:
//   index.html  docs/handbook/index.html  empty  secret.txt (beside the site, not in it)
class FolderTreeTest : public testing::Test {
protected:
    void SetUp() override {
        base_ = testsupport::freshFolder("sitetree-test");
        // With an empty base the site would be created relative to the working directory. A fatal
        // failure in SetUp also keeps gtest from running the test body.
        ASSERT_FALSE(base_.empty());
        root_ = base_ / "site";
        fs::create_directories(root_ / "docs" / "handbook");
        write(root_ / "index.html", "<html>home</html>");
        write(root_ / "docs" / "handbook" / "index.html", "handbook");
        write(root_ / "empty", "");
        write(base_ / "secret.txt", "secret");
        // Must follow the write, which would set the time anew. The file clock may have its own
        // epoch, hence the conversion from system time.
        fs::last_write_time(root_ / "index.html",
                            std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
        tree_ = sitetree::folderTree(root_.string());
    }
    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

    // Returns an error as text in parentheses, so that a caller can compare one string and a
    // mismatch shows the cause. The bytes are copied into a string before the file object goes
    // away at the end of the function.
    std::string readAll(const sitetree::Tree& tree, std::string_view name) {
        auto f = tree.open(name);
        if (!f) return "(open failed: " + f.error().text + ")";
        auto bytes = (*f)->readAll();
        if (!bytes) return "(read failed: " + bytes.error().text + ")";
        return std::string(*bytes);
    }

    fs::path base_, root_;
    sitetree::TreePtr tree_;
};

TEST_F(FolderTreeTest, OpensFilesAndFolders) {
    EXPECT_EQ(readAll(*tree_, "index.html"), "<html>home</html>");
    EXPECT_EQ(readAll(*tree_, "docs/handbook/index.html"), "handbook");
    EXPECT_EQ(readAll(*tree_, "empty"), "");

    auto f = tree_->open("index.html");
    ASSERT_TRUE(f.has_value());
    auto info = (*f)->stat();
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->isDir);
    // "<html>" is 6 bytes, "home" 4 and "</html>" 7.
    EXPECT_EQ(info->size, 17u);
    EXPECT_EQ(info->modTime, 1700000000);

    for (const char* folder : {".", "docs", "docs/handbook"}) {
        auto d = tree_->open(folder);
        ASSERT_TRUE(d.has_value()) << folder;
        EXPECT_TRUE((*d)->stat()->isDir) << folder;
        EXPECT_FALSE((*d)->readAll().has_value()) << folder;
    }
}

TEST_F(FolderTreeTest, RejectsMissingAndInvalidNames) {
    // Several of these would lead to an existing file if the system resolved them, such as
    // "docs/../index.html" or the absolute path, so they must be refused for their form. The s
    // suffix keeps the embedded NUL: the name has 15 characters, where a plain C string would stop
    // after "index.html" and open the page.
    const std::string names[] = {
        "missing.html", "docs/missing", "index.html/x",
        // Names that would reach outside the folder or mean another file to the system.
        "/index.html", "../secret.txt", "docs/../../secret.txt", "docs/../index.html", "./index.html",
        "docs/", "", "index.html\0.png"s, root_.string() + "/index.html",
    };
    for (const std::string& name : names) EXPECT_FALSE(tree_->open(name).has_value()) << testing::PrintToString(name);
}

TEST_F(FolderTreeTest, SubTreePrefixesAndKeepsToItsFolder) {
    auto docs = sitetree::subTree(tree_, "docs");
    ASSERT_TRUE(docs.has_value());
    EXPECT_EQ(readAll(**docs, "handbook/index.html"), "handbook");
    auto self = (*docs)->open(".");
    ASSERT_TRUE(self.has_value());
    EXPECT_TRUE((*self)->stat()->isDir);
    // "../index.html" is a file of the parent, but no valid name of the sub-tree.
    EXPECT_FALSE((*docs)->open("../index.html").has_value());
    EXPECT_FALSE((*docs)->open("/handbook/index.html").has_value());

    // Prefixes add up: "index.html" here is docs/handbook/index.html in the first tree. A sub-tree
    // of "." adds none.
    auto nested = sitetree::subTree(*docs, "handbook");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(readAll(**nested, "index.html"), "handbook");

    auto whole = sitetree::subTree(tree_, ".");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(readAll(**whole, "index.html"), "<html>home</html>");

    // "missing" and "index.html" are valid names that aren't folders; the others fail as names.
    for (const char* bad : {"missing", "index.html", "docs/", "/docs", "..", ""})
        EXPECT_FALSE(sitetree::subTree(tree_, bad).has_value()) << bad;
}

// Eight threads read through one shared tree, 320 reads when all match. The large file gives the
// reads time to overlap. Workers only count mismatches in an atomic, and the test checks the total
// after the joins.
TEST_F(FolderTreeTest, ConcurrentReads) {
    std::string big(1 << 20, 'z');
    write(root_ / "big.bin", big);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (readAll(*tree_, "big.bin") != big || readAll(*tree_, "index.html") != "<html>home</html>") ++wrong;
        });
    // The threads use big and wrong by reference, so they must end before these locals do.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
