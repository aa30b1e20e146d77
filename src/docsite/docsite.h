// The site handler: maps request paths onto files of a site tree and answers them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "sitetree/sitetree.h"

namespace docsite {

// Serves the tree as a static site; unknown paths get the fallback entry (taken unchanged) with 200.
http::HandlerPtr Handler(sitetree::TreePtr tree, std::string fallback);

// Answers the request with one file of the tree, or writes nothing at all and returns false.
bool serveFileFS(http::ResponseWriter& w, const http::Request& r, const sitetree::Tree& tree, std::string_view name);

// Lexical cleaning of a slash-separated path (Go's path.Clean).
std::string cleanPath(std::string_view path);

// Builds the site handler for another tree with the same fallback entry and no request log.
using SiteHandlerBuilder = std::function<http::HandlerPtr(sitetree::TreePtr)>;

}  // namespace docsite
