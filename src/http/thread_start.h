// How the server starts its threads: a detached thread, or false when the system will not start one. In a
// file of its own so that a test program can link its own definition (one that can refuse) in its place.
#pragma once

#include <functional>

namespace http::detail {

bool startDetachedThread(std::function<void()> run);

}  // namespace http::detail
