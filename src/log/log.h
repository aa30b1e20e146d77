// The process-wide log on standard error. Every line starts with the local date and time
// ("2026/01/05 14:03:27 ") and ends with one line feed; lines are written whole, and those of one thread
// in their order. Logging never waits for the sink: each thread buffers its lines and a writer thread
// writes them in batches. When the sink cannot take them (a pipe that nobody reads), a thread's oldest
// unwritten lines are dropped, and once the sink takes lines again a line says how many; write errors are
// ignored. What is buffered is written before a fatal line ends the process and when the process exits
// normally, each time waiting at most a second for the sink.
//
// A library above the platform layer, whose standard error and thread-end notice it uses. Its namespace is
// base::log, as when it lived in base: a namespace `log` of its own would clash with the C library's log().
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

// Waits until every line logged so far has been written, or a second has passed.
void flush();

template <class... Args>
void printf(std::string_view fmt, const Args&... args) { line(format(fmt, args...)); }

template <class... Args>
[[noreturn]] void fatalf(std::string_view fmt, const Args&... args) { fatalLine(format(fmt, args...)); }

// Where lines go; standard error unless a program or a test redirects them. The sink receives whole
// lines, one call each, on the log's writer thread (so a test reads what it caught after flush()). Lines
// logged before the call go to the old sink; once setSink returns, the old one is not called again (unless
// it held the writer up for more than a second).
using Sink = std::function<void(std::string_view wholeLine)>;
void setSink(Sink sink);  // an empty sink restores standard error

// The prefix for a given local time: "YYYY/MM/DD hh:mm:ss ".
std::string prefixFor(const struct tm& local);

}  // namespace base::log
