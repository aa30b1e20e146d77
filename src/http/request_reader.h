// Reads a connection's requests from its bytes as they arrive, in whatever pieces they come: the parser,
// the header and body limits, the transfer codings the server accepts, and the building of the Request.
// No socket and no thread: the server feeds it, and so does the fuzz target.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "http/http.h"

namespace http {

struct RequestLimits {
    std::size_t maxHeaderBytes = 1 << 20;  // larger headers get 431
    std::size_t maxBodyBytes = 8 << 20;    // larger bodies get 413
};

// The server's own answer to a request that cannot be read; status 0: close without an answer.
struct ReadFailure {
    int status = 0;
    std::string text;
};

class RequestReader {
public:
    explicit RequestReader(RequestLimits limits);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Room for the next bytes from the peer; commit tells how many were put there.
    std::span<char> space();
    void commit(std::size_t n);

    enum class Progress {
        needMore,    // every buffered byte is used: read more
        headerDone,  // once per request with a body still to come, so that "100 Continue" can be sent
        complete,    // take() the request
        failed,      // failure() tells the answer; the connection cannot go on
    };
    // Parses what is buffered as far as it goes. Never throws, whatever the bytes.
    Progress advance();
    const ReadFailure& failure() const { return failure_; }

    // After headerDone: the client waits for "100 Continue" before it sends the body.
    bool expectsContinue() const;
    // After complete: the connection may carry another request.
    bool keepAlive() const;
    // Bytes read but not yet parsed (a pipelined request, or the start of one).
    std::size_t buffered() const;

    // After complete: the request, built; the reader goes on with the next one. The error is the text of
    // the 400 answer.
    base::Result<Request> take(const std::string& remoteAddr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    ReadFailure failure_;
    bool failed_ = false;
    Progress fail(int status, std::string text);
};

}  // namespace http
