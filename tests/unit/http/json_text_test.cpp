/*
 * Checks that jsonQuote turns any bytes into a JSON string that can also stand inside HTML. Each
 * result is compared with the exact text expected and then given to a JSON parser as a second
 * opinion.
 */
#include "http/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(JsonQuote, EscapesForJsonAndHtml) {
    struct Case {
        // A std::string carries its length, which lets one case contain a NUL byte.
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"pt-BR", R"("pt-BR")"},
        {"<script>&", R"("\u003cscript\u003e\u0026")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"繁體中文 Tiếng Việt", "\"繁體中文 Tiếng Việt\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"a\xffz", R"("a\ufffdz")"},
        {"\xC3", R"("\ufffd")"},              // cut short
        {"\xC0\xAF", R"("\ufffd\ufffd")"},    // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
    };
    // Each byte of a malformed sequence gets its own replacement character: the four bytes beyond
    // U+10FFFF give four.
    for (const Case& c : cases) {
        const std::string quoted = http::jsonQuote(c.in);
        EXPECT_EQ(quoted, c.out) << c.in;
        // With exceptions turned off, the parser reports bad input as a discarded value.
        EXPECT_FALSE(nlohmann::json::parse(quoted, nullptr, false).is_discarded()) << c.in;
    }
}

}  // namespace
