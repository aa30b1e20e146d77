/*
 * Streams a zip archive to a new file front to back, storing entry data exactly as given and never
 * seeking back. Bytes go out through put, which advances offset_; add notes that offset in a
 * Record before writing the local header and data. finish turns the gathered records into the
 * central directory, then writes the end records, so the calls must run create, add for each
 * entry, then finish. writeArchive does that sequence in one call.
 */
#include "zip/zipwrite.h"

#include <zlib.h>

#include <limits>

namespace zip {
namespace {

// Doubles as the marker in a 32-bit field that the real value is in a Zip64 record, so a value
// equal to it needs Zip64 too; hence the >= comparisons below.
constexpr std::uint32_t kAll32 = 0xFFFFFFFF;

// Low byte first, as zip requires, whatever the host's byte order; put32 and put64 build on this.
void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v & kAll32));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

struct DosStamp {
    std::uint16_t date, time;
};

// UTC civil time of Unix seconds (H. Hinnant's algorithm), clamped to the DOS range 1980..2107.
DosStamp toDos(std::int64_t unix) {
    std::int64_t days = unix / 86400, secs = unix % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0, second
    // -1, which becomes day -1, second 86399.
    if (secs < 0) secs += 86400, --days;
    // Counts days from 1 March of year 0, so that a leap day falls at the end of its year. For
    // 1700000000, day 19675 becomes 739143: era 5, doe 8658, yoe 23, doy 258, mp 8, hence 14
    // November 2023.
    days += 719468;
    std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one.
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    if (y < 1980) return {static_cast<std::uint16_t>(1 << 5 | 1), 0};
    if (y > 2107) return {static_cast<std::uint16_t>(127 << 9 | 12 << 5 | 31), static_cast<std::uint16_t>(23 << 11 | 59 << 5 | 29)};
    auto date = static_cast<std::uint16_t>((y - 1980) << 9 | m << 5 | d);
    // Seconds are kept in steps of two: 22:13:20 stores 10, and an odd second is rounded down.
    auto time = static_cast<std::uint16_t>((secs / 3600) << 11 | (secs / 60 % 60) << 5 | (secs % 60) / 2);
    return {date, time};
}

bool hasNonAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// The extended timestamp field (modification time only).
void putTimestamp(std::string& extra, const std::optional<std::int32_t>& mtime) {
    if (!mtime) return;
    put16(extra, 0x5455);
    // One flag byte, whose bit 0 says a modification time follows, and four bytes of time.
    put16(extra, 5);
    extra += '\1';
    put32(extra, static_cast<std::uint32_t>(*mtime));
}

}  // namespace

Writer::~Writer() = default;

base::Status Writer::create(const std::string& path, WriteOptions opts) {
    // A file of that name is replaced, not written into.
    if (auto removed = platform::removeFile(path); !removed) return removed;
    auto created = platform::File::createNew(path, opts.fileMode);
    if (!created) return base::fail(created.error());
    out_ = std::move(*created);
    path_ = path;
    opts_ = std::move(opts);
    return {};
}

base::Status Writer::put(std::string_view bytes) {
    if (auto st = out_.write(bytes); !st) return st;
    // Counted after a successful write, since the directory's offsets rely on it.
    offset_ += bytes.size();
    return {};
}

base::Status Writer::add(const EntryToWrite& e) {
    // The header's name length field has 16 bits.
    if (e.name.size() > 0xFFFF) return base::fail("zip: name too long: " + e.name.substr(0, 64));
    Record r;
    r.name = e.name;
    r.versionMadeBy = e.versionMadeBy;
    r.flags = hasNonAscii(e.name) ? 0x0800 : 0;  // the name is UTF-8
    r.method = e.method;
    DosStamp stamp = toDos(e.modTime);
    r.dosDate = stamp.date;
    r.dosTime = stamp.time;
    // A time outside the signed 32-bit range leaves mtime empty, so the entry carries the DOS
    // fields alone.
    if (e.modTime >= std::numeric_limits<std::int32_t>::min() && e.modTime <= std::numeric_limits<std::int32_t>::max())
        r.mtime = static_cast<std::int32_t>(e.modTime);
    r.crc = e.recordedCrc ? *e.recordedCrc
                          : static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    r.externalAttrs = e.externalAttrs;
    r.size = e.recordedSize ? *e.recordedSize : e.data.size();
    r.offset = offset_;

    // Follows the recorded size, which may differ from the data's. A local header's Zip64 field
    // must hold both sizes; they are equal because entries are stored.
    bool zip64 = opts_.forceZip64 || r.size >= kAll32;
    std::string extra;
    if (zip64) {
        put16(extra, 0x0001);
        put16(extra, 16);
        put64(extra, r.size);
        put64(extra, r.size);
    }
    putTimestamp(extra, r.mtime);

    std::string h;
    put32(h, 0x04034b50);
    put16(h, zip64 ? 45 : 20);
    put16(h, r.flags);
    put16(h, r.method);
    put16(h, r.dosTime);
    put16(h, r.dosDate);
    put32(h, r.crc);
    put32(h, zip64 ? kAll32 : static_cast<std::uint32_t>(r.size));
    put32(h, zip64 ? kAll32 : static_cast<std::uint32_t>(r.size));
    put16(h, static_cast<std::uint16_t>(r.name.size()));
    put16(h, static_cast<std::uint16_t>(extra.size()));
    h += r.name;
    h += extra;
    if (auto st = put(h); !st) return st;
    if (auto st = put(e.data); !st) return st;
    // Kept after both writes succeed, so the directory lists no entry whose write failed.
    records_.push_back(std::move(r));
    return {};
}

base::Status Writer::finish() {
    if (!out_.isOpen()) return base::fail("zip: archive not created");
    std::uint64_t cdOffset = offset_;
    std::string cd;
    for (const Record& r : records_) {
        bool bigSize = opts_.forceZip64 || r.size >= kAll32;
        // Sizes and offset overflow separately: a 100-byte entry at 5 GiB keeps its sizes in the
        // 32-bit fields and gets an 8-byte Zip64 field with the offset alone.
        bool bigOffset = opts_.forceZip64 || r.offset >= kAll32;
        std::string extra;
        if (bigSize || bigOffset) {
            put16(extra, 0x0001);
            put16(extra, static_cast<std::uint16_t>((bigSize ? 16 : 0) + (bigOffset ? 8 : 0)));
            if (bigSize) {
                put64(extra, r.size);
                put64(extra, r.size);
            }
            if (bigOffset) put64(extra, r.offset);
        }
        putTimestamp(extra, r.mtime);
        put32(cd, 0x02014b50);
        put16(cd, r.versionMadeBy);
        put16(cd, bigSize || bigOffset ? 45 : 20);
        put16(cd, r.flags);
        put16(cd, r.method);
        put16(cd, r.dosTime);
        put16(cd, r.dosDate);
        put32(cd, r.crc);
        put32(cd, bigSize ? kAll32 : static_cast<std::uint32_t>(r.size));
        put32(cd, bigSize ? kAll32 : static_cast<std::uint32_t>(r.size));
        put16(cd, static_cast<std::uint16_t>(r.name.size()));
        put16(cd, static_cast<std::uint16_t>(extra.size()));
        put16(cd, 0);  // comment
        put16(cd, 0);  // disk
        put16(cd, 0);  // internal attributes
        put32(cd, r.externalAttrs);
        put32(cd, bigOffset ? kAll32 : static_cast<std::uint32_t>(r.offset));
        cd += r.name;
        cd += extra;
        // Flushes about every mebibyte to bound memory; cdSize still comes out right because it is
        // taken from offset_.
        if (cd.size() >= (1u << 20)) {
            if (auto st = put(cd); !st) return st;
            cd.clear();
        }
    }
    if (auto st = put(cd); !st) return st;
    std::uint64_t cdSize = offset_ - cdOffset;
    std::uint64_t count = records_.size();

    std::string end;
    bool zip64 = opts_.forceZip64 || count >= 0xFFFF || cdSize >= kAll32 || cdOffset >= kAll32;
    if (zip64) {
        std::uint64_t recordOffset = offset_;
        put32(end, 0x06064b50);
        // 2 + 2 + 4 + 4 + 4 * 8 bytes; the signature and this field itself are not counted.
        put64(end, 44);  // size of the rest of the record
        put16(end, 3 << 8 | 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, cdSize);
        put64(end, cdOffset);
        // The locator, which must directly precede the classic end record, leads readers to the
        // Zip64 record at recordOffset.
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, recordOffset);
        put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
    put16(end, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
    put32(end, zip64 ? kAll32 : static_cast<std::uint32_t>(cdSize));
    put32(end, zip64 ? kAll32 : static_cast<std::uint32_t>(cdOffset));
    // Cut to what the 16-bit length can state, so the comment ends exactly at the end of the file.
    std::string_view comment = std::string_view(opts_.comment).substr(0, 0xFFFF);
    put16(end, static_cast<std::uint16_t>(comment.size()));
    end += comment;
    if (auto st = put(end); !st) return st;

    return out_.close();
}

base::Status writeArchive(const std::string& path, const std::vector<EntryToWrite>& entries, const WriteOptions& opts) {
    Writer w;
    if (auto st = w.create(path, opts); !st) return st;
    // The first failure stops the run before any directory is written.
    for (const EntryToWrite& e : entries)
        if (auto st = w.add(e); !st) return st;
    return w.finish();
}

}  // namespace zip
