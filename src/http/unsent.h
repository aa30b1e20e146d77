// The bytes of an answer that the socket has not taken yet: the server's queue of unsent bytes, used by the
// connection writer while a handler runs and by the connection once the handler is done.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace http {

// The bytes of an answer that the socket has not taken yet, in order. A piece points into bytes that its
// keeper holds valid, or into a copy of its own (small copies in a row share one), or names a stretch of a
// Content still to be read. A Content is read into the sending thread's own buffer only while the socket
// has room: what the socket does not take of it is read again at the next chance rather than kept, so a
// waiting answer holds no bytes of its content at all, and the memory of content being sent is bounded
// by the threads that send (kContentPiece each), not by the answers or their sizes.
class Unsent {
public:
    bool empty() const { return pieces_.empty(); }
    std::size_t copies() const { return copies_; }

    void add(std::string_view bytes, std::shared_ptr<const void> keep) {
        if (bytes.empty()) return;
        if (!keep) {
            copies_ += bytes.size();
            if (!pieces_.empty() && !pieces_.back().keep && !pieces_.back().content) {
                pieces_.back().copy.append(bytes);
                return;
            }
            Piece p;
            p.copy = std::string(bytes);
            pieces_.push_back(std::move(p));
            return;
        }
        Piece p;
        p.kept = bytes;
        p.keep = std::move(keep);
        pieces_.push_back(std::move(p));
    }

    void addContent(ContentPtr content, std::uint64_t offset, std::uint64_t length) {
        if (length == 0) return;
        Piece p;
        p.content = std::move(content);
        p.offset = offset;
        p.left = length;
        pieces_.push_back(std::move(p));
    }

    // Sends what the socket takes now: true once everything is out. A failed read of a content is an error.
    base::Result<bool> sendNow(platform::socket_t s) {
        while (!pieces_.empty()) {
            auto count = gather();
            if (!count) return base::fail(count.error());
            auto n = platform::sendNow(s, views_.data(), *count);
            if (!n) return base::fail(n.error());
            if (consume(*n, *count)) return false;  // the socket's buffer is full
        }
        return true;
    }

    // Sends everything, waiting for room until the deadline.
    base::Status sendAll(platform::socket_t s, platform::Deadline deadline) {
        while (!pieces_.empty()) {
            auto count = gather();
            if (!count) return base::fail(count.error());
            if (auto st = platform::sendAll(s, views_.data(), *count, deadline); !st) return st;
            std::size_t all = 0;
            for (std::size_t i = 0; i < *count; ++i) all += views_[i].size();
            consume(all, *count);
        }
        return {};
    }

private:
    struct Piece {
        std::string_view kept;
        std::shared_ptr<const void> keep;  // none: the bytes are `copy`, or come from `content`
        std::string copy;
        std::size_t done = 0;  // sent already (kept and copied bytes)
        ContentPtr content;
        std::uint64_t offset = 0;  // the content's next unsent byte
        std::uint64_t left = 0;    // and how many follow it
        std::string_view read;     // during a send: the bytes read of it into the thread's buffer
        std::string_view rest() const {
            if (content) return read;
            return (keep ? kept : std::string_view(copy)).substr(done);
        }
    };

    // The sending thread's buffer for content (kContentPiece bytes), made at its first use. The thread-local
    // is a plain pointer, which runs nothing at thread exit (mingw-w64 ran thread-locals' destructors after
    // freeing their storage); the platform's thread-end notice frees the bytes.
    static std::span<char, kContentPiece> readBuffer() {
        thread_local char* buffer = nullptr;
        if (buffer == nullptr) {
            buffer = new char[kContentPiece];
            platform::atThreadEnd([](void* bytes) { delete[] static_cast<char*>(bytes); }, buffer);
        }
        return std::span<char, kContentPiece>(buffer, kContentPiece);
    }

    // The first pieces' unsent bytes into views_; their number. A content piece is read into the thread's
    // buffer and ends the gathering, so that one buffer serves.
    base::Result<std::size_t> gather() {
        std::size_t count = std::min(pieces_.size(), views_.size());
        for (std::size_t i = 0; i < count; ++i) {
            Piece& p = pieces_[i];
            if (p.content) {
                std::span<char, kContentPiece> buffer = readBuffer();
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(p.left, buffer.size()));
                if (auto st = p.content->readAt(p.offset, buffer.first(n)); !st)
                    return base::fail(st.error());
                p.read = std::string_view(buffer.data(), n);
                views_[i] = p.read;
                return i + 1;
            }
            views_[i] = p.rest();
        }
        return count;
    }
    // Drops n sent bytes of the gathered pieces; true when they were not all sent. What a content piece's
    // read does not get sent is forgotten, to be read again.
    bool consume(std::size_t n, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            Piece& p = pieces_.front();
            std::size_t left = p.rest().size();
            std::size_t taken = std::min(n, left);
            n -= taken;
            if (p.content) {
                p.offset += taken;
                p.left -= taken;
                p.read = {};
                if (p.left == 0) pieces_.pop_front();
                return taken < left;
            }
            if (!p.keep) copies_ -= taken;
            if (taken < left) {
                p.done += taken;
                return true;
            }
            pieces_.pop_front();
        }
        return false;
    }

    std::deque<Piece> pieces_;
    std::size_t copies_ = 0;  // unsent bytes held in copies
    std::array<std::string_view, 64> views_;
};

}  // namespace http
