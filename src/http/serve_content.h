// Content serving from a name, a modification time and a block of bytes: content types, Last-Modified,
// conditional requests, single and multiple byte ranges and HEAD, as RFC 9110 defines them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

namespace http {

// Modification time in whole seconds since the Unix epoch; 0 means "none" (no Last-Modified, date
// preconditions ignored).
void serveContent(ResponseWriter& w, const Request& r, std::string_view name, std::int64_t modTime,
                  std::string_view content);

// The type for a name's extension ("text/html; charset=utf-8" for ".html"), empty when the table has none.
std::string typeByExtension(std::string_view name);

// WHATWG MIME sniffing of up to the first 512 bytes; "application/octet-stream" when nothing matches.
std::string detectContentType(std::string_view data);

}  // namespace http
