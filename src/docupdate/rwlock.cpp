#include "docupdate/rwlock.h"

namespace docupdate {

void writerPreferringLock::lock() {
    writersQueued_.fetch_add(1);
    writers_.lock();
    writersQueued_.fetch_sub(1);
    // From here on no reader enters; wait for the ones inside to leave.
    std::uint32_t s = state_.fetch_or(kWriter, std::memory_order_acquire) | kWriter;
    while (s != kWriter) {
        state_.wait(s, std::memory_order_acquire);
        s = state_.load(std::memory_order_acquire);
    }
}

void writerPreferringLock::unlock() {
    // A writer that queued up meanwhile goes next, still ahead of the readers.
    if (writersQueued_.load() == 0) {
        state_.store(0, std::memory_order_release);
        state_.notify_all();
    }
    writers_.unlock();
}

void writerPreferringLock::lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (s & kWriter) {
            state_.wait(s, std::memory_order_relaxed);
            s = state_.load(std::memory_order_relaxed);
        } else if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
    }
}

void writerPreferringLock::unlock_shared() {
    // The last reader out lets a waiting writer in.
    if (state_.fetch_sub(1, std::memory_order_release) - 1 == kWriter) state_.notify_all();
}

}  // namespace docupdate
