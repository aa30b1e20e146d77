#include "docupdate/rwlock.h"

namespace docupdate {

// The predicate is tested under waitMu_, and every change that can make it true is followed by taking
// waitMu_ before the notification, so no wake-up falls between a test and the wait.
void WriterPreferringLock::waitUntil(auto done) {
    std::unique_lock lock(waitMu_);
    changed_.wait(lock, done);
}

void WriterPreferringLock::notifyChanged() {
    { std::lock_guard lock(waitMu_); }
    changed_.notify_all();
}

void WriterPreferringLock::lock() {
    writersQueued_.fetch_add(1);
    writers_.lock();
    writersQueued_.fetch_sub(1);
    // From here on no reader enters; wait for the ones inside to leave.
    if ((state_.fetch_or(kWriter, std::memory_order_acquire) | kWriter) != kWriter)
        waitUntil([this] { return state_.load(std::memory_order_acquire) == kWriter; });
}

void WriterPreferringLock::unlock() {
    // A writer that queued up meanwhile goes next, still ahead of the readers.
    if (writersQueued_.load() == 0) {
        state_.store(0, std::memory_order_release);
        notifyChanged();
    }
    writers_.unlock();
}

void WriterPreferringLock::lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (s & kWriter) {
            waitUntil([this] { return (state_.load(std::memory_order_relaxed) & kWriter) == 0; });
            s = state_.load(std::memory_order_relaxed);
        } else if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
    }
}

void WriterPreferringLock::unlock_shared() {
    // The last reader out lets a waiting writer in.
    if (state_.fetch_sub(1, std::memory_order_release) - 1 == kWriter) notifyChanged();
}

}  // namespace docupdate
