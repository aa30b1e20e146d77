#include "docupdate/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace docupdate {
namespace {

using namespace std::chrono_literals;

// Readers that overlap one another so that the lock is never free of readers: the writer must still get in
// while they keep coming. With a reader-preferring lock it would wait until the readers give up.
TEST(WriterPreferringLock, StreamOfReadersCannotHoldAWriterOff) {
    WriterPreferringLock mu;
    std::atomic<bool> writerDone{false};
    std::atomic<bool> readersGaveUp{false};
    const auto giveUpAt = std::chrono::steady_clock::now() + 10s;
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i) {
        readers.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i));  // staggered, so reads overlap
            while (!writerDone) {
                if (std::chrono::steady_clock::now() > giveUpAt) {
                    readersGaveUp = true;
                    return;
                }
                std::shared_lock l(mu);
                std::this_thread::sleep_for(3ms);
            }
        });
    }
    std::this_thread::sleep_for(50ms);  // the stream is under way
    {
        std::unique_lock l(mu);
        writerDone = true;
    }
    for (auto& t : readers) t.join();
    EXPECT_FALSE(readersGaveUp) << "the writer got in only after the readers stopped";
}

TEST(WriterPreferringLock, NewReadersWaitBehindAWaitingWriter) {
    WriterPreferringLock mu;
    std::mutex orderMu;
    std::vector<std::string> order;
    auto note = [&](const char* who) {
        std::lock_guard l(orderMu);
        order.push_back(who);
    };
    mu.lock_shared();  // a response in progress
    std::thread writer([&] {
        std::unique_lock l(mu);
        note("writer");
    });
    std::this_thread::sleep_for(50ms);  // the writer now waits for the first reader
    std::thread lateReader([&] {
        std::shared_lock l(mu);
        note("late reader");
    });
    std::this_thread::sleep_for(50ms);
    note("first reader done");
    mu.unlock_shared();
    writer.join();
    lateReader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first reader done", "writer", "late reader"}));
}

// Readers share the lock, writers hold it alone.
TEST(WriterPreferringLock, ExcludesWritersFromEveryoneElse) {
    WriterPreferringLock mu;
    std::atomic<int> readersIn{0}, writersIn{0}, maxReaders{0}, violations{0};
    long counter = 0;  // written by writers only; TSan checks that the lock orders the accesses
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 2000; ++k) {
                if ((t + k) % 5 == 0) {
                    std::unique_lock l(mu);
                    if (writersIn++ != 0 || readersIn != 0) ++violations;
                    ++counter;
                    --writersIn;
                } else {
                    std::shared_lock l(mu);
                    int now = ++readersIn;
                    int seen = maxReaders;
                    while (now > seen && !maxReaders.compare_exchange_weak(seen, now)) {}
                    if (writersIn != 0) ++violations;
                    volatile long read = counter;
                    (void)read;
                    --readersIn;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(counter, 8 * 2000 / 5);
}

}  // namespace
}  // namespace docupdate
