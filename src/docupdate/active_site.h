// The active site as site requests find it: one immutable record, replaced whole by a scan.
//
// Every site request reads it, on every core, so reading it writes nothing that other threads share (no
// lock, no reference count): a reader announces the record it is about to use in a slot of its own thread
// (a hazard pointer), checks that the record is still the published one, and clears the slot when it is
// done. A replaced record is kept until no slot announces it, then released by whoever sees that first:
// the scan that replaced it, or the last request that used it. So a slow request keeps its old site and
// package to its end, and a scan never waits for a request.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/http.h"
#include "zip/zip.h"

namespace docupdate {

class ActiveSite {
public:
    struct Record {
        std::string etag;         // the ETag value of its responses
        http::HandlerPtr handler;
        zip::PackagePtr archive;  // none for the carried site
    };

    ActiveSite() = default;
    ActiveSite(const ActiveSite&) = delete;
    ActiveSite& operator=(const ActiveSite&) = delete;
    ~ActiveSite();

    // Makes `next` the record that reads from now on find. Calls are serialised by the caller.
    void publish(std::shared_ptr<const Record> next);

    // The published record, valid while the reading lives; its record is null when nothing was published.
    class Reading {
    public:
        struct Slot;  // a thread's announcement (active_site.cpp)
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
        const Record* operator->() const { return record_; }
        explicit operator bool() const { return record_ != nullptr; }

    private:
        friend class ActiveSite;
        Reading(const ActiveSite& site, Slot* s, bool ownSlot);
        const ActiveSite& site_;
        Slot* slot_;
        bool ownSlot_;  // taken for this reading alone (a read inside a read on the same thread)
        const Record* record_ = nullptr;
    };
    Reading read() const;

private:
    // Releases the replaced records that no slot announces any more (outside the lock).
    void reclaim() const;

    std::atomic<const Record*> current_{nullptr};
    mutable std::mutex retiredMutex_;
    std::shared_ptr<const Record> owner_;                          // the current record; under retiredMutex_
    mutable std::vector<std::shared_ptr<const Record>> retired_;   // replaced, maybe still read
    mutable std::atomic<std::size_t> retiredCount_{0};
};

}  // namespace docupdate
