/*
 * Supplies http::detail::startDetachedThread with an atomic switch: when set, it returns false
 * without creating a thread, the same answer a std::system_error gives.
 */
#include "thread_start_seam.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "http/thread_start.h"

namespace {
std::atomic<bool> refused{false};
}  // namespace

void testsupport::refuseThreadStarts(bool refuse) { refused.store(refuse); }

bool http::detail::startDetachedThread(std::function<void()> run) {
    if (refused.load()) return false;
    try {
        std::thread(std::move(run)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}
