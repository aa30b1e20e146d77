#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/platform.h"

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

std::string composeLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::string out = prefixFor(platform::localTime(now));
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
