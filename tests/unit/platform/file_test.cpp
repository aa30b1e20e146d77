// The file API on real files, in folders whose names are not ASCII.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Going through u8string makes the path read the bytes as UTF-8; from a plain std::string, Windows
// would decode them in its narrow code page.
fs::path native(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// A file that cannot be opened also gives an empty string, so comparing with "" does not prove
// that the file exists.
std::string contents(const std::string& path) {
    std::ifstream in(native(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the file or empties an existing one. The stream closes on return, so the bytes can be
// read back by the next call.
void put(const std::string& path, std::string_view bytes) {
    std::ofstream out(native(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sorted so that comparisons do not depend on the order of the listing. A failed listing is
// recorded as a test failure and gives an empty vector, and the test goes on.
std::vector<std::string> names(const std::string& folder) {
    auto listed = platform::listFolder(folder);
    EXPECT_TRUE(listed) << listed.error().text;
    std::vector<std::string> out;
    if (listed)
        for (const auto& e : *listed) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

// A fresh folder of the test's own below the system's temporary folder, removed at the end.
class FileApi : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = platform::makeUniqueFolder(fs::temp_directory_path().string(), "corvane-file-test-");
        ASSERT_TRUE(made) << made.error().text;
        root_ = *made;
    }
    // Runs after the locals of the test body are destroyed, so files they held open are closed
    // before the folder is removed.
    void TearDown() override {
        auto removed = platform::removeAll(root_);
        EXPECT_TRUE(removed) << removed.error().text;
        EXPECT_FALSE(fs::exists(native(root_)));
    }
    // Joins the parts one by one below root_, so at({"a", "b"}) names b inside a. It builds the
    // name without creating anything.
    std::string at(std::initializer_list<std::string_view> parts) const {
        std::string path = root_;
        for (auto p : parts) path = platform::joinPath({path, p});
        return path;
    }
    std::string root_;
};

TEST_F(FileApi, CreateNewNeverOpensAnExistingFileOrLink) {
    const std::string existing = at({"existing"});
    put(existing, "old");
    auto again = platform::File::createNew(existing);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, std::errc::file_exists) << again.error().text;
    EXPECT_EQ(contents(existing), "old");

    // The link's target does not exist. An open that followed the link would create "nowhere",
    // which is why the target is checked as well as the result. Where links cannot be made, ec is
    // set and this part is left out.
    std::error_code ec;
    fs::create_symlink(native(at({"nowhere"})), native(at({"dangling"})), ec);
    if (!ec) {
        auto viaLink = platform::File::createNew(at({"dangling"}));
        EXPECT_FALSE(viaLink) << "a new file must not be made through a link";
        EXPECT_FALSE(fs::exists(native(at({"nowhere"}))));
    }

    auto missing = platform::File::openForReading(at({"absent"}));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().text;
    // A missing parent folder must be reported as not found too, just like a missing file.
    auto inMissingFolder = platform::File::createNew(at({"absent", "file"}));
    ASSERT_FALSE(inMissingFolder);
    EXPECT_TRUE(platform::isNotFound(inMissingFolder.error())) << inMissingFolder.error().text;
}

// A folder or a FIFO in a file's place is refused at once; a small file is read whole up to its limit.
TEST_F(FileApi, ReadingTakesRegularFilesOnlyAndWithinTheLimit) {
    // POSIX lets a folder be opened for reading, so the refusal has to come from a check of the
    // file's kind.
    ASSERT_TRUE(platform::makeDirs(at({"folder"})));
    EXPECT_FALSE(platform::File::openForReading(at({"folder"})));
    EXPECT_FALSE(platform::readSmallFile(at({"folder"}), 64));
#ifndef _WIN32
    // Opening a FIFO for reading normally waits for a writer. If the call did wait, this test
    // would hang here instead of failing.
    ASSERT_EQ(::mkfifo(at({"fifo"}).c_str(), 0600), 0);
    EXPECT_FALSE(platform::File::openForReading(at({"fifo"}))) << "a FIFO without a writer must not hold the open";
#endif
    // The text is 7 bytes long: a limit of 7 still reads it and 6 gives file_too_large, so the
    // limit is inclusive and nothing is cut short. The "?" makes an error differ from the expected
    // text.
    put(at({"small"}), "zh-Hant");
    EXPECT_EQ(platform::readSmallFile(at({"small"}), 7).value_or("?"), "zh-Hant");
    auto longer = platform::readSmallFile(at({"small"}), 6);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().code, std::errc::file_too_large);
    auto missing = platform::readSmallFile(at({"absent"}), 6);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(platform::isNotFound(missing.error()));
}

// Every call, in folders named in Chinese, Russian and Japanese.
class FileApiNames : public FileApi, public ::testing::WithParamInterface<const char*> {};

TEST_P(FileApiNames, EveryCallTakesUtf8Paths) {
    const std::string folder = at({GetParam(), "子フォルダ"});
    ASSERT_TRUE(platform::makeDirs(folder));
    ASSERT_TRUE(platform::makeDirs(folder)) << "an existing folder is no error";
    EXPECT_TRUE(fs::is_directory(native(folder)));

    // Create, write, sync, read back by position and by the file position.
    const std::string path = platform::joinPath({folder, "页面.html"});
    auto file = platform::File::createNew(path);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->path(), path);
    ASSERT_TRUE(file->write("0123456789"));
    ASSERT_TRUE(file->sync());
    EXPECT_EQ(file->size().value_or(0), 10u);
    char at4[3] = {};
    ASSERT_TRUE(file->readAt(4, at4, 3));
    EXPECT_EQ(std::string(at4, 3), "456");
    EXPECT_FALSE(file->readAt(8, at4, 3)) << "a read past the end is an error";
    ASSERT_TRUE(file->seek(7));
    char rest[8] = {};
    auto n = file->read(rest, sizeof rest);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(rest, *n), "789");
    auto atEnd = file->read(rest, sizeof rest);
    ASSERT_TRUE(atEnd);
    EXPECT_EQ(*atEnd, 0u);
    ASSERT_TRUE(file->close());
    ASSERT_TRUE(file->close()) << "closing a closed file does nothing";
    EXPECT_EQ(contents(path), "0123456789");

    // Moved files keep their handle; the moved-from one is closed.
    auto reading = platform::File::openForReading(path);
    ASSERT_TRUE(reading) << reading.error().text;
    platform::File moved = std::move(*reading);
    EXPECT_FALSE(reading->isOpen());
    char first = 0;
    ASSERT_TRUE(moved.readAt(0, &first, 1));
    EXPECT_EQ(first, '0');
    // Closed before the rename onto its name below: Wine refuses a rename onto an open file.
    ASSERT_TRUE(moved.close());

    // A unique file and a unique folder beside it, both listed with their names and kinds.
    auto unique = platform::File::createUnique(folder, "Документ-");
    ASSERT_TRUE(unique) << unique.error().text;
    auto uniqueFolder = platform::makeUniqueFolder(folder, "作業-");
    ASSERT_TRUE(uniqueFolder) << uniqueFolder.error().text;
    auto listed = platform::listFolder(folder);
    ASSERT_TRUE(listed) << listed.error().text;
    ASSERT_EQ(listed->size(), 3u);
    for (const auto& e : *listed) {
        EXPECT_EQ(e.isFolder, e.name.starts_with("作業-")) << e.name;
        EXPECT_TRUE(e.name == "页面.html" || e.name.starts_with("Документ-") || e.name.starts_with("作業-")) << e.name;
    }

    auto modified = platform::modifiedTime(path);
    ASSERT_TRUE(modified) << modified.error().text;
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *modified), std::chrono::minutes(5));

    // Replace by rename, write whole, remove.
    const std::string other = platform::joinPath({folder, "другой.txt"});
    auto written = platform::writeFileSafely(other, "новый");
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(contents(other), "новый");
    ASSERT_TRUE(platform::renameReplace(other, path));
    EXPECT_EQ(contents(path), "новый");
    EXPECT_FALSE(fs::exists(native(other)));
    ASSERT_TRUE(platform::removeFile(path));
    ASSERT_TRUE(platform::removeFile(path)) << "a missing file is no error";
    EXPECT_FALSE(fs::exists(native(path)));

    ASSERT_TRUE(platform::syncFolder(folder));
    moved = platform::File();
    unique = platform::File();
    ASSERT_TRUE(platform::removeAll(at({GetParam()})));
    EXPECT_FALSE(fs::exists(native(at({GetParam()}))));
}

// The last name also holds a space and a digit.
INSTANTIATE_TEST_SUITE_P(Folders, FileApiNames, ::testing::Values("文档", "Документы", "ドキュメント 1"));

// Eight threads read through one File at once. If readAt moved a shared position, one thread's
// offset could be used for another's read and the pieces would not match.
TEST_F(FileApi, PositionedReadsOfManyThreadsDoNotShareAPosition) {
    std::string data;
    // The letters repeat every 26 bytes, so a piece read from a wrong offset differs from the
    // expected one unless the error is a multiple of 26.
    for (int i = 0; i < 4096; ++i) data += static_cast<char>('a' + i % 26);
    put(at({"data"}), data);
    auto file = platform::File::openForReading(at({"data"}));
    ASSERT_TRUE(file);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts at its own number and steps by 37, so the threads read different,
            // interleaved offsets. The condition keeps each 16-byte piece within the data, since
            // readAt fails past the end.
            for (std::uint64_t off = static_cast<std::uint64_t>(t); off + 16 <= data.size(); off += 37) {
                char piece[16];
                if (!file->readAt(off, piece, sizeof piece) || std::string_view(piece, 16) != std::string_view(data).substr(off, 16))
                    ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Writes longer and then empty content over the old, so a leftover of the earlier text would show.
// The listing at the end also proves that the empty file exists, which its empty content alone
// cannot.
TEST_F(FileApi, WriteFileSafelyReplacesWholeAndLeavesNoTemporaryFile) {
    const std::string path = at({"language"});
    ASSERT_TRUE(platform::writeFileSafely(path, "de"));
    ASSERT_TRUE(platform::writeFileSafely(path, "zh-Hans"));
    EXPECT_EQ(contents(path), "zh-Hans");
    ASSERT_TRUE(platform::writeFileSafely(path, ""));
    EXPECT_EQ(contents(path), "");
    EXPECT_EQ(names(root_), std::vector<std::string>{"language"});
}

TEST_F(FileApi, FailedRenameLeavesTheOldEntryAndNoTemporaryFile) {
    // A folder in the destination's place: the rename onto it fails.
    const std::string path = at({"taken"});
    // The folder is not empty, so replacing it would lose data; the check below looks for the
    // inner folder, not just for the name.
    ASSERT_TRUE(platform::makeDirs(platform::joinPath({path, "inside"})));
    auto st = platform::writeFileSafely(path, "new");
    EXPECT_FALSE(st);
    EXPECT_TRUE(fs::is_directory(native(platform::joinPath({path, "inside"}))));
    EXPECT_EQ(names(root_), std::vector<std::string>{"taken"});

    put(at({"from"}), "from");
    EXPECT_FALSE(platform::renameReplace(at({"from"}), path));
    EXPECT_EQ(contents(at({"from"})), "from");
    // Here the source is missing: the call must fail before it touches the existing destination.
    EXPECT_FALSE(platform::renameReplace(at({"absent"}), at({"from"})));
    EXPECT_EQ(contents(at({"from"})), "from");
}

#ifndef _WIN32
// A file-size limit makes the write fail part way, as a full disk would.
TEST_F(FileApi, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    const std::string path = at({"language"});
    ASSERT_TRUE(platform::writeFileSafely(path, "old"));
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
    // limit returns an error that the code under test can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowers the soft limit and leaves the hard one as it was, so the process may raise it again
    // without special rights.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 4096 bytes against a limit of 1024: the first 1024 can be written before the error comes, so
    // a partly written file has to be cleaned up.
    auto st = platform::writeFileSafely(path, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    // The limit and the handler are restored before the result is checked, because a failed ASSERT
    // leaves the test at once and later tests would run under them.
    ASSERT_FALSE(st);
    // The text names the step that failed, which shows that the write was reached and that it was
    // not creating or renaming a file that went wrong.
    EXPECT_NE(st.error().text.find("write "), std::string::npos) << st.error().text;
    EXPECT_EQ(contents(path), "old");
    EXPECT_EQ(names(root_), std::vector<std::string>{"language"});
}
#endif

// The tree holds a link to a folder outside it. Removing the tree must delete the link as an entry
// and leave the outside folder and its file alone.
TEST_F(FileApi, RemoveAllAndListingDoNotFollowLinks) {
    const std::string outside = at({"outside"});
    ASSERT_TRUE(platform::makeDirs(outside));
    put(platform::joinPath({outside, "keep"}), "kept");
    const std::string tree = at({"树", "sub"});
    ASSERT_TRUE(platform::makeDirs(tree));
    put(platform::joinPath({tree, "file"}), "x");
    std::error_code ec;
    fs::create_directory_symlink(native(outside), native(platform::joinPath({tree, "link"})), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

    auto listed = platform::listFolder(tree);
    ASSERT_TRUE(listed);
    // The link points to a folder but is listed as a non-folder, so a caller that descends by
    // isFolder stays inside the tree.
    for (const auto& e : *listed) EXPECT_FALSE(e.isFolder) << e.name << " is a link or a file";

    ASSERT_TRUE(platform::removeAll(at({"树"})));
    EXPECT_FALSE(fs::exists(native(at({"树"}))));
    EXPECT_EQ(contents(platform::joinPath({outside, "keep"})), "kept");
    ASSERT_TRUE(platform::removeAll(at({"树"}))) << "a missing tree is no error";
}

}  // namespace

namespace {

// Calls that refuse links never reach what a link points to; makeOwnFolder removes whatever is in the
// folder's place as an entry and makes the folder.
TEST_F(FileApi, LinksAreRefusedOrReplacedWhereAFolderOfOursBelongs) {
    const std::string outside = at({"outside"});
    ASSERT_TRUE(platform::makeDirs(outside));
    put(platform::joinPath({outside, "keep"}), "kept");
    std::error_code ec;
    fs::create_directory_symlink(native(outside), native(at({"folder-link"})), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    fs::create_symlink(native(platform::joinPath({outside, "keep"})), native(at({"file-link"})), ec);
    ASSERT_FALSE(ec) << ec.message();

    EXPECT_FALSE(platform::listFolder(at({"folder-link"}), platform::Links::refuse));
    EXPECT_EQ(names(at({"folder-link"})), std::vector<std::string>{"keep"}) << "followed when asked to";
    EXPECT_FALSE(platform::File::openForReading(at({"file-link"}), platform::Links::refuse));
    EXPECT_FALSE(platform::readSmallFile(at({"file-link"}), 100, platform::Links::refuse));
    // The same file reads well without the refusal, so the failures above come from the link and
    // not from the file or the limit.
    EXPECT_EQ(*platform::readSmallFile(at({"file-link"}), 100), "kept");

    put(at({"a-file"}), "in the way");
    ASSERT_TRUE(platform::makeDirs(at({"ours"})));
    put(at({"ours", "inside"}), "stays");
    // One name for each thing that can be in the way: a link to a folder, a link to a file, a
    // plain file, a real folder and nothing at all.
    for (const char* name : {"folder-link", "file-link", "a-file", "ours", "missing"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(platform::makeOwnFolder(at({name})));
        // symlink_status looks at the entry itself. Following it would let a link to a folder that
        // was left in place pass as a folder.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(native(at({name})))));
    }
    // An empty listing proves that this is a new folder: through the old link it would show
    // "keep".
    EXPECT_EQ(names(at({"folder-link"})), std::vector<std::string>{});
    // A real folder already in place is kept with its contents; the other kinds of entry are
    // replaced.
    EXPECT_EQ(contents(at({"ours", "inside"})), "stays");
    EXPECT_EQ(names(outside), std::vector<std::string>{"keep"});
    EXPECT_EQ(contents(platform::joinPath({outside, "keep"})), "kept");
}

// A held folder is left by removeUnheldFolder (a second descriptor or handle of this process counts as
// another holder, as one of another process would); an unheld one goes with everything in it.
TEST_F(FileApi, OnlyUnheldFoldersAreRemoved) {
    auto held = platform::HeldFolder::make(root_, "work-");
    ASSERT_TRUE(held) << held.error().text;
    put(platform::joinPath({held->path(), "data"}), "busy");
    ASSERT_TRUE(platform::makeDirs(at({"left", "deep"})));
    put(at({"left", "deep", "data"}), "abandoned");

    auto busy = platform::removeUnheldFolder(held->path());
    ASSERT_TRUE(busy) << busy.error().text;
    EXPECT_FALSE(*busy);
    EXPECT_EQ(contents(platform::joinPath({held->path(), "data"})), "busy");
    auto left = platform::removeUnheldFolder(at({"left"}));
    ASSERT_TRUE(left) << left.error().text;
    EXPECT_TRUE(*left);
    EXPECT_FALSE(fs::exists(native(at({"left"}))));

    const std::string path = held->path();
    held->remove();
    EXPECT_FALSE(fs::exists(native(path)));
}

#ifndef _WIN32
// Private files are the user's alone; shared ones (what a web server serves) 0666 less the umask.
TEST_F(FileApi, NewFilesTakeTheirMode) {
    const mode_t mask = ::umask(022);
    auto privateFile = platform::File::createNew(at({"private"}));
    auto sharedFile = platform::File::createNew(at({"shared"}), platform::kSharedFile);
    ASSERT_TRUE(platform::writeFileSafely(at({"manifest"}), "{}", platform::kSharedFile));
    ::umask(mask);
    ASSERT_TRUE(privateFile && sharedFile);
    auto mode = [&](const char* name) { return fs::status(native(at({name}))).permissions() & fs::perms::all; };
    EXPECT_EQ(mode("private"), static_cast<fs::perms>(0600));
    EXPECT_EQ(mode("shared"), static_cast<fs::perms>(0644));
    EXPECT_EQ(mode("manifest"), static_cast<fs::perms>(0644));
}
#endif

}  // namespace
