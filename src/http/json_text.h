// JSON string quoting for the answers of the private endpoints. The characters <, > and & are written as
// \u003c, \u003e and \u0026 (and U+2028, U+2029 escaped), so that an answer is safe to embed in HTML;
// bytes that are not valid UTF-8 become U+FFFD, so the text is always valid JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace http {

// The text as a JSON string literal, quotes included.
inline std::string jsonQuote(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = base::utf8::sequenceLength(text.substr(i));
            if (n == 0) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            const std::string_view seq = text.substr(i, n);
            if (seq == "\xE2\x80\xA8") out += "\\u2028";
            else if (seq == "\xE2\x80\xA9") out += "\\u2029";
            else out += seq;
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace http
