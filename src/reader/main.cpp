#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "reader/startup.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = reader::run("reader", args);
    // Tasks still running (a graceful shutdown, the ready task) end with the process.
    base::log::flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
