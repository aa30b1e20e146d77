// The content store: which stored package is the active site, and what makes a package valid.
#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "log/log.h"
#include "docupdate/reader.h"
#include "zip/zip.h"
#include "platform/platform.h"

// A rehearsal build trusts the local server's certificate in place of the system's anchors.
#ifndef CORVANE_UPDATE_CA_FILE
#define CORVANE_UPDATE_CA_FILE ""
#endif

namespace docupdate {
namespace {

constexpr std::uint64_t kMaxEntries = 100'000;
constexpr std::uint64_t kMaxEntrySize = 134'217'728;  // 128 MiB
constexpr const char* kRequiredFiles[] = {"index.html", "docs/handbook/index.html", "search-index.json",
                                         "updates/index.html"};

// The file-type rule: directories and special files by the host's attribute conventions.
bool isRegularFile(const zip::Entry& e) {
    if (e.name.ends_with('/')) return false;
    std::uint8_t host = e.host();
    if ((host == 0 || host == 11 || host == 14) && (e.externalAttrs & 0x10)) return false;
    if (host == 3 || host == 19) {
        switch ((e.externalAttrs >> 16) & 0xF000) {
        case 0x1000: case 0x2000: case 0x4000: case 0x6000: case 0xA000: case 0xC000:
            return false;
        default:
            break;
        }
    }
    return true;
}

bool entryAllowed(const zip::Entry& e) {
    // validPath also requires well-formed UTF-8.
    return e.method == 0 && sitetree::validPath(e.name) && isRegularFile(e) &&
           e.uncompressedSize <= kMaxEntrySize;
}

// The store folder's entries sorted by name; an error when the folder cannot be read. The store folder
// itself may be a link (moved elsewhere by its user); nothing in it is followed.
base::Result<std::vector<platform::FolderEntry>> listFolder(const std::string& root) {
    auto entries = platform::listFolder(root, platform::Links::follow);
    if (entries)
        std::sort(entries->begin(), entries->end(),
                  [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return a.name < b.name; });
    return entries;
}

// The version of a stored package's entry ("<version>.zip", not a folder); empty for any other entry.
std::string packageVersion(const platform::FolderEntry& e) {
    if (e.isFolder || !e.name.ends_with(kPackageSuffix)) return {};
    std::string v = e.name.substr(0, e.name.size() - kPackageSuffix.size());
    return validVersion(v) ? v : std::string();
}

}  // namespace

bool validVersion(std::string_view version) {
    return version.size() == 14 && std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<zip::PackagePtr> openSite(const std::string& path) {
    // A link in the store is never read through: the site is what we stored.
    auto opened = zip::openArchive(path, platform::Links::refuse);
    if (!opened) return base::fail(opened.error());
    zip::PackagePtr pkg = std::move(*opened);
    auto refuse = [&pkg](std::string text) {
        pkg->close();
        return base::fail(std::move(text));
    };
    if (pkg->announcedEntries() > kMaxEntries) return refuse("资源包的条目过多");
    if (auto st = pkg->loadDirectory(); !st) {
        pkg->close();
        return base::fail(st.error());
    }
    for (const zip::Entry& e : pkg->entries())
        if (!entryAllowed(e)) return refuse("资源条目格式无效");
    for (const char* name : kRequiredFiles) {
        auto f = pkg->open(name);
        bool present = false;
        if (f) {
            auto info = (*f)->stat();
            present = info && !info->isDir && info->size != 0;
        }
        if (!present) return refuse(base::format("缺少文档资源 %s", name));
    }
    return pkg;
}

base::Result<std::string> storeFolder() {
    auto cache = platform::userCacheDir();
    if (!cache) return base::fail(cache.error());
    return platform::joinPath({*cache, kStorePath[0], kStorePath[1], kStorePath[2]});
}

std::string entityTag(std::string_view version) { return "\"docs-" + std::string(version) + "\""; }

void reader::loadNewest() {
    auto listing = listFolder(root);
    if (!listing) return;  // no store yet, or unreadable: the current site stays

    for (auto it = listing->rbegin(); it != listing->rend(); ++it) {
        const std::string& name = it->name;
        std::string path = platform::joinPath({root, name});
        if (it->isFolder && name == kKeptDownloads) {
            // Judged by the files in it, not by the folder's own time: a download appends to its file.
            dropStaleDownloads();
            continue;
        }
        if (it->isFolder && name.starts_with(kWorkFolderPrefix)) {
            // An install's work folder: one that no live process holds was left by a killed one.
            (void)platform::removeUnheldFolder(path);
            continue;
        }
        std::string v = packageVersion(*it);
        if (v.empty()) continue;
        if (v < version) {
            (void)platform::removeFile(path);
            continue;
        }
        if (v == version) continue;
        auto pkg = openSite(path);
        if (!pkg) {
            base::log::printf("忽略无法读取的文档资源 %s: %v", v, pkg.error());
            continue;
        }
        activate(std::move(v), std::move(*pkg));
    }
}

namespace {

// The release a kept download's file belongs to: "<version>-<digest>" before the first "." after it;
// empty for a name of another form (a temporary file of an interrupted write, say).
std::string_view keptRelease(std::string_view name) {
    const size_t dot = name.find('.', 16);
    if (name.size() < 16 || name[14] != '-' || !validVersion(name.substr(0, 14)) || dot == std::string_view::npos)
        return {};
    return name.substr(0, dot);
}

}  // namespace

void removeIfEmpty(const std::string& folder) {
    if (auto left = platform::listFolder(folder, platform::Links::refuse); left && left->empty())
        (void)platform::removeAll(folder);
}

std::string activeVersionOf(const std::string& root, const std::string& builtIn) {
    auto listing = listFolder(root);
    if (!listing) return builtIn;
    for (auto it = listing->rbegin(); it != listing->rend(); ++it) {
        const std::string v = packageVersion(*it);
        if (v.empty() || v <= builtIn) continue;
        if (auto pkg = openSite(platform::joinPath({root, it->name}))) {
            (*pkg)->close();
            return v;
        }
    }
    return builtIn;
}

void reader::dropKeptDownloads(const release& keep) const {
    const std::string folder = platform::joinPath({root, kKeptDownloads});
    auto entries = platform::listFolder(folder, platform::Links::refuse);
    if (!entries) return;
    const std::string wanted = keep.Version + "-" + keep.SHA256;
    for (const platform::FolderEntry& e : *entries)
        if (keptRelease(e.name) != wanted) (void)platform::removeAll(platform::joinPath({folder, e.name}));
    removeIfEmpty(folder);
}

void reader::dropStaleDownloads() const {
    const std::string folder = platform::joinPath({root, kKeptDownloads});
    auto entries = platform::listFolder(folder, platform::Links::refuse);
    if (!entries) return;
    // A release's files share one fate, judged by the latest change to any of them.
    std::map<std::string, std::vector<std::string>> files;
    std::map<std::string, std::chrono::system_clock::time_point> touched;
    for (const platform::FolderEntry& e : *entries) {
        std::string key(keptRelease(e.name));
        if (key.empty()) key = "/" + e.name;  // a file of its own, judged alone
        const std::string path = platform::joinPath({folder, e.name});
        files[key].push_back(path);
        auto modified = platform::modifiedTime(path);
        auto& latest = touched[key];
        if (modified && *modified > latest) latest = *modified;
    }
    const auto now = std::chrono::system_clock::now();
    for (const auto& [key, paths] : files) {
        const bool superseded = !key.starts_with("/") && std::string_view(key).substr(0, 14) <= version;
        const bool abandoned = touched[key] != std::chrono::system_clock::time_point{} &&
                               now - touched[key] > kKeptDownloadMaxAge;
        if (superseded || abandoned)
            for (const std::string& path : paths) (void)platform::removeAll(path);
    }
    removeIfEmpty(folder);
}

void reader::activate(std::string v, zip::PackagePtr pkg) {
    http::HandlerPtr handler = serve(pkg);
    std::string tag = entityTag(v);
    {
        std::unique_lock lock(mu);
        std::swap(archive, pkg);
        std::swap(active, handler);
        std::swap(etag, tag);
        version = std::move(v);
        publishActive();
    }
    // The old site's references end here, outside the lock; responses still reading from the replaced
    // package keep it open, and the last of them closes it.
}

std::shared_ptr<reader> newReader(std::string version, http::HandlerPtr next, docsite::SiteHandlerBuilder serve,
                                  std::string root, std::string base, http::ClientConfig client) {
    auto r = std::make_shared<reader>();
    r->root = std::move(root);
    r->base = std::move(base);
    r->client = http::Client(std::move(client));
    r->serve = std::move(serve);
    r->version = std::move(version);
    r->etag = entityTag(r->version);
    r->active = std::move(next);
    r->publishActive();
    r->loadNewest();
    return r;
}

http::HandlerPtr Wrap(std::string version, http::HandlerPtr next, docsite::SiteHandlerBuilder serve) {
    if (!validVersion(version)) return next;
    auto root = storeFolder();
    if (!root) {
        base::log::line(root.error().text);
        return next;
    }
    http::ClientConfig config;
    config.timeout = std::chrono::seconds(600);
    config.proxy = platform::systemProxy;  // the system's proxy settings, asked for each request
    config.caFile = CORVANE_UPDATE_CA_FILE;
    return newReader(std::move(version), std::move(next), std::move(serve), std::move(*root),
                     CORVANE_UPDATE_BASE_URL, std::move(config));
}

}  // namespace docupdate
