// Content serving from a name, a modification time and a block of bytes: content types, Last-Modified,
// conditional requests, single and multiple byte ranges and HEAD, as RFC 9110 defines them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"

namespace http {

// Modification time in whole seconds since the Unix epoch; 0 means "none" (no Last-Modified, date
// preconditions ignored). When `keep` is given, the content stays valid as long as keep lives, and the
// writer may send it after the call has returned (ResponseWriter::writeStable).
void serveContent(ResponseWriter& w, const Request& r, std::string_view name, std::int64_t modTime,
                  std::string_view content, std::shared_ptr<const void> keep = {});
// The same for content read as the answer goes out (ResponseWriter::writeContent): a HEAD reads nothing
// but, when the type must be sniffed, the first 512 bytes; a range reads only its bytes. Several ranges
// are answered as one multipart body whose part headers are read like the content. A Range of more than
// 64 ranges, of overlapping ones, or of more than two that start before the one before them is ignored
// (the whole content with 200).
void serveContent(ResponseWriter& w, const Request& r, std::string_view name, std::int64_t modTime,
                  const ContentPtr& content);

// Bytes in memory as content; with a keeper they are written without a copy (ResponseWriter::writeStable).
ContentPtr memoryContent(std::string_view bytes, std::shared_ptr<const void> keep = {});

// True when an If-None-Match value ("*" or a list of entity tags) matches the tag by weak comparison, so
// that a GET or HEAD would be answered 304.
bool ifNoneMatchHolds(std::string_view ifNoneMatch, std::string_view etag);

// The type for a name's extension ("text/html; charset=utf-8" for ".html"), empty when there is none. The
// table's types for pages, scripts, style sheets, data, images and fonts are fixed; for any other extension a
// type registered with the system replaces the table's entry or fills its gap, and a registered text type
// without a character set gets "; charset=utf-8".
std::string typeByExtension(std::string_view name);

// Where registered types come from: the extension in lower case with its dot (".js") gives the system's
// type for it, or empty. By default the platform's registry (none on POSIX systems).
using RegisteredTypes = std::function<std::string(std::string_view extension)>;
// Replaces the source of registered types (an empty function: none); for start-up and tests, never while
// answers are being served.
void setRegisteredTypes(RegisteredTypes lookup);

// WHATWG MIME sniffing of up to the first 512 bytes; "application/octet-stream" when nothing matches.
std::string detectContentType(std::string_view data);

}  // namespace http
