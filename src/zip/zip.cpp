#include "zip/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>
#include <unordered_set>

namespace zip {
namespace {

constexpr std::uint32_t kSigEnd = 0x06054b50;
constexpr std::uint32_t kSigZip64Locator = 0x07064b50;
constexpr std::uint32_t kSigZip64End = 0x06064b50;
constexpr std::uint32_t kSigCentral = 0x02014b50;
constexpr std::uint32_t kSigLocal = 0x04034b50;

constexpr std::size_t kEndLen = 22;
constexpr std::size_t kZip64LocatorLen = 20;
constexpr std::size_t kZip64EndLen = 56;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kMaxCommentLen = 0xFFFF;

std::uint16_t le16(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}
std::uint32_t le32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
std::uint64_t le64(const char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

std::unexpected<base::Error> formatError() { return base::fail(std::string(kErrFormat)); }

// The Zip64 end record named by the locator just before the end record, if there is one.
base::Status readZip64End(const platform::File& file, std::uint64_t endOffset, DirectoryEnd& end) {
    if (endOffset < kZip64LocatorLen) return {};
    char loc[kZip64LocatorLen];
    if (auto st = file.readAt(endOffset - kZip64LocatorLen, loc, sizeof loc); !st) return st;
    if (le32(loc) != kSigZip64Locator) return {};  // a plain archive whose fields happen to be all ones
    if (le32(loc + 4) != 0 || le32(loc + 16) != 1) return formatError();  // multi-disk archives
    std::uint64_t recordOffset = le64(loc + 8);
    if (recordOffset > endOffset - kZip64LocatorLen || endOffset - kZip64LocatorLen - recordOffset < kZip64EndLen)
        return formatError();
    char rec[kZip64EndLen];
    if (auto st = file.readAt(recordOffset, rec, sizeof rec); !st) return st;
    if (le32(rec) != kSigZip64End) return formatError();
    if (le32(rec + 16) != 0 || le32(rec + 20) != 0) return formatError();
    end.entries = le64(rec + 32);
    end.size = le64(rec + 40);
    end.offset = le64(rec + 48);
    return {};
}

std::int64_t ntfsToUnix(std::uint64_t ticks) {
    constexpr std::int64_t kEpochDiff = 11644473600LL;  // seconds from 1601-01-01 to 1970-01-01
    return static_cast<std::int64_t>(ticks / 10000000ULL) - kEpochDiff;
}

// Applies the extra fields of a central-directory record: Zip64 sizes and offset, modification times.
base::Status readExtra(std::string_view extra, Entry& e, bool needUSize, bool needCSize, bool needOffset) {
    while (extra.size() >= 4) {
        std::uint16_t tag = le16(extra.data());
        std::size_t len = le16(extra.data() + 2);
        extra.remove_prefix(4);
        if (len > extra.size()) break;  // a damaged trailing field is ignored, as other readers do
        std::string_view field = extra.substr(0, len);
        extra.remove_prefix(len);
        switch (tag) {
        case 0x0001: {  // Zip64: only the fields that are all ones in the record, in this order
            auto take = [&](std::uint64_t& out) -> bool {
                if (field.size() < 8) return false;
                out = le64(field.data());
                field.remove_prefix(8);
                return true;
            };
            if (needUSize) {
                needUSize = false;
                if (!take(e.uncompressedSize)) return formatError();
            }
            if (needCSize) {
                needCSize = false;
                if (!take(e.compressedSize)) return formatError();
            }
            if (needOffset) {
                needOffset = false;
                if (!take(e.localHeaderOffset)) return formatError();
            }
            break;
        }
        case 0x000a: {  // NTFS times: reserved word, then attributes; tag 1 holds mtime, atime, ctime
            if (field.size() < 4) break;
            field.remove_prefix(4);
            while (field.size() >= 4) {
                std::uint16_t attr = le16(field.data());
                std::size_t attrLen = le16(field.data() + 2);
                field.remove_prefix(4);
                if (attrLen > field.size()) break;
                if (attr == 1 && attrLen >= 8) e.modTime = ntfsToUnix(le64(field.data()));
                field.remove_prefix(attrLen);
            }
            break;
        }
        case 0x5455:  // extended timestamp: flags, then mtime when bit 0 is set
            if (field.size() >= 5 && (static_cast<unsigned char>(field[0]) & 1))
                e.modTime = static_cast<std::int32_t>(le32(field.data() + 1));
            break;
        case 0x5855:  // old Info-ZIP Unix field: atime, mtime
            if (field.size() >= 8) e.modTime = static_cast<std::int32_t>(le32(field.data() + 4));
            break;
        default:
            break;
        }
    }
    // An uncompressed size of all ones may be real in an old archive; a lost offset or size is not.
    if (needCSize || needOffset) return formatError();
    return {};
}

// Sequential reads over the central directory through a bounded buffer.
class DirectoryCursor {
public:
    DirectoryCursor(const platform::File& file, std::uint64_t begin, std::uint64_t end)
        : file_(file), pos_(begin), end_(end) {}

    // The next n bytes, valid until the next call.
    base::Result<std::string_view> next(std::size_t n) {
        if (n > end_ - pos_ + (buf_.size() - used_)) return formatError();
        if (buf_.size() - used_ < n) {
            buf_.erase(0, used_);
            used_ = 0;
            std::uint64_t want = std::min<std::uint64_t>(std::max<std::size_t>(n - buf_.size(), kChunk), end_ - pos_);
            std::size_t have = buf_.size();
            buf_.resize(have + want);
            if (auto st = file_.readAt(pos_, buf_.data() + have, want); !st) return base::fail(st.error());
            pos_ += want;
        }
        std::string_view out(buf_.data() + used_, n);
        used_ += n;
        return out;
    }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    const platform::File& file_;
    std::uint64_t pos_, end_;
    std::string buf_;
    std::size_t used_ = 0;
};

}  // namespace

std::int64_t dosTimeToUnix(std::uint16_t date, std::uint16_t time) {
    // Days from the civil date (proleptic Gregorian), H. Hinnant's algorithm.
    int y = 1980 + (date >> 9);
    unsigned m = (date >> 5) & 0xF, d = date & 0x1F;
    if (m == 0) m = 1;  // an all-zero date reads as 1980-01-01, like other readers
    if (d == 0) d = 1;
    y -= m <= 2;
    int era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
    std::int64_t secs = (time >> 11) * 3600 + ((time >> 5) & 0x3F) * 60 + (time & 0x1F) * 2;
    return days * 86400 + secs;
}

base::Result<DirectoryEnd> readDirectoryEnd(const platform::File& file, std::uint64_t fileSize) {
    if (fileSize < kEndLen) return formatError();
    // The end record sits at the very end, followed only by its comment of up to 65,535 bytes.
    std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndLen + kMaxCommentLen));
    std::string tail(tailLen, '\0');
    if (auto st = file.readAt(fileSize - tailLen, tail.data(), tailLen); !st) return base::fail(st.error());
    for (std::size_t i = tailLen - kEndLen + 1; i-- > 0;) {
        const char* p = tail.data() + i;
        if (le32(p) != kSigEnd) continue;
        if (i + kEndLen + le16(p + 20) > tailLen) continue;  // its comment would run past the end
        DirectoryEnd end;
        std::uint16_t disk = le16(p + 4), dirDisk = le16(p + 6);
        std::uint16_t records = le16(p + 10);
        std::uint32_t size = le32(p + 12), offset = le32(p + 16);
        end.entries = records;
        end.size = size;
        end.offset = offset;
        std::uint64_t endOffset = fileSize - tailLen + i;
        if (records == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
            if (auto st = readZip64End(file, endOffset, end); !st) return base::fail(st.error());
        } else if (disk != 0 || dirDisk != 0) {
            return formatError();
        }
        if (end.offset > fileSize || end.size > fileSize - end.offset) return formatError();
        return end;
    }
    return formatError();
}

base::Result<std::vector<Entry>> readDirectory(const platform::File& file, const DirectoryEnd& end) {
    // Every record takes at least its fixed part: a count that cannot fit is a lie, not an allocation.
    if (end.entries > end.size / kCentralLen) return formatError();
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(end.entries));
    DirectoryCursor cur(file, end.offset, end.offset + end.size);
    for (std::uint64_t n = 0; n < end.entries; ++n) {
        auto fixed = cur.next(kCentralLen);
        if (!fixed) return base::fail(fixed.error());
        const char* p = fixed->data();
        if (le32(p) != kSigCentral) return formatError();
        Entry e;
        e.versionMadeBy = le16(p + 4);
        e.flags = le16(p + 8);
        e.method = le16(p + 10);
        e.dosTime = le16(p + 12);
        e.dosDate = le16(p + 14);
        e.crc32 = le32(p + 16);
        std::uint32_t csize = le32(p + 20), usize = le32(p + 24);
        std::size_t nameLen = le16(p + 28), extraLen = le16(p + 30), commentLen = le16(p + 32);
        e.externalAttrs = le32(p + 38);
        std::uint32_t offset = le32(p + 42);
        e.compressedSize = csize;
        e.uncompressedSize = usize;
        e.localHeaderOffset = offset;
        e.modTime = dosTimeToUnix(e.dosDate, e.dosTime);
        auto rest = cur.next(nameLen + extraLen + commentLen);
        if (!rest) return base::fail(rest.error());
        e.name.assign(rest->substr(0, nameLen));
        if (auto st = readExtra(rest->substr(nameLen, extraLen), e, usize == 0xFFFFFFFF, csize == 0xFFFFFFFF,
                                offset == 0xFFFFFFFF);
            !st)
            return base::fail(st.error());
        entries.push_back(std::move(e));
    }
    // One more record than announced: the count is wrong.
    if (auto more = cur.next(4); more && le32(more->data()) == kSigCentral) return formatError();
    return entries;
}

namespace {

base::Error fileError(std::string_view op, std::string_view name, std::errc code, std::string_view what) {
    return base::Error{std::string(op) + " " + std::string(name) + ": " + std::string(what),
                       std::make_error_code(code)};
}

}  // namespace

// An open entry; the bytes of a file are read on the first readAll and owned by this object.
class Package::File : public sitetree::File {
public:
    File(std::shared_ptr<const Package> pkg, const Node& n) : pkg_(std::move(pkg)), node_(n) {}

    base::Result<sitetree::FileInfo> stat() override {
        if (node_.entry < 0) return sitetree::FileInfo{true, 0, 0};
        const Entry& e = pkg_->entries_[static_cast<std::size_t>(node_.entry)];
        return sitetree::FileInfo{false, e.uncompressedSize, e.modTime};
    }

    base::Result<std::string_view> readAll() override {
        if (node_.entry < 0) return base::fail(fileError("read", node_.name, std::errc::is_a_directory, "is a directory"));
        if (!loaded_) {
            auto data = pkg_->readEntry(pkg_->entries_[static_cast<std::size_t>(node_.entry)]);
            if (!data) return base::fail(data.error());
            data_ = std::move(*data);
            loaded_ = true;
        }
        return std::string_view(data_);
    }

    // Positioned reads of just the bytes asked for. The CRC-32 is followed while the reads cover the entry
    // from its start without a gap (a whole answer, however it is read again and again in pieces); when
    // they reach the end and it does not match, that read fails, so the answer ends short of its length
    // and the client sees it broken. A range that does not start at the beginning is not checked.
    base::Status readAt(std::uint64_t offset, std::span<char> into) override {
        if (node_.entry < 0) return base::fail(fileError("read", node_.name, std::errc::is_a_directory, "is a directory"));
        const Entry& e = pkg_->entries_[static_cast<std::size_t>(node_.entry)];
        if (offset > e.uncompressedSize || into.size() > e.uncompressedSize - offset)
            return base::fail(fileError("read", node_.name, std::errc::invalid_argument, "beyond the end of the entry"));
        if (loaded_) return sitetree::File::readAt(offset, into);
        if (!dataOffset_) {
            auto at = pkg_->dataOffset(e);
            if (!at) return base::fail(at.error());
            dataOffset_ = *at;
        }
        if (!pkg_->file_.isOpen()) return base::fail("read " + e.name + ": archive is closed");
        if (auto st = pkg_->file_.readAt(*dataOffset_ + offset, into.data(), into.size()); !st) return base::fail(st.error());
        if (offset <= checked_ && offset + into.size() > checked_) {
            const std::size_t skip = static_cast<std::size_t>(checked_ - offset);
            crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(into.data() + skip), into.size() - skip);
            checked_ = offset + into.size();
            if (checked_ == e.uncompressedSize && static_cast<std::uint32_t>(crc_) != e.crc32) damaged_ = true;
        }
        if (damaged_) return base::fail(std::string(kErrChecksum));  // and every read after it
        return {};
    }

private:
    std::shared_ptr<const Package> pkg_;
    const Node& node_;
    std::string data_;
    bool loaded_ = false;
    std::optional<std::uint64_t> dataOffset_;
    std::uint64_t checked_ = 0;  // the entry's first bytes whose CRC-32 is in crc_
    uLong crc_ = 0;
    bool damaged_ = false;
};

base::Result<PackagePtr> openArchive(const std::string& path, platform::Links links) {
    auto opened = platform::File::openForReading(path, links);
    if (!opened) return base::fail(opened.error());
    PackagePtr pkg(new Package());
    pkg->path_ = path;
    pkg->file_ = std::move(*opened);  // from here on the package closes the file, also on every failure below
    auto size = pkg->file_.size();
    if (!size) return base::fail(size.error());
    pkg->fileSize_ = *size;
    auto end = readDirectoryEnd(pkg->file_, *size);
    if (!end) return base::fail(end.error());
    pkg->end_ = *end;
    return pkg;
}

Package::~Package() { close(); }

void Package::close() {
    (void)file_.close();  // read only: nothing written is lost
}

base::Status Package::loadDirectory() {
    if (!file_.isOpen()) return base::fail("zip: archive is closed");
    auto entries = readDirectory(file_, end_);
    if (!entries) return base::fail(entries.error());
    entries_ = std::move(*entries);
    buildIndex();
    return {};
}

void Package::buildIndex() {
    auto byName = [](const Node& a, const Node& b) {
        int c = a.name.compare(b.name);
        return c != 0 ? c < 0 : a.entry < b.entry;
    };
    std::vector<Node> files;
    files.reserve(entries_.size());
    std::unordered_set<std::string_view> folderNames;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::string_view name = entries_[i].name;
        files.push_back(Node{name, static_cast<int>(i), false});
        // Every prefix that ends before a slash is a folder; once one is known, so are its parents.
        for (std::size_t slash = name.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = name.rfind('/', slash - 1))
            if (!folderNames.insert(name.substr(0, slash)).second) break;
    }
    if (!std::is_sorted(files.begin(), files.end(), byName)) std::sort(files.begin(), files.end(), byName);
    std::vector<Node> folders{Node{".", -1, false}};
    for (std::string_view d : folderNames) folders.push_back(Node{d, -1, false});
    std::sort(folders.begin(), folders.end(), byName);
    std::vector<Node> all;
    all.reserve(files.size() + folders.size());
    std::merge(folders.begin(), folders.end(), files.begin(), files.end(), std::back_inserter(all), byName);

    // One node per name: a folder sorts before a file of the same name. A name that two entries share, or a
    // file that is also a folder, cannot be opened.
    index_.reserve(all.size());
    for (const Node& n : all) {
        if (!index_.empty() && index_.back().name == n.name) {
            if (n.entry >= 0) index_.back().dup = true;
            continue;
        }
        index_.push_back(n);
    }
}

const Package::Node* Package::find(std::string_view name) const {
    auto it = std::lower_bound(index_.begin(), index_.end(), name,
                               [](const Node& n, std::string_view key) { return n.name < key; });
    if (it == index_.end() || it->name != name) return nullptr;
    return &*it;
}

base::Result<std::unique_ptr<sitetree::File>> Package::open(std::string_view name) const {
    if (!sitetree::validPath(name)) return base::fail(fileError("open", name, std::errc::invalid_argument, "invalid argument"));
    const Node* n = find(name);
    if (!n) return base::fail(fileError("open", name, std::errc::no_such_file_or_directory, "file does not exist"));
    if (n->dup)
        return base::fail(fileError("open", name, std::errc::invalid_argument, "duplicate entries in zip file"));
    return std::unique_ptr<sitetree::File>(new File(shared_from_this(), *n));
}

base::Result<std::uint64_t> Package::dataOffset(const Entry& e) const {
    if (e.method != 0) return base::fail("zip: unsupported compression algorithm");
    if (e.compressedSize != e.uncompressedSize) return formatError();
    if (!file_.isOpen()) return base::fail("read " + e.name + ": archive is closed");
    char local[kLocalLen];
    if (e.localHeaderOffset > fileSize_ || fileSize_ - e.localHeaderOffset < sizeof local) return formatError();
    if (auto st = file_.readAt(e.localHeaderOffset, local, sizeof local); !st) return base::fail(st.error());
    if (le32(local) != kSigLocal) return formatError();
    std::uint64_t at = e.localHeaderOffset + sizeof local + le16(local + 26) + le16(local + 28);
    if (at > fileSize_ || fileSize_ - at < e.uncompressedSize) return formatError();
    return at;
}

base::Result<std::string> Package::readEntry(const Entry& e) const {
    auto dataOffset = this->dataOffset(e);
    if (!dataOffset) return base::fail(dataOffset.error());
    std::string data(static_cast<std::size_t>(e.uncompressedSize), '\0');
    if (auto st = file_.readAt(*dataOffset, data.data(), data.size()); !st) return base::fail(st.error());
    auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    if (static_cast<std::uint32_t>(crc) != e.crc32) return base::fail(std::string(kErrChecksum));
    return data;
}

}  // namespace zip
