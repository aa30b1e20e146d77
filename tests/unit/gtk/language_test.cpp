/*
 * Checks how locale names turn into language tags, which of them select Chinese texts, and which
 * environment variable decides. The last test changes the environment of the whole process and
 * leaves all three variables unset, whatever they held before.
 */
#include "reader/native/gtk/language.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace program::gtk {
namespace {

// The part after a dot or @ is dropped and the underscore becomes a hyphen. C, POSIX and malformed
// names give an empty tag, not a partial one.
TEST(Language, LocaleNamesBecomeTags) {
    struct {
        const char* locale;
        const char* tag;
    } cases[] = {
        {"de_DE.UTF-8", "de-DE"}, {"pt_BR", "pt-BR"},     {"zh_TW.Big5", "zh-TW"}, {"sr_RS@latin", "sr-RS"},
        {"en", "en"},             {"ja_JP.eucJP@x", "ja-JP"}, {"C", ""},            {"C.UTF-8", ""},
        {"POSIX", ""},            {"", ""},               {"de_", ""},            {"_DE", ""},
        {"1a_DE", ""},            {"de DE", ""},          {"de_DE_toolongpart", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(localeTag(c.locale), c.tag) << c.locale;
}

TEST(Language, ChineseLocalesGiveChineseTexts) {
    for (const char* zh : {"zh_CN.UTF-8", "zh_TW", "zh_HK.UTF-8", "zh", "zh@x"}) EXPECT_TRUE(chineseLocale(zh)) << zh;
    for (const char* other : {"en_US.UTF-8", "zu_ZA", "z", "", "C", "zha_CN"}) EXPECT_FALSE(chineseLocale(other)) << other;
}

TEST(Language, TheFirstSetOfLcAllLcMessagesAndLangDecides) {
    struct {
        const char* all;
        const char* messages;
        const char* lang;
        const char* want;
    } cases[] = {
        {"fr_FR.UTF-8", "de_DE.UTF-8", "zh_CN.UTF-8", "fr_FR.UTF-8"},
        {"", "de_DE.UTF-8", "zh_CN.UTF-8", "de_DE.UTF-8"},
        {nullptr, nullptr, "zh_CN.UTF-8", "zh_CN.UTF-8"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        // A null value removes the variable, while "" sets it to nothing; the second row shows
        // that an empty LC_ALL is passed over.
        auto put = [](const char* name, const char* value) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        };
        put("LC_ALL", c.all);
        put("LC_MESSAGES", c.messages);
        put("LANG", c.lang);
        EXPECT_EQ(messagesLocale(), c.want);
    }
    // The last row left all three unset, so LANG alone decides, and text follows the change at
    // once.
    setenv("LANG", "zh_CN.UTF-8", 1);
    EXPECT_STREQ(text(native::DialogText::title), "Corvane 离线文档");
    setenv("LANG", "en_GB.UTF-8", 1);
    EXPECT_STREQ(text(native::DialogText::title), "Corvane Offline Docs");
    unsetenv("LANG");
}

}  // namespace
}  // namespace program::gtk
