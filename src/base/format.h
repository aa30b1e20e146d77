// printf-like formatting of log lines and messages: %s a text, %d an integer, %v an error's text, %% a
// percent sign. Arguments are turned into text by their type, so the verb only documents intent.
#pragma once

#include <concepts>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

namespace detail {
inline std::string toText(std::string_view s) { return std::string(s); }
inline std::string toText(const std::string& s) { return s; }
inline std::string toText(const char* s) { return s ? s : "(null)"; }
inline std::string toText(const Error& e) { return e.text; }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string toText(T v) { return std::to_string(v); }
inline std::string toText(bool b) { return b ? "true" : "false"; }

std::string formatArgs(std::string_view fmt, const std::vector<std::string>& args);
}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    return detail::formatArgs(fmt, {detail::toText(args)...});
}

// Text that changes once a second (a log line's prefix, a Date header), made at most once a second on each
// thread by make(now). The copy lives in plain thread-local bytes: nothing of it runs at thread exit, where
// mingw-w64 may already have freed a thread-local. Each call site (each type of make) keeps its own copy.
template <std::size_t Capacity, class Make>
std::string_view textOfTheSecond(Make make) {
    thread_local std::time_t last = -1;
    thread_local char text[Capacity];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        length = make(now).copy(text, Capacity);
    }
    return {text, length};
}

}  // namespace base
