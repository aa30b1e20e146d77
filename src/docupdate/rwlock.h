// A reader-writer lock that lets a waiting writer go before new readers, so that a stream of readers
// cannot hold a writer off (glibc's std::shared_mutex prefers readers). Meets SharedMutex, so it works
// with std::unique_lock and std::shared_lock.
#pragma once

#include <condition_variable>
#include <mutex>

namespace docupdate {

class writerPreferringLock {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    std::mutex m_;
    std::condition_variable readersGo_;
    std::condition_variable writerGo_;
    int activeReaders_ = 0;
    int waitingWriters_ = 0;
    bool writerActive_ = false;
};

}  // namespace docupdate
