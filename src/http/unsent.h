// The bytes of an answer that the socket has not taken yet: the server's queue of unsent bytes, used by the
// connection writer while a handler runs and by the connection once the handler is done.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/socket.h"

namespace http {

// The bytes of an answer that the socket has not taken yet, in order. A piece points into bytes that its
// keeper holds valid, or into a copy of its own; small copies in a row share one.
class Unsent {
public:
    bool empty() const { return pieces_.empty(); }
    std::size_t copies() const { return copies_; }

    void add(std::string_view bytes, std::shared_ptr<const void> keep) {
        if (bytes.empty()) return;
        if (!keep) {
            copies_ += bytes.size();
            if (!pieces_.empty() && !pieces_.back().keep) {
                pieces_.back().copy.append(bytes);
                return;
            }
            pieces_.push_back(Piece{{}, nullptr, std::string(bytes), 0});
            return;
        }
        pieces_.push_back(Piece{bytes, std::move(keep), {}, 0});
    }

    // Sends what the socket takes now: true once everything is out.
    base::Result<bool> sendNow(platform::socket_t s) {
        while (!pieces_.empty()) {
            std::size_t count = gather();
            auto n = platform::sendNow(s, views_.data(), count);
            if (!n) return std::unexpected(n.error());
            if (consume(*n, count)) return false;  // the socket's buffer is full
        }
        return true;
    }

    // Sends everything, waiting for room until the deadline.
    base::Status sendAll(platform::socket_t s, platform::Deadline deadline) {
        while (!pieces_.empty()) {
            std::size_t count = gather();
            if (auto st = platform::sendAll(s, views_.data(), count, deadline); !st) return st;
            std::size_t all = 0;
            for (std::size_t i = 0; i < count; ++i) all += views_[i].size();
            consume(all, count);
        }
        return {};
    }

private:
    struct Piece {
        std::string_view kept;
        std::shared_ptr<const void> keep;  // none: the bytes are `copy`
        std::string copy;
        std::size_t done = 0;  // sent already
        std::string_view rest() const { return (keep ? kept : std::string_view(copy)).substr(done); }
    };

    // The first pieces' unsent bytes into views_; their number.
    std::size_t gather() {
        std::size_t count = std::min(pieces_.size(), views_.size());
        for (std::size_t i = 0; i < count; ++i) views_[i] = pieces_[i].rest();
        return count;
    }
    // Drops n sent bytes of the gathered pieces; true when they were not all sent.
    bool consume(std::size_t n, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            Piece& p = pieces_.front();
            std::size_t left = p.rest().size();
            std::size_t taken = std::min(n, left);
            if (!p.keep) copies_ -= taken;
            n -= taken;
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
