#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define dup2 _dup2
#define fileno _fileno
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "log/log.h"
#include "../../support/temp_folder.h"

TEST(Log, PrefixAndWholeLines) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 7;
    EXPECT_EQ(base::log::prefixFor(t), "2026/01/05 14:03:07 ");

    std::mutex m;
    std::vector<std::string> lines;
    base::log::setSink([&](std::string_view l) {
        std::lock_guard g(m);
        lines.emplace_back(l);
    });
    base::log::printf("version %s", "20261118225453");
    base::log::printf("ends with its own line feed\n");
    base::log::printf("%s %d %v %%", "a", 42, base::makeError("boom"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            for (int k = 0; k < 100; ++k) base::log::printf("%s", std::string(200, 'x'));
        });
    for (auto& th : threads) th.join();
    base::log::setSink(nullptr);

    ASSERT_EQ(lines.size(), 3u + 800u);
    EXPECT_EQ(lines[0].substr(20), "version 20261118225453\n");
    EXPECT_EQ(lines[1].substr(20), "ends with its own line feed\n");
    EXPECT_EQ(lines[2].substr(20), "a 42 boom %\n");
    for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(20), std::string(200, 'x') + "\n");
}

namespace {

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Lines per thread in logThenEnd: about 350 kB each, within what a thread may hold while the writer
// has not taken its lines yet, so that none may be dropped however late the writer runs.
constexpr int kLinesPerThread = 2000;

// Many threads log numbered lines to standard error (a file), then one line ends the process: `ending`
// is "fatal" (a fatal line) or "exit" (a normal exit).
[[noreturn]] void logThenEnd(const std::string& path, const std::string& ending) {
    // The log writes to descriptor 2 itself, so the file takes that number.
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f || dup2(fileno(f), 2) < 0) std::_Exit(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int k = 0; k < kLinesPerThread; ++k) base::log::printf("t%d %d %s", t, k, std::string(k % 300, 'x'));
        });
    for (auto& th : threads) th.join();
    if (ending == "fatal") base::log::fatalf("the end");
    base::log::printf("the end");
    std::exit(0);
}

// Every line whole, each thread's in order, all of them, and "the end" last.
void checkLines(const std::string& path) {
    auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 8u * kLinesPerThread + 1u);
    int next[8] = {};
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_GT(lines[i].size(), 20u) << i;
        int t = -1, k = -1;
        ASSERT_EQ(std::sscanf(lines[i].c_str() + 20, "t%d %d", &t, &k), 2) << lines[i];
        ASSERT_TRUE(t >= 0 && t < 8) << lines[i];
        ASSERT_EQ(k, next[t]++) << "out of order: " << lines[i];
        std::string tail = " " + std::string(k % 300, 'x');
        ASSERT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << "not whole: " << lines[i];
    }
    EXPECT_EQ(lines.back().substr(20), "the end");
}

// A fresh folder for this run. The child of a death test runs the test again from its start, in a process
// of its own: it takes the folder its parent made, named in the environment it inherits.
std::string deathTestFolder() {
    constexpr const char* kVariable = "CORVANE_LOG_DEATH_TEST_FOLDER";
    if (const char* inherited = std::getenv(kVariable)) return inherited;
    std::string folder = testsupport::freshFolder("corvane-log-test");
#ifdef _WIN32
    _putenv_s(kVariable, folder.c_str());
#else
    setenv(kVariable, folder.c_str(), 1);
#endif
    return folder;
}

}  // namespace

TEST(LogDeathTest, WritesEveryLineWholeAndInOrderBeforeAFatalLineOrTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string folder = deathTestFolder();
    ASSERT_FALSE(folder.empty());
    const std::string fatalPath = folder + "/fatal.txt";
    EXPECT_EXIT(logThenEnd(fatalPath, "fatal"), ::testing::ExitedWithCode(1), "");
    checkLines(fatalPath);
    const std::string exitPath = folder + "/exit.txt";
    EXPECT_EXIT(logThenEnd(exitPath, "exit"), ::testing::ExitedWithCode(0), "");
    checkLines(exitPath);
    std::filesystem::remove_all(folder);
}

// A sink that takes no lines for a while: the threads that log go on at once, their oldest lines are
// dropped, and once the sink takes lines again a line says how many; every line logged is either
// written whole, in its thread's order, or counted as dropped.
TEST(Log, ASinkThatCannotTakeLinesDropsTheOldestAndSaysHowMany) {
    std::mutex m;
    std::condition_variable opened;
    bool stuck = true;
    std::vector<std::string> lines;
    base::log::setSink([&](std::string_view l) {
        std::unique_lock lock(m);
        opened.wait(lock, [&] { return !stuck; });
        lines.emplace_back(l);
    });
    constexpr int kThreads = 4, kLines = 20000;  // 4 x 2 MB: far beyond what a thread may hold
    auto logging = std::async(std::launch::async, [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int k = 0; k < kLines; ++k) base::log::printf("t%d %d %s", t, k, std::string(100, 'y'));
            });
        for (auto& th : threads) th.join();
    });
    // Not a time limit of the logging: a bound on a hang, if a full buffer made the threads wait.
    ASSERT_EQ(logging.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "logging waited for the sink";
    {
        std::lock_guard lock(m);
        stuck = false;
    }
    opened.notify_all();
    base::log::flush();
    base::log::setSink(nullptr);

    const std::regex dropped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[警告\] 日志输出受阻，丢弃了 (\d+) 行日志\n$)");
    std::uint64_t droppedCount = 0, written = 0;
    int notes = 0;
    int last[kThreads] = {-1, -1, -1, -1};
    for (const auto& l : lines) {
        std::smatch match;
        if (std::regex_match(l, match, dropped)) {
            droppedCount += std::stoull(match[1]);
            ++notes;
            continue;
        }
        int t = -1, k = -1;
        ASSERT_EQ(std::sscanf(l.c_str() + 20, "t%d %d", &t, &k), 2) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads) << l;
        ASSERT_GT(k, last[t]) << "out of order: " << l;
        last[t] = k;
        ASSERT_EQ(l.substr(l.size() - 102), " " + std::string(100, 'y') + "\n") << "not whole: " << l;
        ++written;
    }
    EXPECT_GE(notes, 1);
    EXPECT_GT(droppedCount, 0u);
    EXPECT_EQ(written + droppedCount, std::uint64_t{kThreads} * kLines);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], kLines - 1) << "the newest lines stay";
}

#ifndef _WIN32
// Standard error a pipe that would block (non-blocking, read slowly): a write that gets only part of a
// batch out leaves the rest for later, and nothing that got out is written again.
TEST(Log, AStandardErrorThatWouldBlockGetsEveryLineOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_GE(::dup2(fds[1], 2), 0);
    ::close(fds[1]);
    ASSERT_EQ(::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK), 0);

    constexpr int kLines = 3000;  // about 700 kB: many times what the pipe holds
    auto read = std::async(std::launch::async, [r = fds[0]] {
        std::string all;
        char piece[4096];
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pipe fills first
        // Until the last line has come (or the pipe's end, should it never come).
        for (ssize_t n; !all.ends_with(" the end\n") && (n = ::read(r, piece, sizeof piece)) > 0;) {
            all.append(piece, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return all;
    });
    for (int k = 0; k < kLines; ++k) base::log::printf("line %d %s", k, std::string(200, 'z'));
    base::log::printf("the end");
    base::log::flush();
    // Not a time limit of the log: a bound on a hang, if the last line never got out.
    const bool cameWhole = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ASSERT_GE(::dup2(saved, 2), 0);  // the pipe's last writer is gone: a reader still waiting sees its end
    ::close(saved);
    std::string all = read.get();
    ::close(fds[0]);
    ASSERT_TRUE(cameWhole) << "the last line never came";

    std::istringstream in(all);
    int next = 0;
    for (std::string l; std::getline(in, l);) {
        if (l.size() > 20 && l.substr(20) == "the end") break;
        int k = -1;
        ASSERT_EQ(std::sscanf(l.c_str() + 20, "line %d", &k), 1) << l.substr(0, 60);
        ASSERT_EQ(k, next++) << "written twice or lost";
        ASSERT_EQ(l.size(), 20 + std::string("line ").size() + std::to_string(k).size() + 1 + 200) << "not whole";
    }
    EXPECT_EQ(next, kLines);
}
#endif
