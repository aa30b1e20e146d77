/*
 * Runs argument lists through parseFlags and checks the outcome, the options and the error text
 * that come back, then the usage text and the listen address built from the options. The defaults
 * show through wherever a row leaves a flag out, so changing one means changing the tables, the
 * usage test and the address test together.
 */
#include <gtest/gtest.h>

#include "reader/flags.h"

using program::FlagResult;
using program::parseFlags;
using Outcome = FlagResult::Outcome;

TEST(Flags, ReadTheUsualSyntax) {
    struct Case {
        std::vector<std::string> args;
        std::string host;
        std::int64_t port;
        bool open;
        std::string index;
        bool version;
    };
    // One dash and two mean the same, and a value may follow "=" or be the next argument. The port
    // takes a base prefix, so 0x10 gives 16.
    const Case cases[] = {
        {{}, "127.0.0.1", 46173, true, "index.html", false},
        {{"-host=::1", "-port", "8080"}, "::1", 8080, true, "index.html", false},
        {{"--host", "0.0.0.0", "--port=0x10"}, "0.0.0.0", 16, true, "index.html", false},
        {{"-open=false", "-index", "404.html"}, "127.0.0.1", 46173, false, "404.html", false},
        {{"-open", "-version"}, "127.0.0.1", 46173, true, "index.html", true},
        {{"-open=0", "-version=T"}, "127.0.0.1", 46173, false, "index.html", true},
        // Reading stops at the first argument that is not a flag, and at "--".
        {{"-port=1", "extra", "-port=2"}, "127.0.0.1", 1, true, "index.html", false},
        {{"-port=1", "--", "-port=2"}, "127.0.0.1", 1, true, "index.html", false},
        {{"-port=1", "-", "-port=2"}, "127.0.0.1", 1, true, "index.html", false},
        // Values are taken as they are: any text, any integer.
        {{"-host", "[::1]", "-port=-5", "-index=/index.html"}, "[::1]", -5, true, "/index.html", false},
        {{"-open", "false"}, "127.0.0.1", 46173, true, "index.html", false},  // "false" is a non-flag argument
    };
    for (const auto& c : cases) {
        FlagResult r = parseFlags(c.args);
        // Three rows begin with -port=1, so this label narrows a failure down to a group only. The
        // empty row has no first element to read.
        std::string name = c.args.empty() ? "(none)" : c.args[0];
        ASSERT_EQ(r.outcome, Outcome::run) << name << " " << r.error;
        EXPECT_EQ(r.options.host, c.host) << name;
        EXPECT_EQ(r.options.port, c.port) << name;
        EXPECT_EQ(r.options.open, c.open) << name;
        EXPECT_EQ(r.options.index, c.index) << name;
        EXPECT_EQ(r.options.version, c.version) << name;
    }
}

TEST(Flags, HelpAndErrors) {
    EXPECT_EQ(parseFlags({"-h"}).outcome, Outcome::help);
    EXPECT_EQ(parseFlags({"--help"}).outcome, Outcome::help);
    // Text that is no number and a number too large give different errors: twenty nines exceed
    // 9223372036854775807, the largest 64-bit signed value.
    const std::pair<std::vector<std::string>, std::string> errors[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
        {{"-open=yes"}, "invalid boolean value \"yes\" for -open: parse error"},
        {{"---port=1"}, "bad flag syntax: ---port=1"},
        {{"-=1"}, "bad flag syntax: -=1"},
    };
    for (const auto& [args, line] : errors) {
        FlagResult r = parseFlags(args);
        EXPECT_EQ(r.outcome, Outcome::error) << args[0];
        EXPECT_EQ(r.error, line);
    }
}

TEST(Flags, UsageListsFlagsSortedWithDefaults) {
    std::string u = program::usageText("reader");
    const char* inOrder[] = {"-host string", "监听地址 (default \"127.0.0.1\")", "-index string",
                             "SPA 回退入口文件 (default \"index.html\")", "-open", "启动后自动打开浏览器 (default true)",
                             "-port int", "监听端口 (default 46173)", "-version", "打印版本号后退出\n"};
    size_t at = 0;
    for (const char* piece : inOrder) {
        // Each search starts where the piece before was found, which makes the order count: a
        // "-port int" listed only ahead of "-open" would not be found.
        size_t found = u.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece;
        at = found;
    }
}

// -install exists only where the update layer does: elsewhere it is an unknown flag and not listed.
TEST(Flags, InstallWithTheUpdateLayerOnly) {
    // The port after the path shows that -install took the path as its value. Had it not, reading
    // would have stopped at the path and left the port at 46173.
    FlagResult with = parseFlags({"-install", "/media/stick/20270101000000.zip.xz", "-port=1"}, true);
    ASSERT_EQ(with.outcome, Outcome::run);
    EXPECT_EQ(with.options.install, "/media/stick/20270101000000.zip.xz");
    EXPECT_EQ(with.options.port, 1);
    EXPECT_EQ(parseFlags({"-install="}, true).options.install, "");  // given, though empty
    // Not given and given empty are different states, so a caller must test for presence and not
    // for an empty text.
    EXPECT_FALSE(parseFlags({"-port=1"}, true).options.install);
    EXPECT_EQ(parseFlags({"-install"}, true).error, "flag needs an argument: -install");

    FlagResult without = parseFlags({"-install", "x.zip.xz"});
    EXPECT_EQ(without.outcome, Outcome::error);
    EXPECT_EQ(without.error, "flag provided but not defined: -install");

    const std::string listed = program::usageText("reader", true);
    const size_t index = listed.find("-index string"), install = listed.find("-install FILE\n    \t导入离线资源包 "),
                 open = listed.find("-open\n");
    // npos is the largest size_t, so without this check a missing -install entry would still pass
    // the comparison with index.
    ASSERT_NE(install, std::string::npos) << listed;
    EXPECT_LT(index, install);
    EXPECT_LT(install, open);
    EXPECT_EQ(program::usageText("reader").find("-install"), std::string::npos);
}

TEST(Flags, ListenAddress) {
    program::Options o;
    EXPECT_EQ(program::listenAddress(o), "127.0.0.1:46173");
    o.host = "::1";
    EXPECT_EQ(program::listenAddress(o), "[::1]:46173");
    // A host with a colon gets brackets even when it already has some, so an IPv6 host has to be
    // given bare.
    o.host = "[::1]";
    EXPECT_EQ(program::listenAddress(o), "[[::1]]:46173");
    o.host = "";
    o.port = 0;
    EXPECT_EQ(program::listenAddress(o), ":0");
}
