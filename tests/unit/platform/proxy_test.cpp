#include "platform/proxy.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxyLists, TheSchemesOwnEntryElseTheFirstPlainOne) {
    struct Case {
        const char* list;
        const char* scheme;
        const char* want;
    };
    const Case cases[] = {
        {"127.0.0.1:3128", "https", "127.0.0.1:3128"},
        {"http=127.0.0.1:1;https=127.0.0.1:2", "https", "127.0.0.1:2"},
        {"http=127.0.0.1:1;https=127.0.0.1:2", "http", "127.0.0.1:1"},
        {"HTTPS=127.0.0.1:2 127.0.0.1:9", "https", "127.0.0.1:2"},  // letter case; white space separates
        {"127.0.0.1:9; https=127.0.0.1:2", "https", "127.0.0.1:2"},  // the scheme's own wins over an earlier plain one
        {"http=127.0.0.1:1", "https", ""},                           // no entry for the scheme: direct
        {"proxy-a:8080; proxy-b:8080", "https", "proxy-a:8080"},     // a script's answer: the first
        {"", "https", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::proxyForScheme(c.list, c.scheme), c.want) << c.list;
}

TEST(ProxyLists, BypassEntriesMatchHostsWithWildcardsSchemesAndPorts) {
    struct Case {
        const char* bypass;
        const char* url;
        bool bypassed;
    };
    const Case cases[] = {
        {"<local>", "https://localhost:8443/v1/latest.json", true},
        {"<local>", "https://docs.corvane.example/v1/", false},  // a name with a dot
        {"<local>", "https://127.0.0.1:8443/", false},           // an address is not a local name
        {"*.corvane.example", "https://docs.corvane.example/v1/", true},
        {"*.corvane.example", "https://corvane.example.org/", false},
        {"DOCS.Corvane.Example", "https://docs.corvane.example/", true},  // letter case
        {"10.*;127.0.0.1", "https://127.0.0.1:8443/", true},
        {"127.0.0.1:9999", "https://127.0.0.1:8443/", false},  // another port
        {"127.0.0.1:8443", "https://127.0.0.1:8443/", true},
        {"http://localhost", "https://localhost:8443/", false},  // another scheme
        {"https://localhost", "https://localhost:8443/", true},
        {"[::1]", "https://[::1]:8443/", true},
        {"example.org, localhost", "https://localhost:1/", true},  // commas separate too
        {"", "https://localhost:1/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::bypassesProxy(c.bypass, platform::splitUrl(c.url)), c.bypassed) << c.bypass << " " << c.url;
}

TEST(ProxyLists, DisplayNamesKeepNoCredentials) {
    EXPECT_EQ(platform::proxyDisplayName("http://user:secret@127.0.0.1:3128/"), "http://127.0.0.1:3128");
    EXPECT_EQ(platform::proxyDisplayName("127.0.0.1:3128"), "http://127.0.0.1:3128");
    EXPECT_EQ(platform::proxyDisplayName("socks5://127.0.0.1:1080"), "socks5://127.0.0.1:1080");
}

}  // namespace
