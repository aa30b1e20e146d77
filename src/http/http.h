// A small net/http-like API: handlers, requests, response writers. Beast stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace http {

// Header fields in the order they were added. Names compare without regard to ASCII case.
class HeaderMap {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of the field, or an empty text.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    // Replaces every value of the field with one value.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);
    std::vector<std::string_view> values(std::string_view name) const;

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    void clear() { fields_.clear(); }

private:
    std::vector<Field> fields_;
};

bool equalFold(std::string_view a, std::string_view b);

struct Request {
    std::string method;      // as received, e.g. "GET"
    std::string target;      // the request target as received, e.g. "/a%20b?x=1"
    std::string path;        // the target's path, percent-decoded ("%2F" becomes "/")
    std::string rawQuery;    // the text after "?", undecoded
    int protoMinor = 1;      // HTTP/1.x
    HeaderMap header;
    std::string host;        // the Host header (or the host of an absolute target)
    std::string remoteAddr;  // peer address as "ip:port", IPv6 in brackets: "[::1]:5000"
    std::string body;        // the whole request body
    base::Context ctx = base::Context::background();  // ends when the peer goes away or the server closes

    // The first value of a query parameter, percent-decoded ("+" read as a space); empty when absent.
    std::string queryValue(std::string_view key) const;
    bool hasQueryValue(std::string_view key) const;
};

// Builds a request as the server would for a target such as "/docs/a%20b?x=1" (for tests and tools).
base::Result<Request> newRequest(std::string_view method, std::string_view target);

// Content that is read piece by piece as its answer goes out, so that an answer holds at most a piece of it
// in memory however large it is, and a range reads only its own bytes.
class Content {
public:
    virtual ~Content() = default;
    virtual std::uint64_t size() const = 0;
    // All the bytes, when they are in memory already (a view that lives as long as this object); they are
    // then written without a copy. Empty for content that must be read.
    virtual std::optional<std::string_view> inMemory() const { return std::nullopt; }
    // Reads exactly `into.size()` bytes at the offset. Called from one thread at a time, in any order.
    virtual base::Status readAt(std::uint64_t offset, std::span<char> into) = 0;
};
using ContentPtr = std::shared_ptr<Content>;

// The bytes a writer reads from a Content at a time.
inline constexpr std::size_t kContentPiece = 64 * 1024;

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    // The header fields to send; changes after WriteHeader have no effect.
    virtual HeaderMap& Header() = 0;
    // Writes body bytes; the first call sends the header with status 200 unless WriteHeader came first.
    // The bytes are sent or buffered before the call returns: the caller may reuse them afterwards.
    virtual base::Result<size_t> Write(std::string_view bytes) = 0;
    // Writes body bytes as Write does, for bytes that stay valid and unchanged as long as `keep` (or a copy
    // of it) lives: the writer may hold on to keep and send the bytes later, also after the handler has
    // returned, so that a peer that reads slowly holds no thread. A writer that wraps another passes such
    // bytes on with this call; the default is Write.
    virtual base::Result<size_t> writeStable(std::string_view bytes, std::shared_ptr<const void> keep) {
        (void)keep;
        return Write(bytes);
    }
    // Writes `length` bytes of the content from `offset` as Write does. The writer may read them later,
    // piece by piece as the peer takes them, also after the handler has returned (it keeps the content
    // meanwhile), so that neither a thread nor the whole content waits for a slow peer. A read failure
    // ends the answer short (its connection closes). A writer that wraps another passes the call on; the
    // default reads pieces of kContentPiece and writes them.
    virtual base::Result<size_t> writeContent(const ContentPtr& content, std::uint64_t offset, std::uint64_t length);
    // Sends the status line and header. Later calls are ignored.
    virtual void WriteHeader(int code) = 0;
};

// Optional abilities of a writer, reached through the functions below (like Go's http.Flusher and
// http.ResponseController). A writer that wraps another without offering them hides them.
class Flusher {
public:
    virtual ~Flusher() = default;
    virtual base::Status flush() = 0;
};

class WriteDeadlineController {
public:
    virtual ~WriteDeadlineController() = default;
    // Removes the write time-out for the rest of this response.
    virtual base::Status clearWriteDeadline() = 0;
};

class CompletionNotifier {
public:
    virtual ~CompletionNotifier() = default;
    virtual void onComplete(std::function<void()> done) = 0;
};

// Sends what has been written so far to the peer; an error when the writer cannot flush.
base::Status flush(ResponseWriter& w);
// Lifts the server's write deadline for this response; an error when the writer cannot.
base::Status clearWriteDeadline(ResponseWriter& w);
// Has `done` called once, when the answer is over: its last byte handed to the socket, or its connection
// ended (the peer went away, the write deadline passed). The answer may end after the handler has
// returned. False when the writer cannot tell; `done` is then never called.
bool afterResponse(ResponseWriter& w, std::function<void()> done);

class Handler {
public:
    virtual ~Handler() = default;
    virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

using HandlerFunction = std::function<void(ResponseWriter&, Request&)>;
HandlerPtr handlerFunc(HandlerFunction f);

// The standard plain-text error answer: "Content-Type" text/plain; charset=utf-8,
// "X-Content-Type-Options" nosniff, no "Content-Length", the status, the message and a line feed.
void plainError(ResponseWriter& w, std::string_view message, int code);

// "Not Found" for 404 and so on; empty for unknown codes.
std::string_view statusText(int code);

// True for statuses that never carry a body (1xx, 204, 304).
bool bodyAllowedForStatus(int code);

// Percent-decoding; an error for a malformed escape such as "%zz" or a trailing "%".
base::Result<std::string> percentDecode(std::string_view s, bool plusAsSpace = false);

// Splits "host:port" and "[v6]:port" (Go's net.SplitHostPort).
struct HostPort {
    std::string host;
    std::string port;
};
base::Result<HostPort> splitHostPort(std::string_view hostport);

// The HTTP date form "Mon, 02 Jan 2006 15:04:05 GMT", and its parse (also the two obsolete forms).
std::string formatHttpDate(std::int64_t unixSeconds);
base::Result<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace http
