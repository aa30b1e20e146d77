// The names of the content store's layout, in one place: the scan finds by them what the installs made.
#pragma once

#include <chrono>
#include <string_view>

namespace docupdate {

// The store folder below the user's cache folder.
inline constexpr std::string_view kStorePath[] = {"Corvane", "OfflineDocs", "content-v1"};

// A stored package: a content version followed by this suffix.
inline constexpr std::string_view kPackageSuffix = ".zip";

// The work folder of an install: this prefix and random digits. It holds the two files below while the
// install runs, and is held as in use (platform::HeldFolder) by the installing process.
inline constexpr std::string_view kWorkFolderPrefix = ".update-";
inline constexpr std::string_view kWorkTransport = "download.xz";  // the import's copy of the transport file
inline constexpr std::string_view kWorkPackage = "content.zip";    // the unpacked package, renamed into the store

// The bytes of cut downloads, kept for the next install of the same release: "<version>-<sha256>.xz" holds
// the bytes received, "<version>-<sha256>.json" what the server said about them (its entity tag or
// modification time). Its name begins with the work folder prefix, but it is never a work folder.
inline constexpr std::string_view kKeptDownloads = ".update-resume";
inline constexpr std::string_view kKeptData = ".xz";
inline constexpr std::string_view kKeptAbout = ".json";
// Kept downloads untouched for longer than this are removed by the scan.
inline constexpr auto kKeptDownloadMaxAge = std::chrono::hours(24);

}  // namespace docupdate
