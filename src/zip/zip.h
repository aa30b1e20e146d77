// Our zip reader: the central directory with its Zip64 records, and the open content package as a
// read-only site tree. Entries are read with positioned reads on one open file, so any number of requests
// read one package at once; each entry's CRC-32 is checked when it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"
#include "sitetree/sitetree.h"

namespace zip {

// The zip reader's own failures.
inline constexpr std::string_view kErrFormat = "zip: not a valid zip file";
inline constexpr std::string_view kErrChecksum = "zip: checksum error";

// One central-directory record with the raw fields that the package rules inspect.
struct Entry {
    std::string name;
    std::uint16_t versionMadeBy = 0;  // high byte: the host system
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;    // 64-bit where a Zip64 extra field supplies it
    std::uint64_t uncompressedSize = 0;  // likewise
    std::uint64_t localHeaderOffset = 0;
    std::uint32_t externalAttrs = 0;
    std::int64_t modTime = 0;  // Unix seconds: the extended timestamp if present, else the DOS fields as UTC

    std::uint8_t host() const { return static_cast<std::uint8_t>(versionMadeBy >> 8); }
};

// Where the central directory lies, from the end record (Zip64 where present).
struct DirectoryEnd {
    std::uint64_t entries = 0;  // total number of records
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

base::Result<DirectoryEnd> readDirectoryEnd(const platform::File& file, std::uint64_t fileSize);
// Reads the records that the end record announces; a different count, or a record outside the
// directory, is a format error.
base::Result<std::vector<Entry>> readDirectory(const platform::File& file, const DirectoryEnd& end);

// DOS date and time fields read as UTC, as Unix seconds.
std::int64_t dosTimeToUnix(std::uint16_t date, std::uint16_t time);

class Package;
using PackagePtr = std::shared_ptr<Package>;

// An open zip archive served as a read-only site tree. Folders are those implied by the file paths.
class Package : public sitetree::Tree, public std::enable_shared_from_this<Package> {
public:
    ~Package() override;

    // Number of records announced by the end record; known before the directory is read.
    std::uint64_t announcedEntries() const { return end_.entries; }
    // Reads the central directory and builds the name index. Call once, before any open.
    base::Status loadDirectory();
    const std::vector<Entry>& entries() const { return entries_; }

    base::Result<std::unique_ptr<sitetree::File>> open(std::string_view name) const override;

    // Reads one entry's data whole into memory, checking its CRC-32.
    base::Result<std::string> readEntry(const Entry& e) const;
    // Where a stored entry's data begins in the archive (from its local header), checked against the
    // archive's size.
    base::Result<std::uint64_t> dataOffset(const Entry& e) const;

    // Closes the file. The caller makes sure that no read runs at the same time (the reader's lock);
    // reads after it fail.
    void close();

private:
    struct Node {
        std::string_view name;  // points into entries_, which never changes once the index is built
        int entry = -1;    // index into entries_, or -1 for a folder
        bool dup = false;  // the name stands for more than one entry, or for a file and a folder at once
    };
    class File;
    friend base::Result<PackagePtr> openArchive(const std::string& path, platform::Links links);

    Package() = default;
    void buildIndex();
    const Node* find(std::string_view name) const;

    std::string path_;
    platform::File file_;
    std::uint64_t fileSize_ = 0;
    DirectoryEnd end_;
    std::vector<Entry> entries_;
    std::vector<Node> index_;  // sorted by name, byte-wise
};

// Opens the file (a link as File::openForReading says) and reads the archive's end record. The file is
// closed again on failure.
base::Result<PackagePtr> openArchive(const std::string& path, platform::Links links = platform::Links::follow);

}  // namespace zip
