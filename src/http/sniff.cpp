// Content sniffing after the WHATWG MIME Sniffing standard: the signature tables of its sections 6 and 7,
// applied to at most the first 512 bytes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/serve_content.h"

namespace http {
namespace {

constexpr size_t kSniffLen = 512;

bool isWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool isTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

enum class Kind { html, masked, exact, mp4, text };

// One row of the table. "html" rows match a tag case-insensitively after leading whitespace and need a
// tag-terminating byte after it; "masked" rows compare (data & mask) with the pattern.
struct Signature {
    Kind kind;
    std::string_view pattern;
    std::string_view mask;
    bool skipWhitespace;
    std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The order matters: the first match wins, and the text test comes last.
constexpr Signature kSignatures[] = {
    {Kind::html, "<!DOCTYPE HTML"sv, {}, true, kHtml},
    {Kind::html, "<HTML"sv, {}, true, kHtml},
    {Kind::html, "<HEAD"sv, {}, true, kHtml},
    {Kind::html, "<SCRIPT"sv, {}, true, kHtml},
    {Kind::html, "<IFRAME"sv, {}, true, kHtml},
    {Kind::html, "<H1"sv, {}, true, kHtml},
    {Kind::html, "<DIV"sv, {}, true, kHtml},
    {Kind::html, "<FONT"sv, {}, true, kHtml},
    {Kind::html, "<TABLE"sv, {}, true, kHtml},
    {Kind::html, "<A"sv, {}, true, kHtml},
    {Kind::html, "<STYLE"sv, {}, true, kHtml},
    {Kind::html, "<TITLE"sv, {}, true, kHtml},
    {Kind::html, "<B"sv, {}, true, kHtml},
    {Kind::html, "<BODY"sv, {}, true, kHtml},
    {Kind::html, "<BR"sv, {}, true, kHtml},
    {Kind::html, "<P"sv, {}, true, kHtml},
    {Kind::html, "<!--"sv, {}, true, kHtml},
    {Kind::masked, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {Kind::exact, "%PDF-"sv, {}, false, "application/pdf"},
    {Kind::exact, "%!PS-Adobe-"sv, {}, false, "application/postscript"},

    // Byte order marks.
    {Kind::masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Kind::masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Kind::masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},

    // Images.
    {Kind::exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Kind::exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Kind::exact, "BM"sv, {}, false, "image/bmp"},
    {Kind::exact, "GIF87a"sv, {}, false, "image/gif"},
    {Kind::exact, "GIF89a"sv, {}, false, "image/gif"},
    {Kind::masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"},
    {Kind::exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
    {Kind::exact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},

    // Audio and video, in the order the standard prescribes.
    {Kind::masked, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/aiff"},
    {Kind::masked, "ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {Kind::masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {Kind::masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {Kind::masked, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "video/avi"},
    {Kind::masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
    {Kind::mp4, {}, {}, false, "video/mp4"},
    {Kind::exact, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"},

    // Fonts: the embedded OpenType signature is 34 bytes of anything followed by "LP".
    {Kind::masked, "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                   "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Kind::exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Kind::exact, "OTTO"sv, {}, false, "font/otf"},
    {Kind::exact, "ttcf"sv, {}, false, "font/collection"},
    {Kind::exact, "wOFF"sv, {}, false, "font/woff"},
    {Kind::exact, "wOF2"sv, {}, false, "font/woff2"},

    // Archives. RAR follows RAR Labs' own signatures, which the standard gets wrong.
    {Kind::exact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    {Kind::exact, "PK\x03\x04"sv, {}, false, "application/zip"},
    {Kind::exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},

    {Kind::exact, "\x00" "asm"sv, {}, false, "application/wasm"},

    {Kind::text, {}, {}, false, "text/plain; charset=utf-8"},
};

bool matchHtml(std::string_view data, std::string_view tag) {
    if (data.size() < tag.size() + 1) return false;
    for (size_t i = 0; i < tag.size(); ++i) {
        unsigned char b = tag[i], d = data[i];
        if (b >= 'A' && b <= 'Z') d &= 0xDF;  // upper-case the data byte for letters of the tag
        if (b != d) return false;
    }
    return isTagTerminator(data[tag.size()]);
}

bool matchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
    if (data.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pattern[i]))
            return false;
    return true;
}

// An "ftyp" box whose major or compatible brands include one starting with "mp4".
bool matchMp4(std::string_view data) {
    if (data.size() < 12) return false;
    auto byte = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
    std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    for (size_t at = 8; at < boxSize; at += 4) {
        if (at == 12) continue;  // the minor version of the major brand
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

// No binary data bytes (control characters other than whitespace and ESC).
bool looksLikeText(std::string_view data) {
    for (unsigned char b : data)
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
    return true;
}

}  // namespace

std::string detectContentType(std::string_view data) {
    if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
    size_t firstNonWs = 0;
    while (firstNonWs < data.size() && isWhitespace(data[firstNonWs])) ++firstNonWs;
    std::string_view trimmed = data.substr(firstNonWs);

    for (const Signature& s : kSignatures) {
        std::string_view d = s.skipWhitespace ? trimmed : data;
        bool matched = false;
        switch (s.kind) {
            case Kind::html: matched = matchHtml(d, s.pattern); break;
            case Kind::masked: matched = matchMasked(d, s.pattern, s.mask); break;
            case Kind::exact: matched = d.starts_with(s.pattern); break;
            case Kind::mp4: matched = matchMp4(d); break;
            case Kind::text: matched = looksLikeText(trimmed); break;
        }
        if (matched) return std::string(s.type);
    }
    return "application/octet-stream";
}

}  // namespace http
