// The user's interface language as the locale environment gives it, for the language route and for the
// language of the window's texts.
#pragma once

#include <string>
#include <string_view>

#include "reader/native/core/texts.h"

namespace program::gtk {

// The locale that decides the messages language: the first non-empty of LC_ALL, LC_MESSAGES and LANG.
std::string messagesLocale();

// A locale name ("de_DE.UTF-8", "sr_RS@latin", "pt_BR") as a language tag ("de-DE", "sr-RS", "pt-BR");
// empty for "C", "POSIX", an empty name or one that does not make a tag.
std::string localeTag(std::string_view locale);

// True when the locale's language is Chinese (any region or script): the window's title and dialogs are
// then Chinese, else English.
bool chineseLocale(std::string_view locale);

// A text of the window core's table in the user's dialog language, decided anew at every call.
const char* text(native::DialogText which);

}  // namespace program::gtk
