// Request paths: the lexical cleaning, the tree-path rule, and the site handler resolving a path onto a
// folder on disk next to which lie files it must never serve.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "docsite/docsite.h"
#include "../support/recorder.h"
#include "sitetree/sitetree.h"

namespace {

namespace fs = std::filesystem;

// Set at the start of every run so that fault can print the input from any depth. It is a view of
// the fuzzer's buffer, valid only until that run returns.
std::string_view gInput;

[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
    // The views need not end in a zero byte, hence the explicit lengths; a zero byte inside one
    // still ends its printout early.
    std::fprintf(stderr, "site_path: %s [%.*s]\ninput: %.*s\n", what, static_cast<int>(detail.size()), detail.data(),
                 static_cast<int>(gInput.size()), gInput.data());
    std::abort();
}

// serve searches every answer for this text, so no file inside the site may contain it.
const std::string kSecret = "outside the site";

struct Site {
    fs::path top;                  // removed at exit
    std::set<std::string> bodies;  // every body the handler may send
    http::HandlerPtr handler;

    ~Site() {
        std::error_code ec;
        if (!top.empty()) fs::remove_all(top, ec);
    }
};

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Builds the folder and handler on the first call and returns the same site afterwards. The
// handler is assigned last, so a set handler means the site is complete.
const Site& theSite() {
    static Site s;
    if (s.handler) return s;
    std::string tmpl = (fs::temp_directory_path() / "corvane-fuzz-site-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, so only after this call does tmpl name the folder.
    if (!::mkdtemp(tmpl.data())) fault("mkdtemp failed");
    s.top = tmpl;
    // Each body contains its file's name, so no two are equal. "docs/%41.html" has a literal
    // percent sign: the target must spell it "%2541", and decoding twice would look for
    // "docs/A.html" instead.
    for (const char* name : {"index.html", "docs/page.html", "docs/guide/index.html", "assets/app.js",
                             "search-index.json", "docs/a b.html", "docs/%41.html", "docs/\xC3\xA4.html"}) {
        std::string content = std::string("<p>") + name + "</p>";
        put(s.top / "site" / name, content);
        s.bodies.insert(content);
    }
    // Files beside the site and in a folder whose name starts like the site's.
    put(s.top / "secret.txt", kSecret);
    // The same relative name as a page of the site, so a path that climbs one folder too far finds
    // a real file here.
    put(s.top / "docs" / "page.html", kSecret);
    // Catches a containment check that compares "site" as a bare text prefix, without the
    // separator after it.
    put(s.top / "site-other" / "index.html", kSecret);
    s.bodies.insert("invalid path\n");
    s.handler = docsite::Handler(sitetree::folderTree((s.top / "site").string()), "index.html");
    return s;
}

// An independent reading of the tree-path rule: code points decoded to their values.
bool wellFormedUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Unsigned, because where char is signed a byte such as 0xC3 would be negative and pass as
        // ASCII below.
        unsigned char c = s[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || s.size() - i < len) return false;
        // The mask keeps the lead byte's value bits: for len 2 it is 0x1F, so C3 A4 gives 3, then
        // 3 << 6 | 0x24 = 0xE4.
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char b = s[i + k];
            if ((b & 0xC0) != 0x80) return false;
            cp = cp << 6 | (b & 0x3F);
        }
        // Smallest code point that needs each length, indexed by len. C0 AF decodes to 0x2F, below
        // 0x80, so an overlong slash is refused.
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// "." is accepted only as the whole name. The empty name, "/a", "a//b" and "a/" all fail by
// yielding an empty element.
bool treePathModel(std::string_view name) {
    if (!wellFormedUtf8(name)) return false;
    if (name == ".") return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string_view elem = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (elem.empty() || elem == "." || elem == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

void checkClean(std::string_view path) {
    std::string c = docsite::cleanPath(path);
    if (docsite::cleanPath(c) != c) fault("cleaning is not idempotent", c);
    if (c.empty()) fault("cleaned to nothing");
    bool rooted = !path.empty() && path.front() == '/';
    if (rooted != (c.front() == '/') && c != ".") fault("cleaning changed rootedness", c);
    if (c == "/" || c == ".") return;
    if (c.back() == '/') fault("cleaned path ends in a slash", c);
    std::string_view rest = c;
    if (rooted) rest.remove_prefix(1);
    bool leading = true;  // unrooted paths keep ".." only at their start
    for (std::size_t start = 0;;) {
        std::size_t slash = rest.find('/', start);
        std::string_view elem = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (elem.empty() || elem == ".") fault("cleaned path has an empty or \".\" element", c);
        if (elem == "..") {
            if (rooted || !leading) fault("cleaned path keeps a removable \"..\"", c);
        } else {
            // From here on a ".." could be cancelled against this element: "../../a" passes,
            // "a/../b" faults.
            leading = false;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

void serve(http::Request& r) {
    http::Recorder rec;
    theSite().handler->ServeHTTP(rec, r);
    // Tested before the body lookup, which would also fail, so that a leak is reported as one.
    if (rec.body.find(kSecret) != std::string::npos) fault("served a file from outside the site", r.path);
    // A path that matches no file must also end in one of these with a known body; a 404 or a
    // redirect faults.
    if (rec.code != 200 && rec.code != 400) fault("unexpected status", std::to_string(rec.code));
    if (!theSite().bodies.contains(rec.body)) fault("served a body that no file has", rec.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    gInput = input;

    if (sitetree::validPath(input) != treePathModel(input)) fault("tree-path rule differs from the model");
    checkClean(input);

    // As the server hands it over: the target percent-decoded...
    std::string target = input.starts_with('/') ? std::string(input) : "/" + std::string(input);
    if (auto r = http::newRequest("GET", target)) serve(*r);
    // ...and the raw bytes as the path, whatever a front end may let through.
    if (auto r = http::newRequest("GET", "/")) {
        // Set directly, this path skips the target parsing: it may be empty, lack the leading
        // slash or hold undecoded escapes.
        r->path = std::string(input);
        serve(*r);
    }
    return 0;
}
