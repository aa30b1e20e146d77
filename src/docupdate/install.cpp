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
#include <optional>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/format.h"
#include "docupdate/reader.h"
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


// What the server said about the bytes of a kept download, as "If-Range" can name it again: a strong
// entity tag, else the modification time. A download without either is not kept.
struct validator {
    std::string etag;
    std::string lastModified;

    bool empty() const { return etag.empty() && lastModified.empty(); }
    const std::string& ifRange() const { return etag.empty() ? lastModified : etag; }
};

validator validatorOf(const http::HeaderMap& header) {
    validator v;
    std::string_view etag = header.get("ETag");
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') v.etag = etag;  // not a weak W/"..."
    v.lastModified = header.get("Last-Modified");
    return v;
}

std::string validatorText(const validator& v) {
    return nlohmann::json{{"etag", v.etag}, {"lastModified", v.lastModified}}.dump();
}

std::optional<validator> readValidator(const std::string& path) {
    auto text = platform::ReadSmallFile(path, 4096);
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains("etag") || !j["etag"].is_string() || !j.contains("lastModified") ||
        !j["lastModified"].is_string())
        return std::nullopt;
    return validator{j["etag"].get<std::string>(), j["lastModified"].get<std::string>()};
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

// Reads the whole file from its current position into the digest, watching the context.
base::Status digestFile(const base::Context& ctx, platform::File& file, platform::Sha256& digest, std::int64_t size) {
    std::vector<char> buf(ioBufferSize);
    std::int64_t done = 0;
    while (done < size) {
        if (auto st = ctx.err(); !st) return st;
        auto n = file.Read(buf.data(), static_cast<size_t>(std::min<std::int64_t>(buf.size(), size - done)));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return base::fail("read " + file.Path() + ": unexpected end of file");
        digest.Update(std::string_view(buf.data(), *n));
        done += static_cast<std::int64_t>(*n);
    }
    return {};
}

}  // namespace

keptDownload keptDownloadOf(const std::string& root, const release& rel) {
    const std::string folder = platform::JoinPath({root, kKeptDownloads});
    const std::string name = rel.Version + "-" + rel.SHA256;
    return keptDownload{folder, platform::JoinPath({folder, name + ".xz"}), platform::JoinPath({folder, name + ".json"})};
}

void removeKeptDownload(const keptDownload& kept) {
    (void)platform::RemoveFile(kept.data);
    (void)platform::RemoveFile(kept.about);
    // The folder goes with its last kept download.
    if (auto left = platform::ListFolder(kept.folder); left && left->empty()) (void)platform::RemoveAll(kept.folder);
}

base::Status reader::checkFreeSpace(std::int64_t toWrite) const {
    auto free = freeSpace(root);
    if (!free) return {};  // no answer: the writes themselves will tell
    const std::uint64_t needed = static_cast<std::uint64_t>(toWrite) + kFreeSpaceMargin;
    if (*free >= needed) return {};
    return base::fail(base::format("磁盘空间不足: 需要 %s，可用 %s", mebibytes(needed), mebibytes(*free)));
}

base::Result<platform::File> reader::download(const base::Context& ctx, const progressReporter& report,
                                              const release& rel, const keptDownload& kept) const {
    const std::string name = rel.Version + ".zip.xz";
    // What an earlier, cut download of this release left: its bytes, if the server's validator is known
    // and they do not exceed the release's length.
    platform::File file;
    std::int64_t held = 0;
    validator said;
    if (auto about = readValidator(kept.about); about && !about->empty()) {
        if (auto opened = platform::File::OpenForAppending(kept.data)) {
            auto size = opened->Size();
            if (size && *size > 0 && *size <= static_cast<std::uint64_t>(rel.Size)) {
                held = static_cast<std::int64_t>(*size);
                file = std::move(*opened);
                said = *about;
            }
        }
    }
    if (held == 0) removeKeptDownload(kept);
    if (auto st = platform::MakeDirs(kept.folder); !st) return std::unexpected(st.error());

    // On a way out with an error, the bytes stay for the next attempt when they can be resumed: a
    // validator is known, some bytes arrived, and no more than the release's length. Otherwise they go.
    bool discard = false;
    std::int64_t copied = held;
    auto failed = [&](base::Error err) -> base::Result<platform::File> {
        (void)file.Close();
        if (discard || said.empty() || copied == 0 || copied > rel.Size) removeKeptDownload(kept);
        return std::unexpected(std::move(err));
    };

    // The page's progress starts at the bytes already held.
    if (report) {
        if (auto st = report("downloading", held); !st) return failed(st.error());
    }
    // Before a byte is fetched: room for the rest of the download and the unpacked package.
    if (auto st = checkFreeSpace(rel.Size - held + rel.Unpacked); !st) return failed(st.error());

    std::optional<platform::Sha256> digest;
    digest.emplace();
    if (held > 0) {
        if (auto st = file.Seek(0); !st) return failed(st.error());
        if (auto st = digestFile(ctx, file, *digest, held); !st) return failed(st.error());
    }

    std::optional<downloadMeter> meter;
    if (report) meter = downloadMeter{held, rel.Size, {}, report};
    const std::int64_t readLimit = rel.Size + 1;

    // A fresh download (a 200 answer): the bytes held so far, if any, are dropped, and the file starts
    // again with the new answer's validator written beside it first, so that a kill leaves both.
    auto startFromZero = [&](const http::ClientResponse& res) -> base::Status {
        (void)file.Close();
        removeKeptDownload(kept);
        if (auto st = platform::MakeDirs(kept.folder); !st) return st;
        held = copied = 0;
        digest.emplace();
        if (meter) meter->received = 0;
        said = validatorOf(res.header);
        if (!said.empty()) {
            if (auto st = platform::WriteFileSafely(kept.about, validatorText(said)); !st) return st;
        }
        auto created = platform::File::CreateNew(kept.data);
        if (!created) return std::unexpected(created.error());
        file = std::move(*created);
        return {};
    };
    auto answer = [&](const http::ClientResponse& res) -> base::Status {
        if (held > 0 && res.status == 206) {
            if (restFits(res.header.get("Content-Range"), held, rel.Size)) return {};
            discard = true;  // an answer that does not fit the bytes held: they are of no more use
        } else if (res.status == 200) {
            return startFromZero(res);
        } else if (res.status == 416) {
            discard = true;  // the server cannot give the rest of what we hold
        }
        return base::fail(base::format("%s: HTTP %d", name, res.status));
    };
    auto sink = [&](std::string_view piece) -> base::Result<bool> {
        // A page that went away stops the copy at the next chunk.
        if (auto st = ctx.err(); !st) return std::unexpected(st.error());
        piece = piece.substr(0, static_cast<size_t>(readLimit - copied));
        if (auto st = file.Write(piece); !st) return std::unexpected(st.error());
        digest->Update(piece);
        copied += static_cast<std::int64_t>(piece.size());
        if (meter) {
            if (auto n = meter->Write(piece); !n) return std::unexpected(n.error());
        }
        return copied < readLimit;
    };

    if (held < rel.Size) {
        http::HeaderMap ask;
        if (held > 0) {
            ask.set("Range", "bytes=" + std::to_string(held) + "-");
            ask.set("If-Range", said.ifRange());
        }
        auto res = client.Get(ctx, base + name, ask, answer, sink);
        if (!res) return failed(res.error());
    }

    if (copied == rel.Size && report) {
        if (auto st = report("applying", rel.Size); !st) return failed(st.error());
    }
    if (copied != rel.Size) return failed(base::makeError(std::string(errVerify)));
    if (digest->HexDigest() != rel.SHA256) {
        discard = true;  // the whole file is wrong: the next attempt starts from zero
        return failed(base::makeError(std::string(errVerify)));
    }
    if (auto st = file.Seek(0); !st) {
        discard = true;
        return failed(st.error());
    }
    return file;
}

base::Status reader::install(const base::Context& ctx, const progressReporter& report, const release& rel) const {
    if (auto st = platform::MakeDirs(root); !st) return st;
    // Only one release's bytes are kept: those of any other are of no more use.
    dropKeptDownloads(rel);
    const keptDownload kept = keptDownloadOf(root, rel);
    auto transport = download(ctx, report, rel, kept);
    if (!transport) return std::unexpected(transport.error());
    // The transport file is complete and verified: whatever comes of it, it is not needed again.
    base::Status st = [&]() -> base::Status {
        auto work = platform::MakeUniqueFolder(root, kWorkFolderPrefix);
        if (!work) return std::unexpected(work.error());
        cleanup removeWork([&] { (void)platform::RemoveAll(*work); });
        return storePackage(ctx, *transport, rel, *work);
    }();
    (void)transport->Close();
    removeKeptDownload(kept);
    return st;
}

base::Status reader::installFile(const base::Context& ctx, const std::string& transportFile, const release& rel) const {
    auto source = platform::File::OpenForReading(transportFile);
    if (!source) return std::unexpected(source.error());
    // Checked before anything is written: a file of another length is not this release.
    auto size = source->Size();
    if (!size) return std::unexpected(size.error());
    if (*size != static_cast<std::uint64_t>(rel.Size)) return base::fail(std::string(errVerify));

    if (auto st = platform::MakeDirs(root); !st) return st;
    if (auto st = checkFreeSpace(rel.Size + rel.Unpacked); !st) return st;
    auto work = platform::MakeUniqueFolder(root, kWorkFolderPrefix);
    if (!work) return std::unexpected(work.error());
    // Declared first so that it runs last: the file below is closed before the folder goes.
    cleanup removeWork([&] { (void)platform::RemoveAll(*work); });

    // A copy, checked as it is made: the bytes that are unpacked are the bytes whose digest was taken,
    // whatever happens to the original (a stick pulled out) meanwhile. At most Size + 1 bytes are read.
    auto copy = platform::File::CreateNew(platform::JoinPath({*work, "download.xz"}));
    if (!copy) return std::unexpected(copy.error());
    platform::Sha256 digest;
    std::vector<char> buf(ioBufferSize);
    std::int64_t copied = 0;
    while (copied <= rel.Size) {
        if (auto st = ctx.err(); !st) return st;
        auto n = source->Read(buf.data(), static_cast<size_t>(std::min<std::int64_t>(buf.size(), rel.Size + 1 - copied)));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        std::string_view piece(buf.data(), *n);
        if (auto st = copy->Write(piece); !st) return st;
        digest.Update(piece);
        copied += static_cast<std::int64_t>(*n);
    }
    (void)source->Close();
    if (copied != rel.Size) return base::fail(std::string(errVerify));
    if (digest.HexDigest() != rel.SHA256) return base::fail(std::string(errVerify));
    if (auto st = copy->Seek(0); !st) return st;
    return storePackage(ctx, *copy, rel, *work);
}

base::Status reader::storePackage(const base::Context& ctx, platform::File& transport, const release& rel,
                                  const std::string& work) const {
    if (auto st = checkXzHeader(transport); !st) return st;
    auto content = platform::File::CreateNew(platform::JoinPath({work, "content.zip"}));
    if (!content) return std::unexpected(content.error());
    const std::string contentPath = content->Path();
    auto written = decompress(ctx, transport, *content, rel.Unpacked + 1);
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
