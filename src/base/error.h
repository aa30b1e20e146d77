// Errors as values: a text for people and, where the operating system gave one, its error code.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace base {

struct Error {
    std::string text;     // the error's own wording, as it appears in log lines
    std::error_code code;  // the system error behind it, if any

    const std::string& message() const { return text; }
};

inline Error makeError(std::string text) { return Error{std::move(text), {}}; }

// An error from a failed system call: "op: strerror" with the errno kept for inspection.
inline Error systemError(const std::string& op, int errnoValue) {
    std::error_code ec(errnoValue, std::generic_category());
    return Error{op + ": " + ec.message(), ec};
}

inline Error systemError(const std::string& op, std::error_code ec) {
    return Error{op + ": " + ec.message(), ec};
}

// The same error with a context prefix ("open x: " + cause); the code is kept.
inline Error wrap(const std::string& prefix, Error cause) {
    cause.text = prefix + ": " + cause.text;
    return cause;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(makeError(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace base
