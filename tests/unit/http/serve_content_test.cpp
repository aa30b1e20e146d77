/*
 * Sends in-memory content through http::serveContent and checks the status, header fields and body
 * that come out. Most tests go through serve(), which builds the request, puts preset fields on
 * the response and returns the recorder; tables of cases then vary one input at a time. Dates are
 * written around one fixed modification time, so those strings and the constant must change
 * together. One test swaps the lookup of registered content types, which outlives the test, and
 * has to put it back. The last tests use a writer that notes addresses and owners instead of text,
 * to see whether bytes are passed on uncopied and kept alive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../support/recorder.h"
#include "http/serve_content.h"
#include "platform/content_types.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::int64_t kModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// 1000 bytes in which every offset can be told apart from its neighbours.
std::string thousandBytes() {
    std::string s;
    // The letters repeat every 26 bytes, so a slice that starts at the wrong offset shows unless
    // it is off by a multiple of 26. Offset 990, for example, holds 'c', since 990 = 38 * 26 + 2.
    for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

// Serves content for a request with the given header fields, on a response that already carries
// `preset` (as outer layers would have set it).
std::unique_ptr<http::Recorder> serve(std::string_view method, const Fields& request, std::string_view name,
                                      std::int64_t modTime, std::string_view content, const Fields& preset = {}) {
    // The path has no extension and stays the same for all cases, so a content type found by
    // extension can only come from the name argument.
    auto r = http::newRequest(method, "/file");
    EXPECT_TRUE(r.has_value());
    for (const auto& [k, v] : request) r->header.add(k, v);
    auto rec = std::make_unique<http::Recorder>();
    for (const auto& [k, v] : preset) rec->Header().set(k, v);
    // No keeper is passed here; the tests that need one call serveContent themselves.
    http::serveContent(*rec, *r, name, modTime, content);
    return rec;
}

TEST(ServeContent, ContentTypeByExtensionThenSniffing) {
    struct Case {
        std::string name;
        std::string content;
        Fields preset;
        std::string want;
    };
    // JSON is recognised by extension only: the same kind of bytes without one come out as
    // text/plain, and so does an empty file of unknown type. The .DS_Store literal needs its
    // explicit length because it starts with a NUL, at which a plain conversion would stop. It is
    // split before "Bud1" because B is a hex digit and would be read as part of the \x01 escape.
    const Case cases[] = {
        {"docs/handbook/index.html", "x", {}, "text/html; charset=utf-8"},
        {"page.HTML", "x", {}, "text/html; charset=utf-8"},
        {"assets/js/main.ff804b37.js", "x", {}, "text/javascript; charset=utf-8"},
        {"assets/css/styles.1234abcd.css", "x", {}, "text/css; charset=utf-8"},
        {"search-index.json", "{}", {}, "application/json"},
        {"img/logo.svg", "<svg/>", {}, "image/svg+xml"},
        {"a.png", "", {}, "image/png"},
        {"a.jpg", "", {}, "image/jpeg"},
        {"a.gif", "", {}, "image/gif"},
        {"pdf/lunix.pdf", "", {}, "application/pdf"},
        {"sitemap.xml", "", {}, "text/xml; charset=utf-8"},
        // No extension (the dot is in a folder's name) or an unknown one: the bytes decide.
        {"docs/api.old/readme", "<html><body>", {}, "text/html; charset=utf-8"},
        {"api/latest-version", "{\"latest\":\"1.2\"}", {}, "text/plain; charset=utf-8"},
        {"docs/FAQ/faq-0001.md", "# Question\n", {}, "text/plain; charset=utf-8"},
        {".nojekyll", "", {}, "text/plain; charset=utf-8"},
        {".DS_Store", std::string("\x00\x00\x00\x01" "Bud1", 8), {}, "application/octet-stream"},
        // A type set before is kept.
        {"index.html", "x", {{"Content-Type", "application/x-custom"}}, "application/x-custom"},
    };
    for (const Case& c : cases) {
        auto rec = serve("GET", {}, c.name, 0, c.content, c.preset);
        EXPECT_EQ(rec->code, 200) << c.name;
        EXPECT_EQ(rec->sent.get("Content-Type"), c.want) << c.name;
        EXPECT_EQ(rec->body, c.content) << c.name;
    }
    // Only the last extension, .xz, could count here. An empty result means that no type is known,
    // which is when content serving looks at the bytes.
    EXPECT_EQ(http::typeByExtension("archive.tar.xz"), "");
    EXPECT_EQ(http::typeByExtension("noext"), "");
}

// A registry of the system's types, as the Windows registry may hold them: the site's own kinds of file keep
// the table's type, the others take the registered one.
TEST(ServeContent, RegisteredTypesFillOnlyWhatTheSitesPagesDoNotDependOn) {
    // The transparent comparator lets find() take the string_view directly, without building a
    // string for each lookup. The entries for the site's own kinds are deliberately wrong or
    // empty, so a result taken from here by mistake would show.
    const std::map<std::string, std::string, std::less<>> registry = {
        {".css", "application/x-pointplus"},
        {".htm", "text/plain"},
        {".js", "text/plain"},
        {".mjs", " Text/Plain ; charset=windows-1252"},
        {".json", ""},
        {".xml", "text/xml; Charset=UTF-16"},
        {".md", "text/markdown"},
        {".png", "image/x-png"},
        {".woff2", "application/octet-stream"},
        {".wasm", "application/octet-stream"},
        {".txt", "TEXT/PLAIN; format=flowed"},
        {".pdf", "application/x-pdf"},
        {".svg", "text/plain"},
    };
    std::vector<std::string> asked;
    // The lookup refers to locals of this test, so it must be replaced before the test returns.
    http::setRegisteredTypes([&](std::string_view ext) {
        // Stored as a string of its own, since the view need not stay valid after the call.
        asked.emplace_back(ext);
        auto it = registry.find(ext);
        return it == registry.end() ? std::string() : it->second;
    });
    // For .txt the registered value keeps its spelling and its format parameter, and only the
    // missing character set is appended. The .pdf type is not text and stays untouched. The .gif
    // type is absent from the registry above and still resolves, so it comes from the table.
    const std::pair<const char*, const char*> cases[] = {
        {"a.css", "text/css; charset=utf-8"},               // the table's, whatever is registered
        {"a.htm", "text/html; charset=utf-8"},
        {"a.js", "text/javascript; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"},
        {"a.json", "application/json"},
        {"a.xml", "text/xml; charset=utf-8"},
        {"IMG.PNG", "image/png"},                           // asked in lower case
        {"font.woff2", "font/woff2"},
        {"a.wasm", "application/wasm"},
        {"a.svg", "image/svg+xml"},
        {"docs/notes.md", "text/markdown; charset=utf-8"},  // an extension the table lacks: a text type gets the character set
        {"a.txt", "TEXT/PLAIN; format=flowed; charset=utf-8"},  // not one the pages depend on: as registered
        {"a.pdf", "application/x-pdf"},
        {"a.gif", "image/gif"},
        {"noext", ""},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(http::typeByExtension(name), want) << name;
    // The fixed types are never looked up.
    EXPECT_EQ(asked, (std::vector<std::string>{".md", ".txt", ".pdf"}));

    // Content serving takes its type from the same rule.
    auto rec = serve("GET", {}, "styles.css", 0, "body{}", {});
    EXPECT_EQ(rec->sent.get("Content-Type"), "text/css; charset=utf-8");
    rec = serve("GET", {}, "main.js", 0, "x", {});
    EXPECT_EQ(rec->sent.get("Content-Type"), "text/javascript; charset=utf-8");
    rec = serve("GET", {}, "readme.md", 0, "# x", {});
    EXPECT_EQ(rec->sent.get("Content-Type"), "text/markdown; charset=utf-8");

    // Without a lookup .md is unknown again, which shows that its type came from the registry
    // alone. The test uses EXPECT throughout, so a failed comparison does not skip these lines and
    // leave a lookup behind that refers to dead locals.
    http::setRegisteredTypes(nullptr);
    EXPECT_EQ(http::typeByExtension("readme.md"), "");
    http::setRegisteredTypes(platform::registeredContentType);
}

TEST(ServeContent, WholeAnswerHeadersAndLastModified) {
    auto rec = serve("GET", {}, "a.txt", kModTime, "hello");
    EXPECT_EQ(rec->code, 200);
    EXPECT_EQ(rec->sent.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(rec->sent.get("Content-Length"), "5");
    EXPECT_EQ(rec->sent.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(rec->body, "hello");

    // No modification time: no Last-Modified, and date preconditions are ignored.
    rec = serve("GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "a.txt", 0, "hello");
    EXPECT_EQ(rec->code, 200);
    EXPECT_FALSE(rec->sent.has("Last-Modified"));
    EXPECT_EQ(rec->body, "hello");
}

TEST(ServeContent, PreconditionsInOrder) {
    // HTTP dates count whole seconds, so one second before the modification time is the closest
    // date that still counts as older.
    const std::string older = "Tue, 14 Nov 2023 22:13:19 GMT";
    const std::string same = "Tue, 14 Nov 2023 22:13:20 GMT";
    const std::string newer = "Wed, 15 Nov 2023 00:00:00 GMT";
    struct Case {
        std::string what;
        std::string method;
        Fields request;
        std::string etag;  // on the response before serving
        std::int64_t modTime;
        int want;
    };
    // The tag fields take precedence over the date fields: If-Match replaces If-Unmodified-Since,
    // and If-None-Match replaces If-Modified-Since, even when the date alone would give another
    // answer. A failed If-Match or If-Unmodified-Since gives 412. A matching If-None-Match gives
    // 304 for GET and HEAD but 412 for POST. If-Match compares strongly, so W/"v1" fails even
    // against an identical response tag, while If-None-Match ignores the W/ prefix.
    const Case cases[] = {
        {"If-Match equal", "GET", {{"If-Match", "\"v1\""}}, "\"v1\"", kModTime, 200},
        {"If-Match in a list", "GET", {{"If-Match", "\"x\", \"v1\""}}, "\"v1\"", kModTime, 200},
        {"If-Match star", "GET", {{"If-Match", "*"}}, "", kModTime, 200},
        {"If-Match other tag", "GET", {{"If-Match", "\"v2\""}}, "\"v1\"", kModTime, 412},
        {"If-Match is strong", "GET", {{"If-Match", "W/\"v1\""}}, "W/\"v1\"", kModTime, 412},
        {"If-Match without a response tag", "GET", {{"If-Match", "\"v1\""}}, "", kModTime, 412},
        {"If-Match wins over If-Unmodified-Since", "GET",
         {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", older}}, "\"v1\"", kModTime, 200},
        {"If-Unmodified-Since older", "GET", {{"If-Unmodified-Since", older}}, "", kModTime, 412},
        {"If-Unmodified-Since same", "GET", {{"If-Unmodified-Since", same}}, "", kModTime, 200},
        {"If-Unmodified-Since without time", "GET", {{"If-Unmodified-Since", older}}, "", 0, 200},
        {"If-None-Match equal", "GET", {{"If-None-Match", "\"v1\""}}, "\"v1\"", kModTime, 304},
        {"If-None-Match is weak", "HEAD", {{"If-None-Match", "W/\"v1\""}}, "\"v1\"", kModTime, 304},
        {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, "", 0, 304},
        {"If-None-Match other tag", "GET", {{"If-None-Match", "\"v2\""}}, "\"v1\"", kModTime, 200},
        {"If-None-Match on POST", "POST", {{"If-None-Match", "\"v1\""}}, "\"v1\"", kModTime, 412},
        {"If-None-Match overrides If-Modified-Since", "GET",
         {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", newer}}, "\"v1\"", kModTime, 200},
        {"If-Modified-Since same", "GET", {{"If-Modified-Since", same}}, "", kModTime, 304},
        {"If-Modified-Since newer", "GET", {{"If-Modified-Since", newer}}, "", kModTime, 304},
        {"If-Modified-Since older", "GET", {{"If-Modified-Since", older}}, "", kModTime, 200},
        {"If-Modified-Since unparsable", "GET", {{"If-Modified-Since", "yesterday"}}, "", kModTime, 200},
        {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", newer}}, "", kModTime, 200},
        {"If-Modified-Since without time", "GET", {{"If-Modified-Since", newer}}, "", 0, 200},
    };
    for (const Case& c : cases) {
        Fields preset;
        // An empty tag in the table means that the response carries no ETag field at all, not an
        // empty one.
        if (!c.etag.empty()) preset.emplace_back("ETag", c.etag);
        auto rec = serve(c.method, c.request, "a.txt", c.modTime, "hello", preset);
        EXPECT_EQ(rec->code, c.want) << c.what;
        // A 304 or 412 is expected with an empty body, whatever the method.
        bool wantBody = c.want == 200 && c.method != "HEAD";
        EXPECT_EQ(rec->body, wantBody ? "hello" : "") << c.what;
    }
}

// The three HTTP date forms, exactly; anything else is no date (and a precondition holding it is ignored).
TEST(ServeContent, HttpDatesInTheirThreeFormsOnly) {
    const std::int64_t t = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    // A wanted value of -1 marks text that must be rejected. The two accepted dates in 2024 check
    // each other: 1709164800 - 1706745600 is 2419200 seconds, exactly the 28 days from 1 to 29
    // February. The 29th is accepted in 2024 and refused in 2023, which is no leap year. The
    // two-digit year 23 is read as 2023.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"Tue, 14 Nov 2023 22:13:20 GMT", t},
        {"Tuesday, 14-Nov-23 22:13:20 GMT", t},
        {"Tue Nov 14 22:13:20 2023", t},
        {"Thu Feb  1 00:00:00 2024", 1706745600},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Tue, 14 Nov 2023 -1:13:20 GMT", -1},   // a negative hour
        {"Tue, 14 Nov 2023 22:13:60 GMT", -1},   // second 60
        {"Tue,  4 Nov 2023 22:13:20 GMT", -1},   // a space-padded day outside the asctime form
        {"Tue, 14 Nov 2023 22:13:20 UTC", -1},
        {"Xyz, 14 Nov 2023 22:13:20 GMT", -1},   // no weekday
        {"Tue, 31 Nov 2023 22:13:20 GMT", -1},   // no such day
        {"Thu, 29 Feb 2023 00:00:00 GMT", -1},
        {"Tue, 14 Nov 2023 22:13:20 GMT ", -1},
        {"", -1},
    };
    for (const auto& [text, want] : cases) {
        auto got = http::parseHttpDate(text);
        if (want < 0) {
            EXPECT_FALSE(got) << text;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(got) << text;
            EXPECT_EQ(*got, want) << text;
        }
    }
}

TEST(ServeContent, NotModifiedDropsRepresentationHeaders) {
    // The modification time is set, so a missing Last-Modified below is due to the 304 with an
    // entity tag and not to an unknown time.
    auto rec = serve("GET", {{"If-None-Match", "\"docs-20261118225453\""}}, "index.html", kModTime, "<html>",
                     {{"ETag", "\"docs-20261118225453\""}, {"Cache-Control", "no-cache"}, {"Content-Encoding", "x"}});
    EXPECT_EQ(rec->code, 304);
    EXPECT_EQ(rec->body, "");
    EXPECT_EQ(rec->sent.get("ETag"), "\"docs-20261118225453\"");
    EXPECT_EQ(rec->sent.get("Cache-Control"), "no-cache");
    // Content-Encoding was on the response before serving and is removed all the same: fields that
    // describe a body go, whoever set them, while Cache-Control and ETag stay.
    for (const char* gone : {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified"})
        EXPECT_FALSE(rec->sent.has(gone)) << gone;

    // Without an entity tag the date stays: it is what the cache revalidates with.
    rec = serve("GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "index.html", kModTime, "<html>");
    EXPECT_EQ(rec->code, 304);
    EXPECT_EQ(rec->sent.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST(ServeContent, SingleRanges) {
    const std::string content = thousandBytes();
    struct Case {
        std::string range;
        Fields extra;
        int want;
        // Left empty where no Content-Range is expected; looking up an absent field gives an empty
        // string, so one comparison serves all cases.
        std::string contentRange;  // of a 206 or 416
        size_t start, length;      // of the body of a 200 or 206
    };
    const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
    const Case cases[] = {
        {"bytes=0-99", {}, 206, "bytes 0-99/1000", 0, 100},
        {"bytes=990-", {}, 206, "bytes 990-999/1000", 990, 10},
        {"bytes=-10", {}, 206, "bytes 990-999/1000", 990, 10},
        {"bytes=900-5000", {}, 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-5000", {}, 206, "bytes 0-999/1000", 0, 1000},
        {"bytes= 5 - 9 ", {}, 206, "bytes 5-9/1000", 5, 5},
        {"bytes=5000-,6000-", {}, 416, "bytes */1000", 0, 0},
        {"bytes=5000-, 10-19", {}, 206, "bytes 10-19/1000", 10, 10},  // the range beyond the end is dropped
        {"bytes=-0", {}, 416, "bytes */1000", 0, 0},                  // a suffix of no bytes selects nothing
        {"bytes=0-499,0-599", {}, 200, "", 0, 1000},                  // more than the file: sent once, whole
        {"bytes=", {}, 200, "", 0, 1000},
        {"items=0-5", {}, 416, "", 0, 0},
        {"bytes=5-2", {}, 416, "", 0, 0},
        {"bytes=x-5", {}, 416, "", 0, 0},
        {"bytes=5", {}, 416, "", 0, 0},
        {"bytes=+5-9", {}, 416, "", 0, 0},
        {"bytes=99999999999999999999-", {}, 416, "", 0, 0},
        // If-Range: an entity tag must match strongly, a date must equal the modification time.
        {"bytes=0-9", {{"If-Range", "\"v1\""}}, 206, "bytes 0-9/1000", 0, 10},
        {"bytes=0-9", {{"If-Range", "\"v2\""}}, 200, "", 0, 1000},
        {"bytes=0-9", {{"If-Range", "W/\"v1\""}}, 200, "", 0, 1000},
        {"bytes=0-9", {{"If-Range", date}}, 206, "bytes 0-9/1000", 0, 10},
        {"bytes=0-9", {{"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}}, 200, "", 0, 1000},
        // A failing If-Range also keeps a bad Range from mattering.
        {"bytes=oops", {{"If-Range", "\"v2\""}}, 200, "", 0, 1000},
    };
    for (const Case& c : cases) {
        Fields request = c.extra;
        request.emplace_back("Range", c.range);
        // Each case is served with the strong tag "v1" and with kModTime, which the If-Range
        // values are matched against.
        auto rec = serve("GET", request, "a.txt", kModTime, content, {{"ETag", "\"v1\""}});
        EXPECT_EQ(rec->code, c.want) << c.range;
        EXPECT_EQ(rec->sent.get("Content-Range"), c.contentRange) << c.range;
        if (c.want == 416) {
            EXPECT_EQ(rec->sent.get("Content-Type"), "text/plain; charset=utf-8") << c.range;
            // The body of a 416 is an error message, which start and length do not describe.
            continue;
        }
        // Checked for a whole 200 too, not only for partial answers.
        EXPECT_EQ(rec->sent.get("Accept-Ranges"), "bytes") << c.range;
        EXPECT_EQ(rec->sent.get("Content-Length"), std::to_string(c.length)) << c.range;
        EXPECT_EQ(rec->body, content.substr(c.start, c.length)) << c.range;
    }
}

TEST(ServeContent, UnsatisfiableRangeIsPlainErrorKeepingEarlierHeaders) {
    // The name would give a JavaScript type, so the text/plain below shows that the error replaces
    // the type of the file. The preset ETag and Cache-Control must survive that replacement.
    auto rec = serve("GET", {{"Range", "bytes=5000-"}}, "assets/js/main.ff804b37.js", kModTime, thousandBytes(),
                     {{"ETag", "\"docs-1\""}, {"Cache-Control", "no-cache"}});
    EXPECT_EQ(rec->code, 416);
    EXPECT_EQ(rec->body, "invalid range: failed to overlap\n");
    EXPECT_EQ(rec->sent.get("Content-Range"), "bytes */1000");
    EXPECT_EQ(rec->sent.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec->sent.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec->sent.get("ETag"), "\"docs-1\"");
    EXPECT_EQ(rec->sent.get("Cache-Control"), "no-cache");

    // An empty file has nothing to be out of range of: it is sent with 200.
    for (const char* range : {"bytes=5000-", "bytes=-5", "bytes=0-0"}) {
        rec = serve("GET", {{"Range", range}}, ".nojekyll", 0, "");
        EXPECT_EQ(rec->code, 200) << range;
        EXPECT_EQ(rec->sent.get("Content-Length"), "0") << range;
        EXPECT_FALSE(rec->sent.has("Content-Range")) << range;
    }
}

TEST(ServeContent, SeveralRangesAsMultipart) {
    const std::string content = thousandBytes();
    // Three slices of 10, 10 and 5 bytes are far less than the file, so they are sent as parts and
    // not replaced by the whole. The blank after the first comma is allowed.
    auto rec = serve("GET", {{"Range", "bytes=0-9, 20-29,-5"}}, "a.txt", 0, content);
    ASSERT_EQ(rec->code, 206);
    const std::string type(rec->sent.get("Content-Type"));
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is picked while serving, so the expected body is built around the one announced
    // in the header.
    const std::string boundary = type.substr(prefix.size());
    ASSERT_FALSE(boundary.empty());
    EXPECT_FALSE(rec->sent.has("Content-Range"));

    // Builds one part without a line break in front. The fields are compared as exact text, so
    // their order within a part matters too.
    auto part = [&](const char* range, size_t start, size_t length) {
        return "--" + boundary + "\r\nContent-Range: bytes " + range + "/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
               content.substr(start, length);
    };
    // The line break before a delimiter belongs to the delimiter and not to the slice ahead of it.
    // The first delimiter has none, and the last one ends in two extra dashes.
    const std::string want = part("0-9", 0, 10) + "\r\n" + part("20-29", 20, 10) + "\r\n" + part("995-999", 995, 5) +
                             "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(rec->body, want);
    // The length covers delimiters and part headers as well, not just the 25 bytes of content.
    EXPECT_EQ(rec->sent.get("Content-Length"), std::to_string(want.size()));

    // HEAD announces the same length and sends nothing.
    rec = serve("HEAD", {{"Range", "bytes=0-9, 20-29,-5"}}, "a.txt", 0, content);
    EXPECT_EQ(rec->code, 206);
    // Only the size is compared, since this answer may carry another boundary. That works as long
    // as boundaries have a fixed length.
    EXPECT_EQ(rec->sent.get("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(rec->body, "");
}

TEST(ServeContent, HeadAndOtherMethodsAnswerLikeGet) {
    const std::string content = thousandBytes();
    // Serves as the reference: the other methods are compared with this answer instead of with
    // fixed values.
    auto get = serve("GET", {}, "index.html", kModTime, content);
    for (const char* method : {"HEAD", "POST", "DELETE"}) {
        auto rec = serve(method, {}, "index.html", kModTime, content);
        EXPECT_EQ(rec->code, get->code) << method;
        // Compares the complete set of fields, so one that is added or lost for a single method
        // also fails.
        EXPECT_EQ(rec->sent.fields(), get->sent.fields()) << method;
        EXPECT_EQ(rec->body, std::string(method) == "HEAD" ? "" : content) << method;
    }
    // Ranges count for HEAD too: it announces the 100 bytes of the slice, not the 1000 of the
    // file.
    auto head = serve("HEAD", {{"Range", "bytes=0-99"}}, "index.html", kModTime, content);
    EXPECT_EQ(head->code, 206);
    EXPECT_EQ(head->sent.get("Content-Length"), "100");
    EXPECT_EQ(head->body, "");
}

// Records where the written bytes live, to see that the content reaches the writer without a copy, and
// which keeper came with them.
class PointerWriter : public http::ResponseWriter {
public:
    http::HeaderMap& Header() override { return header; }
    base::Result<size_t> Write(std::string_view bytes) override {
        writes.push_back(bytes);
        // A null entry keeps keepers in step with writes, so that the same index in both describes
        // one write. It marks bytes that came without an owner.
        keepers.push_back(nullptr);
        return bytes.size();
    }
    base::Result<size_t> writeStable(std::string_view bytes, std::shared_ptr<const void> keep) override {
        writes.push_back(bytes);
        keepers.push_back(keep.get());
        // Moved only after its address has been noted; a shared_ptr that has been moved from is
        // null.
        held.push_back(std::move(keep));
        return bytes.size();
    }
    base::Result<size_t> writeContent(const http::ContentPtr& content, std::uint64_t offset, std::uint64_t length) override {
        // Content in memory takes the base class's way. The rest has no bytes to point at yet, so
        // it is kept and its full length is reported as written, although nothing has been read.
        if (content->inMemory()) return ResponseWriter::writeContent(content, offset, length);
        contents.push_back(content);
        return length;
    }
    void WriteHeader(int c) override { code = c; }

    http::HeaderMap header;
    int code = 0;
    std::vector<http::ContentPtr> contents;  // written to be read later
    // These are views and not copies. Their addresses are what the tests compare, and they are
    // valid only while the content served is alive.
    std::vector<std::string_view> writes;
    // Bare addresses for checking whether a keeper came along; they keep nothing alive. Ownership
    // lies in held alone, so clearing that releases the content.
    std::vector<const void*> keepers;
    std::vector<std::shared_ptr<const void>> held;
};

TEST(ServeContent, LargeContentIsWrittenFromTheCallersBytes) {
    const std::string content(4 << 20, 'x');
    auto r = http::newRequest("GET", "/search-index.json");
    ASSERT_TRUE(r.has_value());
    PointerWriter w;
    http::serveContent(w, *r, "search-index.json", 0, content);
    EXPECT_EQ(w.code, 200);
    // One write for all 4 MiB shows that the content was not cut into pieces; the address below
    // shows that it was not copied.
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(w.writes[0].data(), content.data());
    EXPECT_EQ(w.writes[0].size(), content.size());

    // A fresh writer drops the recorded writes and the status, so the next checks see only the
    // second answer.
    w = PointerWriter{};
    r->header.set("Range", "bytes=1000-");
    http::serveContent(w, *r, "search-index.json", 0, content);
    EXPECT_EQ(w.code, 206);
    ASSERT_EQ(w.writes.size(), 1u);
    // The slice has to point into the caller's string at offset 1000, where a copied range would
    // have an address of its own.
    EXPECT_EQ(w.writes[0].data(), content.data() + 1000);
}

// With a keeper, the content's slices go out with it, so that the writer may send them later; a multipart
// answer is one content (part headers and slices) that the writer reads as it sends, holding the keeper.
TEST(ServeContent, ContentWithAKeeperIsWrittenWithIt) {
    auto kept = std::make_shared<const std::string>(1 << 20, 'k');
    auto r = http::newRequest("GET", "/data.bin");
    ASSERT_TRUE(r.has_value());
    PointerWriter w;
    // The content is passed twice: as the bytes to send and as the owner that keeps them alive.
    http::serveContent(w, *r, "data.bin", 0, *kept, kept);
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(w.writes[0].data(), kept->data());
    // Only the presence of a keeper is required here, not that it is the same pointer as kept.
    ASSERT_NE(w.keepers[0], nullptr);
    // The count is compared with itself before and after, so the test does not depend on how many
    // references serving adds. Exactly one must go when held is cleared.
    const long withKeeper = kept.use_count();
    w.held.clear();  // the keeper that came with the bytes held them
    EXPECT_EQ(kept.use_count(), withKeeper - 1);

    w = PointerWriter{};
    r->header.set("Range", "bytes=0-9,100-199");
    http::serveContent(w, *r, "data.bin", 0, *kept, kept);
    EXPECT_EQ(w.code, 206);
    // Two ranges end up in contents and not in writes, so this answer is content that is not in
    // memory as one block.
    ASSERT_EQ(w.contents.size(), 1u);
    // The content's size has to include the part headers and delimiters, since Content-Length
    // announces all of them and not just the 10 + 100 bytes selected.
    EXPECT_EQ(std::to_string(w.contents[0]->size()), w.header.get("Content-Length"));
    const long before = kept.use_count();
    // Here contents is cleared instead of held, because the owner sits inside the multipart
    // content and did not arrive as a separate keeper.
    w.contents.clear();  // the multipart content held the keeper
    EXPECT_EQ(kept.use_count(), before - 1);
}

}  // namespace
