// The language preference route: the site's scripts read and store the user's choice of interface
// language in a small file of the user's configuration folder, and learn the system's language.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace docprefs {

// The route's path, matched byte for byte against the decoded request path (the query is ignored).
inline constexpr std::string_view kLocalePath = "/__crv_docs_locale";
// The value of "X-Corvane-Docs" that names this endpoint.
inline constexpr std::string_view kEndpointName = "language";
// The longest body a POST may carry.
inline constexpr std::size_t kMaxTagBytes = 64;
// The longest language file a GET reads (the route writes at most kMaxTagBytes; room for hand edits).
// A longer file, or one that is not a regular file, is answered 500 "Could not read language".
inline constexpr std::size_t kMaxLanguageFileBytes = 4096;

// True when the text is a language tag as the route stores it: two to eight ASCII letters, then any number
// of parts made of a hyphen and one to eight ASCII letters or digits.
bool validLanguageTag(std::string_view text);

// <user configuration folder>/Corvane/OfflineDocs/language; an error when the platform names no folder.
base::Result<std::string> languageFilePath();

// The route bound to the handler it wraps, the language file and the system language. Every other path
// goes to `next` untouched.
struct withLocaleFile : http::Handler {
    withLocaleFile(http::HandlerPtr next, std::string path, std::string systemLanguage)
        : next(std::move(next)), path(std::move(path)), systemLanguage(std::move(systemLanguage)) {}

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

    http::HandlerPtr next;
    std::string path;            // the language file
    std::string systemLanguage;  // reported as it was given, never read again from the system
};

// Wraps the chain with the language route over the language file of the user's configuration folder.
// Returns `next` itself when the platform names no configuration folder.
http::HandlerPtr WithLocale(http::HandlerPtr next, std::string systemLanguage);

// The same route over a language file named by the caller.
http::HandlerPtr withLocaleAt(http::HandlerPtr next, std::string path, std::string systemLanguage);

}  // namespace docprefs
