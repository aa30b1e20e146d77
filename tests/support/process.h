// Programs started by the tests with their standard output read line by line (the helper servers).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace support {

// A started program. Its standard output is a pipe that this side reads; its standard error is shared
// with this process unless it is discarded. The destructor stops the program (as terminate()) and waits
// for it.
class Process {
public:
    // Starts `program` (looked up on the executable search path when it holds no separator) with the
    // arguments that follow it; the environment is this process's.
    static base::Result<std::unique_ptr<Process>> start(const std::vector<std::string>& argv,
                                                        bool discardErrors = false);

    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // One line of the program's standard output without its line feed; an error at the end of the output.
    base::Result<std::string> readLine();
    // Asks the program to end (SIGTERM; on Windows the process is terminated).
    void terminate();
    // Waits for the program's end and gives its exit status (128 + the signal for a killed program).
    int wait();

    struct Impl;

private:
    explicit Process(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace support
