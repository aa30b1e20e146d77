// The server's request reading: raw bytes of one or more pipelined requests, fed in pieces cut at arbitrary
// points, through the parser, the limits, the transfer-coding checks and the building of each request, to
// a handler that answers. Whatever the bytes, nothing throws, and the pieces change nothing: the requests
// read from the bytes in pieces, and whether reading then ends, are those of the same bytes at once.
//
// Input: one byte of switches (bit 0: small limits), two bytes that seed the cuts, then the bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_reader.h"

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "server_request: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// A handler's writer that keeps what it is given.
class Answer : public http::ResponseWriter {
public:
    http::HeaderMap& Header() override { return header_; }
    void WriteHeader(int code) override {
        if (!status_) status_ = code;
    }
    base::Result<size_t> Write(std::string_view b) override {
        WriteHeader(200);
        body_.append(b);
        return b.size();
    }
    int status_ = 0;
    std::string body_;

private:
    http::HeaderMap header_;
};

// What reading gave, in order: one line per request or failure.
std::string readAll(std::string_view bytes, http::RequestLimits limits, std::uint32_t seed) {
    http::RequestReader reader(limits);
    std::string log;
    std::size_t at = 0;
    bool leftover = false;  // bytes have come that no taken request used
    for (;;) {
        auto p = reader.advance();
        if (p == http::RequestReader::Progress::failed) {
            // Which answer a request that breaks two rules gets (too large and malformed) may depend on
            // how much of it has arrived; that it fails may not.
            int status = reader.failure().status;
            if (status != 0 && status != 400 && status != 413 && status != 431 && status != 501)
                fault("an unexpected failure status", std::to_string(status));
            log += "failed\n";
            return log;
        }
        if (p == http::RequestReader::Progress::headerDone) {
            if (reader.expectsContinue()) log += "continue\n";
            continue;
        }
        if (p == http::RequestReader::Progress::complete) {
            bool keepAlive = reader.keepAlive();
            auto req = reader.take("127.0.0.1:1");
            leftover = reader.buffered() > 0;
            if (!req) {
                log += "bad " + req.error().text + "\n";
                return log;
            }
            Answer w;
            w.Header().set("X-Path", req->path);
            (void)w.Write(req->method + " " + req->target + " " + std::to_string(req->body.size()));
            log += w.body_ + " host=" + req->host + (keepAlive ? " keep" : " close") + "\n";
            if (!keepAlive) return log;
            continue;
        }
        if (at == bytes.size()) {
            log += leftover ? "partial\n" : "end\n";
            return log;
        }
        // The next piece: everything at once when seed is 0, else a length from the seed.
        std::size_t piece = bytes.size() - at;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            piece = std::min<std::size_t>(piece, 1 + (seed >> 16) % 700);
        }
        while (piece > 0) {
            auto space = reader.space();
            std::size_t n = std::min(piece, space.size());
            std::memcpy(space.data(), bytes.data() + at, n);
            reader.commit(n);
            leftover = true;
            at += n;
            piece -= n;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    http::RequestLimits limits;
    if (data[0] & 1) limits = http::RequestLimits{.maxHeaderBytes = 512, .maxBodyBytes = 1024};
    std::uint32_t seed = (std::uint32_t{data[1]} << 8 | data[2]) | 1;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::string whole = readAll(bytes, limits, 0);
    std::string pieces = readAll(bytes, limits, seed);
    // A malformed header may be seen as such before its end arrives, or only then: "failed" and "partial"
    // (waiting for more) are both fair ends of the same requests.
    auto settle = [](std::string& log) -> std::string& {
        for (std::string_view end : {"failed\n", "partial\n"})
            if (log.ends_with(end)) return log.replace(log.size() - end.size(), end.size(), "failed or partial\n");
        return log;
    };
    settle(whole);
    settle(pieces);
    if (whole != pieces) fault("the pieces changed what was read", "at once:\n" + whole + "in pieces:\n" + pieces);
    return 0;
}
