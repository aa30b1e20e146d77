// The test program's own way for the server to start threads (thread_start_seam.cpp, linked in place of the
// library's): while refused, every start fails as when the system refuses a thread. Each thread it starts
// can linger after its work (as a thread does that the system is still ending), and it counts the threads
// that have not yet ended.
#pragma once

#include <chrono>

namespace testsupport {

void refuseThreadStarts(bool refuse);
void lingerAtThreadEnd(std::chrono::milliseconds linger);
int serverThreadsNotEnded();

}  // namespace testsupport
