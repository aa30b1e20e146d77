// A cancellation context: cancelled explicitly (the peer went away, the server closed) or by a deadline.
// Children see their parents' cancellation. Cheap to copy; all copies share one state.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A context that is never cancelled unless cancel() is called on it.
    static Context background() { return Context(std::make_shared<State>()); }

    // A child that also ends at the given deadline.
    Context withDeadline(Clock::time_point deadline) const {
        auto s = std::make_shared<State>();
        s->parent = state_;
        s->deadline = deadline;
        return Context(std::move(s));
    }
    Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

    // A child that can be cancelled on its own.
    Context child() const {
        auto s = std::make_shared<State>();
        s->parent = state_;
        return Context(std::move(s));
    }

    void cancel() const { state_->cancelled.store(true, std::memory_order_release); }

    // None while the context is live; "context canceled" or "context deadline exceeded" once it ended.
    Status err() const {
        for (const State* s = state_.get(); s; s = s->parent.get()) {
            if (s->cancelled.load(std::memory_order_acquire)) return fail("context canceled");
            if (s->deadline && Clock::now() >= *s->deadline) return fail("context deadline exceeded");
        }
        return {};
    }
    bool done() const { return !err().has_value(); }

    // The earliest deadline along the chain, if any.
    std::optional<Clock::time_point> deadline() const {
        std::optional<Clock::time_point> d;
        for (const State* s = state_.get(); s; s = s->parent.get())
            if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
        return d;
    }

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::optional<Clock::time_point> deadline;
        std::shared_ptr<State> parent;
    };
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace base
