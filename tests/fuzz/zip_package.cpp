// The zip reader on arbitrary bytes: the end records, the central directory with its extra fields, the
// name index and every entry's read. Linked with the zip library alone (the content store's rules over the
// entries are plain checks of the fields read here).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zip/zip.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "zip_package: %s\n", what);
    std::abort();
}

// One file in memory, rewritten for every input; the reader opens it by name like any package.
const std::string& archivePath() {
    static const std::string path = [] {
        int fd = memfd_create("fuzz-package.zip", 0);
        if (fd < 0) fault("memfd_create failed");
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void writeArchive(const std::uint8_t* data, std::size_t size) {
    int fd = std::stoi(archivePath().substr(sizeof "/proc/self/fd/" - 1));
    if (ftruncate(fd, 0) != 0) fault("ftruncate failed");
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) fault("pwrite failed");
        done += static_cast<std::size_t>(n);
    }
}

void readEverything(const zip::Package& pkg, std::uint64_t fileSize) {
    for (const auto& e : pkg.entries()) {
        auto data = pkg.readEntry(e);
        if (data && data->size() != e.uncompressedSize) fault("entry read with a size other than recorded");
        if (data && data->size() > fileSize) fault("entry larger than the archive");
        auto f = pkg.open(e.name);
        if (!f) continue;
        auto info = (*f)->stat();
        if (!info) fault("an open entry cannot be stated");
        auto bytes = (*f)->readAll();
        if (info->isDir) {
            if (bytes) fault("a folder reads as a file");
        } else if (bytes && bytes->size() != info->size) {
            fault("a file reads with a size other than it states");
        }
        // Folders implied by the name.
        for (std::size_t slash = e.name.rfind('/'); slash != std::string::npos && slash > 0;
             slash = e.name.rfind('/', slash - 1))
            (void)pkg.open(std::string_view(e.name).substr(0, slash));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    writeArchive(data, size);
    const std::string& path = archivePath();

    if (auto pkg = zip::openArchive(path)) {
        if ((*pkg)->loadDirectory()) readEverything(**pkg, size);
        (*pkg)->close();
    }
    return 0;
}
