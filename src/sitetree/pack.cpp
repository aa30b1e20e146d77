// Reading a site pack in place: binary search over the sorted entry table, files as views of the pack.
#include "sitetree/pack.h"

#include <bit>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace sitetree {
namespace {

// Checks a block of bytes as a site pack and answers opens from it without copying file contents.
// openPack copies out and checks the header, then hands it to a PackTree with the bytes and their
// owner. Each open searches the records, checks the bounds of those it reads and returns a
// PackFile that holds a view of the data. Tree and files share the owner, so a file may outlive
// its tree. Records are copied straight into structs, which is why the host must have the pack's
// byte order.
static_assert(std::endian::native == std::endian::little, "the pack is stored little-endian");

base::Error openError(std::string_view name, std::errc code, std::string_view reason) {
    return base::Error{"open " + std::string(name) + ": " + std::string(reason), std::make_error_code(code)};
}

// One entry, checked against the pack's bounds.
struct EntryView {
    bool isDir = false;
    std::string_view bytes;  // empty for folders
};

class PackFile final : public File {
public:
    PackFile(EntryView entry, std::string name, std::shared_ptr<const void> owner)
        : entry_(entry), name_(std::move(name)), owner_(std::move(owner)) {}

    base::Result<FileInfo> stat() override {
        return FileInfo{.isDir = entry_.isDir, .size = entry_.bytes.size(), .modTime = 0};
    }

    std::optional<std::string_view> inMemory() override {
        if (entry_.isDir) return std::nullopt;
        return entry_.bytes;
    }

    base::Result<std::string_view> readAll() override {
        if (entry_.isDir) {
            return base::fail(base::Error{"read " + name_ + ": is a directory",
                                               std::make_error_code(std::errc::is_a_directory)});
        }
        return entry_.bytes;
    }

private:
    EntryView entry_;
    std::string name_;
    std::shared_ptr<const void> owner_;  // the pack's bytes: the file's view stays valid while it lives
};

// Nothing here changes after construction, so concurrent opens need no lock.
class PackTree final : public Tree {
public:
    PackTree(std::string_view bytes, const PackHeader& header, std::shared_ptr<const void> owner)
        : bytes_(bytes), header_(header), owner_(std::move(owner)) {}

    base::Result<std::unique_ptr<File>> open(std::string_view name) const override {
        if (!validPath(name)) return base::fail(openError(name, std::errc::invalid_argument, "invalid argument"));
        // The root is stored under the empty name, while callers ask for it as ".".
        std::string_view key = name == "." ? std::string_view() : name;

        // Lower bound over the sorted table.
        std::uint32_t lo = 0, hi = header_.entryCount;
        // Ends with lo at the first name not less than the key. With "", "de", "de/a",
        // "index.html" and the key "de", mid goes 2, 1, 0 and lo stops at 1. Damage shows up only
        // in records that the search visits.
        while (lo < hi) {
            std::uint32_t mid = lo + (hi - lo) / 2;
            auto entryName = nameOf(record(mid));
            if (!entryName) return base::fail(corrupt(name));
            if (*entryName < key) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        // Reached when every name is less than the key or the table is empty; record(lo) would
        // then read past the table.
        if (lo == header_.entryCount) return notFound(name);
        PackEntry found = record(lo);
        auto foundName = nameOf(found);
        if (!foundName) return base::fail(corrupt(name));
        // The lower bound is only the nearest candidate: a missing "de/b" would land on
        // "index.html".
        if (*foundName != key) return notFound(name);

        EntryView entry{.isDir = (found.flags & kPackEntryIsDir) != 0, .bytes = {}};
        if (!entry.isDir) {
            // The offset is tested first so that the unsigned subtraction cannot wrap, and no sum
            // is formed that could overflow.
            if (found.dataOffset > header_.dataSize || found.size > header_.dataSize - found.dataOffset) {
                return base::fail(corrupt(name));
            }
            entry.bytes = bytes_.substr(header_.dataOffset + found.dataOffset, found.size);
        }
        return std::make_unique<PackFile>(entry, std::string(name), owner_);
    }

private:
    PackEntry record(std::uint32_t index) const {
        PackEntry e;
        // The pack's bytes may start at any address, so the record is copied out instead of being
        // read through a cast pointer. The index must be below entryCount, because openPack has
        // checked the table only that far.
        std::memcpy(&e, bytes_.data() + header_.tableOffset + std::uint64_t(index) * sizeof(PackEntry), sizeof e);
        return e;
    }

    // The entry's name, or nothing when the record points outside the name blob.
    std::optional<std::string_view> nameOf(const PackEntry& e) const {
        if (e.nameOffset > header_.namesSize || e.nameSize > header_.namesSize - e.nameOffset) return std::nullopt;
        return bytes_.substr(header_.namesOffset + e.nameOffset, e.nameSize);
    }

    static std::unexpected<base::Error> notFound(std::string_view name) {
        return base::fail(openError(name, std::errc::no_such_file_or_directory, "file does not exist"));
    }

    static base::Error corrupt(std::string_view name) {
        return openError(name, std::errc::illegal_byte_sequence, "damaged site pack");
    }

    std::string_view bytes_;
    PackHeader header_;
    std::shared_ptr<const void> owner_;
};

// True when [offset, offset + size) lies within a pack of packSize bytes.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t packSize) {
    // Subtracting avoids the overflow that offset + size could have: offset 90 and size 20 in a
    // pack of 100 fail because 20 > 10.
    return offset <= packSize && size <= packSize - offset;
}

}  // namespace

base::Result<TreePtr> openPack(std::string_view bytes, std::shared_ptr<const void> owner) {
    PackHeader h;
    if (bytes.size() < sizeof h) return base::fail("site pack: too short");
    std::memcpy(&h, bytes.data(), sizeof h);
    if (std::memcmp(h.magic, kPackMagic, sizeof kPackMagic) != 0) return base::fail("site pack: not a site pack");
    if (h.formatVersion != kPackFormatVersion) {
        return base::fail("site pack: unknown format version " + std::to_string(h.formatVersion));
    }
    // Catches a truncated pack, and also one with bytes appended.
    if (h.packSize != bytes.size()) return base::fail("site pack: size does not match its header");
    if (!fits(h.tableOffset, std::uint64_t(h.entryCount) * sizeof(PackEntry), bytes.size()) ||
        !fits(h.namesOffset, h.namesSize, bytes.size()) || !fits(h.dataOffset, h.dataSize, bytes.size())) {
        return base::fail("site pack: a section lies outside the pack");
    }
    return std::make_shared<const PackTree>(bytes, h, std::move(owner));
}

}  // namespace sitetree
