/*
 * Tests the gate in front of private endpoints, which lets a request through only when its peer,
 * Host, marker and, if asked for, Origin all fit. The address test looks at bare host strings. The
 * table test turns each AccessCase into a request with requestFor and asks checkPrivateAccess for
 * a verdict. The last test keeps one request and changes only the endpoint asked about.
 */
#include "http/access.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IsLoopbackHost, RecognisesLiteralLoopbackAddressesOnly) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:7f00:2", true},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},  // IPv4-compatible form, not the mapped one
        {"::2", false},
        {"::1%lo", false},
        {"::1%1", false},
        {"[::1]", false},
        {"localhost", false},
        {"127.1", false},
        {"127.0.0.01", false},
        {" 127.0.0.1", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(http::isLoopbackHost(c.host), c.loopback) << c.host;
}

// One request with its expected verdict. `remote` is the peer as address and port, and `name` only
// labels a failure.
struct AccessCase {
    const char* name;
    const char* remote;
    const char* host;
    const char* marker;  // value of X-Corvane-Docs, nullptr for none
    const char* origin;  // nullptr for none
    bool requireOrigin;
    bool allowed;
};

http::Request requestFor(const AccessCase& c) {
    auto r = http::newRequest("POST", "/__crv_docs_locale");
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(r.has_value());
    r->remoteAddr = c.remote;
    // The host goes into the request's own field and into the header, so both places agree
    // whichever one is read.
    r->host = c.host;
    r->header.set("Host", c.host);
    // Null leaves the field out altogether, which is not the same as sending it empty; the "no
    // marker" and "missing origin" rows depend on this.
    if (c.marker) r->header.set("X-Corvane-Docs", c.marker);
    if (c.origin) r->header.set("Origin", c.origin);
    return *r;
}

TEST(CheckPrivateAccess, TableOfPeersHostsMarkersAndOrigins) {
    const AccessCase cases[] = {
        {"all good", "127.0.0.1:5000", "127.0.0.1:46173", "language", "http://127.0.0.1:46173", true, true},
        {"localhost host", "127.0.0.1:5000", "localhost:46173", "language", "http://localhost:46173", true, true},
        {"v6 peer and host", "[::1]:5000", "[::1]:46173", "language", "http://[::1]:46173", true, true},
        {"mapped peer", "[::ffff:127.0.0.9]:5000", "127.0.0.1:1", "language", "http://127.0.0.1:1", true, true},
        {"no origin needed", "127.0.0.1:5000", "127.0.0.1:46173", "language", nullptr, false, true},
        {"origin ignored when not needed", "127.0.0.1:5000", "127.0.0.1:1", "language", "http://x", false, true},
        {"remote peer", "192.168.1.2:5000", "127.0.0.1:46173", "language", "http://127.0.0.1:46173", true, false},
        {"remote peer, no origin needed", "10.0.0.1:5000", "127.0.0.1:46173", "language", nullptr, false, false},
        {"peer with zone", "[::1%lo]:5000", "127.0.0.1:46173", "language", "http://127.0.0.1:46173", true, false},
        {"unsplittable peer", "127.0.0.1", "127.0.0.1:46173", "language", "http://127.0.0.1:46173", true, false},
        {"host without port", "127.0.0.1:5000", "127.0.0.1", "language", "http://127.0.0.1", true, false},
        {"host in upper case", "127.0.0.1:5000", "LOCALHOST:46173", "language", "http://LOCALHOST:46173", true,
         false},
        {"foreign host name", "127.0.0.1:5000", "evil.example:46173", "language", "http://evil.example:46173",
         true, false},
        {"empty host", "127.0.0.1:5000", "", "language", "http://", true, false},
        {"no marker", "127.0.0.1:5000", "127.0.0.1:46173", nullptr, "http://127.0.0.1:46173", true, false},
        {"marker of the other endpoint", "127.0.0.1:5000", "127.0.0.1:46173", "update", "http://127.0.0.1:46173",
         true, false},
        {"marker in another case", "127.0.0.1:5000", "127.0.0.1:46173", "Language", "http://127.0.0.1:46173",
         true, false},
        {"missing origin", "127.0.0.1:5000", "127.0.0.1:46173", "language", nullptr, true, false},
        {"origin names other host", "127.0.0.1:5000", "127.0.0.1:46173", "language", "http://localhost:46173",
         true, false},
        {"origin names other port", "127.0.0.1:5000", "127.0.0.1:46173", "language", "http://127.0.0.1:46174",
         true, false},
        {"origin with https", "127.0.0.1:5000", "127.0.0.1:46173", "language", "https://127.0.0.1:46173", true,
         false},
        {"origin with trailing slash", "127.0.0.1:5000", "127.0.0.1:46173", "language",
         "http://127.0.0.1:46173/", true, false},
        {"opaque origin", "127.0.0.1:5000", "127.0.0.1:46173", "language", "null", true, false},
    };
    for (const AccessCase& c : cases) {
        const http::Request r = requestFor(c);
        // The marker is compared with "language" exactly, so "Language" fails. `requireOrigin`
        // switches off the Origin check alone; a remote peer is still refused without it.
        EXPECT_EQ(http::checkPrivateAccess(r, "language", c.requireOrigin), c.allowed) << c.name;
    }
}

TEST(CheckPrivateAccess, MarkerMustNameTheAskedEndpoint) {
    const AccessCase c{"update", "127.0.0.1:5000", "127.0.0.1:8080", "update", "http://127.0.0.1:8080", true, true};
    // The same request is judged twice. Everything but the marker is acceptable both times, so the
    // differing results come from the endpoint name alone.
    const http::Request r = requestFor(c);
    EXPECT_TRUE(http::checkPrivateAccess(r, "update", true));
    EXPECT_FALSE(http::checkPrivateAccess(r, "language", true));
}

}  // namespace
