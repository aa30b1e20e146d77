/*
 * Runs the callable on a detached thread, turning the std::system_error of a refused start into
 * false.
 */
#include "http/thread_start.h"

#include <system_error>
#include <thread>

namespace http::detail {

bool startDetachedThread(std::function<void()> run) {
    try {
        std::thread(std::move(run)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace http::detail
