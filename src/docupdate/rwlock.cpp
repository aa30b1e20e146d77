#include "docupdate/rwlock.h"

namespace docupdate {

void writerPreferringLock::lock() {
    std::unique_lock l(m_);
    ++waitingWriters_;
    writerGo_.wait(l, [this] { return !writerActive_ && activeReaders_ == 0; });
    --waitingWriters_;
    writerActive_ = true;
}

void writerPreferringLock::unlock() {
    std::lock_guard l(m_);
    writerActive_ = false;
    // Writers that queued up meanwhile go first; readers only when none waits.
    if (waitingWriters_ > 0)
        writerGo_.notify_one();
    else
        readersGo_.notify_all();
}

void writerPreferringLock::lock_shared() {
    std::unique_lock l(m_);
    readersGo_.wait(l, [this] { return !writerActive_ && waitingWriters_ == 0; });
    ++activeReaders_;
}

void writerPreferringLock::unlock_shared() {
    std::lock_guard l(m_);
    if (--activeReaders_ == 0 && waitingWriters_ > 0) writerGo_.notify_one();
}

}  // namespace docupdate
