// The request log: one line per request that reaches the site handler, when its answer is complete.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/http.h"

namespace program {

// The response writer the inner handler receives: it notes the status and offers only the writer's own
// operations (a flush cannot be reached through it).
class loggingResponseWriter : public http::ResponseWriter {
public:
    explicit loggingResponseWriter(http::ResponseWriter& w) : ResponseWriter_(w) {}
    http::HeaderMap& Header() override { return ResponseWriter_.Header(); }
    base::Result<size_t> Write(std::string_view bytes) override { return ResponseWriter_.Write(bytes); }
    base::Result<size_t> writeStable(std::string_view bytes, std::shared_ptr<const void> keep) override {
        return ResponseWriter_.writeStable(bytes, std::move(keep));
    }
    base::Result<size_t> writeContent(const http::ContentPtr& content, std::uint64_t offset, std::uint64_t length) override {
        return ResponseWriter_.writeContent(content, offset, length);
    }
    void WriteHeader(int code) override {
        status = code;
        ResponseWriter_.WriteHeader(code);
    }

    http::ResponseWriter& ResponseWriter_;
    int status = 200;
};

// Wraps the handler: "METHOD path status duration" in the log after each request, once its answer is out
// (or its connection has ended). Control characters of
// the path are written as escapes, so that a request cannot forge or garble log lines.
http::HandlerPtr logRequests(http::HandlerPtr next);
// "\x0a" for each C0 control character and DEL, "\u0085" for each C1 one; everything else unchanged.
std::string escapeControls(std::string_view text);
void appendEscaped(std::string& out, std::string_view text);  // the same, appended to out

// The compact duration form: 0s, 850ns, 12.5µs, 1.204803ms, 2.5s, 1m30s, 1h0m0.5s.
std::string formatDuration(std::chrono::nanoseconds d);
void appendDuration(std::string& out, std::chrono::nanoseconds d);

}  // namespace program
