// How the server starts its threads: a running thread, or nothing when the system will not start one. In a
// file of its own so that a test program can link its own definition (one that can refuse) in its place.
#pragma once

#include <functional>
#include <optional>
#include <thread>

namespace http::detail {

std::optional<std::thread> startThread(std::function<void()> run);

}  // namespace http::detail
