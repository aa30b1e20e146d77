// The site pack: a whole folder tree in one block of bytes, read in place.
//
// Layout (little-endian, every offset from the start of the pack):
//   header        PackHeader, 64 bytes
//   entry table   PackHeader::entryCount PackEntry records of 32 bytes, sorted by name (byte-wise)
//   name blob     the entries' names side by side, no separators
//   data          each distinct content once, each starting on an 8-byte boundary
// Names are slash-separated paths without a leading slash; the root folder has the empty name and comes
// first. Folders are entries of their own. Opening a pack checks only the header and that the table fits;
// each record is checked against the pack's bounds when a lookup reads it, so start-up touches no more than
// the pages that a binary search visits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sitetree/sitetree.h"

namespace sitetree {

inline constexpr char kPackMagic[8] = {'C', 'R', 'V', 'P', 'A', 'C', 'K', '1'};
inline constexpr std::uint32_t kPackFormatVersion = 1;
inline constexpr std::uint32_t kPackEntryIsDir = 1;
inline constexpr std::uint64_t kPackDataAlignment = 8;

struct PackHeader {
    char magic[8];
    std::uint32_t formatVersion;
    std::uint32_t entryCount;
    std::uint64_t tableOffset;
    std::uint64_t namesOffset;
    std::uint64_t namesSize;
    std::uint64_t dataOffset;
    std::uint64_t dataSize;
    std::uint64_t packSize;  // the whole pack, header included
};
static_assert(sizeof(PackHeader) == 64);

struct PackEntry {
    std::uint32_t nameOffset;  // into the name blob
    std::uint32_t nameSize;
    std::uint32_t flags;  // kPackEntryIsDir
    std::uint32_t reserved;
    std::uint64_t dataOffset;  // into the data area; 0 for folders
    std::uint64_t size;        // 0 for folders
};
static_assert(sizeof(PackEntry) == 32);

// A tree over a pack held in memory. The bytes must stay valid and unchanged for as long as the tree or any
// file opened from it lives; `owner`, when given, is kept alive by the tree for that purpose. Reads are
// views of these bytes. Fails when the header is not a pack's or the table does not fit in the bytes.
base::Result<TreePtr> openPack(std::string_view bytes, std::shared_ptr<const void> owner = nullptr);

// Figures of a written pack.
struct PackStats {
    std::uint64_t entries = 0;
    std::uint64_t folders = 0;
    std::uint64_t files = 0;
    std::uint64_t fileBytes = 0;      // all files, copies included
    std::uint64_t contents = 0;       // distinct contents
    std::uint64_t contentBytes = 0;   // distinct contents, each counted once
    std::uint64_t packBytes = 0;
};

// Packs the folder `source` into the file `packPath`, every entry placed below the top folder `top` (a
// valid tree path, or "." for none). Identical contents are stored once; no times are kept. The file is
// written under a temporary name beside `packPath` and renamed onto it when complete. Only regular files
// and folders are packed (a link is followed when it leads to a regular file); anything else fails.
base::Result<PackStats> writePack(const std::string& source, const std::string& packPath, std::string_view top);

}  // namespace sitetree
