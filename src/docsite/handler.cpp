// The site handler: clean addresses onto files of the tree, with a fallback entry for the site's own
// client-side router, and the file responder with its cache policy.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docsite/docsite.h"
#include "http/serve_content.h"

namespace docsite {
namespace {

// Tails of a name that lead back to the top-level entries when a page's relative reference was resolved
// below an address that had no file of its own (the fallback entry served for /docs/a/b loads
// /docs/a/assets/...).
constexpr std::array<std::string_view, 6> kPathMarkers = {"assets/", "img/", "search/", "search-index.json", "api/",
                                                          "pdf/"};

bool hasHtmlExtension(std::string_view name) {
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view ext = last.substr(dot);
    return http::equalFold(ext, ".html");
}

// HTML pages are always revalidated; so is everything once the response carries a content-version tag.
// Other files have content-derived names and may be cached for good.
std::string_view cachePolicy(std::string_view name, http::ResponseWriter& w) {
    if (hasHtmlExtension(name) || !w.Header().get("ETag").empty()) return "no-cache";
    return "public, max-age=31536000, immutable";
}

struct Candidates {
    std::vector<std::string> names;

    void add(std::string name) {
        if (name.empty()) return;
        for (const std::string& n : names)
            if (n == name) return;
        names.push_back(std::move(name));
    }
};

Candidates candidatesFor(std::string_view name) {
    Candidates c;
    c.names.reserve(3 + kPathMarkers.size());
    c.add(std::string(name));
    c.add(std::string(name) + ".html");
    c.add(std::string(name) + "/index.html");
    for (std::string_view marker : kPathMarkers) {
        size_t at = name.find(marker);
        if (at != std::string_view::npos && at > 0) c.add(std::string(name.substr(at)));
    }
    return c;
}

// An entity tag that an outer layer has set names the content version, one tag for every file of the tree.
// A GET or HEAD whose If-None-Match matches it gets the 304 that serveFileFS would give, at once, without
// looking up the file: unless an If-Match or If-Unmodified-Since may make it a 412, or the path may be
// the invalid one (a "..", answered 400).
bool answeredNotModified(http::ResponseWriter& w, const http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") return false;
    const std::string_view etag = w.Header().get("ETag");
    if (etag.empty() || !http::ifNoneMatchHolds(r.header.get("If-None-Match"), etag)) return false;
    if (r.header.has("If-Match") || r.header.has("If-Unmodified-Since")) return false;
    if (r.path.find("..") != std::string::npos) return false;
    w.Header().set("Cache-Control", "no-cache");
    w.WriteHeader(304);
    return true;
}

class SiteHandler final : public http::Handler {
public:
    SiteHandler(sitetree::TreePtr tree, std::string fallback) : tree_(std::move(tree)), fallback_(std::move(fallback)) {}

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        if (answeredNotModified(w, r)) return;
        std::string cleaned = cleanPath(r.path);
        if (cleaned == "/" || cleaned == ".") {
            serveFileFS(w, r, *tree_, fallback_);
            return;
        }
        std::string_view name = cleaned;
        if (name.starts_with('/')) name.remove_prefix(1);
        if (name.find("..") != std::string_view::npos) {
            http::plainError(w, "invalid path", 400);
            return;
        }
        for (const std::string& candidate : candidatesFor(name).names)
            if (serveFileFS(w, r, *tree_, candidate)) return;
        serveFileFS(w, r, *tree_, fallback_);
    }

private:
    sitetree::TreePtr tree_;
    std::string fallback_;
};

// A file of the tree as content: a view of its bytes when the tree holds them in memory (the carried
// tree), read piece by piece as the answer goes out otherwise (a package entry), never read whole.
class FileContent final : public http::Content {
public:
    FileContent(std::shared_ptr<sitetree::File> file, std::uint64_t size)
        : file_(std::move(file)), bytes_(file_->inMemory()), size_(bytes_ ? bytes_->size() : size) {}
    std::uint64_t size() const override { return size_; }
    std::optional<std::string_view> inMemory() const override { return bytes_; }
    base::Status readAt(std::uint64_t offset, std::span<char> into) override { return file_->readAt(offset, into); }

private:
    std::shared_ptr<sitetree::File> file_;
    std::optional<std::string_view> bytes_;
    std::uint64_t size_;
};

}  // namespace

http::HandlerPtr Handler(sitetree::TreePtr tree, std::string fallback) {
    return std::make_shared<SiteHandler>(std::move(tree), std::move(fallback));
}

bool serveFileFS(http::ResponseWriter& w, const http::Request& r, const sitetree::Tree& tree, std::string_view name) {
    auto opened = tree.open(name);
    if (!opened) return false;
    // The file keeps its bytes valid while it lives: the writer may hold it to send them later.
    std::shared_ptr<sitetree::File> file = std::move(*opened);
    auto info = file->stat();
    if (!info || info->isDir) return false;
    // A file that cannot be read at all is declined, as before anything is written; it is read in full
    // only as its answer goes out.
    auto content = std::make_shared<FileContent>(std::move(file), info->size);
    char first = 0;
    if (!content->readAt(0, std::span<char>(&first, content->size() > 0 ? 1 : 0))) return false;
    w.Header().set("Cache-Control", cachePolicy(name, w));
    http::serveContent(w, r, name, info->modTime, content);
    return true;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    // Elements kept so far; ".." elements stay only where nothing can be removed (unrooted paths).
    std::vector<std::string_view> elems;
    size_t leadingDotDots = 0;
    size_t i = 0;
    while (i < path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view elem = path.substr(i, slash - i);
        i = slash + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (elems.size() > leadingDotDots) {
                elems.pop_back();
            } else if (!rooted) {
                elems.push_back(elem);
                ++leadingDotDots;
            }
            continue;
        }
        elems.push_back(elem);
    }
    std::string out;
    out.reserve(path.size());
    if (rooted) out.push_back('/');
    for (size_t k = 0; k < elems.size(); ++k) {
        if (k > 0) out.push_back('/');
        out.append(elems[k]);
    }
    if (out.empty()) return ".";
    return out;
}

}  // namespace docsite
