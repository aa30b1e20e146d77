// The read-only site tree: files and folders addressed by slash-separated relative paths without a
// leading slash ("index.html", "de/docs/handbook/index.html"). Implementations allow concurrent reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sitetree {

struct FileInfo {
    bool isDir = false;
    std::uint64_t size = 0;
    std::int64_t modTime = 0;  // seconds since the Unix epoch; 0 when the tree keeps no times
};

// An open entry. The bytes that readAll returns stay valid as long as the File lives.
class File {
public:
    virtual ~File() = default;
    virtual base::Result<FileInfo> stat() = 0;
    virtual base::Result<std::string_view> readAll() = 0;
    // The file's bytes when they are in memory already, without reading (the carried tree); empty
    // otherwise. Valid as long as the File lives.
    virtual std::optional<std::string_view> inMemory() { return std::nullopt; }
    // Reads exactly `into.size()` bytes at the offset, and only those where the tree can (a package entry);
    // the default reads the whole file once. One caller at a time.
    virtual base::Status readAt(std::uint64_t offset, std::span<char> into);
};

class Tree {
public:
    virtual ~Tree() = default;
    // Opens a file or folder. A name that is not a valid tree path fails to open.
    virtual base::Result<std::unique_ptr<File>> open(std::string_view name) const = 0;
};

using TreePtr = std::shared_ptr<const Tree>;

// "." or elements joined by single slashes, none of them empty, "." or "..".
bool validPath(std::string_view name);

// The tree below a folder of another tree (which it keeps alive). Fails when the folder cannot be opened
// or is not a folder.
base::Result<TreePtr> subTree(TreePtr parent, std::string_view dir);

// A folder on disk served as a tree (tests and development).
TreePtr folderTree(std::string root);

}  // namespace sitetree
