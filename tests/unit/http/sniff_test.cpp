/*
 * Pins the exact type string, charset included, that http::detectContentType derives from the
 * leading bytes of a body. A table runs sample bodies through it and names the failing bytes; a
 * second test fixes how far into the data it looks.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/serve_content.h"

namespace {

using namespace std::string_literals;

TEST(DetectContentType, SignatureTable) {
    struct Case {
        std::string data;
        std::string want;
    };
    // The literal is split after \x18 because the f of ftyp is a hex digit and would be read into
    // the escape. 0x18 is 24, the length of the whole sample, and the s suffix keeps its zero
    // bytes.
    const std::string mp4 = "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp42"s;
    const Case cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"Hello, world\n", "text/plain; charset=utf-8"},
        {"escape \x1b[0m is still text", "text/plain; charset=utf-8"},
        {"\x00\x01\x02 binary"s, "application/octet-stream"},
        {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {" \n\t<HtMl lang=de>", "text/html; charset=utf-8"},
        {"<p>short</p>", "text/html; charset=utf-8"},
        {"<!-- comment -->", "text/html; charset=utf-8"},
        {"<htmlx>", "text/plain; charset=utf-8"},  // the tag needs a space or ">" after it
        {"<html", "text/plain; charset=utf-8"},    // and a byte to look at
        {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
        {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"\x89PNG\r\n\x1a\n....", "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"GIF89a....", "image/gif"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {mp4, "video/mp4"},
        {"wOF2....", "font/woff2"},
        {"PK\x03\x04....", "application/zip"},
        {"\x1f\x8b\x08\x00", "application/x-gzip"},
        {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
    };
    for (const Case& c : cases) EXPECT_EQ(http::detectContentType(c.data), c.want) << testing::PrintToString(c.data);
}

// The zero byte at index 512 is the 513th and must not count; the same byte at index 511 is still
// examined and makes the data binary.
TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
    std::string data(512, 'a');
    data += '\x00';
    EXPECT_EQ(http::detectContentType(data), "text/plain; charset=utf-8");
    data[511] = '\x00';
    EXPECT_EQ(http::detectContentType(data), "application/octet-stream");
}

}  // namespace
