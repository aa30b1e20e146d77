#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "reader/startup.h"

int main(int argc, char** argv) {
    // The version line and the log are the same bytes on every system.
    platform::useBinaryStandardStreams();
    std::vector<std::string> args = platform::commandLineArguments(argc, argv);
    int status = reader::run("reader", args);
    // Tasks still running (a graceful shutdown, the ready task) end with the process.
    std::fflush(nullptr);
    std::_Exit(status);
}
