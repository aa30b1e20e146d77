#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace base::log {
namespace {

// Each thread appends its lines to a buffer of its own, under a mutex that only the writer thread takes
// besides it (once per batch), so a line costs no shared lock, no wake-up and no system call. The first
// line after a batch tells the writer; the writer waits a little for more, takes every thread's lines and
// writes them in one go. A sink that cannot take lines (a pipe nobody reads) holds only the writer up:
// meanwhile each thread keeps at most kThreadLimit bytes, dropping its oldest lines beyond that, and the
// next batch that gets out begins with a line that says how many were lost.
constexpr std::size_t kThreadLimit = 1024 * 1024;
// A thread that has this much waiting calls the writer at once, without the batch delay. Each batch wakes
// the writer and, on a busy core, takes that core from a worker: a worker logging 100,000 requests a
// second fills this in about 20 ms.
constexpr std::size_t kHurryAt = 256 * 1024;
// How long the writer lets lines gather once the first has come: the log is written at most this late.
constexpr auto kBatchDelay = std::chrono::milliseconds(25);
// A flush (the one at exit, the one before a fatal line) waits at most this long for a sink.
constexpr auto kFlushLimit = std::chrono::seconds(1);
// A sink that would block is tried again after this long.
constexpr auto kRetryDelay = std::chrono::milliseconds(20);

struct ThreadBuffer {
    std::mutex m;
    std::string bytes;                  // whole lines, oldest first
    std::vector<std::uint32_t> ends;    // where each line of `bytes` ends
    std::uint64_t dropped = 0;          // lines dropped since the writer last took them
    bool ended = false;                 // the thread is gone: the writer drops the buffer once it is empty

    // Under m: drops the oldest lines until at most half the limit is left (the newest line always stays).
    void dropOldest() {
        std::size_t keepFrom = 0, n = 0;
        while (n + 1 < ends.size() && bytes.size() - keepFrom > kThreadLimit / 2) keepFrom = ends[n++];
        bytes.erase(0, keepFrom);
        ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(n));
        for (auto& e : ends) e -= static_cast<std::uint32_t>(keepFrom);
        dropped += n;
    }
};

// The prefix of a line written at t, and the line that stands for n lines dropped.
std::string prefixAt(std::time_t t);
std::string droppedLine(std::uint64_t n, const std::string& prefix);

struct Writer {
    std::mutex m;  // the list of buffers, the sink, the state of the writer
    std::condition_variable wake;   // the writer: lines came, or a flush
    std::condition_variable done;   // flushers: a batch is out
    std::atomic<bool> wanted{false};  // lines came since the writer last took them
    std::atomic<bool> hurry{false};   // a thread has kHurryAt bytes waiting
    std::vector<std::shared_ptr<ThreadBuffer>> buffers;
    std::shared_ptr<const Sink> sink;  // none: standard error
    std::uint64_t flushRequests = 0;   // batches asked for by flushes
    std::uint64_t batchesStarted = 0;
    std::uint64_t batchesDone = 0;
    bool started = false;
    std::atomic<bool> direct{false};  // the writer thread could not start: lines are written in place, under m

    void run() {
        std::string batch;
        std::vector<std::uint32_t> ends;
        std::string taken;
        std::vector<std::uint32_t> takenEnds;
        std::unique_lock lock(m);
        for (;;) {
            wake.wait(lock, [&] { return wanted.load(std::memory_order_relaxed) || flushRequests > batchesStarted; });
            if (flushRequests <= batchesStarted)
                wake.wait_for(lock, kBatchDelay, [&] {
                    return flushRequests > batchesStarted || hurry.load(std::memory_order_relaxed);
                });
            const std::uint64_t batchNumber = ++batchesStarted;
            wanted.store(false, std::memory_order_relaxed);
            hurry.store(false, std::memory_order_relaxed);
            std::vector<std::shared_ptr<ThreadBuffer>> from = buffers;
            auto out = sink;
            lock.unlock();

            // Every thread's lines, each thread's in order.
            std::uint64_t dropped = 0;
            batch.clear();
            ends.clear();
            std::vector<ThreadBuffer*> gone;
            for (const auto& b : from) {
                {
                    std::lock_guard bl(b->m);
                    taken.swap(b->bytes);
                    takenEnds.swap(b->ends);
                    dropped += std::exchange(b->dropped, 0);
                    if (b->ended) gone.push_back(b.get());
                }
                const auto offset = static_cast<std::uint32_t>(batch.size());
                batch += taken;
                for (auto e : takenEnds) ends.push_back(offset + e);
                taken.clear();
                takenEnds.clear();
            }
            if (dropped > 0) {
                // First, so that it stands where the lines are missing.
                std::string note = droppedLine(dropped, prefixAt(std::time(nullptr)));
                batch.insert(0, note);
                for (auto& e : ends) e += static_cast<std::uint32_t>(note.size());
                ends.insert(ends.begin(), static_cast<std::uint32_t>(note.size()));
            }
            writeOut(out, batch, ends);

            lock.lock();
            // A buffer whose thread has ended is empty once taken: nothing can be added to it any more.
            if (!gone.empty())
                std::erase_if(buffers, [&](const auto& b) { return std::find(gone.begin(), gone.end(), b.get()) != gone.end(); });
            batchesDone = batchNumber;
            done.notify_all();
        }
    }

    // Writes the batch to the sink; a sink that would block is tried again until it takes the lines.
    static void writeOut(const std::shared_ptr<const Sink>& out, std::string_view batch,
                         const std::vector<std::uint32_t>& ends) {
        if (out) {
            std::uint32_t from = 0;
            for (auto e : ends) {
                (*out)(batch.substr(from, e - from));
                from = e;
            }
            return;
        }
        // Only what did not get out is tried again: a line is never written twice.
        for (;;) {
            batch.remove_prefix(platform::writeToStandardError(batch));
            if (batch.empty()) return;
            std::this_thread::sleep_for(kRetryDelay);
        }
    }

    // The calling thread's buffer; registered on its first line.
    ThreadBuffer& mine();

    void append(std::string_view prefix, std::string_view message) {
        ThreadBuffer& b = mine();
        if (direct) return appendDirect(prefix, message);
        std::size_t waiting;
        {
            std::lock_guard lock(b.m);
            b.bytes.append(prefix);
            b.bytes.append(message);
            if (message.empty() || message.back() != '\n') b.bytes += '\n';
            b.ends.push_back(static_cast<std::uint32_t>(b.bytes.size()));
            if (b.bytes.size() > kThreadLimit) b.dropOldest();
            waiting = b.bytes.size();
        }
        // Only the first line of a batch writes the shared flags and wakes the writer.
        if (raise(wanted) || (waiting >= kHurryAt && raise(hurry))) {
            { std::lock_guard lock(m); }
            wake.notify_one();
        }
    }

    // Sets the flag; true when this call did.
    static bool raise(std::atomic<bool>& flag) {
        return !flag.load(std::memory_order_relaxed) && !flag.exchange(true, std::memory_order_relaxed);
    }

    void appendDirect(std::string_view prefix, std::string_view message) {
        std::string whole(prefix);
        whole.append(message);
        if (message.empty() || message.back() != '\n') whole += '\n';
        std::lock_guard lock(m);
        if (sink) (*sink)(whole);
        else (void)platform::writeToStandardError(whole);
    }

    // Waits until every line appended before the call is out, for at most kFlushLimit.
    void flush() {
        std::unique_lock lock(m);
        if (!started || direct) return;
        // The next batch starts after this call, so it takes every line appended before it.
        const std::uint64_t target = batchesStarted + 1;
        flushRequests = std::max(flushRequests, target);
        wake.notify_one();
        done.wait_for(lock, kFlushLimit, [&] { return batchesDone >= target; });
    }

    // Replaces the sink once the old one has had every line appended so far; a batch that took the old
    // sink before the change is waited for (at most kFlushLimit), so the old one is not called afterwards.
    void replaceSink(std::shared_ptr<const Sink> next) {
        flush();
        std::unique_lock lock(m);
        sink.swap(next);
        const std::uint64_t target = batchesStarted;
        done.wait_for(lock, kFlushLimit, [&] { return batchesDone >= target; });
    }

    void start() {
        std::unique_lock lock(m);
        if (started) return;
        started = true;
        lock.unlock();
        bool ok = true;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            ok = false;
        }
        lock.lock();
        if (!ok) direct = true;
        else std::atexit([] { instance().flush(); });
    }

    static Writer& instance() {
        static Writer* w = new Writer;  // never destroyed: threads may log while the process ends
        return *w;
    }
};

// Marks a thread's buffer as its thread's no more: the writer drops it once it has taken its last lines.
void endBuffer(void* buffer) {
    auto* b = static_cast<ThreadBuffer*>(buffer);
    std::lock_guard lock(b->m);
    b->ended = true;
}

ThreadBuffer& Writer::mine() {
    // A plain pointer, trivially destructible: nothing of the log's runs at thread exit but the platform's
    // thread-end notice (mingw-w64 ran thread-locals' destructors after freeing their storage, which
    // crashed short-lived threads under Wine). The writer's reference keeps the buffer.
    thread_local ThreadBuffer* buffer = nullptr;
    if (buffer == nullptr) {
        start();
        auto made = std::make_shared<ThreadBuffer>();
        buffer = made.get();
        platform::atThreadEnd(endBuffer, buffer);
        std::lock_guard lock(m);
        buffers.push_back(std::move(made));
    }
    return *buffer;
}

// Local broken-down time with the standard library alone. std::localtime returns a buffer that other
// threads may share (glibc), so the copy is made under a lock; nothing else in the program calls it.
struct tm localTime(std::time_t t) {
    static std::mutex m;
    std::lock_guard lock(m);
    const struct tm* local = std::localtime(&t);
    return local ? *local : tm{};
}

std::string prefixAt(std::time_t t) { return prefixFor(localTime(t)); }

// The date-time prefix changes once a second; each thread keeps the current one, so that the conversion
// to local time (and its lock) happens once a second per thread, not once a line.
std::string_view currentPrefix() {
    return textOfTheSecond<32>([](std::time_t now) { return prefixAt(now); });
}

std::string droppedLine(std::uint64_t n, const std::string& prefix) {
    return prefix + "[警告] 日志输出受阻，丢弃了 " + std::to_string(n) + " 行日志\n";
}

}  // namespace

std::string prefixFor(const struct tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

void line(std::string_view message) { Writer::instance().append(currentPrefix(), message); }

void fatalLine(std::string_view message) {
    Writer::instance().append(currentPrefix(), message);
    Writer::instance().flush();
    std::_Exit(1);
}

void flush() { Writer::instance().flush(); }

void setSink(Sink sink) {
    Writer::instance().replaceSink(sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr);
}

}  // namespace base::log
