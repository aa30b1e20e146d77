#include "reader/request_log.h"

#include <cstdint>

#include "base/log.h"

namespace program {
namespace {

class requestLogger : public http::Handler {
public:
    explicit requestLogger(http::HandlerPtr next) : next_(std::move(next)) {}

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        auto start = std::chrono::steady_clock::now();
        loggingResponseWriter lw(w);
        next_->ServeHTTP(lw, r);
        // The answer may still be going out (its body waits for a slow peer): the line is written when its
        // last byte has been handed to the socket or the connection has ended, with the time up to then.
        auto line = [start, method = r.method, path = escapeControls(r.path), status = lw.status] {
            auto elapsed = std::chrono::steady_clock::now() - start;
            base::log::printf("%s %s %d %s", method, path, status,
                              formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
        };
        if (!http::afterResponse(w, line)) line();
    }

private:
    http::HandlerPtr next_;
};

// "whole[.fraction]" with the fraction's trailing zeros dropped.
std::string withFraction(std::uint64_t whole, std::uint64_t fraction, int digits) {
    std::string out = std::to_string(whole);
    if (fraction == 0) return out;
    std::string f = std::to_string(fraction);
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return out + "." + f;
}

}  // namespace

std::string escapeControls(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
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
    return out;
}

http::HandlerPtr logRequests(http::HandlerPtr next) { return std::make_shared<requestLogger>(std::move(next)); }

std::string formatDuration(std::chrono::nanoseconds d) {
    std::int64_t n = d.count();
    if (n == 0) return "0s";
    std::string sign = n < 0 ? "-" : "";
    std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    if (u < 1'000) return sign + std::to_string(u) + "ns";
    if (u < 1'000'000) return sign + withFraction(u / 1'000, u % 1'000, 3) + "µs";
    if (u < 1'000'000'000) return sign + withFraction(u / 1'000'000, u % 1'000'000, 6) + "ms";
    std::uint64_t totalSeconds = u / 1'000'000'000;
    std::string out = sign;
    std::uint64_t hours = totalSeconds / 3600, minutes = totalSeconds / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    return out + withFraction(totalSeconds % 60, u % 1'000'000'000, 9) + "s";
}

}  // namespace program
