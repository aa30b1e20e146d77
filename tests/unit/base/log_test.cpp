#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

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
