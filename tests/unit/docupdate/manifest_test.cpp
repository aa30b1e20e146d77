/*
 * Runs the reader's check against a local HTTPS server and pins down which answers for latest.json
 * it accepts, and the exact error text of each refusal. The fixture ties both ends together: the
 * reader's base address and CA file come from the same server that hands out the manifest. Body
 * cases go through one helper that writes the file and then checks it, while the status and
 * deadline tests set the server's routes themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "../../support/https_server.h"
#include "docupdate/reader.h"

namespace {

using namespace std::chrono_literals;

// Exactly 64 lower-case hex digits. The digest cases are cut from it: substr(1) gives 63 digits,
// substr(1) plus "g" gives 64 characters with one that is not hex, and adding "00" gives 66.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A manifest with the given member texts; each one replaces the valid default.
std::string manifest(std::string format = "1", std::string version = "\"20270101000000\"", std::string size = "1000",
                     std::string unpacked = "5000", std::string sha = "\"" + kDigest + "\"") {
    // The texts are pasted in raw, so a string must bring its own quotes; that is how a case can
    // pass a wrong kind, such as "format":"1". Cases also splice members in by cutting off the
    // first or last character, so the result must begin and end with its braces.
    return R"({"format":)" + format + R"(,"version":)" + version + R"(,"size":)" + size + R"(,"unpackedSize":)" +
           unpacked + R"(,"sha256":)" + sha + "}";
}

class ManifestTest : public ::testing::Test {
protected:
    ManifestTest() {
        r.base = server.url("/res/v1/");
        // The client's own timeout is 600 s, so the 300 ms deadline in the slow server test can
        // only come from the context.
        r.client = http::Client(http::ClientConfig{.timeout = 600'000ms, .caFile = server.caFile(), .proxy = {}});
        std::filesystem::create_directories(server.folder() + "/res/v1");
    }
    base::Result<docupdate::release> checkBody(const std::string& body) {
        server.writeFile("res/v1/latest.json", body);
        return r.check(ctx);
    }

    // Declared before the reader, so it is destroyed after it.
    testsupport::HttpsServer server;
    docupdate::reader r;
    base::Context ctx = base::Context::background();
};

TEST_F(ManifestTest, ReadsAndValidatesTheManifest) {
    // A body that does not parse, or has a member of the wrong kind, is unreadable; one that
    // parses but breaks a rule is unsupported. So format 9223372036854775808, one past the signed
    // 64-bit maximum, is unreadable, while format 2 is unsupported.
    const std::string ok, unreadable = "无效的更新清单", unsupported = "不支持的资源清单";
    const std::string upper = "\"" + std::string(64, 'A') + "\"";
    struct Case {
        std::string body;
        std::string error;  // empty: accepted
    } cases[] = {
        {manifest(), ok},
        {" \n" + manifest() + "\r\n\t ", ok},
        // Member names in other letter case, unknown members (nested too), the last duplicate wins.
        {R"({"FORMAT":1,"Version":"20270101000000","SIZE":1000,"unpackedsize":5000,"Sha256":")" + kDigest +
             R"(","extra":{"format":"x","list":[1.5,null,{"size":true}]}})",
         ok},
        {R"({"format":2,)" + manifest().substr(1), ok},
        {manifest().substr(0, manifest().size() - 1) + R"(,"Format":2})", unsupported},
        // A null member is the zero value, so a null that comes last empties its field.
        {manifest().substr(0, manifest().size() - 1) + R"(,"format":null})", unsupported},
        {manifest().substr(0, manifest().size() - 1) + R"(,"sha256":null})", unsupported},
        {R"({"format":null,"version":null,)" + manifest().substr(1), ok},
        // Kinds.
        {manifest("\"1\""), unreadable},
        {manifest("1.0"), unreadable},
        {manifest("1", "\"20270101000000\"", "1e3"), unreadable},
        {manifest("1", "20270101000000"), unreadable},
        {manifest("1", "\"20270101000000\"", "1000", "5000", "true"), unreadable},
        {manifest("1", "\"20270101000000\"", "1000", "[5000]"), unreadable},
        {manifest("9223372036854775808"), unreadable},
        {manifest("-9223372036854775809"), unreadable},
        {manifest("null"), unsupported},
        {"null", unsupported},
        {"", unreadable},
        {"[" + manifest() + "]", unreadable},
        {"\"text\"", unreadable},
        {manifest() + " x", unreadable},
        {manifest() + manifest(), unreadable},
        {"\xEF\xBB\xBF" + manifest(), unreadable},
        // Validation, each rule at its bounds.
        {manifest("2"), unsupported},
        {manifest("1", "\"2027010100000\""), unsupported},
        {manifest("1", "\"2027010100000a\""), unsupported},
        {manifest("1", "\"20270101000000\"", "0"), unsupported},
        {manifest("1", "\"20270101000000\"", "-5"), unsupported},
        {manifest("1", "\"20270101000000\"", "268435456"), ok},
        {manifest("1", "\"20270101000000\"", "268435457"), unsupported},
        {manifest("1", "\"20270101000000\"", "1", "1"), ok},
        {manifest("1", "\"20270101000000\"", "1", "0"), unsupported},
        {manifest("1", "\"20270101000000\"", "1", "2147483648"), ok},
        {manifest("1", "\"20270101000000\"", "1", "2147483649"), unsupported},
        {manifest("1", "\"20270101000000\"", "1", "1", upper), ok},
        {manifest("1", "\"20270101000000\"", "1", "1", "\"" + kDigest.substr(1) + "\""), unsupported},
        {manifest("1", "\"20270101000000\"", "1", "1", "\"" + kDigest.substr(1) + "g\""), unsupported},
        {manifest("1", "\"20270101000000\"", "1", "1", "\"" + kDigest + "00\""), unsupported},
    };
    for (const auto& c : cases) {
        auto rel = checkBody(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(rel) << c.body << " -> " << rel.error().text;
        } else {
            // Ends the test at the first body wrongly accepted, because the next line needs an
            // error to read.
            ASSERT_FALSE(rel) << c.body;
            EXPECT_EQ(rel.error().text, c.error) << c.body;
        }
    }

    // Both sizes at their upper bounds; 2147483648 is one more than a signed 32-bit integer holds,
    // so a narrower field would show up here.
    auto rel = checkBody(manifest("1", "\"20270101000000\"", "268435456", "2147483648"));
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->Format, 1);
    EXPECT_EQ(rel->Version, "20270101000000");
    EXPECT_EQ(rel->Size, 268435456);
    EXPECT_EQ(rel->Unpacked, 2147483648);
    EXPECT_EQ(rel->SHA256, kDigest);
}

TEST_F(ManifestTest, BodyIsCappedAt8192Bytes) {
    // The default manifest is 147 bytes, so 8045 spaces follow it. Trailing white space is
    // accepted, which leaves the length as the only thing tested.
    std::string full = manifest() + std::string(8192 - manifest().size(), ' ');
    ASSERT_EQ(full.size(), 8192u);
    EXPECT_TRUE(checkBody(full));
    // The 8193rd byte is only a space: a reader that cut the body at the limit would still parse
    // it, so the error shows that a longer body is refused, not shortened.
    auto tooLong = checkBody(full + " ");
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().text, "无效的更新清单");
}

TEST_F(ManifestTest, OnlyA200AnswerIsRead) {
    // A valid manifest at the redirect's target, so that following the redirect would succeed and
    // be noticed.
    server.writeFile("res/v1/elsewhere.json", manifest());
    auto missing = r.check(ctx);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "latest.json: HTTP 404");

    server.setRoutes(R"({"/res/v1/latest.json": {"status": 302, "headers": {"Location": "/res/v1/elsewhere.json"},
                         "body": "moved"}})");
    auto moved = r.check(ctx);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text, "latest.json: HTTP 302");
    // The last request is still the one for latest.json, so the Location was not fetched.
    EXPECT_EQ(server.requests().back(), "/res/v1/latest.json");
}

TEST_F(ManifestTest, SlowServerMeetsTheDeadline) {
    // The manifest is valid, so only its lateness can fail the check.
    server.writeFile("res/v1/latest.json", manifest());
    server.setRoutes(R"({"/res/v1/latest.json": {"delay": 5}})");
    auto start = std::chrono::steady_clock::now();
    auto late = r.check(ctx.withTimeout(300ms));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "Get \"" + server.url("/res/v1/latest.json") + "\": context deadline exceeded");
    // Leaves slow machines ample room above 300 ms, yet stays far below the client's 600 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
