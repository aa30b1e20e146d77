// The vendor's side of content updates: turns a site folder into the files that a static HTTPS host serves
// below the base URL: the stored package <version>.zip, its transport file <version>.zip.xz and latest.json.
//
//   publish -site DIR -version V -out DIR
//
// A site that the reader would refuse is refused here with the reader's own message (exit status 1), and
// then no transport file and no manifest are written.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "docupdate/docupdate.h"
#include "docupdate/reader.h"
#include "platform/platform.h"
#include "zip/zip.h"
#include "zip/zipwrite.h"

namespace fs = std::filesystem;

namespace {

// Packs a site folder into a zip, has the reader's openSite accept it, compresses it with xz and
// describes the result in a JSON manifest. main parses the flags and run takes the steps in a
// fixed order, each building on the one before. Both archives pass through writeReplacing, so they
// get their final names only after their checks succeed. In the manifest, size and sha256 belong
// to the xz file and unpackedSize to the zip. A failure in a later step leaves the files of
// earlier steps in place.
constexpr const char* kUsage = "usage: publish -site DIR -version V -out DIR\n";

// parseFlags returns this only with all three values non-empty and the version accepted by
// validVersion, so run does not check them again.
struct Settings {
    std::string site, version, out;
};

// Go-style flags: -name value, -name=value, and the same with two dashes.
base::Result<Settings> parseFlags(int argc, char** argv) {
    // A repeated flag overwrites its earlier value, so the last one wins.
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Help travels as an error whose text is exactly "help"; main compares that text, so the
        // two places must change together.
        if (arg == "-h" || arg == "-help" || arg == "--help") return base::fail("help");
        if (arg.size() < 2 || arg[0] != '-') return base::fail("unexpected argument " + arg);
        std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
        std::string value;
        // Only the first equals sign splits: -out=a=b gives the name "out" and the value "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else {
            if (i + 1 >= argc) return base::fail("flag needs an argument: -" + name);
            // The next argument is taken as the value whatever it looks like: "-site -version"
            // sets site to "-version".
            value = argv[++i];
        }
        // Checked only after the value is taken, so an unknown flag at the very end is reported as
        // lacking an argument.
        if (name != "site" && name != "version" && name != "out") return base::fail("flag provided but not defined: -" + name);
        values[name] = value;
    }
    // Looking up an absent flag yields an empty string, so a missing flag and an empty one such as
    // -out= get the same message below.
    Settings s{values["site"], values["version"], values["out"]};
    if (s.site.empty() || s.version.empty() || s.out.empty()) return base::fail("-site, -version and -out are required");
    // The version becomes part of two file names and goes into the manifest without JSON escaping,
    // so it has to pass the reader's rule before anything is built from it.
    if (!docupdate::validVersion(s.version)) return base::fail("invalid version " + s.version + ": want 14 digits");
    return s;
}

struct SiteFile {
    std::string name;  // slash path below the site folder
    fs::path path;
    std::int64_t modTime = 0;
};

// Any entry that cannot be read, or is neither a folder nor a regular file, fails the whole
// listing; nothing is skipped silently.
base::Result<std::vector<SiteFile>> listSite(const std::string& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return base::fail(root + ": not a folder");
    std::vector<SiteFile> files;
    // Links are followed, to folders as to files: the package holds what they point to.
    fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec), end;
    if (ec) return base::fail(base::systemError("open " + root, ec));
    for (; it != end; it.increment(ec)) {
        if (ec) return base::fail(base::systemError("read " + root, ec));
        // status follows links, so a link is judged by its target, and one that points nowhere
        // ends the run with an error.
        fs::file_status st = it->status(ec);
        if (ec) return base::fail(base::systemError("stat " + it->path().string(), ec));
        if (fs::is_directory(st)) continue;  // folders are implied by the file paths
        if (!fs::is_regular_file(st)) return base::fail(it->path().string() + ": not a regular file");
        auto modified = fs::last_write_time(it->path(), ec);
        if (ec) return base::fail(base::systemError("stat " + it->path().string(), ec));
        // The file clock's epoch depends on the platform; to_sys converts to Unix time, and the
        // cast drops fractions of a second.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(modified).time_since_epoch());
        // For the root "site", the file "site/img/a.png" gets the name "img/a.png". generic_string
        // keeps forward slashes on Windows too.
        files.push_back(SiteFile{it->path().lexically_relative(root).generic_string(), it->path(), seconds.count()});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // done. Without this check a partly read folder would pass for a complete one.
    if (ec) return base::fail(base::systemError("read " + root, ec));
    // Directory iteration has no defined order; sorting gives the same set of names the same entry
    // order on every run. The comparison is by bytes, so "B.html" comes before "a.html".
    std::sort(files.begin(), files.end(), [](const SiteFile& a, const SiteFile& b) { return a.name < b.name; });
    return files;
}

// Reaching the end of the file is no error here, only bad() is; an empty file yields an empty
// string and succeeds.
base::Result<std::string> readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail("open " + path.string() + ": cannot read");
    std::string data((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return base::fail("read " + path.string() + ": failed");
    return data;
}

// Returning early may leave a half-written file at path; the caller, writeReplacing, removes it.
// The result of finish must be passed on, since the package is complete only once that succeeds.
base::Status writePackage(const std::vector<SiteFile>& files, const std::string& path) {
    zip::Writer w;
    zip::WriteOptions options;
    options.fileMode = platform::kSharedFile;  // served by a web server that runs as another user
    if (auto st = w.create(path, options); !st) return st;
    for (const SiteFile& f : files) {
        auto data = readWhole(f.path);
        if (!data) return base::fail(data.error());
        zip::EntryToWrite e;
        e.name = f.name;
        e.data = *data;
        e.modTime = f.modTime;
        if (auto st = w.add(e); !st) return st;
    }
    return w.finish();
}

// Describes the compressed bytes, not the package they came from.
struct Transport {
    std::uint64_t size = 0;
    std::string sha256;
};

// Compresses the package into the xz format (default preset, CRC64 check), hashing what is written.
base::Result<Transport> compress(const std::string& from, const std::string& to) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) return base::fail(base::systemError("open " + from, errno));
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return base::fail(base::systemError("open " + to, errno));
    }
    // This initial value is what allows cleanup to call lzma_end even when the encoder set-up has
    // failed.
    lzma_stream strm = LZMA_STREAM_INIT;
    // Zeroing leaves the filter chain null, which makes liblzma use the preset set below.
    lzma_mt mt{};
    mt.flags = 0;
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1,
    // and 32 into 8.
    mt.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);  // blocks in parallel; same format
    // A 20 MiB package, for example, becomes blocks of 8, 8 and 4 MiB that three threads can
    // share, where 24 MiB blocks would leave it to one.
    mt.block_size = 8 << 20;  // smaller than the default 24 MiB blocks, so that mid-sized packages use every thread
    mt.preset = LZMA_PRESET_DEFAULT;
    mt.check = LZMA_CHECK_CRC64;
    lzma_ret ret = lzma_stream_encoder_mt(&strm, &mt);
    // The output file is left out on purpose: closing it can reveal a write error, so that is done
    // separately with its result checked.
    auto cleanup = [&] {
        lzma_end(&strm);
        std::fclose(in);
    };
    if (ret != LZMA_OK) {
        cleanup();
        std::fclose(out);
        return base::fail(base::format("xz: encoder set-up failed (%d)", static_cast<int>(ret)));
    }
    platform::Sha256 digest;
    Transport t;
    std::vector<std::uint8_t> inBuf(1 << 20), outBuf(1 << 20);
    lzma_action action = LZMA_RUN;
    strm.next_out = outBuf.data();
    strm.avail_out = outBuf.size();
    std::string failure;
    for (;;) {
        // Input is refilled only when the encoder has consumed all of it; resetting next_in
        // earlier would drop bytes not yet compressed.
        if (strm.avail_in == 0 && action == LZMA_RUN) {
            std::size_t n = std::fread(inBuf.data(), 1, inBuf.size(), in);
            if (std::ferror(in)) {
                failure = "read " + from + ": failed";
                break;
            }
            strm.next_in = inBuf.data();
            strm.avail_in = n;
            // A short read does not end the input, only an empty one does. From then on the action
            // stays LZMA_FINISH, and the loop just drains the encoder until LZMA_STREAM_END.
            if (n == 0) action = LZMA_FINISH;
        }
        ret = lzma_code(&strm, action);
        // Output is written when the buffer is full or the stream has ended. In the last round n
        // covers just the filled part: with 1,000,000 of 1,048,576 bytes still free, 48,576 are
        // written.
        if (strm.avail_out == 0 || ret == LZMA_STREAM_END) {
            std::size_t n = outBuf.size() - strm.avail_out;
            if (std::fwrite(outBuf.data(), 1, n, out) != n) {
                failure = base::systemError("write " + to, errno).text;
                break;
            }
            digest.update(std::string_view(reinterpret_cast<const char*>(outBuf.data()), n));
            t.size += n;
            strm.next_out = outBuf.data();
            strm.avail_out = outBuf.size();
        }
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) {
            failure = base::format("xz: compression failed (%d)", static_cast<int>(ret));
            break;
        }
    }
    cleanup();
    bool closed = std::fflush(out) == 0;
    // Buffered data may fail to reach the disk only at this point, for instance when it is full.
    // fclose stands first in the condition so that it runs even after a failed flush.
    closed = std::fclose(out) == 0 && closed;
    // An earlier failure is kept, since it is nearer to the cause than a failed close.
    if (failure.empty() && !closed) failure = base::systemError("close " + to, errno).text;
    if (!failure.empty()) return base::fail(failure);
    t.sha256 = digest.hexDigest();
    return t;
}

// Writes under a temporary name in the same folder, then moves it onto the final one.
template <class Write>
base::Status writeReplacing(const std::string& path, Write write) {
    std::string tmp = path + ".tmp-" + platform::randomDigits();
    // Success from write leads straight to the rename, so the callback must also report a file
    // that is complete but unacceptable. On failure the temporary file goes and whatever was at
    // path stays.
    if (auto st = write(tmp); !st) {
        platform::removeAll(tmp);
        return st;
    }
    if (auto st = platform::renameReplace(tmp, path); !st) {
        platform::removeAll(tmp);
        return st;
    }
    return {};
}

int run(const Settings& s) {
    auto files = listSite(s.site);
    if (!files) {
        std::cerr << "publish: " << files.error().text << "\n";
        return 1;
    }
    std::error_code ec;
    fs::create_directories(s.out, ec);
    // create_directories returns false for a folder that already exists, so the error code is
    // tested, not the result.
    if (ec) {
        std::cerr << "publish: " << base::systemError("mkdir " + s.out, ec).text << "\n";
        return 1;
    }
    std::string packagePath = platform::joinPath({s.out, s.version + ".zip"});
    std::string transportPath = packagePath + ".xz";

    // The package is checked by the reader's own rules before it gets its name.
    std::string refusal;
    // The refusal text is kept apart so that the reader's message can be printed unchanged below,
    // while other failures get the "publish: " prefix.
    auto st = writeReplacing(packagePath, [&](const std::string& tmp) -> base::Status {
        if (auto w = writePackage(*files, tmp); !w) return w;
        auto pkg = docupdate::openSite(tmp);
        if (!pkg) {
            refusal = pkg.error().text;
            return base::fail(pkg.error());
        }
        (*pkg)->close();
        // The package is closed by now, before the callback returns and the rename follows;
        // Windows refuses to rename a file held open without delete sharing.
        std::error_code sizeError;
        auto size = fs::file_size(tmp, sizeError);
        // The limit is inclusive: a package of exactly kMaxPackageSize bytes passes.
        if (!sizeError && size > static_cast<std::uintmax_t>(docupdate::kMaxPackageSize))
            return base::fail(base::format("the package has %d bytes; readers take at most %d", std::uint64_t{size},
                                           docupdate::kMaxPackageSize));
        return {};
    });
    if (!st) {
        if (!refusal.empty())
            std::cerr << refusal << "\n";
        else
            std::cerr << "publish: " << st.error().text << "\n";
        return 1;
    }
    auto unpacked = fs::file_size(packagePath, ec);
    if (ec) {
        std::cerr << "publish: " << base::systemError("stat " + packagePath, ec).text << "\n";
        return 1;
    }

    Transport t;
    // Compression reads the package under its final name, after the checks, so the transport file
    // holds the content that openSite accepted.
    st = writeReplacing(transportPath, [&](const std::string& tmp) -> base::Status {
        auto c = compress(packagePath, tmp);
        if (!c) return base::fail(c.error());
        if (c->size > docupdate::kMaxTransportSize)
            return base::fail(base::format("the transport file has %d bytes; readers take at most %d", c->size,
                                           docupdate::kMaxTransportSize));
        // Set only once the size limit is met; the manifest and the summary line take their size
        // and hash from here.
        t = *c;
        return {};
    });
    if (!st) {
        std::cerr << "publish: " << st.error().text << "\n";
        return 1;
    }

    // Last, so that a host never announces a transport file that is not there yet.
    std::string manifest = base::format(R"({"format":1,"version":"%s","size":%d,"unpackedSize":%d,"sha256":"%s"})",
                                        s.version, t.size, static_cast<std::uint64_t>(unpacked), t.sha256) +
                           "\n";
    st = platform::writeFileSafely(platform::joinPath({s.out, "latest.json"}), manifest, platform::kSharedFile);
    if (!st) {
        std::cerr << "publish: " << st.error().text << "\n";
        return 1;
    }
    std::cout << base::format("%s: %d files, package %d bytes, transport %d bytes, sha256 %s\n", s.version,
                              files->size(), static_cast<std::uint64_t>(unpacked), t.size, t.sha256);
    return 0;
}

}  // namespace

// Exit status 0 means published or help shown, 1 a failed run and 2 a bad command line. Requested
// help goes to standard output, usage after an error to standard error.
int main(int argc, char** argv) {
    auto s = parseFlags(argc, argv);
    if (!s && s.error().text == "help") {
        std::cout << kUsage;
        return 0;
    }
    if (!s) {
        std::cerr << "publish: " << s.error().text << "\n" << kUsage;
        return 2;
    }
    return run(*s);
}
