#include "docupdate/active_site.h"

#include <algorithm>

#include "platform/platform.h"

namespace docupdate {

// A thread's announcement, on a cache line of its own. Slots are never freed: a thread that ends hands
// its slot on to the next thread that needs one. They are linked into one list for the whole process
// (records of every ActiveSite are told apart by their addresses).
struct alignas(64) ActiveSite::Reading::Slot {
    std::atomic<const void*> announced{nullptr};
    std::atomic<bool> taken{false};
    Slot* next = nullptr;  // fixed once linked
};

namespace {

using Slot = ActiveSite::Reading::Slot;

std::atomic<Slot*> slots{nullptr};

Slot* takeSlot() {
    for (Slot* s = slots.load(std::memory_order_acquire); s; s = s->next) {
        bool free = false;
        if (!s->taken.load(std::memory_order_relaxed) &&
            s->taken.compare_exchange_strong(free, true, std::memory_order_acquire))
            return s;
    }
    auto* s = new Slot;
    s->taken.store(true, std::memory_order_relaxed);
    s->next = slots.load(std::memory_order_relaxed);
    while (!slots.compare_exchange_weak(s->next, s, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return s;
}

void giveBack(Slot* s) { s->taken.store(false, std::memory_order_release); }

// The calling thread's slot, taken at its first read and given back when it ends. The thread-local is a
// plain pointer, which runs nothing at thread exit (mingw-w64 ran thread-locals' destructors after freeing
// their storage); the platform's thread-end notice gives the slot back.
Slot* threadSlot() {
    thread_local Slot* mine = nullptr;
    if (mine == nullptr) {
        mine = takeSlot();
        platform::atThreadEnd([](void* s) { giveBack(static_cast<Slot*>(s)); }, mine);
    }
    return mine;
}

bool announced(const void* p) {
    for (Slot* s = slots.load(std::memory_order_acquire); s; s = s->next)
        if (s->announced.load(std::memory_order_seq_cst) == p) return true;
    return false;
}

}  // namespace

ActiveSite::~ActiveSite() = default;  // no reading outlives its site

void ActiveSite::publish(std::shared_ptr<const Record> next) {
    {
        std::lock_guard lock(retiredMutex_);
        current_.store(next.get(), std::memory_order_seq_cst);
        if (owner_) {
            retired_.push_back(std::move(owner_));
            retiredCount_.store(retired_.size(), std::memory_order_seq_cst);
        }
        owner_ = std::move(next);
    }
    reclaim();
}

ActiveSite::Reading ActiveSite::read() const {
    Slot* mine = threadSlot();
    // A read inside a read on this thread takes a slot of its own.
    const bool nested = mine->announced.load(std::memory_order_relaxed) != nullptr;
    return Reading(*this, nested ? takeSlot() : mine, nested);
}

ActiveSite::Reading::Reading(const ActiveSite& site, Slot* s, bool ownSlot) : site_(site), slot_(s), ownSlot_(ownSlot) {
    // Announce, then check that the record is still the published one: a scan that replaced it meanwhile
    // may not have seen the announcement (both sides are sequentially consistent, so one sees the other).
    const Record* r = site.current_.load(std::memory_order_seq_cst);
    while (r) {
        slot_->announced.store(r, std::memory_order_seq_cst);
        const Record* now = site.current_.load(std::memory_order_seq_cst);
        if (now == r) break;
        r = now;
    }
    record_ = r;
}

ActiveSite::Reading::~Reading() {
    slot_->announced.store(nullptr, std::memory_order_seq_cst);
    if (ownSlot_) giveBack(slot_);
    // The last reader of a replaced record releases it: either it sees the record retired here, or the
    // scan saw the slot cleared.
    if (record_ && site_.retiredCount_.load(std::memory_order_seq_cst) != 0) site_.reclaim();
}

void ActiveSite::reclaim() const {
    std::vector<std::shared_ptr<const Record>> unused;
    {
        std::lock_guard lock(retiredMutex_);
        auto still = std::partition(retired_.begin(), retired_.end(),
                                    [](const auto& r) { return announced(r.get()); });
        std::move(still, retired_.end(), std::back_inserter(unused));
        retired_.erase(still, retired_.end());
        retiredCount_.store(retired_.size(), std::memory_order_seq_cst);
    }
    // Here, outside the lock, a replaced package may close.
}

}  // namespace docupdate
