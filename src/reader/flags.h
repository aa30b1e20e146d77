// The command line: five flags in the usual flag syntax (-name=value, -name value, bare booleans, one or
// two dashes, reading stops at the first argument that is not a flag).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reader {

struct Options {
    std::string host = "127.0.0.1";
    std::int64_t port = 46173;
    bool open = true;
    std::string index = "index.html";
    bool version = false;
};

struct FlagResult {
    enum class Outcome { Run, Help, Error };
    Outcome outcome = Outcome::Run;
    Options options;
    std::string error;  // the error line, for Outcome::Error
};

FlagResult parseFlags(const std::vector<std::string>& args);

// The usage listing: the flags sorted by name with their usage texts and defaults.
std::string usageText(const std::string& program);

// "host:port", or "[host]:port" when the host contains a colon.
std::string listenAddress(const Options& o);

}  // namespace reader
