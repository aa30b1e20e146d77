/*
 * Turns a handler's header and body writes into one HTTP/1.x response on a socket. Body bytes are
 * first counted by beginBody; small ones gather in pending_, and larger ones go on through send,
 * which adds the header and chunk framing, to out, which writes what the socket takes and leaves
 * the rest in unsent_. Until headerSent_ is set the length and framing are still open; afterwards
 * they are fixed. A failure recorded in failed_ makes later body writes and flushes fail, and
 * finish then returns false. finish or abandon comes last.
 */
#include "http/conn_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "base/format.h"
#include "http/serve_content.h"

namespace http {

namespace {

// Small bodies are held back so that the header and the body leave in one write and get a Content-Length.
constexpr std::size_t kBufferBeforeCommit = 4096;
// What an answer may hold in copies of bytes the socket has not taken yet; a write that would hold more
// waits for the socket instead (bytes written with a keeper are held without a copy, and without a bound).
constexpr std::size_t kMaxUnsentCopies = 256 * 1024;

base::Error writeTimeout() { return base::Error{"i/o timeout", std::make_error_code(std::errc::timed_out)}; }

// The Date header value, formatted once per second on each worker.
std::string_view currentDate() {
    return base::textOfTheSecond<40>([](std::time_t now) { return formatHttpDate(now); });
}

}  // namespace

// The first call wins. The header is copied here, so later changes to header_ do not reach the
// response. A Content-Length must be a non-negative number to its last character: "12x" leaves p
// short of the end and "-5" gives a negative n, so both are dropped and the length counts as
// undeclared.
void ConnWriter::WriteHeader(int code) {
    if (wroteHeader_) return;
    if (code < 100 || code > 999) code = 500;
    wroteHeader_ = true;
    status_ = code;
    sent_ = header_;
    if (auto cl = sent_.get("Content-Length"); !cl.empty()) {
        std::int64_t n = -1;
        auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0) declared_ = n;
        else sent_.del("Content-Length");
    }
}

// Returns true when the bytes are to be sent, false when they are only counted (a HEAD request or
// an empty write).
base::Result<bool> ConnWriter::beginBody(std::string_view firstBytes, std::uint64_t length) {
    if (failed_) return base::fail(*failed_);
    if (!wroteHeader_) {
        // Has to come before WriteHeader, which copies header_ into sent_.
        if (!header_.has("Content-Type") && length > 0) header_.set("Content-Type", detectContentType(firstBytes));
        WriteHeader(200);
    }
    if (!bodyAllowedForStatus(status_)) return base::fail("http: request method or response status code does not allow body");
    // With 10 declared and 8 written, a length of 3 is refused because 8 > 10 - 3. The first
    // comparison keeps the cast and the subtraction from overflowing.
    if (declared_ >= 0 && (length > static_cast<std::uint64_t>(declared_) ||
                           written_ > declared_ - static_cast<std::int64_t>(length)))
        return base::fail("http: wrote more than the declared Content-Length");
    written_ += static_cast<std::int64_t>(length);
    return !isHead_ && length > 0;
}

base::Result<size_t> ConnWriter::write(std::string_view bytes, std::shared_ptr<const void> keep) {
    auto go = beginBody(bytes.substr(0, 512), bytes.size());
    if (!go) return base::fail(go.error());
    if (!*go) return bytes.size();
    // With 4000 bytes held, 96 more are still copied into pending_, while 97 send everything. Once
    // the header is out, nothing is held back here.
    if (!headerSent_ && pending_.size() + bytes.size() <= kBufferBeforeCommit) {
        pending_.append(bytes);
        return bytes.size();
    }
    if (auto st = send(bytes, false, std::move(keep)); !st) return base::fail(st.error());
    return bytes.size();
}

base::Result<size_t> ConnWriter::writeContent(const ContentPtr& content, std::uint64_t offset, std::uint64_t length) {
    if (content->inMemory()) return ResponseWriter::writeContent(content, offset, length);  // views, kept
    // Checking offset first keeps the subtraction from wrapping below zero.
    if (offset > content->size() || length > content->size() - offset)
        return base::fail("http: content range out of bounds");
    std::string sniffed;
    // The content's start is read only when beginBody will need it to detect a type. An error here
    // comes before anything is counted, so failed_ stays unset.
    if (!wroteHeader_ && !header_.has("Content-Type") && length > 0) {
        sniffed.resize(static_cast<size_t>(std::min<std::uint64_t>(length, 512)));
        if (auto st = content->readAt(offset, sniffed); !st) return base::fail(st.error());
    }
    auto go = beginBody(sniffed, length);
    if (!go) return base::fail(go.error());
    if (!*go) return static_cast<size_t>(length);
    if (!headerSent_ && pending_.size() + length <= kBufferBeforeCommit) {
        // Small enough to leave with the header.
        const std::size_t at = pending_.size();
        pending_.resize(at + static_cast<size_t>(length));
        if (auto st = content->readAt(offset, std::span<char>(pending_.data() + at, static_cast<size_t>(length))); !st) {
            // The length is already counted and pending_ already grown, so the response cannot go
            // on after a failed read.
            failed_ = st.error().text;
            return base::fail(st.error());
        }
        return static_cast<size_t>(length);
    }
    // The header and what is held back go first; the content follows as the socket takes it.
    if (auto st = send({}, false); !st) return base::fail(st.error());
    // chunked_ is settled only when the header is serialized, so this test must follow the send
    // above. A length of 5000 gives the line "1388"; zero, which would end the body, was turned
    // away by beginBody.
    if (chunked_) {
        char line[24];
        auto [p, ec] = std::to_chars(line, line + 20, length, 16);
        *p++ = '\r';
        *p++ = '\n';
        unsent_.add(std::string_view(line, static_cast<size_t>(p - line)), nullptr);
    }
    unsent_.addContent(content, offset, length);
    if (chunked_) unsent_.add("\r\n", nullptr);
    if (auto done = unsent_.sendNow(sock_); !done) {
        failed_ = done.error().text;
        return base::fail(done.error());
    }
    return static_cast<size_t>(length);
}

// Sends the header even with no body yet, which gives up the chance of a computed Content-Length,
// then waits until the socket has taken everything or the deadline passes.
base::Status ConnWriter::flush() {
    if (failed_) return base::fail(*failed_);
    if (!wroteHeader_) WriteHeader(200);
    if (auto st = send({}, false); !st) return st;
    if (auto st = unsent_.sendAll(sock_, deadline_); !st) {
        failed_ = st.error().text;
        return st;
    }
    return {};
}

// A 500 can replace the response only while no header has gone out; later, the queued rest is just
// dropped. Setting failed_ makes finish return false.
void ConnWriter::abandon() {
    if (!headerSent_ && !failed_) {
        std::string_view msg = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)platform::sendAll(sock_, &msg, 1, deadline_);
    }
    unsent_ = Unsent{};
    failed_ = "http: the handler failed";
}

bool ConnWriter::finish() {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return false;
    // The whole body is still in pending_, so its length is known. A HEAD answer with nothing
    // written gets no length, as zero might misstate what GET would return.
    if (!headerSent_ && declared_ < 0 && bodyAllowedForStatus(status_) && !(isHead_ && written_ == 0)) {
        declared_ = written_;
        sent_.set("Content-Length", std::to_string(written_));
    }
    if (!send({}, true)) return false;
    // With 100 declared and 60 written, the peer would take the next response for the missing 40
    // bytes, so the connection must not be reused.
    if (declared_ >= 0 && written_ < declared_ && !isHead_ && bodyAllowedForStatus(status_)) return false;
    return keepAlive_ && !closeDelimited_;
}

base::Status ConnWriter::send(std::string_view bytes, bool last, std::shared_ptr<const void> keep) {
    std::string head;
    if (!headerSent_) {
        head = serializeHeader();
        headerSent_ = true;
    }
    char chunkHead[24];
    std::string_view chunkLine;
    // Held and new bytes form one chunk: 100 and 5000 make 5100, written as "13ec".
    std::size_t bodySize = pending_.size() + bytes.size();
    if (chunked_ && bodySize > 0) {
        auto [p, ec] = std::to_chars(chunkHead, chunkHead + 20, bodySize, 16);
        *p++ = '\r';
        *p++ = '\n';
        chunkLine = std::string_view(chunkHead, static_cast<size_t>(p - chunkHead));
    }
    std::string_view tail;
    // A chunk of size zero ends the body, so it is written only for the last send; a flush with
    // nothing held adds no chunk.
    if (chunked_ && bodySize > 0) tail = last ? "\r\n0\r\n\r\n" : "\r\n";
    else if (chunked_ && last) tail = "0\r\n\r\n";
    const std::string_view pieces[] = {head, chunkLine, pending_, bytes, tail};
    // Index 3 is bytes, the one piece that keep covers. The others are local or cleared below, so
    // what remains of them has to be copied.
    auto st = out(pieces, 3, std::move(keep));
    pending_.clear();
    if (!st) {
        failed_ = st.error().text;
        return st;
    }
    return {};
}

base::Status ConnWriter::out(std::span<const std::string_view> pieces, std::size_t kept, std::shared_ptr<const void> keep) {
    if (deadline_ && Clock::now() >= *deadline_) return base::fail(writeTimeout());
    std::size_t sent = 0;
    const bool queued = !unsent_.empty();
    // While older bytes wait, new ones must queue behind them to keep their order.
    if (!queued) {
        auto n = platform::sendNow(sock_, pieces.data(), pieces.size());
        if (!n) return base::fail(n.error());
        sent = *n;
    }
    // What is left of each piece.
    std::array<std::string_view, 8> rest;
    std::size_t copies = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // If 250 bytes went out of pieces of 200 and 100, the first is used up and the second
        // keeps its last 50.
        std::size_t skip = std::min(sent, pieces[i].size());
        sent -= skip;
        rest[i] = pieces[i].substr(skip);
        if (!(keep && i == kept)) copies += rest[i].size();
    }
    // With 200 KiB of copies held, 60 KiB more would pass the bound: the queue is drained first,
    // then the rest is sent, both waiting up to the deadline.
    if (unsent_.copies() + copies > kMaxUnsentCopies) {
        if (auto st = unsent_.sendAll(sock_, deadline_); !st) return st;
        return platform::sendAll(sock_, rest.data(), pieces.size(), deadline_);
    }
    bool added = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        added = added || !rest[i].empty();
        unsent_.add(rest[i], i == kept ? keep : nullptr);
    }
    // With no earlier queue the socket has just been tried above, so a second attempt is made only
    // when that was skipped.
    if (queued && added) {
        if (auto done = unsent_.sendNow(sock_); !done) return base::fail(done.error());
    }
    return {};
}

std::string ConnWriter::serializeHeader() {
    bool bodyless = !bodyAllowedForStatus(status_);
    // Without a declared length the body's end is marked by chunks in HTTP/1.1 and by closing the
    // connection in HTTP/1.0.
    if (!bodyless && declared_ < 0 && !isHead_) {
        if (http11_) chunked_ = true;
        else closeDelimited_ = true;
    }
    if (bodyless) sent_.del("Transfer-Encoding");
    if (!sent_.has("Date")) sent_.set("Date", std::string(currentDate()));
    if (chunked_) sent_.set("Transfer-Encoding", "chunked");
    if (shuttingDown_.load()) keepAlive_ = false;
    bool closing = !keepAlive_ || closeDelimited_;
    if (closing) sent_.set("Connection", "close");
    std::string h;
    h.reserve(256);
    h += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    h += std::to_string(status_);
    h += ' ';
    std::string_view reason = statusText(status_);
    if (reason.empty()) h += "status code " + std::to_string(status_);
    else h += reason;
    h += "\r\n";
    for (const auto& [k, v] : sent_.fields()) {
        // Field values must not break the framing.
        if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
        h += k;
        h += ": ";
        h += v;
        h += "\r\n";
    }
    // HTTP/1.0 closes by default, so staying open has to be announced.
    if (!http11_ && !closing) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    return h;
}

}  // namespace http
