#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/platform.h"
#include "reader/startup.h"
#ifdef _WIN32
#include "reader/native/win32/runner.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // The window runner is in place before the flags are read, and this, the process's first thread, is
    // the main task's for the whole run.
    reader::initWindowBuild();
#endif
    // Standard error or output may be a pipe whose reader has gone: their writes fail, the program goes on.
    platform::KeepRunningOnBrokenPipes();
    // The version line and the log are the same bytes on every system.
    platform::UseBinaryStandardStreams();
    std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
    int status = reader::run("reader", args);
    // Tasks still running (a graceful shutdown, the ready task) end with the process.
    base::log::flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
