#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>

#include <filesystem>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "docprefs/docprefs.h"
#include "http/access.h"
#include "http/json_text.h"
#include "platform/platform.h"

namespace docprefs {
namespace {

// Compiled once, at start-up; matching with a const regex is safe from many threads at once.
const std::regex kLanguageTagPattern("^[a-zA-Z]{2,8}(-[a-zA-Z0-9]{1,8})*$");

// File access by file descriptor, so that "create new" (O_EXCL) and "does not exist" are exact.
int openFile(const std::string& path, int flags, int mode = 0) {
#ifdef _WIN32
    std::filesystem::path native(std::u8string(path.begin(), path.end()));
    return ::_wopen(native.c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
#else
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
#endif
}

int removeFile(const std::string& path) {
#ifdef _WIN32
    std::filesystem::path native(std::u8string(path.begin(), path.end()));
    return ::_wunlink(native.c_str());
#else
    return ::unlink(path.c_str());
#endif
}

bool isNotExist(const base::Error& err) { return err.code == std::errc::no_such_file_or_directory; }

bool isWhiteSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point of the well-formed UTF-8 sequence s (nothing when it is not one).
std::optional<char32_t> decodeOne(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.size() == 1 && b(0) < 0x80) return b(0);
    char32_t c = 0;
    if (s.size() == 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80)
        c = char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    else if (s.size() == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
        c = char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    else
        return std::nullopt;  // not one sequence, or a four-byte one, which holds no white space
    // Overlong forms are not characters.
    if (c < (s.size() == 2 ? 0x80u : 0x800u)) return std::nullopt;
    return c;
}

// The size of the white-space character at the start (or the end) of s; 0 when there is none.
size_t spaceAtStart(std::string_view s) {
    for (size_t n = 1; n <= std::min<size_t>(3, s.size()); ++n)
        if (auto c = decodeOne(s.substr(0, n))) return isWhiteSpace(*c) ? n : 0;
    return 0;
}
size_t spaceAtEnd(std::string_view s) {
    for (size_t n = 1; n <= std::min<size_t>(3, s.size()); ++n)
        if (auto c = decodeOne(s.substr(s.size() - n))) return isWhiteSpace(*c) ? n : 0;
    return 0;
}

// Leading and trailing white space off, as Unicode counts it (U+00A0 and U+3000 included).
std::string_view trimSpace(std::string_view s) {
    while (size_t n = spaceAtStart(s)) s.remove_prefix(n);
    while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
    return s;
}

std::string parentFolder(const std::string& path) {
#ifdef _WIN32
    const size_t sep = path.find_last_of("/\\");
#else
    const size_t sep = path.find_last_of('/');
#endif
    if (sep == std::string::npos) return ".";
    if (sep == 0) return path.substr(0, 1);
    return path.substr(0, sep);
}

// A file created new under a random name beside the destination; removed when the object goes, unless
// it has been renamed onto the destination (then the name may already belong to another request's file).
class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty() && !renamed_) removeFile(path_);
    }

    base::Status create(const std::string& folder) {
        // A clash with another request's file is not an error: another name is drawn.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = platform::joinPath({folder, ".language-" + platform::randomDigits()});
            const int fd = openFile(candidate, O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                fd_ = fd;
                path_ = std::move(candidate);
                return {};
            }
            if (errno != EEXIST) return base::fail(base::systemError("open " + candidate, errno));
        }
        return base::fail("open: no unused temporary name in " + folder);
    }

    // Writes all bytes, then closes the file; the file is closed even when the write failed.
    base::Status writeAndClose(std::string_view bytes) {
        base::Status written;
        while (!bytes.empty()) {
            const auto n = ::write(fd_, bytes.data(), static_cast<unsigned>(bytes.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                written = base::fail(base::systemError("write " + path_, errno));
                break;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        const int closed = ::close(fd_);
        const int closeErr = errno;
        fd_ = -1;
        if (!written) return written;
        if (closed != 0) return base::fail(base::systemError("close " + path_, closeErr));
        return {};
    }

    base::Status renameOnto(const std::string& destination) {
        if (auto st = platform::renameReplace(path_, destination); !st) return st;
        renamed_ = true;
        return {};
    }

private:
    std::string path_;
    int fd_ = -1;
    bool renamed_ = false;
};

base::Status storeLanguage(const std::string& path, std::string_view tag) {
    const std::string folder = parentFolder(path);
    if (auto st = platform::makeDirs(folder, 0700); !st) return st;
    TempFile temp;
    if (auto st = temp.create(folder); !st) return st;
    if (auto st = temp.writeAndClose(tag); !st) return st;
    return temp.renameOnto(path);
}

void serveGet(http::ResponseWriter& w, const withLocaleFile& route) {
    // Bounded, and from a regular file only: the file may have been replaced by a link to a device, a
    // FIFO or a large file.
    auto contents = platform::readSmallFile(route.path, kMaxLanguageFileBytes);
    if (!contents && !isNotExist(contents.error())) {
        http::PlainError(w, "Could not read language", 500);
        return;
    }
    const std::string_view selected = contents ? trimSpace(*contents) : std::string_view{};
    std::string body = "{\"selected\":" + http::jsonQuote(selected) +
                       ",\"system\":" + http::jsonQuote(route.systemLanguage) + "}\n";
    w.Header().set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
}

void servePost(http::ResponseWriter& w, const http::Request& r, const withLocaleFile& route) {
    if (r.body.size() > kMaxTagBytes || !validLanguageTag(r.body)) {
        http::PlainError(w, "Invalid language", 400);
        return;
    }
    if (!storeLanguage(route.path, r.body)) {
        http::PlainError(w, "Could not save language", 500);
        return;
    }
    w.WriteHeader(204);
}

}  // namespace

bool validLanguageTag(std::string_view text) {
    return std::regex_match(text.begin(), text.end(), kLanguageTagPattern);
}

base::Result<std::string> languageFilePath() {
    auto config = platform::userConfigDir();
    if (!config) return base::fail(config.error());
    return platform::joinPath({*config, "Corvane", "OfflineDocs", "language"});
}

void withLocaleFile::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    if (r.path != kLocalePath) {
        next->ServeHTTP(w, r);
        return;
    }
    w.Header().set("Cache-Control", "no-store");
    if (!http::checkPrivateAccess(r, kEndpointName, r.method == "POST")) {
        http::PlainError(w, "Forbidden", 403);
        return;
    }
    if (r.method == "GET") {
        serveGet(w, *this);
    } else if (r.method == "POST") {
        servePost(w, r, *this);
    } else {
        w.Header().set("Allow", "GET, POST");
        http::PlainError(w, "Method not allowed", 405);
    }
}

http::HandlerPtr WithLocaleFile(http::HandlerPtr next, std::string path, std::string systemLanguage) {
    return std::make_shared<withLocaleFile>(std::move(next), std::move(path), std::move(systemLanguage));
}

http::HandlerPtr WithLocale(http::HandlerPtr next, std::string systemLanguage) {
    auto path = languageFilePath();
    if (!path) return next;
    return WithLocaleFile(std::move(next), std::move(*path), std::move(systemLanguage));
}

}  // namespace docprefs
