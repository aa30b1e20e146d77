// Content serving with arbitrary Range and precondition headers. Whatever the header says, the answer is
// one of the statuses the facility gives, and the bytes sent are exactly the ones its header announces:
// the whole content, the one range of Content-Range, or multipart parts whose ranges match their bytes.
//
// Input: one byte of switches, two bytes of content size, then header values one a line in the order of
// `kFields` (a missing line leaves the field out). With switch 16 the rest instead spells a Range of many
// parts, three bytes a part, so that headers of hundreds or thousands of parts are tried; a multipart
// answer must then keep to the server's rule (at most 64 ranges, none overlapping, at most two starting
// before the one before them). With switch 32 the content is read as the answer goes out rather than
// written from memory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../support/recorder.h"
#include "http/serve_content.h"

namespace {

constexpr std::string_view kFields[] = {"Range",    "If-Range", "If-None-Match", "If-Modified-Since",
                                        "If-Match", "If-Unmodified-Since"};
constexpr std::int64_t kModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

std::string_view gDetail;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "range: %s\n%.*s\n", what, static_cast<int>(gDetail.size()), gDetail.data());
    std::abort();
}

void require(bool ok, const char* what) {
    if (!ok) fault(what);
}

// Content in which a shifted slice does not equal the true one.
std::string contentOf(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
    return s;
}

bool readNumber(std::string_view& s, std::uint64_t& out) {
    std::size_t i = 0;
    out = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 19) out = out * 10 + static_cast<unsigned>(s[i++] - '0');
    s.remove_prefix(i);
    return i > 0;
}

bool eat(std::string_view& s, std::string_view prefix) {
    if (!s.starts_with(prefix)) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// "bytes a-b/size" for a range that lies inside the content; the range's bytes.
std::string_view rangeBytes(std::string_view contentRange, std::string_view content) {
    std::uint64_t first = 0, last = 0, total = 0;
    require(eat(contentRange, "bytes ") && readNumber(contentRange, first) && eat(contentRange, "-") &&
                readNumber(contentRange, last) && eat(contentRange, "/") && readNumber(contentRange, total) &&
                contentRange.empty(),
            "malformed Content-Range");
    require(total == content.size(), "Content-Range names another size");
    require(first <= last && last < content.size(), "Content-Range outside the content");
    return content.substr(first, last - first + 1);
}

// A Range of many parts from the input: each three bytes give a part's first byte and length, or (when the
// length byte is high) a suffix or an open-ended range.
std::string manyParts(std::string_view rest, std::size_t size) {
    std::string range = "bytes=";
    for (std::size_t i = 0; i + 3 <= rest.size(); i += 3) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(rest[i + k]); };
        const std::uint64_t first = (b(0) | b(1) << 8) % (size + 16);
        if (i > 0) range += b(2) & 1 ? ", " : ",";
        if (b(2) >= 250) range += "-" + std::to_string(first);
        else if (b(2) >= 240) range += std::to_string(first) + "-";
        else range += std::to_string(first) + "-" + std::to_string(first + b(2) / 2);
    }
    return range;
}

// Content that must be read, as a package entry is.
class ReadContent final : public http::Content {
public:
    explicit ReadContent(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    base::Status readAt(std::uint64_t offset, std::span<char> into) override {
        require(offset <= bytes_.size() && into.size() <= bytes_.size() - offset, "read outside the content");
        std::copy_n(bytes_.data() + offset, into.size(), into.data());
        return {};
    }

private:
    std::string_view bytes_;
};

void checkMultipart(const http::Recorder& rec, std::string_view content, std::string_view partType) {
    std::string_view type = rec.sent.get("Content-Type");
    require(eat(type, "multipart/byteranges; boundary="), "several ranges without a multipart type");
    const std::string boundary(type);
    require(!boundary.empty(), "multipart without a boundary");
    std::string_view body = rec.body;
    std::uint64_t sent = 0;
    int parts = 0, descents = 0;
    std::vector<std::size_t> starts;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (bool first = true;; first = false) {
        require(eat(body, first ? "--" : "\r\n--") && eat(body, boundary), "part does not start with the boundary");
        if (eat(body, "--\r\n")) break;
        require(eat(body, "\r\nContent-Range: "), "part without Content-Range");
        std::size_t eol = body.find("\r\n");
        require(eol != std::string_view::npos, "part header cut short");
        std::string_view bytes = rangeBytes(body.substr(0, eol), content);
        body.remove_prefix(eol);
        require(eat(body, "\r\nContent-Type: ") && eat(body, partType) && eat(body, "\r\n\r\n"),
                "part without the content's type");
        require(eat(body, bytes), "part bytes differ from its Content-Range");
        const auto start = static_cast<std::size_t>(bytes.data() - content.data());
        if (parts > 0 && start < starts.back()) ++descents;
        starts.push_back(start);
        spans.push_back({start, start + bytes.size()});
        sent += bytes.size();
        ++parts;
    }
    require(body.empty(), "bytes after the closing boundary");
    require(parts >= 2, "multipart answer with fewer than two parts");
    require(sent <= content.size(), "more range bytes sent than the content holds");
    require(parts <= 64, "a multipart answer of more than 64 parts");
    require(descents <= 2, "a multipart answer of ranges out of order more than twice");
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) require(spans[i].first >= spans[i - 1].second, "overlapping parts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    gDetail = std::string_view(reinterpret_cast<const char*>(data), size);
    const std::uint8_t switches = data[0];
    const bool head = switches & 1;
    const std::int64_t modTime = switches & 2 ? kModTime : 0;
    const bool etag = switches & 4;
    const bool encoded = switches & 8;
    const std::string content = contentOf((data[1] | data[2] << 8) % 4096);
    std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);

    auto r = http::newRequest(head ? "HEAD" : "GET", "/file.txt");
    require(r.has_value(), "newRequest failed");
    const bool many = switches & 16;
    if (many) r->header.add("Range", manyParts(rest, content.size()));
    for (std::string_view field : kFields) {
        if (rest.empty() || many) break;
        std::size_t eol = rest.find('\n');
        std::string_view value = rest.substr(0, eol);
        if (!value.empty()) r->header.add(field, value);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    }
    http::Recorder rec;
    if (etag) rec.Header().set("ETag", "\"v1\"");
    if (encoded) rec.Header().set("Content-Encoding", "gzip");
    if (switches & 32) http::serveContent(rec, *r, "file.txt", modTime, std::make_shared<ReadContent>(content));
    else http::serveContent(rec, *r, "file.txt", modTime, content);

    const int code = rec.code;
    require(code == 200 || code == 206 || code == 304 || code == 412 || code == 416, "unexpected status");
    if (head) require(rec.body.empty() || code == 416, "a body in answer to HEAD");
    std::string_view length = rec.sent.get("Content-Length");
    if (!head && !length.empty()) require(length == std::to_string(rec.body.size()), "Content-Length is not the body's");
    if (code == 416 && rec.sent.has("Content-Range"))
        require(rec.sent.get("Content-Range") == "bytes */" + std::to_string(content.size()),
                "416 Content-Range is not the size");
    if (head) return 0;

    if (code == 200) {
        require(rec.body == content, "200 body is not the content");
    } else if (code == 206) {
        if (rec.sent.has("Content-Range")) {
            require(rec.body == rangeBytes(rec.sent.get("Content-Range"), content), "206 body is not its range");
        } else {
            checkMultipart(rec, content, "text/plain; charset=utf-8");
        }
    }
    return 0;
}
