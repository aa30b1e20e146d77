// The `reader` record of the update layer and the operations on it.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "docsite/docsite.h"
#include "docupdate/active_site.h"
#include "docupdate/docupdate.h"
#include "docupdate/layout.h"
#include "docupdate/rwlock.h"
#include "http/client.h"
#include "http/http.h"
#include "platform/platform.h"
#include "sitetree/sitetree.h"
#include "zip/zip.h"

namespace docupdate {

// The bytes of a cut download, kept for the next install of the same release in the store's folder of
// kept downloads (layout.h). The scan removes those of a release that is not newer than the active one,
// and those left untouched too long.
struct KeptDownload {
    std::string folder;
    std::string data;
    std::string about;
};
KeptDownload keptDownloadOf(const std::string& root, const release& rel);
// Removes both files, and the folder once it holds no other.
void removeKeptDownload(const KeptDownload& kept);
// Removes the folder when it holds nothing (a link is not listed, so never removed as empty).
void removeIfEmpty(const std::string& folder);

// Fails with a clear message for a version more than a day ahead of the system clock (read as UTC): the
// store would keep it active, and refuse every real update after it, until that day.
base::Status refuseFutureVersion(std::string_view version,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The version that a scan of the store would make active, changing nothing: the newest stored package
// newer than `builtIn` that opens as valid, else `builtIn`.
std::string activeVersionOf(const std::string& root, const std::string& builtIn);

// Room an install leaves free on the store's volume beyond what it writes.
inline constexpr std::uint64_t kFreeSpaceMargin = std::uint64_t{16} << 20;

// Reads a body of latest.json (at most kManifestLimit bytes) into a validated release, with the check's
// errors.
inline constexpr std::size_t kManifestLimit = 8192;
base::Result<release> readManifest(std::string_view body);

// importPackage with the store folder given (tests, the composed test program).
base::Result<std::string> importPackage(const std::string& root, std::string_view builtIn,
                                        const std::string& transportFile);

// Opens and validates the package at the path. On failure the file is closed before the error is returned.
base::Result<zip::PackagePtr> openSite(const std::string& path);

class reader : public http::Handler {
public:
    std::string root;                  // the store folder
    std::string base;                  // base URL ending in "/"
    http::Client client;               // 600 s per exchange, no redirects
    docsite::SiteHandlerBuilder serve;  // builds the site handler for an open package

    std::mutex op;  // held by the one update operation that runs
    std::chrono::milliseconds checkDeadline{15'000};  // of the route "check"; shorter in tests
    release next;   // guarded by op

    // Guards version, etag, active and archive, which a scan swaps under it. Site requests do not take
    // it: they read the same three as one record published after each swap (`site`), without a lock, and
    // a replaced package stays open until the last response that started on it has ended.
    WriterPreferringLock mu;
    std::string version;  // changes only in scans, which run under op: its holder reads it without mu
    std::string etag;     // the ETag value of the version's site responses
    http::HandlerPtr active;
    zip::PackagePtr archive;
    ActiveSite site;
    // Under mu: publishes etag, active and archive as the record that site requests read.
    void publishActive() { site.publish(std::make_shared<const ActiveSite::Record>(ActiveSite::Record{etag, active, archive})); }

    // Rescans the store and activates the newest valid package newer than `version`. Opening and
    // validating a package and building its handler happen outside mu; only the swap takes it.
    void loadNewest();

    // GET base + name with the context; only a 200 answer is returned (else "%s: HTTP %d").
    base::Result<http::ClientResponse> get(const base::Context& ctx, const std::string& name,
                                           const http::BodySink& body) const;
    // Fetches and validates latest.json. On failure the record is empty.
    base::Result<release> check(const base::Context& ctx) const;
    // Downloads, verifies, unpacks, validates and stores the release (does not activate it).
    base::Status install(const base::Context& ctx, const ProgressReporter& report, const release& rel) const;

    // Stores the transport file at the path as install would store the download: length and digest
    // against the release, then unpacked, validated and renamed into the store. Does not activate it.
    base::Status installFile(const base::Context& ctx, const std::string& transportFile, const release& rel) const;

    // The free space of the store's volume: the platform's answer, or a test's.
    std::function<base::Result<std::uint64_t>(const std::string& path)> freeSpace = platform::freeSpace;

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

private:
    friend class ResumableDownload;
    // Fails when the store's volume has no room for `toWrite` bytes and the margin.
    base::Status checkFreeSpace(std::int64_t toWrite) const;
    // Unpacks the verified transport file inside the work folder, validates and stores the package.
    base::Status storePackage(const base::Context& ctx, platform::File& transport, const release& rel,
                              const std::string& work) const;
    // Removes the kept downloads of every release but this one.
    void dropKeptDownloads(const release& keep) const;
    // Removes the kept downloads of releases not newer than the active one, and those left too long.
    void dropStaleDownloads() const;

    // Makes the open, validated package of version v the active site.
    void activate(std::string v, zip::PackagePtr pkg);
};

// Reads a body of latest.json into a release, without judging its values; nothing when the body is not a
// JSON object or a field holds a value of the wrong kind.
std::optional<release> parseManifest(std::string_view body);

// The ETag value of a version's site responses: "\"docs-<version>\"".
std::string entityTag(std::string_view version);

// The store folder below the user's cache folder: <cache>/Corvane/OfflineDocs/content-v1.
base::Result<std::string> storeFolder();

// Wrap with explicit settings, for tests: the store folder, base URL and client configuration are given.
std::shared_ptr<reader> newReader(std::string version, http::HandlerPtr next, docsite::SiteHandlerBuilder serve,
                                  std::string root, std::string base, http::ClientConfig client);

}  // namespace docupdate
