// The calls that are the same on every system: random names, the file calls built from those each system
// implements, and the moves of a held folder.
#include <random>
#include <utility>

#include "platform/platform.h"

namespace platform {
namespace {

// The last part of a path, after its folder.
std::string fileName(const std::string& path) {
    const std::size_t sep = path.find_last_of(pathSeparator() == '/' ? "/" : "/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

}  // namespace

std::string randomDigits() {
    static thread_local std::mt19937_64 gen(std::random_device{}());
    return std::to_string(gen() % 10000000000ULL);
}

base::Result<File> File::createUnique(const std::string& folder, std::string_view prefix, int mode) {
    for (;;) {
        auto file = createNew(joinPath({folder, std::string(prefix) + randomDigits()}), mode);
        if (file || file.error().code != std::errc::file_exists) return file;
    }
}

HeldFolder::~HeldFolder() { remove(); }

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::exchange(other.path_, {})) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        remove();
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

base::Result<std::string> readSmallFile(const std::string& path, std::size_t limit, Links links) {
    auto file = File::openForReading(path, links);
    if (!file) return base::fail(file.error());
    // The size may change while we read: read one byte past the limit to tell a longer file.
    std::string data(limit + 1, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        auto n = file->read(data.data() + got, data.size() - got);
        if (!n) return base::fail(n.error());
        if (*n == 0) break;
        got += *n;
    }
    if (got > limit) return base::fail(base::systemError("read " + path, std::make_error_code(std::errc::file_too_large)));
    data.resize(got);
    return data;
}

base::Status writeFileSafely(const std::string& path, std::string_view bytes, int mode) {
    const std::string folder = parentFolder(path);
    // A dot first: listings that skip hidden files skip a temporary file left by a killed process.
    auto temp = File::createUnique(folder, "." + fileName(path) + "-", mode);
    if (!temp) return base::fail(temp.error());
    const std::string tempPath = temp->path();
    base::Status st = temp->write(bytes);
    if (st) st = temp->sync();
    base::Status closed = temp->close();
    if (st && !closed) st = closed;
    if (st) st = renameReplace(tempPath, path);
    if (!st) {
        (void)removeFile(tempPath);
        return st;
    }
    return syncFolder(folder);
}

}  // namespace platform
