// Download and install of a release: the transport file is streamed to disk with its SHA-256 digest taken
// in the same pass, then decompressed into the package file, validated, and moved into the store with one
// rename. Everything happens inside a work folder of its own that is removed on every way out.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/format.h"
#include "docupdate/reader.h"
#include "zip/zip.h"
#include "platform/platform.h"
#include "zip/zip.h"

namespace docupdate {

// Counts the bytes of the download and reports them: on the first chunk, then at most every 200 ms, and
// whenever the count reaches the expected length exactly.
struct downloadMeter {
    std::int64_t received = 0;
    std::int64_t total = 0;
    std::chrono::steady_clock::time_point last{};  // the clock's zero: long past
    progressReporter report;

    base::Result<size_t> Write(std::string_view chunk) {
        received += static_cast<std::int64_t>(chunk.size());
        auto now = std::chrono::steady_clock::now();
        if (received > total) return chunk.size();
        if (received == total || now - last >= std::chrono::milliseconds(200)) {
            last = now;
            if (auto st = report("downloading", received); !st) return std::unexpected(st.error());
        }
        return chunk.size();
    }
};

namespace {

constexpr std::string_view errVerify = "资源包校验失败";
constexpr std::string_view errLength = "资源包长度不符";
constexpr size_t ioBufferSize = 1 << 20;
constexpr std::string_view kWorkFolderPrefix = ".update-";  // the store scan removes old ones by it

// Runs the function when the scope ends, whichever way.
template <class F>
class cleanup {
public:
    explicit cleanup(F f) : f_(std::move(f)) {}
    ~cleanup() { f_(); }
    cleanup(const cleanup&) = delete;
    cleanup& operator=(const cleanup&) = delete;

private:
    F f_;
};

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

class xzDecoder {
public:
    ~xzDecoder() { lzma_end(&strm_); }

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

const std::string_view xzMagic("\xFD" "7zXZ\0", 6);

// Tells early whether the file begins with an xz stream header, as opening a decompressor over it would.
base::Status checkXzHeader(platform::File& file) {
    char head[6];
    size_t got = 0;
    while (got < sizeof head) {
        auto n = file.Read(head + got, sizeof head - got);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    if (std::string_view(head, got) != xzMagic) return base::fail(xzErrorText(got < sizeof head ? LZMA_BUF_ERROR : LZMA_FORMAT_ERROR));
    return file.Seek(0);
}

// Decompresses `in` (from its current position) into `out`, writing at most `limit` bytes; the number
// written comes back. A cancelled context ends it between two blocks of output with the context's error.
base::Result<std::int64_t> decompress(const base::Context& ctx, platform::File& in, platform::File& out, std::int64_t limit) {
    xzDecoder decoder;
    if (auto st = decoder.init(); !st) return std::unexpected(st.error());
    lzma_stream& strm = decoder.stream();
    std::vector<char> inBuf(ioBufferSize), outBuf(ioBufferSize);
    std::int64_t written = 0;
    lzma_action action = LZMA_RUN;
    for (;;) {
        if (auto st = ctx.err(); !st) return std::unexpected(st.error());
        if (strm.avail_in == 0 && action == LZMA_RUN) {
            auto n = in.Read(inBuf.data(), inBuf.size());
            if (!n) return std::unexpected(n.error());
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
            if (auto st = out.Write(std::string_view(outBuf.data(), take)); !st) return std::unexpected(st.error());
            written += static_cast<std::int64_t>(take);
            if (written >= limit) return written;
        }
        if (ret == LZMA_STREAM_END) return written;
        if (ret != LZMA_OK) return base::fail(xzErrorText(ret));
    }
}

}  // namespace

base::Status reader::install(const base::Context& ctx, const progressReporter& report, const release& rel) const {
    if (auto st = platform::MakeDirs(root); !st) return st;
    auto work = platform::MakeUniqueFolder(root, kWorkFolderPrefix);
    if (!work) return std::unexpected(work.error());
    // Declared first so that it runs last: the files below are closed before the folder goes.
    cleanup removeWork([&] { (void)platform::RemoveAll(*work); });
    platform::File download;

    // Download, digest and count in one pass, reading at most Size + 1 bytes.
    platform::Sha256 digest;
    std::optional<downloadMeter> meter;
    if (report) meter = downloadMeter{0, rel.Size, {}, report};
    const std::int64_t readLimit = rel.Size + 1;
    std::int64_t copied = 0;
    auto createDownload = [&]() -> base::Status {
        auto created = platform::File::CreateNew(platform::JoinPath({*work, "download.xz"}));
        if (!created) return std::unexpected(created.error());
        download = std::move(*created);
        return {};
    };
    auto sink = [&](std::string_view piece) -> base::Result<bool> {
        if (!download.IsOpen()) {
            if (auto st = createDownload(); !st) return std::unexpected(st.error());
        }
        // A page that went away stops the copy at the next chunk.
        if (auto st = ctx.err(); !st) return std::unexpected(st.error());
        piece = piece.substr(0, static_cast<size_t>(readLimit - copied));
        if (auto st = download.Write(piece); !st) return std::unexpected(st.error());
        digest.Update(piece);
        copied += static_cast<std::int64_t>(piece.size());
        if (meter) {
            if (auto n = meter->Write(piece); !n) return std::unexpected(n.error());
        }
        return copied < readLimit;
    };
    auto res = get(ctx, rel.Version + ".zip.xz", sink);
    if (!res) return std::unexpected(res.error());
    if (!download.IsOpen()) {  // an empty body: the file is still made, as the copy would have made it
        if (auto st = createDownload(); !st) return st;
    }

    if (copied == rel.Size && report) {
        if (auto st = report("applying", rel.Size); !st) return st;
    }
    if (copied != rel.Size) return base::fail(std::string(errVerify));
    if (digest.HexDigest() != rel.SHA256) return base::fail(std::string(errVerify));

    if (auto st = download.Seek(0); !st) return st;
    if (auto st = checkXzHeader(download); !st) return st;

    auto content = platform::File::CreateNew(platform::JoinPath({*work, "content.zip"}));
    if (!content) return std::unexpected(content.error());
    const std::string contentPath = content->Path();
    auto written = decompress(ctx, download, *content, rel.Unpacked + 1);
    base::Status copyStatus = written ? content->Sync() : base::Status(std::unexpected(written.error()));
    base::Status closeStatus = content->Close();
    if (!copyStatus) return copyStatus;
    if (!closeStatus) return closeStatus;
    if (*written != rel.Unpacked) return base::fail(std::string(errLength));

    // The page may have gone away during the flush, or during the validation: nothing is stored then.
    if (auto st = ctx.err(); !st) return st;
    auto pkg = openSite(contentPath);
    if (!pkg) return std::unexpected(pkg.error());
    (*pkg)->close();
    if (auto st = ctx.err(); !st) return st;

    const std::string destination = platform::JoinPath({root, rel.Version + ".zip"});
    if (auto renamed = platform::RenameReplace(contentPath, destination); !renamed) {
        // Another process may hold the destination open; if it is already a valid package, we are done.
        auto existing = openSite(destination);
        if (!existing) return renamed;
        (*existing)->close();
        return {};
    }
    // The new name survives a power loss only once the store folder is on disk too.
    return platform::SyncFolder(root);
}

}  // namespace docupdate
