#include "thread_start_seam.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "http/thread_start.h"

namespace {
std::atomic<bool> refused{false};
std::atomic<std::chrono::milliseconds::rep> lingerMs{0};
std::atomic<int> notEnded{0};
}  // namespace

void testsupport::refuseThreadStarts(bool refuse) { refused.store(refuse); }

void testsupport::lingerAtThreadEnd(std::chrono::milliseconds linger) { lingerMs.store(linger.count()); }

int testsupport::serverThreadsNotEnded() { return notEnded.load(); }

std::optional<std::thread> http::detail::startThread(std::function<void()> run) {
    if (refused.load()) return std::nullopt;
    try {
        ++notEnded;
        return std::thread([run = std::move(run)]() mutable {
            run();
            run = nullptr;  // what the work held goes first, as when the thread function returns
            std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs.load()));
            --notEnded;
        });
    } catch (const std::system_error&) {
        --notEnded;
        return std::nullopt;
    }
}
