// A reader-writer lock that lets a waiting writer go before new readers, so that a stream of readers
// cannot hold a writer off (glibc's std::shared_mutex prefers readers). Readers take it with one atomic
// step and no shared mutex. Meets SharedMutex, so it works with std::unique_lock and std::shared_lock.
// (Site requests no longer take it: they read the active site as ActiveSite publishes it.)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace docupdate {

class WriterPreferringLock {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    static constexpr std::uint32_t kWriter = 1u << 31;
    std::atomic<std::uint32_t> state_{0};  // readers inside, plus kWriter while a writer waits or holds it
    std::atomic<int> writersQueued_{0};    // writers waiting for writers_
    std::mutex writers_;                   // one writer at a time
    // Where waiters sleep until state_ changes. Not std::atomic::wait: libstdc++ 12's version for systems
    // without futexes (the Windows build) can lose a wake-up, which left writers waiting for ever.
    std::mutex waitMu_;
    std::condition_variable changed_;

    void waitUntil(auto done);
    void notifyChanged();
};

}  // namespace docupdate
