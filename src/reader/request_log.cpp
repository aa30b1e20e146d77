#include "reader/request_log.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "log/log.h"

namespace program {
namespace {

template <class Integer>
void appendDecimal(std::string& out, Integer v) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, end);
}

// "whole[.fraction]" with the fraction's trailing zeros dropped.
void appendFraction(std::string& out, std::uint64_t whole, std::uint64_t fraction, int digits) {
    appendDecimal(out, whole);
    if (fraction == 0) return;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    char f[20];
    auto [end, ec] = std::to_chars(f, f + sizeof f, fraction);
    out += '.';
    out.append(static_cast<std::size_t>(digits) - static_cast<std::size_t>(end - f), '0');
    out.append(f, end);
}

bool needsEscape(unsigned char c) { return c < 0x20 || c == 0x7f || c == 0xc2; }

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Most paths need no escape: they are copied whole.
    if (std::none_of(text.begin(), text.end(), [](char c) { return needsEscape(static_cast<unsigned char>(c)); })) {
        out += text;
        return;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F: terminals take some of them for control sequences too.
            auto d = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[d >> 4];
            out += hex[d & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

namespace {

// "%s %s %d " of the line, appended without temporary strings; the duration follows.
std::string lineStart(const http::Request& r, int status) {
    std::string text;
    text.reserve(r.method.size() + r.path.size() + 32);
    text += r.method;
    text += ' ';
    appendEscaped(text, r.path);
    text += ' ';
    appendDecimal(text, status);
    text += ' ';
    return text;
}

// Ends the line with the time since start and logs it.
void logLine(std::string& text, std::chrono::steady_clock::time_point start) {
    appendDuration(text, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
    base::log::line(text);
}

class RequestLogger : public http::Handler {
public:
    explicit RequestLogger(http::HandlerPtr next) : next_(std::move(next)) {}

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        auto start = std::chrono::steady_clock::now();
        loggingResponseWriter lw(w);
        next_->ServeHTTP(lw, r);
        // The answer may still be going out (its body waits for a slow peer): the line is written when its
        // last byte has been handed to the socket or the connection has ended, with the time up to then.
        auto line = [start, text = lineStart(r, lw.status)]() mutable { logLine(text, start); };
        if (http::afterResponse(w, std::move(line))) return;
        // A writer that cannot tell (a test's recorder): the answer is over when the handler returns.
        auto text = lineStart(r, lw.status);
        logLine(text, start);
    }

private:
    http::HandlerPtr next_;
};

}  // namespace

http::HandlerPtr logRequests(http::HandlerPtr next) {
#ifdef CORVANE_WITHOUT_REQUEST_LOG
    return next;  // a build that measures what the request log costs
#else
    return std::make_shared<RequestLogger>(std::move(next));
#endif
}

void appendDuration(std::string& out, std::chrono::nanoseconds d) {
    std::int64_t n = d.count();
    if (n == 0) {
        out += "0s";
        return;
    }
    if (n < 0) out += '-';
    std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    if (u < 1'000) {
        appendDecimal(out, u);
        out += "ns";
    } else if (u < 1'000'000) {
        appendFraction(out, u / 1'000, u % 1'000, 3);
        out += "µs";
    } else if (u < 1'000'000'000) {
        appendFraction(out, u / 1'000'000, u % 1'000'000, 6);
        out += "ms";
    } else {
        std::uint64_t totalSeconds = u / 1'000'000'000;
        std::uint64_t hours = totalSeconds / 3600, minutes = totalSeconds / 60 % 60;
        if (hours > 0) {
            appendDecimal(out, hours);
            out += 'h';
        }
        if (hours > 0 || minutes > 0) {
            appendDecimal(out, minutes);
            out += 'm';
        }
        appendFraction(out, totalSeconds % 60, u % 1'000'000'000, 9);
        out += 's';
    }
}

std::string formatDuration(std::chrono::nanoseconds d) {
    std::string out;
    appendDuration(out, d);
    return out;
}

}  // namespace program
