/*
 * Drives the logger first through a sink in the same process, then through the standard error of
 * child processes. The first test gathers the lines in a vector and compares them past the time
 * stamp. In the death test each child sends its standard error to a file, logs from eight threads
 * and ends by a fatal line or a normal exit. The parent then reads the file to see that nothing
 * logged before the end was lost.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

TEST(Log, PrefixAndWholeLines) {
    struct tm t {};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 stand for January 2026. The
    // resulting prefix is 20 characters long, hence the substr(20) further down.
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
    // The sink refers to the local vector and mutex, so it is taken out before they go, and after
    // the logging threads have been joined.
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

// Many threads log numbered lines to standard error (a file), then one line ends the process: `ending`
// is "fatal" (a fatal line) or "exit" (a normal exit).
[[noreturn]] void logThenEnd(const std::string& path, const std::string& ending) {
    std::FILE* f = std::freopen(path.c_str(), "w", stderr);
    if (!f) std::_Exit(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // The tail grows from 0 to 299 characters and starts again, so that a line cut short
            // or mixed with another can be recognised from its own number.
            for (int k = 0; k < 5000; ++k) base::log::printf("t%d %d %s", t, k, std::string(k % 300, 'x'));
        });
    for (auto& th : threads) th.join();
    if (ending == "fatal") base::log::fatalf("the end");
    base::log::printf("the end");
    std::exit(0);
}

// Every line whole, each thread's in order, all of them, and "the end" last.
void checkLines(const std::string& path) {
    auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 8u * 5000u + 1u);
    int next[8] = {};
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_GT(lines[i].size(), 20u) << i;
        int t = -1, k = -1;
        ASSERT_EQ(std::sscanf(lines[i].c_str() + 20, "t%d %d", &t, &k), 2) << lines[i];
        ASSERT_TRUE(t >= 0 && t < 8) << lines[i];
        // Lines of different threads may interleave freely; within one thread the numbers must run
        // 0, 1, 2 and so on without a gap.
        ASSERT_EQ(k, next[t]++) << "out of order: " << lines[i];
        std::string tail = " " + std::string(k % 300, 'x');
        ASSERT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << "not whole: " << lines[i];
    }
    EXPECT_EQ(lines.back().substr(20), "the end");
}

}  // namespace

TEST(LogDeathTest, WritesEveryLineWholeAndInOrderBeforeAFatalLineOrTheExit) {
    // The threadsafe style runs the test program afresh for the child instead of going on from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string fatalPath = ::testing::TempDir() + "log_fatal.txt";
    EXPECT_EXIT(logThenEnd(fatalPath, "fatal"), ::testing::ExitedWithCode(1), "");
    checkLines(fatalPath);
    const std::string exitPath = ::testing::TempDir() + "log_exit.txt";
    EXPECT_EXIT(logThenEnd(exitPath, "exit"), ::testing::ExitedWithCode(0), "");
    checkLines(exitPath);
}
