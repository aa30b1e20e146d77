// The entry of the Windows unit test programs: GoogleTest's, but the process ends as soon as the results
// are written. A test's server may leave threads of its own that are still ending when main() returns;
// ExitProcess stops them wherever they are (inside the heap's lock, or a thread-local clean-up) and then
// runs the clean-ups of the process, which can wait for ever on what a stopped thread held. Nothing is left
// to clean up once the results are out, so the program ends without that.
#include <windows.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    return status;
}
