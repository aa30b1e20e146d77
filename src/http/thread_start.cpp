/*
 * Turns std::thread's std::system_error into an empty optional.
 */
#include "http/thread_start.h"

#include <system_error>

namespace http::detail {

std::optional<std::thread> startThread(std::function<void()> run) {
    try {
        // The caller must join or detach it before destroying it.
        return std::thread(std::move(run));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace http::detail
