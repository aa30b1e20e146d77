#include "base/log.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace base::log {
namespace {

// Lines wait in a buffer and one writer thread writes them to standard error in batches, so that no
// thread that logs waits for a system call under a lock (a request log line per request would otherwise
// serialize the server on the write). A full buffer makes the next line wait: no line is ever dropped.
// Lines are appended whole under the mutex, so each stays whole and each thread's keep their order.
constexpr std::size_t kBufferLimit = 1 << 20;

struct Writer {
    std::mutex m;
    std::condition_variable wake;     // the writer: lines arrived, or the end
    std::condition_variable written;  // the producers: room, or everything written
    std::string pending;
    std::uint64_t appended = 0;    // lines appended so far
    std::uint64_t flushed = 0;     // of those, lines written
    bool writerWaiting = false;
    bool started = false;
    bool direct = false;  // the writer thread could not start, or the process is ending: write in place
    Sink sink;

    static void writeOut(std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
    }

    void run() {
        std::string batch;
        std::unique_lock lock(m);
        for (;;) {
            writerWaiting = true;
            wake.wait(lock, [&] { return !pending.empty(); });
            writerWaiting = false;
            batch.swap(pending);
            std::uint64_t upTo = appended;
            written.notify_all();  // room again
            lock.unlock();
            writeOut(batch);
            batch.clear();
            lock.lock();
            flushed = upTo;
            written.notify_all();
        }
    }

    // Under m: starts the writer on the first line.
    void start(std::unique_lock<std::mutex>& lock) {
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

    void append(const std::string& whole) {
        std::unique_lock lock(m);
        if (sink) return sink(whole);
        if (!started) start(lock);
        if (direct) return writeOut(whole);
        written.wait(lock, [&] { return pending.size() < kBufferLimit; });
        pending += whole;
        ++appended;
        if (writerWaiting) wake.notify_one();
    }

    // Waits until every line appended so far has been written.
    void flush() {
        std::unique_lock lock(m);
        if (!started || direct) return;
        std::uint64_t upTo = appended;
        written.wait(lock, [&] { return flushed >= upTo; });
    }

    static Writer& instance() {
        static Writer* w = new Writer;  // never destroyed: threads may log while the process ends
        return *w;
    }
};

// Local broken-down time with the standard library alone. std::localtime returns a buffer that other
// threads may share (glibc), so the copy is made under a lock; nothing else in the program calls it.
struct tm localTime(std::time_t t) {
    static std::mutex m;
    std::lock_guard lock(m);
    const struct tm* local = std::localtime(&t);
    return local ? *local : tm{};
}

// The date-time prefix changes once a second; each thread keeps the current one, since converting to local
// time takes a process-wide lock.
const std::string& currentPrefix() {
    thread_local std::time_t last = -1;
    thread_local std::string prefix;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        prefix = prefixFor(localTime(now));
    }
    return prefix;
}

std::string composeLine(std::string_view message) {
    std::string out;
    out.reserve(20 + message.size() + 1);
    out = currentPrefix();
    out.append(message);
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

}  // namespace

std::string prefixFor(const struct tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

void line(std::string_view message) { Writer::instance().append(composeLine(message)); }

void fatalLine(std::string_view message) {
    Writer::instance().append(composeLine(message));
    Writer::instance().flush();
    std::_Exit(1);
}

void flush() { Writer::instance().flush(); }

void setSink(Sink sink) {
    Writer::instance().flush();
    std::lock_guard lock(Writer::instance().m);
    Writer::instance().sink = std::move(sink);
}

}  // namespace base::log
