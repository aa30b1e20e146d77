#include "http/request_reader.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <climits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kReadChunk = 8192;

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// What the parser has read of one request.
struct Message {
    std::string method;
    std::string target;
    int version = 11;
    HeaderMap header;
    std::string body;
};

// Beast's parser with our own store for the request: a field may be as long as the whole header limit
// (Beast's own field store takes none of 64 KiB or more), and the Cookie field, which no route reads, is
// dropped as it is parsed rather than kept for the life of the request (any page of any 127.0.0.1 port
// can set cookies that every request to the reader then carries).
class Parser final : public bhttp::basic_parser<true> {
public:
    Message& get() { return msg_; }
    Message release() { return std::move(msg_); }

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                         beast::error_code&) override {
        msg_.method.assign(method.data(), method.size());
        msg_.target.assign(target.data(), target.size());
        msg_.version = version;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code&) override {
        if (name == bhttp::field::cookie) return;
        msg_.header.add(std::string_view(nameText.data(), nameText.size()), trimSpace(std::string_view(value.data(), value.size())));
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
        if (length) msg_.body.reserve(static_cast<std::size_t>(*length));  // within the body limit
    }
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        msg_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
        msg_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    Message msg_;
};

// The transfer codings of a request, over all its Transfer-Encoding fields: 0 when the body can be read
// (none, or chunked last and once), else the status of the answer. Only chunked is known here; a coding
// we cannot undo would leave its body to be read as the next request.
int checkTransferCodings(const HeaderMap& header) {
    std::vector<std::string_view> codings;
    bool present = false;
    for (std::string_view v : header.values("Transfer-Encoding")) {
        present = true;
        while (!v.empty()) {
            auto comma = v.find(',');
            auto item = trimSpace(v.substr(0, comma));
            if (!item.empty()) codings.push_back(item);
            v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        }
    }
    if (!present) return 0;
    if (codings.empty()) return 400;
    for (std::size_t i = 0; i < codings.size(); ++i)
        if (equalFold(codings[i], "chunked") && i + 1 != codings.size()) return 400;  // chunked only last, once
    for (auto c : codings)
        if (!equalFold(c, "chunked")) return 501;
    return 0;
}

}  // namespace

struct RequestReader::Impl {
    RequestLimits limits;
    beast::flat_buffer buffer;
    std::optional<Parser> parser;
    bool headerSeen = false;
    std::size_t headerUsed = 0;  // bytes of the current header the parser has taken

    // The parser's own limit counts the start line and each piece of the fields apart when a header comes
    // in pieces, so a header fed slowly could grow without end; the limit is kept here over the whole.
    bool headerTooLarge() const { return !parser->is_header_done() && headerUsed + buffer.size() >= limits.maxHeaderBytes; }

    void fresh() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
        parser->body_limit(limits.maxBodyBytes);
        headerSeen = false;
        headerUsed = 0;
    }
};

RequestReader::RequestReader(RequestLimits limits) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    impl_->fresh();
}

RequestReader::~RequestReader() = default;

std::span<char> RequestReader::space() {
    auto b = impl_->buffer.prepare(kReadChunk);
    return {static_cast<char*>(b.data()), b.size()};
}

void RequestReader::commit(std::size_t n) { impl_->buffer.commit(n); }

RequestReader::Progress RequestReader::fail(int status, std::string text) {
    failed_ = true;
    failure_ = ReadFailure{status, std::move(text)};
    return Progress::failed;
}

RequestReader::Progress RequestReader::advance() {
    if (failed_) return Progress::failed;
    Impl& d = *impl_;
    for (;;) {
        if (d.parser->is_header_done() && !d.headerSeen) {
            d.headerSeen = true;
            if (int status = checkTransferCodings(d.parser->get().header); status == 400)
                return fail(400, "400 Bad Request: invalid transfer encoding");
            else if (status == 501)
                return fail(501, "501 Not Implemented: unsupported transfer encoding");
            if (!d.parser->is_done()) return Progress::headerDone;
        }
        if (d.parser->is_done()) return Progress::complete;
        if (d.buffer.size() == 0) return Progress::needMore;
        beast::error_code ec;
        std::size_t used = 0;
        const bool wasInHeader = !d.parser->is_header_done();
        try {
            used = d.parser->put(d.buffer.data(), ec);
        } catch (const std::exception&) {
            return fail(400, "400 Bad Request");
        }
        if (wasInHeader) {
            d.headerUsed += used;
            if (d.headerUsed > d.limits.maxHeaderBytes) return fail(431, "431 Request Header Fields Too Large");
        }
        d.buffer.consume(used);
        if (ec == bhttp::error::need_more) {
            if (d.headerTooLarge()) return fail(431, "431 Request Header Fields Too Large");
            if (used == 0) return Progress::needMore;  // the rest of a header, chunk line or body is due
            continue;
        }
        if (ec == bhttp::error::header_limit) return fail(431, "431 Request Header Fields Too Large");
        if (ec == bhttp::error::body_limit) return fail(413, "413 Request Entity Too Large");
        if (ec) return fail(400, "400 Bad Request");
    }
}

bool RequestReader::expectsContinue() const {
    const Message& msg = impl_->parser->get();
    return msg.version >= 11 && equalFold(msg.header.get("Expect"), "100-continue");
}

bool RequestReader::keepAlive() const { return impl_->parser->keep_alive(); }


std::size_t RequestReader::buffered() const { return impl_->buffer.size(); }

base::Result<Request> RequestReader::take(const std::string& remoteAddr) {
    Message msg = impl_->parser->release();
    impl_->fresh();
    auto built = newRequest(msg.method, msg.target);
    if (!built) return base::fail("400 Bad Request");
    Request req = std::move(*built);
    req.protoMinor = msg.version % 10;
    req.header = std::move(msg.header);
    auto hosts = req.header.values("Host");
    if (hosts.size() > 1) return base::fail("400 Bad Request: too many Host headers");
    if (req.host.empty()) {
        if (hosts.empty() && req.protoMinor >= 1) return base::fail("400 Bad Request: missing required Host header");
        if (!hosts.empty()) req.host = std::string(hosts.front());
    }
    if (req.host.find_first_of(" \t\r\n\"<>\\^`{|}") != std::string::npos)
        return base::fail("400 Bad Request: malformed Host header");
    req.remoteAddr = remoteAddr;
    req.body = std::move(msg.body);
    return req;
}

}  // namespace http
