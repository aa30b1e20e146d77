/*
 * Runs requests through the docs site handler without a socket: an in-memory tree supplies the
 * files and a recorder catches the response. Tests compare status, headers and body with the exact
 * list of names the tree was asked to open, so the order of lookups is checked as well as the
 * result. That list is state kept on the tree and shared between requests, which is why it is
 * emptied before a request and read after it. The last two tests skip the handler and serve one
 * named file directly, to check its cache policy and that a refusal leaves the response untouched.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "docsite/docsite.h"
#include "../../support/recorder.h"

namespace {

// An in-memory tree that records every name it is asked to open, in order.
class MemTree : public sitetree::Tree {
public:
    struct Entry {
        bool isDir = false;
        std::string content;
        bool unreadable = false;  // opens and stats, but reading fails
    };

    // The root folder exists from the start, under the name that cleanPath gives for an empty
    // path.
    MemTree() { entries_["."] = {true, "", false}; }

    // Returns the tree so that calls can be chained. Adding a name again replaces its entry, and
    // parent folders are not created: lookups go by the exact name, so a file can be opened
    // without them.
    MemTree& file(const std::string& name, const std::string& content) {
        entries_[name] = {false, content, false};
        return *this;
    }
    MemTree& folder(const std::string& name) {
        entries_[name] = {true, "", false};
        return *this;
    }
    MemTree& unreadable(const std::string& name) {
        entries_[name] = {false, "", true};
        return *this;
    }

    // The name is recorded before it is checked, so refused and missing names appear in the list
    // too; FallbackEntry needs that to see a name that never opens. The lock covers only the list.
    // entries_ is read without it, so the tree must be filled before requests start.
    base::Result<std::unique_ptr<sitetree::File>> open(std::string_view name) const override {
        {
            std::lock_guard lock(mu_);
            opened_.emplace_back(name);
        }
        if (!sitetree::validPath(name)) return base::fail("invalid name");
        auto it = entries_.find(std::string(name));
        if (it == entries_.end()) return base::fail("not found");
        return std::make_unique<MemFile>(it->second);
    }

    // Moves the list out and leaves an empty one under a single lock, so the next call returns
    // only the names opened since this one.
    std::vector<std::string> takeOpened() const {
        std::lock_guard lock(mu_);
        return std::exchange(opened_, {});
    }

private:
    class MemFile : public sitetree::File {
    public:
        explicit MemFile(const Entry& e) : e_(e) {}
        base::Result<sitetree::FileInfo> stat() override { return sitetree::FileInfo{e_.isDir, e_.content.size(), 0}; }
        base::Result<std::string_view> readAll() override {
            // Folders and unreadable entries both open and stat without error and fail only here.
            if (e_.isDir || e_.unreadable) return base::fail("cannot read");
            return std::string_view(e_.content);
        }

    private:
        // Points into the tree's map, so neither an open file nor a view from readAll may outlive
        // the tree. Adding other names is harmless, because std::map does not move its nodes.
        const Entry& e_;
    };

    std::map<std::string, Entry> entries_;
    // The lock and the list are mutable because open is const in the interface, yet has to record
    // the name.
    mutable std::mutex mu_;
    mutable std::vector<std::string> opened_;
};

// The layout of the carried site, cut down to what the examples need.
std::shared_ptr<MemTree> sampleSite() {
    auto t = std::make_shared<MemTree>();
    // Each body is different, so a test can tell from the body which candidate was served. The two
    // images exist only under the top-level img folder: a longer path reaches them by its tail
    // alone.
    t->file("index.html", "home")
        .file("404.html", "not found page")
        .folder("docs")
        .folder("docs/handbook")
        .file("docs/handbook/index.html", "handbook")
        .folder("img")
        .file("img/book-open.svg", "<svg/>")
        .file("img/a.png", "png")
        .folder("pdf")
        .file("pdf/lunix.pdf", "%PDF-")
        .folder("de")
        .file("de/index.html", "de home")
        .file("de/search-index.json", "de index")
        .file("search-index.json", "root index")
        .file("b", "b file")
        .file(".DS_Store", "ds");
    return t;
}

struct Answer {
    std::unique_ptr<http::Recorder> rec;
    std::vector<std::string> opened;
};

// Sends one request through a fresh handler. The preset fields are on the response before the
// handler runs, as if an outer layer had put an entity tag there.
Answer request(const std::shared_ptr<MemTree>& tree, std::string_view method, std::string_view target,
               const std::string& fallback = "index.html", const http::HeaderMap& preset = {}) {
    auto h = docsite::Handler(tree, fallback);
    auto r = http::newRequest(method, target);
    EXPECT_TRUE(r.has_value()) << target;
    Answer a{std::make_unique<http::Recorder>(), {}};
    a.rec->Header() = preset;
    // Emptied after the handler is built, so that neither its construction nor an earlier request
    // on the same tree adds names to this answer.
    tree->takeOpened();
    h->ServeHTTP(*a.rec, *r);
    a.opened = tree->takeOpened();
    return a;
}

TEST(CleanPath, Table) {
    // A relative path keeps the ".." elements that have nothing left to remove, while a rooted one
    // drops them. In the "../../mno" case, "abc/def" is used up by two of the first three ".." and
    // one stays; "ghi/jkl" is used up the same way and a second one stays. Dots inside a longer
    // name, as in "a..b" or "...", are ordinary characters.
    const std::pair<std::string, std::string> cases[] = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"abc", "abc"},
        {"abc/", "abc"},
        {"/abc/def/", "/abc/def"},
        {"abc//def//ghi", "abc/def/ghi"},
        {"///abc//", "/abc"},
        {"abc/./def", "abc/def"},
        {"/./abc/.", "/abc"},
        {"abc/def/ghi/../jkl", "abc/def/jkl"},
        {"abc/def/../ghi/../jkl", "abc/jkl"},
        {"abc/def/../..", "."},
        {"/abc/def/../..", "/"},
        {"abc/def/../../..", ".."},
        {"/abc/def/../../..", "/"},
        {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
        {"/../abc", "/abc"},
        {"..", ".."},
        {"/..", "/"},
        {"abc/./../def", "def"},
        {"abc/../../././../def", "../../def"},
        {"/a..b/...", "/a..b/..."},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(docsite::cleanPath(in), want) << in;
}

TEST(SiteHandler, ResolvesPathsToCandidatesInOrder) {
    struct Case {
        std::string target;
        std::vector<std::string> opened;
        std::string body;
    };
    // The lists are complete, so an extra, missing or swapped lookup fails. The order is the
    // cleaned path, then with ".html", then with "/index.html", then the tails that start at a
    // marker, then the fallback. The search ends at the first name that can be served:
    // "docs/handbook" opens, but it is a folder, so the next names are tried. The root path goes
    // straight to the fallback entry.
    const Case cases[] = {
        {"/", {"index.html"}, "home"},
        {"/.", {"index.html"}, "home"},
        {"/..", {"index.html"}, "home"},
        {"/docs/handbook/", {"docs/handbook", "docs/handbook.html", "docs/handbook/index.html"}, "handbook"},
        {"/docs/handbook", {"docs/handbook", "docs/handbook.html", "docs/handbook/index.html"}, "handbook"},
        {"/docs%2Fhandbook", {"docs/handbook", "docs/handbook.html", "docs/handbook/index.html"}, "handbook"},
        {"/de/docs/handbook/img/book-open.svg",
         {"de/docs/handbook/img/book-open.svg", "de/docs/handbook/img/book-open.svg.html",
          "de/docs/handbook/img/book-open.svg/index.html", "img/book-open.svg"},
         "<svg/>"},
        {"/pdf/lunix.pdf/", {"pdf/lunix.pdf"}, "%PDF-"},
        {"/de/search-index.json?_=8543cfec", {"de/search-index.json"}, "de index"},
        {"/de/", {"de", "de.html", "de/index.html"}, "de home"},
        {"/a/../b", {"b"}, "b file"},
        {"/.DS_Store", {".DS_Store"}, "ds"},
        {"/zh-Hant/docs/no-such-page",
         {"zh-Hant/docs/no-such-page", "zh-Hant/docs/no-such-page.html", "zh-Hant/docs/no-such-page/index.html",
          "index.html"},
         "home"},
        // "assets/" at position 0 adds nothing; "img/" further on does.
        {"/assets/img/a.png", {"assets/img/a.png", "assets/img/a.png.html", "assets/img/a.png/index.html", "img/a.png"},
         "png"},
        // Markers inside an element's name count; the tails come in marker order.
        {"/docs/a/assets/myimg/a.png",
         {"docs/a/assets/myimg/a.png", "docs/a/assets/myimg/a.png.html", "docs/a/assets/myimg/a.png/index.html",
          "assets/myimg/a.png", "img/a.png"},
         "png"},
        // Only the tail from a marker's first occurrence is tried.
        {"/x/img/y/img/z.png",
         {"x/img/y/img/z.png", "x/img/y/img/z.png.html", "x/img/y/img/z.png/index.html", "img/y/img/z.png",
          "index.html"},
         "home"},
        {"/docs/a/search-index.json",
         {"docs/a/search-index.json", "docs/a/search-index.json.html", "docs/a/search-index.json/index.html",
          "search-index.json"},
         "root index"},
    };
    auto tree = sampleSite();
    for (const Case& c : cases) {
        Answer a = request(tree, "GET", c.target);
        // A path that matches nothing gets the fallback page with status 200, so this holds for
        // the whole table.
        EXPECT_EQ(a.rec->code, 200) << c.target;
        EXPECT_EQ(a.opened, c.opened) << c.target;
        EXPECT_EQ(a.rec->body, c.body) << c.target;
    }
}

TEST(SiteHandler, DoubleDotsInANameAreRefused) {
    auto tree = sampleSite();
    // These names survive path cleaning, unlike "/..", which becomes the root and is served. The
    // last target decodes to "/...", so the check applies to the decoded path. The empty list
    // below shows that the refusal comes before the tree is asked for anything.
    for (const char* target : {"/docs/a..b", "/...", "/docs/x../y", "/%2e%2e%2e"}) {
        Answer a = request(tree, "GET", target);
        EXPECT_EQ(a.rec->code, 400) << target;
        EXPECT_EQ(a.rec->body, "invalid path\n") << target;
        EXPECT_EQ(a.rec->sent.get("Content-Type"), "text/plain; charset=utf-8") << target;
        EXPECT_TRUE(a.opened.empty()) << target;
    }
}

TEST(SiteHandler, FallbackEntry) {
    auto tree = sampleSite();
    // The name of the fallback has no effect on the status: "404.html" is still sent with 200.
    Answer a = request(tree, "GET", "/no/such/page", "404.html");
    EXPECT_EQ(a.rec->code, 200);
    EXPECT_EQ(a.rec->body, "not found page");

    // The fallback is taken as given: one with a leading slash never opens, and nothing is written.
    http::HeaderMap preset;
    preset.set("ETag", "\"docs-20261118225453\"");
    // The root asks for the fallback at once, the other path only after its own candidates, so
    // just the last opened name is compared. The header fields must be exactly those the caller
    // had set.
    for (const char* target : {"/", "/no/such/page"}) {
        a = request(tree, "GET", target, "/index.html", preset);
        EXPECT_FALSE(a.rec->wroteHeader()) << target;
        EXPECT_EQ(a.rec->body, "") << target;
        EXPECT_EQ(a.rec->Header().fields(), preset.fields()) << target;
        EXPECT_EQ(a.opened.back(), "/index.html") << target;
    }
}

TEST(SiteHandler, MethodsAndRevalidation) {
    auto tree = sampleSite();
    Answer post = request(tree, "POST", "/docs/handbook/");
    EXPECT_EQ(post.rec->code, 200);
    EXPECT_EQ(post.rec->body, "handbook");

    Answer head = request(tree, "HEAD", "/docs/handbook/");
    EXPECT_EQ(head.rec->code, 200);
    // HEAD reports the length that GET would send, 8 bytes for "handbook", but sends no body.
    EXPECT_EQ(head.rec->sent.get("Content-Length"), "8");
    EXPECT_EQ(head.rec->body, "");

    // With the content-version tag on the response, a matching If-None-Match is answered with 304.
    auto h = docsite::Handler(tree, "index.html");
    auto r = http::newRequest("GET", "/img/a.png");
    ASSERT_TRUE(r.has_value());
    r->header.set("If-None-Match", "\"docs-20261118225453\"");
    http::Recorder rec;
    rec.Header().set("ETag", "\"docs-20261118225453\"");
    h->ServeHTTP(rec, *r);
    EXPECT_EQ(rec.code, 304);
    EXPECT_EQ(rec.body, "");
    // The tag on the response makes even an image "no-cache", the rule that CachePolicy checks.
    // The fields that describe a body are left out of a 304.
    EXPECT_EQ(rec.sent.get("Cache-Control"), "no-cache");
    EXPECT_EQ(rec.sent.get("ETag"), "\"docs-20261118225453\"");
    EXPECT_FALSE(rec.sent.has("Content-Type"));
    EXPECT_FALSE(rec.sent.has("Content-Length"));
}

// The content-version tag names every file of the tree: a matching If-None-Match is answered before any
// file is looked up, unless another precondition or an invalid path may change the answer.
TEST(SiteHandler, MatchingContentVersionIsAnsweredBeforeTheLookup) {
    const std::string tag = "\"docs-20261118225453\"";
    struct Case {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        int code;
        // Whether the tree was asked for at least one name.
        bool lookedUp;
    };
    // A weak tag, a list holding the tag and "*" all count as a match, even for a page that does
    // not exist. POST gets 412 where GET would get 304, and a failed If-Match wins over a matching
    // If-None-Match. A date condition, or a path that cleaning changes ("/a/../b"), still ends in
    // 304 but only after a lookup. The invalid path is refused with 400 before the tag is
    // considered.
    const Case cases[] = {
        {"GET", "/docs/handbook/", {{"If-None-Match", tag}}, 304, false},
        {"HEAD", "/no/such/page", {{"If-None-Match", "W/" + tag}}, 304, false},
        {"GET", "/img/a.png", {{"If-None-Match", "\"other\", " + tag}}, 304, false},
        {"GET", "/img/a.png", {{"If-None-Match", "*"}}, 304, false},
        {"GET", "/img/a.png", {{"If-None-Match", "\"docs-20250101000000\""}}, 200, true},
        {"POST", "/img/a.png", {{"If-None-Match", tag}}, 412, true},
        {"GET", "/img/a.png", {{"If-None-Match", tag}, {"If-Match", "\"other\""}}, 412, true},
        {"GET", "/img/a.png", {{"If-None-Match", tag}, {"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 304, true},
        {"GET", "/a/../b", {{"If-None-Match", tag}}, 304, true},
        {"GET", "/a..b", {{"If-None-Match", tag}}, 400, false},
    };
    auto tree = sampleSite();
    for (const Case& c : cases) {
        http::HeaderMap preset;
        preset.set("ETag", tag);
        auto h = docsite::Handler(tree, "index.html");
        auto r = http::newRequest(c.method, c.target);
        ASSERT_TRUE(r.has_value());
        for (const auto& [k, v] : c.headers) r->header.set(k, v);
        http::Recorder rec;
        rec.Header() = preset;
        tree->takeOpened();
        h->ServeHTTP(rec, *r);
        const std::string what = c.method + " " + c.target;
        EXPECT_EQ(rec.code, c.code) << what;
        // Reading the list also empties it, so it is read once per case.
        EXPECT_EQ(!tree->takeOpened().empty(), c.lookedUp) << what;
        // A 304 has to look the same to the client whether it was given before or after the
        // lookup.
        if (c.code == 304) {
            EXPECT_EQ(rec.sent.get("Cache-Control"), "no-cache") << what;
            EXPECT_EQ(rec.sent.get("ETag"), tag) << what;
            EXPECT_FALSE(rec.sent.has("Content-Type")) << what;
            EXPECT_EQ(rec.body, "") << what;
        }
    }
}

TEST(ServeFileFS, CachePolicy) {
    MemTree tree;
    tree.file("docs/handbook/index.html", "<p>").file("page.HTML", "<p>").file("assets/js/main.ff804b37.js", "x");
    tree.file("docs/api.old/readme", "x");
    struct Case {
        std::string name;
        std::string etag;
        std::string want;
    };
    const std::string forever = "public, max-age=31536000, immutable";
    // HTML is "no-cache" whatever the case of its extension. Other files may be kept for a year,
    // unless the response carries an entity tag. In "docs/api.old/readme" the dot belongs to a
    // folder, so the file has no extension and follows the rule for other files.
    const Case cases[] = {
        {"docs/handbook/index.html", "", "no-cache"},
        {"page.HTML", "", "no-cache"},
        {"page.HTML", "\"x\"", "no-cache"},
        {"assets/js/main.ff804b37.js", "", forever},
        {"assets/js/main.ff804b37.js", "\"docs-20261118225453\"", "no-cache"},
        {"docs/api.old/readme", "", forever},
    };
    for (const Case& c : cases) {
        // The target matches no file on purpose: serveFileFS goes by the name it is given, not by
        // the request's path.
        auto r = http::newRequest("GET", "/x");
        ASSERT_TRUE(r.has_value());
        http::Recorder rec;
        rec.Header().set("Cache-Control", "private");  // replaced, not added to
        if (!c.etag.empty()) rec.Header().set("ETag", c.etag);
        EXPECT_TRUE(docsite::serveFileFS(rec, *r, tree, c.name)) << c.name;
        // Compares the full list of values, so a second Cache-Control next to the preset "private"
        // would fail.
        EXPECT_EQ(rec.sent.values("Cache-Control"), std::vector<std::string_view>{c.want}) << c.name << " " << c.etag;
    }
    auto r = http::newRequest("GET", "/x");
    http::Recorder rec;
    docsite::serveFileFS(rec, *r, tree, "docs/handbook/index.html");
    EXPECT_EQ(rec.sent.get("Content-Type"), "text/html; charset=utf-8");
}

TEST(ServeFileFS, DeclinesWithoutWritingAnything) {
    MemTree tree;
    tree.folder("docs").unreadable("broken.bin");
    // One name for each way to fail: missing, a folder, found but unreadable, a leading slash, and
    // empty. The unreadable one shows that the content must be at hand before a header is written.
    // Because the response stays untouched, the caller can try another name on it.
    for (const char* name : {"missing.html", "docs", "broken.bin", "/docs", ""}) {
        auto r = http::newRequest("GET", "/x");
        ASSERT_TRUE(r.has_value());
        http::Recorder rec;
        EXPECT_FALSE(docsite::serveFileFS(rec, *r, tree, name)) << name;
        EXPECT_FALSE(rec.wroteHeader()) << name;
        EXPECT_TRUE(rec.Header().empty()) << name;
        EXPECT_EQ(rec.body, "") << name;
    }
}

}  // namespace
