// Writes zip archives of stored entries: the publishing tool's packages, and the tests' fixtures (which
// may record faulty fields on purpose).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace zip {

struct EntryToWrite {
    std::string name;
    std::string_view data;  // written as given, whatever the method says
    std::int64_t modTime = 0;  // Unix seconds: DOS fields in UTC plus an extended timestamp
    std::uint16_t method = 0;
    std::uint16_t versionMadeBy = 3 << 8 | 20;  // Unix host, zip 2.0
    std::uint32_t externalAttrs = 0100644u << 16;  // regular file, rw-r--r--
    // Recorded in the headers instead of the real values (fixtures for damaged archives).
    std::optional<std::uint64_t> recordedSize;
    std::optional<std::uint32_t> recordedCrc;
};

struct WriteOptions {
    bool forceZip64 = false;  // Zip64 records even where the sizes and counts do not need them
    std::string comment;      // archive comment after the end record
    int fileMode = platform::kPrivateFile;  // the new file's permission bits (platform::File::createNew)
};

class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates the file, replacing one of that name.
    base::Status create(const std::string& path, WriteOptions opts = {});
    base::Status add(const EntryToWrite& e);
    // Writes the central directory and the end records and closes the file.
    base::Status finish();

private:
    struct Record {
        std::string name;
        std::uint16_t versionMadeBy, flags, method, dosTime, dosDate;
        std::uint32_t crc, externalAttrs;
        std::uint64_t size, offset;
        std::optional<std::int32_t> mtime;
    };
    base::Status put(std::string_view bytes);

    platform::File out_;
    std::string path_;
    WriteOptions opts_;
    std::uint64_t offset_ = 0;
    std::vector<Record> records_;
};

// Writes a whole archive in one call.
base::Status writeArchive(const std::string& path, const std::vector<EntryToWrite>& entries, const WriteOptions& opts = {});

}  // namespace zip
