#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "docprefs/docprefs.h"
#include "http/access.h"
#include "http/json_text.h"
#include "platform/platform.h"

namespace docprefs {
namespace {

// Compiled once, at start-up; matching with a const regex is safe from many threads at once.
const std::regex kLanguageTagPattern("^[a-zA-Z]{2,8}(-[a-zA-Z0-9]{1,8})*$");

bool isWhiteSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point of the well-formed UTF-8 sequence s (nothing when it is not one).
std::optional<char32_t> decodeOne(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.size() == 1 && b(0) < 0x80) return b(0);
    char32_t c = 0;
    if (s.size() == 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80)
        c = char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    else if (s.size() == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
        c = char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    else
        return std::nullopt;  // not one sequence, or a four-byte one, which holds no white space
    // Overlong forms are not characters.
    if (c < (s.size() == 2 ? 0x80u : 0x800u)) return std::nullopt;
    return c;
}

// The size of the white-space character at the start (or the end) of s; 0 when there is none.
size_t spaceAtStart(std::string_view s) {
    for (size_t n = 1; n <= std::min<size_t>(3, s.size()); ++n)
        if (auto c = decodeOne(s.substr(0, n))) return isWhiteSpace(*c) ? n : 0;
    return 0;
}
size_t spaceAtEnd(std::string_view s) {
    for (size_t n = 1; n <= std::min<size_t>(3, s.size()); ++n)
        if (auto c = decodeOne(s.substr(s.size() - n))) return isWhiteSpace(*c) ? n : 0;
    return 0;
}

// Leading and trailing white space off, as Unicode counts it (U+00A0 and U+3000 included).
std::string_view trimSpace(std::string_view s) {
    while (size_t n = spaceAtStart(s)) s.remove_prefix(n);
    while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
    return s;
}

// The file is replaced whole and flushed before its rename, so that a power loss right after a choice
// leaves the old choice or the new one, never an empty file.
base::Status storeLanguage(const std::string& path, std::string_view tag) {
    if (auto st = platform::makeDirs(platform::parentFolder(path)); !st) return st;
    return platform::writeFileSafely(path, tag);
}

void serveGet(http::ResponseWriter& w, const withLocaleFile& route) {
    // Bounded, and from a regular file only: the file may have been replaced by a link to a device, a
    // FIFO or a large file.
    auto contents = platform::readSmallFile(route.path, kMaxLanguageFileBytes);
    if (!contents && !platform::isNotFound(contents.error())) {
        http::plainError(w, "Could not read language", 500);
        return;
    }
    const std::string_view selected = contents ? trimSpace(*contents) : std::string_view{};
    std::string body = "{\"selected\":" + http::jsonQuote(selected) +
                       ",\"system\":" + http::jsonQuote(route.systemLanguage) + "}\n";
    w.Header().set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
}

void servePost(http::ResponseWriter& w, const http::Request& r, const withLocaleFile& route) {
    if (r.body.size() > kMaxTagBytes || !validLanguageTag(r.body)) {
        http::plainError(w, "Invalid language", 400);
        return;
    }
    if (!storeLanguage(route.path, r.body)) {
        http::plainError(w, "Could not save language", 500);
        return;
    }
    w.WriteHeader(204);
}

}  // namespace

bool validLanguageTag(std::string_view text) {
    return std::regex_match(text.begin(), text.end(), kLanguageTagPattern);
}

base::Result<std::string> languageFilePath() {
    auto config = platform::userConfigDir();
    if (!config) return base::fail(config.error());
    return platform::joinPath({*config, "Corvane", "OfflineDocs", "language"});
}

void withLocaleFile::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    if (r.path != kLocalePath) {
        next->ServeHTTP(w, r);
        return;
    }
    w.Header().set("Cache-Control", "no-store");
    if (!http::checkPrivateAccess(r, kEndpointName, r.method == "POST")) {
        http::plainError(w, "Forbidden", 403);
        return;
    }
    if (r.method == "GET") {
        serveGet(w, *this);
    } else if (r.method == "POST") {
        servePost(w, r, *this);
    } else {
        w.Header().set("Allow", "GET, POST");
        http::plainError(w, "Method not allowed", 405);
    }
}

http::HandlerPtr withLocaleAt(http::HandlerPtr next, std::string path, std::string systemLanguage) {
    return std::make_shared<withLocaleFile>(std::move(next), std::move(path), std::move(systemLanguage));
}

http::HandlerPtr WithLocale(http::HandlerPtr next, std::string systemLanguage) {
    auto path = languageFilePath();
    if (!path) return next;
    return withLocaleAt(std::move(next), std::move(*path), std::move(systemLanguage));
}

}  // namespace docprefs
