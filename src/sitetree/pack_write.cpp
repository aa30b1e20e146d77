// Writing a site pack from a folder. Kept free of everything but the standard library and base/error.h,
// so that the build-time packer (tools/sitepack) can be built from this one file for the build machine.
#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include "sitetree/pack.h"

namespace sitetree {
namespace {

namespace fs = std::filesystem;

// Walks a source folder into a sorted list of entries and turns that list into a pack file.
// writePack runs collectEntries, lets writeTo fill a temporary file, and renames it once it has
// closed without error. writeTo fixes the names and section offsets first, then writes the data
// while completing the table, and writes the header, table and names last, since the data size is
// not known earlier. The sort order is a contract with the reader's binary search. Structs are
// written as they lie in memory, hence the check on byte order.
static_assert(std::endian::native == std::endian::little, "the pack is stored little-endian");

struct SourceEntry {
    std::string name;  // path in the pack
    bool isDir = false;
    fs::path source;   // the file on disk (files only)
};

struct Content {
    std::uint64_t offset = 0;  // into the data area
    std::uint64_t size = 0;
    fs::path source;           // the first file that had it, to compare later candidates with
};

// Rounds up to a multiple of `to`, which must not be zero: with 8, 5 gives 8 and 8 stays 8.
std::uint64_t alignUp(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

// The top folder's elements: "." gives none; otherwise non-empty elements other than "." and "..".
base::Result<std::vector<std::string>> topElements(std::string_view top) {
    std::vector<std::string> elements;
    if (top == ".") return elements;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = top.find('/', start);
        std::string_view element = top.substr(start, slash == std::string_view::npos ? top.npos : slash - start);
        // An empty element covers an empty `top` as well as leading, trailing and doubled slashes:
        // "docs/" yields "docs" and then "", and fails.
        if (element.empty() || element == "." || element == "..") {
            return base::fail("sitepack: invalid top folder \"" + std::string(top) + "\"");
        }
        elements.emplace_back(element);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return elements;
}

// The empty `dir` stands for the root, and skipping the slash there keeps names free of a leading
// one.
std::string joinName(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// Every folder and file below `source`, named below `top`, the folders of `top` and the root included.
base::Result<std::vector<SourceEntry>> collectEntries(const fs::path& source, std::string_view top) {
    auto elements = topElements(top);
    if (!elements) return base::fail(elements.error());

    std::error_code ec;
    if (!fs::is_directory(source, ec)) {
        // ec may be clear here, when the path exists but is something other than a folder, so a
        // code is supplied.
        return base::fail(base::systemError("sitepack: " + source.string() + " is not a folder",
                                                 ec ? ec : std::make_error_code(std::errc::not_a_directory)));
    }

    std::vector<SourceEntry> entries;
    entries.push_back({.name = "", .isDir = true, .source = {}});
    std::string prefix;
    // For "de/docs" this adds the folders "de" and "de/docs" and leaves the prefix at "de/docs",
    // so a source file "a.html" becomes "de/docs/a.html".
    for (const auto& element : *elements) {
        prefix = joinName(prefix, element);
        entries.push_back({.name = prefix, .isDir = true, .source = {}});
    }

    fs::recursive_directory_iterator it(source, ec);
    if (ec) return base::fail(base::systemError("sitepack: list " + source.string(), ec));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        // The path is made relative by its text alone, so links are not resolved, and
        // generic_string gives forward slashes on every platform.
        std::string relative = path.lexically_relative(source).generic_string();
        // symlink_status describes the link itself and status its target. The iterator does not
        // descend into linked folders by default, so such a link is refused below instead of
        // becoming an empty folder.
        fs::file_status status = it->symlink_status(ec);
        bool link = !ec && fs::is_symlink(status);
        if (link) status = it->status(ec);
        if (ec) return base::fail(base::systemError("sitepack: " + path.string(), ec));
        if (fs::is_directory(status) && !link) {
            entries.push_back({.name = joinName(prefix, relative), .isDir = true, .source = {}});
        } else if (fs::is_regular_file(status)) {
            entries.push_back({.name = joinName(prefix, relative), .isDir = false, .source = path});
        } else {
            return base::fail("sitepack: " + path.string() + " is neither a regular file nor a folder");
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished; without this check a partial listing would be packed.
    if (ec) return base::fail(base::systemError("sitepack: list " + source.string(), ec));

    // The walk's order will not do: "a-b" belongs between "a" and "a/b", since '-' sorts before
    // '/'. The reader compares names the same way.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

base::Status readWhole(const fs::path& path, std::string& into) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!in || ec) return base::fail(base::systemError("sitepack: read " + path.string(),
                                                            ec ? ec : std::make_error_code(std::errc::io_error)));
    into.resize(size);
    in.read(into.data(), std::streamsize(size));
    // A short count means that the file shrank after its size was taken, and a byte still left
    // means that it grew.
    if (std::uint64_t(in.gcount()) != size || in.peek() != std::char_traits<char>::eof()) {
        return base::fail("sitepack: read " + path.string() + ": the file changed while it was read");
    }
    return {};
}

// Writes the pack into `out`, which is positioned at its start.
base::Result<PackStats> writeTo(std::ofstream& out, const std::vector<SourceEntry>& entries) {
    if (entries.size() > std::numeric_limits<std::uint32_t>::max()) return base::fail("sitepack: too many entries");

    PackHeader header{};
    std::memcpy(header.magic, kPackMagic, sizeof kPackMagic);
    header.formatVersion = kPackFormatVersion;
    header.entryCount = std::uint32_t(entries.size());
    header.tableOffset = sizeof(PackHeader);
    header.namesOffset = header.tableOffset + entries.size() * sizeof(PackEntry);

    std::string names;
    // Value-initialised, so reserved fields and the offset and size of folders stay zero.
    std::vector<PackEntry> table(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Tested before the casts below, which would otherwise cut offsets to 32 bits without
        // notice.
        if (names.size() + entries[i].name.size() > std::numeric_limits<std::uint32_t>::max()) {
            return base::fail("sitepack: the names take more than 4 GiB");
        }
        table[i].nameOffset = std::uint32_t(names.size());
        table[i].nameSize = std::uint32_t(entries[i].name.size());
        table[i].flags = entries[i].isDir ? kPackEntryIsDir : 0;
        names += entries[i].name;
    }
    header.namesSize = names.size();
    // Three entries whose names take 8 bytes: the table starts at 64, the names at 160 and end at
    // 168, so the data starts at 192.
    header.dataOffset = alignUp(header.namesOffset + header.namesSize, 64);

    PackStats stats;
    stats.entries = entries.size();

    // Contents go to the data area as they are met; a file whose size and hash match a stored content is
    // compared with it byte for byte before it shares its bytes.
    out.seekp(std::streamoff(header.dataOffset));
    std::uint64_t dataSize = 0;
    std::vector<Content> contents;
    std::unordered_multimap<std::uint64_t, std::size_t> bySizeAndHash;
    std::string bytes, earlier;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].isDir) {
            ++stats.folders;
            continue;
        }
        ++stats.files;
        if (auto read = readWhole(entries[i].source, bytes); !read) return base::fail(read.error());
        stats.fileBytes += bytes.size();

        // The key only narrows the search and is not stored in the pack, so std::hash may differ
        // between builds without changing the output.
        std::uint64_t key = std::hash<std::string_view>{}(bytes) ^ (bytes.size() * 0x9e3779b97f4a7c15ull);
        const Content* same = nullptr;
        for (auto [it, end] = bySizeAndHash.equal_range(key); it != end && !same; ++it) {
            const Content& candidate = contents[it->second];
            if (candidate.size != bytes.size()) continue;
            // Stored contents are read back from their first source file, so at most two files'
            // bytes are in memory at a time.
            if (auto read = readWhole(candidate.source, earlier); !read) return base::fail(read.error());
            if (earlier == bytes) same = &candidate;
        }
        if (!same) {
            // After a first content of 5 bytes the next one goes to offset 8, behind 3 zero bytes.
            std::uint64_t offset = alignUp(dataSize, kPackDataAlignment);
            static constexpr char zeros[kPackDataAlignment] = {};
            out.write(zeros, std::streamsize(offset - dataSize));
            out.write(bytes.data(), std::streamsize(bytes.size()));
            dataSize = offset + bytes.size();
            // contents.size() is the index that the push_back below will fill, so this line must
            // come first. Indexes stay right when the vector reallocates, as pointers would not.
            bySizeAndHash.emplace(key, contents.size());
            contents.push_back({.offset = offset, .size = bytes.size(), .source = entries[i].source});
            same = &contents.back();
            stats.contentBytes += bytes.size();
        }
        table[i].dataOffset = same->offset;
        table[i].size = same->size;
    }
    stats.contents = contents.size();
    header.dataSize = dataSize;
    // No padding follows the last content, so this equals the file's length, which openPack
    // compares with it.
    header.packSize = header.dataOffset + dataSize;
    stats.packBytes = header.packSize;

    // Covers everything before the data area, so the gap left by the first seek, alignment padding
    // included, is filled with defined bytes.
    std::string front(header.dataOffset, '\0');
    std::memcpy(front.data(), &header, sizeof header);
    std::memcpy(front.data() + header.tableOffset, table.data(), table.size() * sizeof(PackEntry));
    std::memcpy(front.data() + header.namesOffset, names.data(), names.size());
    out.seekp(0);
    out.write(front.data(), std::streamsize(front.size()));
    // Stream errors are not looked at here; they stay set in `out` for the caller to test after
    // closing.
    return stats;
}

}  // namespace

base::Result<PackStats> writePack(const std::string& source, const std::string& packPath, std::string_view top) {
    // Done before the temporary file is created, so a bad folder or `top` leaves the disk
    // untouched, and a new temporary file inside `source` is not listed.
    auto entries = collectEntries(fs::path(source), top);
    if (!entries) return base::fail(entries.error());

    fs::path finalPath(packPath);
    fs::path partPath(packPath + ".part");
    std::ofstream out(partPath, std::ios::binary | std::ios::trunc);
    if (!out) return base::fail("sitepack: create " + partPath.string());

    auto stats = writeTo(out, *entries);
    out.close();
    std::error_code ec;
    // Tested after close, which flushes the last buffered bytes and can itself fail, for instance
    // on a full disk.
    if (stats && !out) stats = base::fail("sitepack: write " + partPath.string() + " failed");
    if (stats) {
        fs::rename(partPath, finalPath, ec);
        if (ec) stats = base::fail(base::systemError("sitepack: rename " + partPath.string(), ec));
    }
    // The outcome of the removal is ignored, so the caller gets the error that led here. A
    // previous pack at the final path is left as it was.
    if (!stats) fs::remove(partPath, ec);
    return stats;
}

}  // namespace sitetree
