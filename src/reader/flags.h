// The command line: five flags (six with the update layer) in the usual flag syntax (-name=value, -name value, bare booleans, one or
// two dashes, reading stops at the first argument that is not a flag).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace program {

struct Options {
    std::string host = "127.0.0.1";
    std::int64_t port = 46173;
    bool open = true;
    std::string index = "index.html";
    bool version = false;
    std::optional<std::string> install;  // -install FILE: builds with the update layer only
};

struct FlagResult {
    enum class Outcome { run, help, error };
    Outcome outcome = Outcome::run;
    Options options;
    std::string error;  // the error line, for Outcome::error
};

// `withInstall`: the flag -install is defined (a build with the update layer); otherwise it is unknown.
FlagResult parseFlags(const std::vector<std::string>& args, bool withInstall = false);

// The usage listing: the flags sorted by name with their usage texts and defaults.
std::string usageText(const std::string& program, bool withInstall = false);

// "host:port", or "[host]:port" when the host contains a colon.
std::string listenAddress(const Options& o);

}  // namespace program
