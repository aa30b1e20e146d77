// Download and install of a release: the transport file is streamed to disk with its SHA-256 digest taken
// in the same pass, then decompressed into the package file, validated, and moved into the store with one
// rename. The package is made inside a work folder of its own that is removed on every way out.
//
// A download that is cut keeps its bytes for the next install of the same release, with the server's
// validator (entity tag or modification time): that install asks only for the rest, with "Range" and
// "If-Range", and takes the digest over the whole file, old bytes included. Whatever fails the digest or
// its length is removed, so that the next attempt starts from zero.
#include <lzma.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/format.h"
#include "log/log.h"
#include "docupdate/reader.h"
#include "http/http.h"
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "zip/zip.h"

namespace docupdate {

// Counts the bytes of the download and reports them: on the first chunk, then at most every 200 ms, and
// whenever the count reaches the expected length exactly.
struct downloadMeter {
    std::int64_t received = 0;
    std::int64_t total = 0;
    std::chrono::steady_clock::time_point last{};  // the clock's zero: long past
    ProgressReporter report;

    base::Result<size_t> Write(std::string_view chunk) {
        received += static_cast<std::int64_t>(chunk.size());
        auto now = std::chrono::steady_clock::now();
        if (received > total) return chunk.size();
        if (received == total || now - last >= std::chrono::milliseconds(200)) {
            last = now;
            if (auto st = report("downloading", received); !st) return base::fail(st.error());
        }
        return chunk.size();
    }
};

namespace {

constexpr std::string_view kErrVerify = "资源包校验失败";
constexpr std::string_view kErrLength = "资源包长度不符";
constexpr size_t kIoBufferSize = 1 << 20;

std::string xzErrorText(lzma_ret ret) {
    switch (ret) {
        case LZMA_FORMAT_ERROR: return "xz: file format not recognized";
        case LZMA_DATA_ERROR: return "xz: compressed data is corrupt";
        case LZMA_BUF_ERROR: return "xz: unexpected end of input";
        case LZMA_OPTIONS_ERROR: return "xz: unsupported options";
        case LZMA_MEM_ERROR: return "xz: cannot allocate memory";
        case LZMA_MEMLIMIT_ERROR: return "xz: memory usage limit reached";
        case LZMA_UNSUPPORTED_CHECK: return "xz: unsupported type of integrity check";
        default: return base::format("xz: internal error %d", static_cast<int>(ret));
    }
}

// The processors this process may run on (liblzma counts them by the affinity mask), at most eight:
// more gains little against the disk writes, and each thread holds about three blocks of memory.
uint32_t decoderThreads() {
    return std::clamp<uint32_t>(lzma_cputhreads(), 1, 8);
}

// Above this the decoder runs fewer threads (never fails). A thread needs about 28 MiB for 8 MiB blocks,
// so eight fit well within 512 MiB; a machine with little memory gives a quarter of it.
uint64_t threadingMemoryLimit() {
    constexpr uint64_t cap = uint64_t{512} << 20;
    uint64_t physical = lzma_physmem();
    return physical == 0 ? cap : std::min(cap, physical / 4);
}

class XzDecoder {
public:
    ~XzDecoder() { lzma_end(&strm_); }

    // As `xz -d` does: no memory limit, concatenated streams read as one. Blocks that record their sizes
    // (the publishing tool writes them so) decode in parallel, one per thread; others on one thread. An
    // error waits until the output before it is out, as on one thread, so that a cut file is reported as
    // cut and not as corrupt (which LZMA_FAIL_FAST could do).
    base::Status init() {
        lzma_mt mt{};
        mt.flags = LZMA_CONCATENATED;
        mt.threads = decoderThreads();
        mt.timeout = 0;  // lzma_code returns only with progress; the loop has nothing else to do meanwhile
        mt.memlimit_threading = threadingMemoryLimit();
        mt.memlimit_stop = UINT64_MAX;
        lzma_ret ret = lzma_stream_decoder_mt(&strm_, &mt);
        if (ret != LZMA_OK) return base::fail(xzErrorText(ret));
        return {};
    }
    lzma_stream& stream() { return strm_; }

private:
    lzma_stream strm_ = LZMA_STREAM_INIT;
};

const std::string_view kXzMagic("\xFD" "7zXZ\0", 6);

// Tells early whether the file begins with an xz stream header, as opening a decompressor over it would.
base::Status checkXzHeader(platform::File& file) {
    char head[6];
    size_t got = 0;
    while (got < sizeof head) {
        auto n = file.read(head + got, sizeof head - got);
        if (!n) return base::fail(n.error());
        if (*n == 0) break;
        got += *n;
    }
    if (std::string_view(head, got) != kXzMagic) return base::fail(xzErrorText(got < sizeof head ? LZMA_BUF_ERROR : LZMA_FORMAT_ERROR));
    return file.seek(0);
}

// Decompresses `in` (from its current position) into `out`, writing at most `limit` bytes; the number
// written comes back. A cancelled context ends it between two blocks of output with the context's error.
base::Result<std::int64_t> decompress(const base::Context& ctx, platform::File& in, platform::File& out, std::int64_t limit) {
    XzDecoder decoder;
    if (auto st = decoder.init(); !st) return base::fail(st.error());
    lzma_stream& strm = decoder.stream();
    std::vector<char> inBuf(kIoBufferSize), outBuf(kIoBufferSize);
    std::int64_t written = 0;
    lzma_action action = LZMA_RUN;
    for (;;) {
        if (auto st = ctx.err(); !st) return base::fail(st.error());
        if (strm.avail_in == 0 && action == LZMA_RUN) {
            auto n = in.read(inBuf.data(), inBuf.size());
            if (!n) return base::fail(n.error());
            strm.next_in = reinterpret_cast<const uint8_t*>(inBuf.data());
            strm.avail_in = *n;
            if (*n == 0) action = LZMA_FINISH;
        }
        strm.next_out = reinterpret_cast<uint8_t*>(outBuf.data());
        strm.avail_out = outBuf.size();
        lzma_ret ret = lzma_code(&strm, action);
        size_t produced = outBuf.size() - strm.avail_out;
        if (produced > 0) {
            size_t take = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(produced), limit - written));
            if (auto st = out.write(std::string_view(outBuf.data(), take)); !st) return base::fail(st.error());
            written += static_cast<std::int64_t>(take);
            if (written >= limit) return written;
        }
        if (ret == LZMA_STREAM_END) return written;
        if (ret != LZMA_OK) return base::fail(xzErrorText(ret));
    }
}


// What the server said about the bytes of a kept download, as "If-Range" can name it again: a strong
// entity tag, else the modification time. A download without either is not kept.
struct Validator {
    std::string etag;
    std::string lastModified;

    bool empty() const { return etag.empty() && lastModified.empty(); }
    const std::string& ifRange() const { return etag.empty() ? lastModified : etag; }
};

// A strong entity tag as HTTP writes it: a double quote, visible characters but the double quote (or
// bytes from 0x80), a double quote. Nothing else can be sent back in "If-Range".
bool strongEntityTag(std::string_view tag) {
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
    for (unsigned char c : tag.substr(1, tag.size() - 2))
        if (c < 0x21 || c == '"' || c == 0x7F) return false;
    return true;
}

bool httpDate(std::string_view text) {
    return http::parseHttpDate(text).has_value() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

// Only what could be sent again is kept: anything else the server said is as good as nothing.
Validator validatorOf(const http::HeaderMap& header) {
    Validator v;
    if (std::string_view etag = header.get("ETag"); strongEntityTag(etag)) v.etag = etag;
    if (std::string_view date = header.get("Last-Modified"); httpDate(date)) v.lastModified = date;
    return v;
}

std::string validatorText(const Validator& v) {
    return nlohmann::json{{"etag", v.etag}, {"lastModified", v.lastModified}}.dump();
}

// The kept validator, or nothing when the file is missing, damaged, or holds what cannot be sent.
std::optional<Validator> readValidator(const std::string& path) {
    auto text = platform::readSmallFile(path, 4096, platform::Links::refuse);
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains("etag") || !j["etag"].is_string() || !j.contains("lastModified") ||
        !j["lastModified"].is_string())
        return std::nullopt;
    Validator v{j["etag"].get<std::string>(), j["lastModified"].get<std::string>()};
    if ((!v.etag.empty() && !strongEntityTag(v.etag)) || (!v.lastModified.empty() && !httpDate(v.lastModified)) ||
        v.empty())
        return std::nullopt;
    return v;
}

// True when "Content-Range" of a 206 answer is the rest of the file from `held` on: "bytes held-last/size"
// with last < size, and size the release's (or "*").
bool restFits(std::string_view contentRange, std::int64_t held, std::int64_t size) {
    if (!contentRange.starts_with("bytes ")) return false;
    contentRange.remove_prefix(6);
    auto number = [&](std::int64_t& out, char end) {
        size_t stop = contentRange.find(end);
        if (stop == std::string_view::npos || stop == 0) return false;
        auto [ptr, ec] = std::from_chars(contentRange.data(), contentRange.data() + stop, out);
        if (ec != std::errc() || ptr != contentRange.data() + stop) return false;
        contentRange.remove_prefix(stop + 1);
        return true;
    };
    std::int64_t first = 0, last = 0, complete = 0;
    if (!number(first, '-') || !number(last, '/')) return false;
    if (first != held || last < first || last >= size) return false;
    if (contentRange == "*") return true;
    auto [ptr, ec] = std::from_chars(contentRange.data(), contentRange.data() + contentRange.size(), complete);
    return ec == std::errc() && ptr == contentRange.data() + contentRange.size() && complete == size;
}

// "123.4 MiB", for the log.
std::string mebibytes(std::uint64_t bytes) {
    const std::uint64_t tenths = (bytes * 10 + (1 << 20) / 2) >> 20;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// The transport file as it is written, by the download and by the offline import alike: every byte goes
// into the file and the digest, at most Size + 1 of them (one more than the release's length tells a
// longer source without reading it all).
class TransportCopy {
public:
    explicit TransportCopy(const release& rel) : rel_(rel) {}

    // Starts again with an empty file.
    void restart(platform::File file) {
        file_ = std::move(file);
        digest_.emplace();
        copied_ = 0;
    }
    // Takes up the first `held` bytes already in the file: they go into the digest first.
    base::Status takeUp(const base::Context& ctx, std::int64_t held) {
        if (held == 0) return {};
        std::vector<char> buf(kIoBufferSize);
        if (auto st = file_.seek(0); !st) return st;
        while (copied_ < held) {
            if (auto st = ctx.err(); !st) return st;
            auto n = file_.read(buf.data(), static_cast<size_t>(std::min<std::int64_t>(buf.size(), held - copied_)));
            if (!n) return base::fail(n.error());
            if (*n == 0) return base::fail("read " + file_.path() + ": unexpected end of file");
            digest_->update(std::string_view(buf.data(), *n));
            copied_ += static_cast<std::int64_t>(*n);
        }
        return {};
    }

    // Writes the piece, cut at the limit; the part taken comes back (empty once the limit is reached).
    base::Result<std::string_view> add(std::string_view piece) {
        piece = piece.substr(0, static_cast<size_t>(rel_.Size + 1 - copied_));
        if (auto st = file_.write(piece); !st) return base::fail(st.error());
        digest_->update(piece);
        copied_ += static_cast<std::int64_t>(piece.size());
        return piece;
    }
    bool full() const { return copied_ > rel_.Size; }

    // Copies the source from its position to its end, or to the limit.
    base::Status copyFrom(const base::Context& ctx, platform::File& source) {
        std::vector<char> buf(kIoBufferSize);
        while (!full()) {
            if (auto st = ctx.err(); !st) return st;
            auto n = source.read(buf.data(), static_cast<size_t>(std::min<std::int64_t>(buf.size(), rel_.Size + 1 - copied_)));
            if (!n) return base::fail(n.error());
            if (*n == 0) break;
            if (auto taken = add(std::string_view(buf.data(), *n)); !taken) return base::fail(taken.error());
        }
        return {};
    }

    std::int64_t copied() const { return copied_; }
    bool complete() const { return copied_ == rel_.Size; }
    // The release's length exactly and its digest, as lower-case text compared byte for byte.
    bool verified() { return complete() && digest_->hexDigest() == rel_.SHA256; }
    platform::File& file() { return file_; }

private:
    const release& rel_;
    platform::File file_;
    std::optional<platform::Sha256> digest_{std::in_place};
    std::int64_t copied_ = 0;
};

}  // namespace

// The download of a release's transport file into its kept download, taking up the bytes that an earlier,
// cut download of the same release left where the server's validator for them is known. Bytes that can
// be resumed stay when the download fails again; bytes that cannot (no validator, an answer that does not
// fit them, a wrong digest) go, so that the next attempt starts from zero.
class ResumableDownload {
public:
    ResumableDownload(const reader& r, const base::Context& ctx, const ProgressReporter& report, const release& rel)
        : r_(r), ctx_(ctx), report_(report), rel_(rel), kept_(keptDownloadOf(r.root, rel)), copy_(rel) {}

    // The verified transport file, positioned at its start.
    base::Result<platform::File> run() {
        if (auto st = takeUpKeptBytes(); !st) return fail(st.error());
        // Progress already names 0 (the route reports it first): here the bytes held, when there are any.
        if (held_ > 0 && report_) {
            if (auto st = report_("downloading", held_); !st) return fail(st.error());
        }
        // Before a byte is fetched: room for the rest of the download and the unpacked package.
        if (auto st = r_.checkFreeSpace(rel_.Size - held_ + rel_.Unpacked); !st) return fail(st.error());
        if (auto st = copy_.takeUp(ctx_, held_); !st) return fail(st.error());
        if (report_) meter_ = downloadMeter{held_, rel_.Size, {}, report_};

        if (held_ < rel_.Size) {
            http::HeaderMap ask;
            if (held_ > 0) {
                ask.set("Range", "bytes=" + std::to_string(held_) + "-");
                ask.set("If-Range", said_.ifRange());
            }
            auto res = r_.client.get(
                ctx_, r_.base + name(), ask, [this](const http::ClientResponse& a) { return answer(a); },
                [this](std::string_view piece) { return take(piece); });
            if (!res) return fail(res.error());
        }

        if (copy_.complete() && report_) {
            if (auto st = report_("applying", rel_.Size); !st) return fail(st.error());
        }
        if (!copy_.complete()) return fail(base::makeError(std::string(kErrVerify)));
        if (!copy_.verified()) {
            discard_ = true;  // the whole file is wrong: the next attempt starts from zero
            return fail(base::makeError(std::string(kErrVerify)));
        }
        if (auto st = copy_.file().seek(0); !st) {
            discard_ = true;
            return fail(st.error());
        }
        return std::move(copy_.file());
    }

private:
    std::string name() const { return rel_.Version + ".zip.xz"; }

    // The folder of kept downloads is made ours first (a link or a file in its place goes), so that
    // nothing below is ever opened through a link. Kept bytes are taken up when their validator can be
    // sent and they do not exceed the release's length; otherwise they go.
    base::Status takeUpKeptBytes() {
        if (auto st = platform::makeOwnFolder(kept_.folder); !st) return st;
        if (auto about = readValidator(kept_.about)) {
            if (auto opened = platform::File::openForAppending(kept_.data)) {
                auto size = opened->size();
                if (size && *size > 0 && *size <= static_cast<std::uint64_t>(rel_.Size)) {
                    held_ = static_cast<std::int64_t>(*size);
                    said_ = *about;
                    copy_.restart(std::move(*opened));
                    return {};
                }
            }
        }
        removeKeptDownload(kept_);
        return platform::makeOwnFolder(kept_.folder);
    }

    // A fresh download (a 200 answer): the bytes held so far, if any, are dropped, and the file starts
    // again with the new answer's validator written beside it first, so that a kill leaves both.
    base::Status restart(const http::ClientResponse& res) {
        (void)copy_.file().close();
        removeKeptDownload(kept_);
        if (auto st = platform::makeOwnFolder(kept_.folder); !st) return st;
        if (held_ > 0 && report_) {
            // The count starts again, visibly: the page would otherwise see it fall back mid-way.
            if (auto st = report_("downloading", 0); !st) return st;
        }
        held_ = 0;
        if (meter_) meter_->received = 0;
        said_ = validatorOf(res.header);
        if (!said_.empty()) {
            if (auto st = platform::writeFileSafely(kept_.about, validatorText(said_)); !st) return st;
        }
        auto created = platform::File::createNew(kept_.data);
        if (!created) return base::fail(created.error());
        copy_.restart(std::move(*created));
        return {};
    }

    base::Status answer(const http::ClientResponse& res) {
        if (held_ > 0 && res.status == 206) {
            if (restFits(res.header.get("Content-Range"), held_, rel_.Size)) return {};
            discard_ = true;  // an answer that does not fit the bytes held: they are of no more use
        } else if (res.status == 200) {
            return restart(res);
        } else if (res.status == 416) {
            discard_ = true;  // the server cannot give the rest of what we hold
        }
        return base::fail(base::format("%s: HTTP %d", name(), res.status));
    }

    base::Result<bool> take(std::string_view piece) {
        // A page that went away stops the copy at the next chunk.
        if (auto st = ctx_.err(); !st) return base::fail(st.error());
        auto taken = copy_.add(piece);
        if (!taken) return base::fail(taken.error());
        if (meter_) {
            if (auto n = meter_->Write(*taken); !n) return base::fail(n.error());
        }
        return !copy_.full();
    }

    // On a way out with an error, the bytes stay for the next attempt when they can be resumed: a
    // validator is known, some bytes arrived, and no more than the release's length. Otherwise they go.
    base::Result<platform::File> fail(base::Error err) {
        (void)copy_.file().close();
        const std::int64_t inFile = std::max(held_, copy_.copied());  // the held bytes may not be hashed yet
        if (discard_ || said_.empty() || inFile == 0 || inFile > rel_.Size) removeKeptDownload(kept_);
        return base::fail(std::move(err));
    }

    const reader& r_;
    const base::Context& ctx_;
    const ProgressReporter& report_;
    const release& rel_;
    const KeptDownload kept_;
    TransportCopy copy_;
    Validator said_;
    std::int64_t held_ = 0;  // bytes taken up from the kept download
    bool discard_ = false;
    std::optional<downloadMeter> meter_;
};

KeptDownload keptDownloadOf(const std::string& root, const release& rel) {
    const std::string folder = platform::joinPath({root, kKeptDownloads});
    const std::string name = rel.Version + "-" + rel.SHA256;
    return KeptDownload{folder, platform::joinPath({folder, name + std::string(kKeptData)}),
                        platform::joinPath({folder, name + std::string(kKeptAbout)})};
}

void removeKeptDownload(const KeptDownload& kept) {
    // removeAll: whatever lies under these names is ours, a folder or a link included (never followed).
    (void)platform::removeAll(kept.data);
    (void)platform::removeAll(kept.about);
    removeIfEmpty(kept.folder);
}

base::Status refuseFutureVersion(std::string_view version, std::chrono::system_clock::time_point now) {
    // The latest acceptable version as text: byte-wise order is the versions' order.
    using namespace std::chrono;
    const auto limit = floor<seconds>(now + days(1));
    const auto day = floor<days>(limit);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> time(limit - day);
    char latest[32];
    std::snprintf(latest, sizeof latest, "%04d%02u%02u%02d%02d%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    if (version > latest)
        return base::fail(base::format("资源版本 %s 超前于系统时间一天以上，不予安装", std::string(version)));
    return {};
}

base::Status reader::checkFreeSpace(std::int64_t toWrite) const {
    auto free = freeSpace(root);
    if (!free) return {};  // no answer: the writes themselves will tell
    const std::uint64_t needed = static_cast<std::uint64_t>(toWrite) + kFreeSpaceMargin;
    if (*free >= needed) return {};
    return base::fail(base::format("磁盘空间不足: 需要 %s，可用 %s", mebibytes(needed), mebibytes(*free)));
}

base::Status reader::install(const base::Context& ctx, const ProgressReporter& report, const release& rel) const {
    if (auto st = refuseFutureVersion(rel.Version); !st) return st;
    if (auto st = platform::makeDirs(root); !st) return st;
    // Only one release's bytes are kept: those of any other are of no more use.
    dropKeptDownloads(rel);
    auto transport = ResumableDownload(*this, ctx, report, rel).run();
    if (!transport) return base::fail(transport.error());
    // The transport file is complete and verified: whatever comes of it, it is not needed again.
    base::Status st = [&]() -> base::Status {
        auto work = platform::HeldFolder::make(root, kWorkFolderPrefix);
        if (!work) return base::fail(work.error());
        return storePackage(ctx, *transport, rel, work->path());
    }();
    (void)transport->close();
    removeKeptDownload(keptDownloadOf(root, rel));
    return st;
}

base::Status reader::installFile(const base::Context& ctx, const std::string& transportFile, const release& rel) const {
    if (auto st = refuseFutureVersion(rel.Version); !st) return st;
    // Stored, it would be deleted by the next scan at once.
    if (const std::string active = activeVersionOf(root, version); rel.Version <= active)
        return base::fail(base::format("资源版本 %s 不比当前版本 %s 新", rel.Version, active));
    auto source = platform::File::openForReading(transportFile);
    if (!source) return base::fail(source.error());
    // Checked before anything is written: a file of another length is not this release.
    auto size = source->size();
    if (!size) return base::fail(size.error());
    if (*size != static_cast<std::uint64_t>(rel.Size)) return base::fail(std::string(kErrVerify));

    if (auto st = platform::makeDirs(root); !st) return st;
    if (auto st = checkFreeSpace(rel.Size + rel.Unpacked); !st) return st;
    // Declared first so that it goes last: the files in it are closed before the folder goes.
    auto work = platform::HeldFolder::make(root, kWorkFolderPrefix);
    if (!work) return base::fail(work.error());

    // A copy, checked as it is made: the bytes that are unpacked are the bytes whose digest was taken,
    // whatever happens to the original (a stick pulled out) meanwhile.
    auto created = platform::File::createNew(platform::joinPath({work->path(), std::string(kWorkTransport)}));
    if (!created) return base::fail(created.error());
    TransportCopy copy(rel);
    copy.restart(std::move(*created));
    if (auto st = copy.copyFrom(ctx, *source); !st) return st;
    (void)source->close();
    if (!copy.verified()) return base::fail(std::string(kErrVerify));
    if (auto st = copy.file().seek(0); !st) return st;
    return storePackage(ctx, copy.file(), rel, work->path());
}

base::Status reader::storePackage(const base::Context& ctx, platform::File& transport, const release& rel,
                                  const std::string& work) const {
    if (auto st = checkXzHeader(transport); !st) return st;
    // It becomes the stored package, which other programs of the user's (a backup) may read.
    auto content = platform::File::createNew(platform::joinPath({work, std::string(kWorkPackage)}), platform::kSharedFile);
    if (!content) return base::fail(content.error());
    const std::string contentPath = content->path();
    auto written = decompress(ctx, transport, *content, rel.Unpacked + 1);
    base::Status copyStatus = written ? content->sync() : base::Status(base::fail(written.error()));
    base::Status closeStatus = content->close();
    if (!copyStatus) return copyStatus;
    if (!closeStatus) return closeStatus;
    if (*written != rel.Unpacked) return base::fail(std::string(kErrLength));

    // The page may have gone away during the flush, or during the validation: nothing is stored then.
    if (auto st = ctx.err(); !st) return st;
    auto pkg = openSite(contentPath);
    if (!pkg) return base::fail(pkg.error());
    (*pkg)->close();
    if (auto st = ctx.err(); !st) return st;

    const std::string destination = platform::joinPath({root, rel.Version + std::string(kPackageSuffix)});
    if (auto renamed = platform::renameReplace(contentPath, destination); !renamed) {
        // Another process may hold the destination open; if it is already a valid package, we are done.
        auto existing = openSite(destination);
        if (!existing) return renamed;
        (*existing)->close();
        return {};
    }
    // The new name survives a power loss only once the store folder is on disk too. The package is in
    // place either way, and the next scan takes it up: a failed flush is logged, not a failed install.
    if (auto synced = platform::syncFolder(root); !synced) base::log::printf("文档资源目录未能写入磁盘: %v", synced.error());
    return {};
}

}  // namespace docupdate
