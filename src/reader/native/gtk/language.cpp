/*
 * Reads the user's language from the locale environment and turns it into a tag or a choice of
 * dialog texts. Nothing is cached, so text follows the environment as it stands at each call.
 */
#include "reader/native/gtk/language.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace program::gtk {

namespace {

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string messagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // A variable set to an empty string counts as unset, and the next one is tried.
        if (value && *value) return value;
    }
    return "";
}

std::string localeTag(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    std::string tag(locale.substr(0, locale.find_first_of(".@")));
    std::replace(tag.begin(), tag.end(), '_', '-');
    // The language route's tag pattern; "C" fails it, and "POSIX" names no language either.
    static const std::regex pattern("^[a-zA-Z]{2,8}(-[a-zA-Z0-9]{1,8})*$");
    if (tag == "POSIX" || !std::regex_match(tag, pattern)) return "";
    return tag;
}

// The third character must end the language part: "zh_TW" and "zh.UTF-8" match, "zhx" does not.
bool chineseLocale(std::string_view locale) {
    return locale.size() >= 2 && (locale[0] == 'z' || locale[0] == 'Z') && (locale[1] == 'h' || locale[1] == 'H') &&
           (locale.size() == 2 || !asciiAlnum(locale[2]));
}

const char* text(native::DialogText which) { return native::utf8Text(which, chineseLocale(messagesLocale())); }

}  // namespace program::gtk
