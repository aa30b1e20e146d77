// The update layer: the content store, the choice of the active site, the release manifest, download and
// install, and the private update routes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "docsite/docsite.h"
#include "http/client.h"
#include "http/http.h"
#include "sitetree/sitetree.h"

namespace docupdate {

// Fourteen ASCII decimal digits, year to second.
bool validVersion(std::string_view version);

// The largest transport file and stored package a manifest may announce.
inline constexpr std::int64_t kMaxTransportSize = 0x10000000;  // 256 MiB
inline constexpr std::int64_t kMaxPackageSize = 0x80000000;    // 2 GiB

// A release as the manifest "latest.json" describes it. Empty when Version is empty.
struct release {
    std::int64_t Format = 0;
    std::string Version;
    std::int64_t Size = 0;
    std::int64_t Unpacked = 0;
    std::string SHA256;
};

// A phase text and a byte count; an error aborts the install.
using ProgressReporter = std::function<base::Status(std::string_view phase, std::int64_t count)>;

// Wraps the chain with the update layer. Returns `next` itself where the layer cannot be set up.
http::HandlerPtr Wrap(std::string version, http::HandlerPtr next, docsite::SiteHandlerBuilder serve);

// The offline import: stores the transport file at the path ("<version>.zip.xz") in the content store
// exactly as an install from the distribution server would, checked against the "latest.json" in the same
// folder: length and digest, then unpacked, validated and renamed into the store. Its release must be newer
// than `version`, the built-in one. A running reader takes it up at its next scan. A line that says what
// was stored comes back; on failure the store is as it was.
base::Result<std::string> importPackage(std::string version, const std::string& transportFile);

}  // namespace docupdate
