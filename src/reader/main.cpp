#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "reader/startup.h"

int main(int argc, char** argv) {
    // The window runner is in place before the flags are read, and this, the process's first thread, is
    // the main task's for the whole run.
    program::initWindowBuild();
    // Standard error or output may be a pipe whose reader has gone: their writes fail, the program goes on.
    platform::keepRunningOnBrokenPipes();
    // The version line and the log are the same bytes on every system.
    platform::useBinaryStandardStreams();
    std::vector<std::string> args = platform::commandLineArguments(argc, argv);
    int status = program::run("reader", args);
    // Tasks still running (a graceful shutdown, the ready task) end with the process.
    base::log::flush();
    std::fflush(nullptr);
    platform::exitNow(status);
}
