#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace base::log {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

Sink& currentSink() {
    static Sink s;
    return s;
}

void writeToStderr(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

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

void line(std::string_view message) {
    std::string whole = composeLine(message);
    std::lock_guard lock(sinkMutex());
    if (currentSink()) currentSink()(whole);
    else writeToStderr(whole);
}

void fatalLine(std::string_view message) {
    line(message);
    std::_Exit(1);
}

void setSink(Sink sink) {
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(sink);
}

}  // namespace base::log
