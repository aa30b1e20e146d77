#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

std::mutex endedMutex;
std::vector<int> ended;

void noteEnd(void* value) {
    std::lock_guard lock(endedMutex);
    ended.push_back(*static_cast<int*>(value));
}

}  // namespace

// Every notice a thread asked for runs once, with its value, after the thread's own code and before join
// returns; another thread's notices are its own.
TEST(ThreadEnd, EachNoticeRunsOnceWhenItsThreadEnds) {
    static int values[] = {1, 2, 3};
    ended.clear();
    bool noneBeforeTheEnd = false;
    std::thread first([&] {
        platform::atThreadEnd(noteEnd, &values[0]);
        platform::atThreadEnd(noteEnd, &values[1]);
        std::lock_guard lock(endedMutex);
        noneBeforeTheEnd = ended.empty();
    });
    first.join();
    EXPECT_TRUE(noneBeforeTheEnd);
    {
        std::lock_guard lock(endedMutex);
        std::vector<int> got = ended;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<int>{1, 2}));
    }
    std::thread second([&] { platform::atThreadEnd(noteEnd, &values[2]); });
    second.join();
    std::lock_guard lock(endedMutex);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<int>{1, 2, 3}));
}
