#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "docupdate/active_site.h"

using docupdate::ActiveSite;

namespace {

// A handler that knows whether it still lives and which record it belongs to.
struct MarkedHandler : http::Handler {
    explicit MarkedHandler(std::string tag, std::atomic<int>* alive) : tag(std::move(tag)), alive(alive) { ++*alive; }
    ~MarkedHandler() override {
        tag = "gone";
        --*alive;
    }
    void ServeHTTP(http::ResponseWriter&, http::Request&) override {}
    std::string tag;
    std::atomic<int>* alive;
};

std::shared_ptr<const ActiveSite::Record> recordOf(const std::string& tag, std::atomic<int>& alive) {
    return std::make_shared<const ActiveSite::Record>(
        ActiveSite::Record{tag, std::make_shared<MarkedHandler>(tag, &alive), nullptr});
}

const MarkedHandler& handlerOf(const ActiveSite::Reading& r) { return static_cast<const MarkedHandler&>(*r->handler); }

}  // namespace

// A reading keeps the record it started with, whatever is published meanwhile (publish does not wait for
// it); the replaced record goes with the last reading of it, a read inside a read sees the same rules.
TEST(ActiveSite, AReadingKeepsItsRecordAndTheLastOneReleasesIt) {
    std::atomic<int> alive{0};
    ActiveSite site;
    EXPECT_FALSE(site.read());
    site.publish(recordOf("v1", alive));
    {
        auto first = site.read();
        {
            auto nested = site.read();  // the same thread, a second slot
            site.publish(recordOf("v2", alive));
            EXPECT_EQ(nested->etag, "v1");
            auto after = site.read();
            EXPECT_EQ(after->etag, "v2");
        }
        EXPECT_EQ(alive.load(), 2) << "v1 is still read";
        EXPECT_EQ(handlerOf(first).tag, "v1");
        site.publish(recordOf("v3", alive));  // v2 is read by nobody: released at once
        EXPECT_EQ(alive.load(), 2);
    }
    EXPECT_EQ(alive.load(), 1) << "the last reading of v1 released it";
    EXPECT_EQ(site.read()->etag, "v3");
}

// Many threads read while another publishes new records: a reading's record is never released under it,
// and every replaced record is released in the end.
TEST(ActiveSite, ReadersNeverSeeAReleasedRecord) {
    std::atomic<int> alive{0};
    auto site = std::make_unique<ActiveSite>();
    site->publish(recordOf("v0", alive));
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto r = site->read();
                ASSERT_TRUE(r);
                const std::string& tag = handlerOf(r).tag;
                ASSERT_EQ(tag, r->etag);  // a released handler would say "gone"
                std::this_thread::yield();
                ASSERT_EQ(handlerOf(r).tag, r->etag);
                ++reads;
            }
        });
    // At least 2000 records, and on until the readers have read: on a busy machine they may start late.
    for (int v = 1; v <= 2000 || reads.load() < 1000; ++v) site->publish(recordOf("v" + std::to_string(v), alive));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(alive.load(), 1);
    site.reset();
    EXPECT_EQ(alive.load(), 0);
}
