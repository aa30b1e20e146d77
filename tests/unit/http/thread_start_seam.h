// The test program's own way for the server to start threads (thread_start_seam.cpp, linked in place of the
// library's): while refused, every start fails as when the system refuses a thread.
#pragma once

namespace testsupport {

void refuseThreadStarts(bool refuse);

}  // namespace testsupport
