// Serving content: type, Last-Modified, the preconditions of RFC 9110 section 13 in the order of its
// section 13.2.2, and byte ranges (section 14). Content in memory is written as views into its bytes, never
// copied; other content is read piece by piece as the answer goes out, and a range reads only its bytes.
#include "http/serve_content.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/content_types.h"

namespace http {
namespace {

using namespace std::string_view_literals;

// The extension table; names are compared in lower case. The types the site's pages depend on are fixed:
// a browser refuses a style sheet or a module script of another type, and Windows machines carry such
// registrations (".css" as "application/x-pointplus" or "text/plain"), so for those the system's registry is
// not asked. The others the registry may replace.
struct TypeEntry {
    std::string_view extension;
    std::string_view type;
    bool fixed;
};
constexpr TypeEntry kTypes[] = {
    {".html"sv, "text/html; charset=utf-8"sv, true},
    {".htm"sv, "text/html; charset=utf-8"sv, true},
    {".js"sv, "text/javascript; charset=utf-8"sv, true},
    {".mjs"sv, "text/javascript; charset=utf-8"sv, true},
    {".css"sv, "text/css; charset=utf-8"sv, true},
    {".json"sv, "application/json"sv, true},
    {".svg"sv, "image/svg+xml"sv, true},
    {".png"sv, "image/png"sv, true},
    {".jpg"sv, "image/jpeg"sv, true},
    {".jpeg"sv, "image/jpeg"sv, true},
    {".gif"sv, "image/gif"sv, true},
    {".webp"sv, "image/webp"sv, true},
    {".avif"sv, "image/avif"sv, true},
    {".ico"sv, "image/x-icon"sv, true},
    {".pdf"sv, "application/pdf"sv, false},
    {".xml"sv, "text/xml; charset=utf-8"sv, true},
    {".txt"sv, "text/plain; charset=utf-8"sv, false},
    {".wasm"sv, "application/wasm"sv, true},
    {".woff"sv, "font/woff"sv, true},
    {".woff2"sv, "font/woff2"sv, true},
    {".ttf"sv, "font/ttf"sv, true},
    {".otf"sv, "font/otf"sv, true},
    {".zip"sv, "application/zip"sv, false},
    {".mp4"sv, "video/mp4"sv, false},
    {".webm"sv, "video/webm"sv, false},
};

// The text from the last "." of the last element, the dot included; empty without one.
std::string_view extensionOf(std::string_view name) {
    for (size_t i = name.size(); i-- > 0;) {
        if (name[i] == '/') break;
        if (name[i] == '.') return name.substr(i);
    }
    return {};
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// True when a media type's parameters name a character set ("text/plain; Charset=UTF-8").
bool hasCharset(std::string_view type) {
    for (size_t semi = type.find(';'); semi != std::string_view::npos; semi = type.find(';', semi + 1)) {
        const std::string_view param = trim(type.substr(semi + 1, type.find(';', semi + 1) - semi - 1));
        if (param.size() >= 8 && equalFold(param.substr(0, 8), "charset=")) return true;
    }
    return false;
}

// A syntactically valid entity tag at the start of s ("x" or W/"x"), with the text after it; an empty tag
// when there is none.
struct ScannedTag {
    std::string_view tag;
    std::string_view rest;
};
ScannedTag scanETag(std::string_view s) {
    s = trim(s);
    size_t start = s.starts_with("W/") ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (size_t i = start + 1; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool weakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

// Whether any tag of a list header ("*" or comma-separated tags) matches the response's tag; a malformed
// entry ends the list.
template <class Match>
bool listMatches(std::string_view list, std::string_view etag, Match match) {
    for (;;) {
        list = trim(list);
        if (list.empty()) return false;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return true;
        ScannedTag t = scanETag(list);
        if (t.tag.empty()) return false;
        if (match(t.tag, etag)) return true;
        list = t.rest;
    }
}

enum class Cond { none, holds, fails };

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond checkIfMatch(ResponseWriter& w, const Request& r) {
    std::string_view im = r.header.get("If-Match");
    if (im.empty()) return Cond::none;
    return listMatches(im, w.Header().get("ETag"), strongMatch) ? Cond::holds : Cond::fails;
}

Cond checkIfUnmodifiedSince(const Request& r, std::int64_t modTime) {
    std::string_view ius = r.header.get("If-Unmodified-Since");
    if (ius.empty() || modTime == 0) return Cond::none;
    auto t = parseHttpDate(ius);
    if (!t) return Cond::none;
    return modTime <= *t ? Cond::holds : Cond::fails;
}

Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
    std::string_view inm = r.header.get("If-None-Match");
    if (inm.empty()) return Cond::none;
    return ifNoneMatchHolds(inm, w.Header().get("ETag")) ? Cond::fails : Cond::holds;
}

Cond checkIfModifiedSince(const Request& r, std::int64_t modTime) {
    if (!isGetOrHead(r)) return Cond::none;
    std::string_view ims = r.header.get("If-Modified-Since");
    if (ims.empty() || modTime == 0) return Cond::none;
    auto t = parseHttpDate(ims);
    if (!t) return Cond::none;
    return modTime <= *t ? Cond::fails : Cond::holds;
}

Cond checkIfRange(ResponseWriter& w, const Request& r, std::int64_t modTime) {
    if (!isGetOrHead(r)) return Cond::none;
    std::string_view ir = r.header.get("If-Range");
    if (ir.empty()) return Cond::none;
    ScannedTag t = scanETag(ir);
    if (!t.tag.empty()) return strongMatch(t.tag, w.Header().get("ETag")) ? Cond::holds : Cond::fails;
    // Otherwise the value is a date, which must name the modification time exactly.
    if (modTime == 0) return Cond::fails;
    auto date = parseHttpDate(ir);
    return date && *date == modTime ? Cond::holds : Cond::fails;
}

void writeNotModified(ResponseWriter& w) {
    HeaderMap& h = w.Header();
    h.del("Content-Type");
    h.del("Content-Length");
    h.del("Content-Encoding");
    if (!h.get("ETag").empty()) h.del("Last-Modified");
    w.WriteHeader(304);
}

// Evaluates the preconditions. Returns true when the answer (304 or 412) has been given; otherwise
// leaves in rangeHeader the Range value to honour (empty when If-Range says to send the whole file).
bool checkPreconditions(ResponseWriter& w, const Request& r, std::int64_t modTime, std::string_view& rangeHeader) {
    Cond c = checkIfMatch(w, r);
    if (c == Cond::none) c = checkIfUnmodifiedSince(r, modTime);
    if (c == Cond::fails) {
        w.WriteHeader(412);
        return true;
    }
    switch (checkIfNoneMatch(w, r)) {
        case Cond::fails:
            if (isGetOrHead(r))
                writeNotModified(w);
            else
                w.WriteHeader(412);
            return true;
        case Cond::none:
            if (checkIfModifiedSince(r, modTime) == Cond::fails) {
                writeNotModified(w);
                return true;
            }
            break;
        case Cond::holds: break;
    }
    rangeHeader = r.header.get("Range");
    if (!rangeHeader.empty() && checkIfRange(w, r, modTime) == Cond::fails) rangeHeader = {};
    return false;
}

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

enum class RangeError { none, invalid, noOverlap };

// A run of decimal digits no larger than the largest signed 64-bit value; nothing else (no sign, no spaces).
bool parseCount(std::string_view s, std::uint64_t& out) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        std::uint64_t d = c - '0';
        if (v > (kMax - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// The ranges of a "bytes=" header against a content of the given size. Ranges starting beyond the end
// are dropped; when that leaves none, the result is noOverlap.
RangeError parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& ranges) {
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix)) return RangeError::invalid;
    header.remove_prefix(prefix.size());
    bool noOverlap = false;
    while (true) {
        size_t comma = header.find(',');
        std::string_view item = trim(header.substr(0, comma));
        if (!item.empty()) {
            size_t dash = item.find('-');
            if (dash == std::string_view::npos) return RangeError::invalid;
            std::string_view first = trim(item.substr(0, dash));
            std::string_view last = trim(item.substr(dash + 1));
            ByteRange ra;
            std::uint64_t n = 0;
            if (first.empty()) {
                // "-n": the last n bytes. A suffix of no bytes (n is 0, or the content is empty) selects
                // nothing and is treated like a range beyond the end.
                if (!parseCount(last, n)) return RangeError::invalid;
                if (n > size) n = size;
                if (n == 0) {
                    noOverlap = true;
                } else {
                    ra.start = size - n;
                    ra.length = n;
                    ranges.push_back(ra);
                }
            } else {
                if (!parseCount(first, n)) return RangeError::invalid;
                if (n >= size) {
                    noOverlap = true;
                } else {
                    ra.start = n;
                    if (last.empty()) {
                        ra.length = size - n;
                    } else {
                        std::uint64_t end = 0;
                        if (!parseCount(last, end) || end < n) return RangeError::invalid;
                        if (end >= size) end = size - 1;
                        ra.length = end - n + 1;
                    }
                    ranges.push_back(ra);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    if (noOverlap && ranges.empty()) return RangeError::noOverlap;
    return RangeError::none;
}

// Ranges that a client has no good reason to ask for, which RFC 9110 (section 14.2) lets a server ignore:
// more than kMaxRanges of them, two that overlap, or more than kMaxDescents starting before the one before
// them. Such a Range gets the whole representation with 200, so that one request can make the answer
// neither larger than the file nor a long run of tiny parts.
constexpr std::size_t kMaxRanges = 64;
constexpr std::size_t kMaxDescents = 2;

bool rangesAcceptable(std::vector<ByteRange> ranges) {
    if (ranges.size() > kMaxRanges) return false;
    std::size_t descents = 0;
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].start < ranges[i - 1].start) ++descents;
    if (descents > kMaxDescents) return false;
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return false;
    return true;
}

std::string contentRange(const ByteRange& ra, std::uint64_t size) {
    return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) + "/" +
           std::to_string(size);
}

// 60 random hexadecimal digits, as MIME writers commonly use; far too many to occur in a file by chance.
std::string randomBoundary() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string b(60, '0');
    std::uint64_t bits = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i % 16 == 0) bits = rng();
        b[i] = kHex[bits & 0xF];
        bits >>= 4;
    }
    return b;
}

// Bytes in memory that live as long as their keeper.
class MemoryContent final : public Content {
public:
    MemoryContent(std::string_view bytes, std::shared_ptr<const void> keep) : bytes_(bytes), keep_(std::move(keep)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::optional<std::string_view> inMemory() const override {
        if (!keep_) return std::nullopt;  // the caller's bytes end with the call: never held by a writer
        return bytes_;
    }
    // Without a keeper the bytes are valid only during the call that serves them.
    bool transient() const { return !keep_; }
    std::string_view bytes() const { return bytes_; }
    base::Status readAt(std::uint64_t offset, std::span<char> into) override {
        if (offset > bytes_.size() || into.size() > bytes_.size() - offset) return base::fail("read: out of bounds");
        std::copy_n(bytes_.data() + offset, into.size(), into.data());
        return {};
    }

private:
    std::string_view bytes_;
    std::shared_ptr<const void> keep_;
};

// A multipart/byteranges body: each part's header text, then its range of the content, and the closing
// line. Read like any content, so that its parts go out as the socket takes them.
class MultipartContent final : public Content {
public:
    MultipartContent(ContentPtr content, const std::vector<ByteRange>& ranges, std::string_view boundary,
                     std::string_view type)
        : content_(std::move(content)) {
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            std::string head = i == 0 ? "--" : "\r\n--";
            head += boundary;
            head += "\r\nContent-Range: " + contentRange(ranges[i], content_->size());
            head += "\r\nContent-Type: ";
            head += type;
            head += "\r\n\r\n";
            addText(std::move(head));
            segments_.push_back(Segment{size_, ranges[i].length, ranges[i].start, {}});
            size_ += ranges[i].length;
        }
        addText("\r\n--" + std::string(boundary) + "--\r\n");
    }

    std::uint64_t size() const override { return size_; }

    base::Status readAt(std::uint64_t offset, std::span<char> into) override {
        if (offset > size_ || into.size() > size_ - offset) return base::fail("read: out of bounds");
        auto seg = std::upper_bound(segments_.begin(), segments_.end(), offset,
                                    [](std::uint64_t at, const Segment& s) { return at < s.at; });
        std::size_t done = 0;
        for (--seg; done < into.size(); ++seg) {
            const std::uint64_t within = offset + done - seg->at;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(seg->length - within, into.size() - done));
            if (!seg->text.empty()) {
                std::copy_n(seg->text.data() + within, n, into.data() + done);
            } else if (auto st = content_->readAt(seg->from + within, into.subspan(done, n)); !st) {
                return st;
            }
            done += n;
        }
        return {};
    }

private:
    struct Segment {
        std::uint64_t at;      // where it begins in the body
        std::uint64_t length;
        std::uint64_t from;    // a range: where it begins in the content
        std::string text;      // a part header: its text (never empty)
    };
    void addText(std::string text) {
        const std::uint64_t n = text.size();
        segments_.push_back(Segment{size_, n, 0, std::move(text)});
        size_ += n;
    }

    ContentPtr content_;
    std::vector<Segment> segments_;
    std::uint64_t size_ = 0;
};

}  // namespace

ContentPtr memoryContent(std::string_view bytes, std::shared_ptr<const void> keep) {
    return std::make_shared<MemoryContent>(bytes, std::move(keep));
}

namespace {
}  // namespace

RegisteredTypes& registeredTypes() {
    static RegisteredTypes lookup = platform::registeredContentType;
    return lookup;
}

void setRegisteredTypes(RegisteredTypes lookup) { registeredTypes() = std::move(lookup); }

std::string typeByExtension(std::string_view name) {
    std::string_view ext = extensionOf(name);
    if (ext.empty() || ext.size() > 16) return {};
    std::array<char, 16> lower{};
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view key(lower.data(), ext.size());
    const TypeEntry* entry = nullptr;
    for (const TypeEntry& e : kTypes)
        if (e.extension == key) entry = &e;
    if (entry && entry->fixed) return std::string(entry->type);
    if (const RegisteredTypes& lookup = registeredTypes()) {
        std::string registered(trim(lookup(key)));
        const std::string_view media = trim(std::string_view(registered).substr(0, registered.find(';')));
        if (!registered.empty()) {
            if (media.size() > 5 && equalFold(media.substr(0, 5), "text/") && !hasCharset(registered))
                registered += "; charset=utf-8";
            return registered;
        }
    }
    return entry ? std::string(entry->type) : std::string();
}

bool ifNoneMatchHolds(std::string_view ifNoneMatch, std::string_view etag) {
    return !ifNoneMatch.empty() && listMatches(ifNoneMatch, etag, weakMatch);
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, std::int64_t modTime,
                  std::string_view content, std::shared_ptr<const void> keep) {
    serveContent(w, r, name, modTime, memoryContent(content, std::move(keep)));
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, std::int64_t modTime,
                  const ContentPtr& content) {
    if (modTime != 0) w.Header().set("Last-Modified", formatHttpDate(modTime));

    std::string_view rangeHeader;
    if (checkPreconditions(w, r, modTime, rangeHeader)) return;

    const std::uint64_t size = content->size();
    // A Content-Type set before, even an empty one, is kept as it is.
    std::string ctype;
    if (!w.Header().has("Content-Type")) {
        ctype = typeByExtension(name);
        if (ctype.empty()) {
            // Sniffed from the first bytes; the only read a HEAD makes.
            std::array<char, 512> head;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()));
            if (auto st = content->readAt(0, std::span<char>(head.data(), n)); !st) {
                plainError(w, "500 Internal Server Error", 500);
                return;
            }
            ctype = detectContentType(std::string_view(head.data(), n));
        }
        w.Header().set("Content-Type", ctype);
    } else {
        ctype = std::string(w.Header().get("Content-Type"));
    }

    std::vector<ByteRange> ranges;
    if (!rangeHeader.empty()) {
        switch (parseRanges(rangeHeader, size, ranges)) {
            case RangeError::none: break;
            case RangeError::noOverlap:
                // Some clients send a Range with every request; an empty file is simply sent whole.
                if (size == 0) {
                    ranges.clear();
                    break;
                }
                w.Header().set("Content-Range", "bytes */" + std::to_string(size));
                plainError(w, "invalid range: failed to overlap", 416);
                return;
            case RangeError::invalid: plainError(w, "invalid range", 416); return;
        }
    }
    std::uint64_t requested = 0;
    for (const ByteRange& ra : ranges) requested += ra.length;
    // More bytes asked for than the file holds (a confused client or an attack), or ranges past the rule
    // above: the file is sent once.
    if (requested > size || !rangesAcceptable(ranges)) ranges.clear();

    int code = 200;
    ContentPtr body = content;
    std::uint64_t from = 0, sendSize = size;
    if (ranges.size() == 1) {
        code = 206;
        from = ranges[0].start;
        sendSize = ranges[0].length;
        w.Header().set("Content-Range", contentRange(ranges[0], size));
    } else if (ranges.size() > 1) {
        code = 206;
        const std::string boundary = randomBoundary();
        body = std::make_shared<MultipartContent>(content, ranges, boundary, ctype);
        sendSize = body->size();
        w.Header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }

    w.Header().set("Accept-Ranges", "bytes");
    if (w.Header().get("Content-Encoding").empty()) w.Header().set("Content-Length", std::to_string(sendSize));
    w.WriteHeader(code);
    if (r.method == "HEAD" || sendSize == 0) return;
    const auto* memory = dynamic_cast<const MemoryContent*>(content.get());
    if (!memory || !memory->transient()) {
        (void)w.writeContent(body, from, sendSize);
    } else if (body == content) {
        // The caller's bytes, written while they are valid: views, never copied here.
        std::string_view bytes = memory->bytes().substr(static_cast<std::size_t>(from), static_cast<std::size_t>(sendSize));
        while (!bytes.empty()) {
            auto n = w.Write(bytes);
            if (!n || *n == 0) return;
            bytes.remove_prefix(std::min(*n, bytes.size()));
        }
    } else {
        (void)w.ResponseWriter::writeContent(body, from, sendSize);  // read and written now, not held
    }
}

}  // namespace http
