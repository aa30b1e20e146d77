// The response writer a handler of the server receives: the header it builds, the body written without
// waiting for a full socket (what the socket does not take waits in an Unsent queue), and flush and the
// lifting of the write deadline. Used only on the thread that owns the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/unsent.h"
#include "platform/socket.h"

namespace http {

class ConnWriter : public ResponseWriter, public Flusher, public WriteDeadlineController, public CompletionNotifier {
public:
    using Clock = std::chrono::steady_clock;

    // `shuttingDown` is the server's: an answer begun after it is set closes its connection.
    ConnWriter(const std::atomic<bool>& shuttingDown, platform::socket_t sock, const Request& r, bool keepAlive,
               Clock::time_point writeDeadline)
        : shuttingDown_(shuttingDown), sock_(sock), deadline_(writeDeadline), isHead_(r.method == "HEAD"),
          http11_(r.protoMinor >= 1), keepAlive_(keepAlive) {}

    HeaderMap& Header() override { return header_; }
    void WriteHeader(int code) override;
    base::Result<size_t> Write(std::string_view bytes) override { return write(bytes, nullptr); }
    base::Result<size_t> writeStable(std::string_view bytes, std::shared_ptr<const void> keep) override {
        return write(bytes, std::move(keep));
    }
    // The content is read as the socket takes it: while the handler runs, and after, from the connection.
    base::Result<size_t> writeContent(const ContentPtr& content, std::uint64_t offset, std::uint64_t length) override;
    void onComplete(std::function<void()> done) override { done_ = std::move(done); }
    // For the server: what is to be called once the answer is over.
    std::function<void()> takeCompletion() { return std::move(done_); }
    // Everything written so far is in the socket when it returns.
    base::Status flush() override;
    base::Status clearWriteDeadline() override {
        deadline_.reset();
        return {};
    }

    // The handler threw: an answer not yet begun becomes a bare 500; the connection ends either way.
    void abandon();
    // After the handler returned: sends what is left, or what the socket takes of it (the rest is in
    // unsent()). False when the connection cannot be reused.
    bool finish();

    // A write failed (the peer, the deadline, a content that could not be read): nothing more goes out.
    bool failed() const { return failed_.has_value(); }
    // What the socket has not taken yet of a finished answer, and until when it may take it.
    Unsent& unsent() { return unsent_; }
    platform::Deadline deadline() const { return deadline_; }

private:
    base::Result<size_t> write(std::string_view bytes, std::shared_ptr<const void> keep);
    // The checks and the header before body bytes; false when the bytes are not to be sent (HEAD).
    base::Result<bool> beginBody(std::string_view firstBytes, std::uint64_t length);
    // Sends the header (the first time), the held-back bytes and `bytes` in one gather write, after what is
    // still unsent. `keep`, when given, keeps `bytes` valid.
    base::Status send(std::string_view bytes, bool last, std::shared_ptr<const void> keep = nullptr);
    // Sends the pieces without waiting for a full socket: what it does not take now waits in unsent_ (the
    // kept piece as it is, the others copied), to go out later. When the copies would grow beyond their
    // bound, waits for the socket instead, as the write deadline allows.
    base::Status out(std::span<const std::string_view> pieces, std::size_t kept, std::shared_ptr<const void> keep);
    std::string serializeHeader();

    const std::atomic<bool>& shuttingDown_;
    platform::socket_t sock_;
    platform::Deadline deadline_;
    HeaderMap header_;
    HeaderMap sent_;
    std::string pending_;
    Unsent unsent_;
    std::optional<std::string> failed_;
    std::function<void()> done_;
    std::int64_t declared_ = -1;
    std::int64_t written_ = 0;
    int status_ = 200;
    bool wroteHeader_ = false;
    bool headerSent_ = false;
    bool chunked_ = false;
    bool closeDelimited_ = false;
    bool isHead_;
    bool http11_;
    bool keepAlive_;
};

}  // namespace http
