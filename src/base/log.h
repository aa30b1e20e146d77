// The process-wide log on standard error. Every line starts with the local date and time
// ("2026/01/05 14:03:27 ") and ends with one line feed; lines are written whole, and those of one thread
// in their order. A writer thread writes them in batches; what is buffered is written before a fatal line
// ends the process and when the process exits normally.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace base::log {

// Writes one line: prefix, message, and a line feed unless the message ends with one.
void line(std::string_view message);

// Writes the line after every line before it, then ends the process at once with status 1.
[[noreturn]] void fatalLine(std::string_view message);

// Waits until every line logged so far has been written.
void flush();

template <class... Args>
void printf(std::string_view fmt, const Args&... args) { line(format(fmt, args...)); }

template <class... Args>
[[noreturn]] void fatalf(std::string_view fmt, const Args&... args) { fatalLine(format(fmt, args...)); }

// Where lines go; standard error unless a test redirects them. The sink receives whole lines.
using Sink = std::function<void(std::string_view wholeLine)>;
void setSink(Sink sink);  // an empty sink restores standard error

// The prefix for a given local time: "YYYY/MM/DD hh:mm:ss ".
std::string prefixFor(const struct tm& local);

}  // namespace base::log
