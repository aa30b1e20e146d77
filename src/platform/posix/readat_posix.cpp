// Positioned reads on a shared read-only file (pread: no shared file position).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {

base::Result<FileHandle> openForReading(const std::string& path) {
    // O_NONBLOCK: a FIFO put in the file's place must not hold the open; reads of a regular file ignore it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::fail(base::systemError("open " + path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return base::fail("open " + path + ": not a regular file");
    }
    return static_cast<FileHandle>(fd);
}

base::Result<std::uint64_t> fileSize(FileHandle file) {
    struct stat st {};
    if (::fstat(static_cast<int>(file), &st) != 0) return base::fail(base::systemError("stat", errno));
    return static_cast<std::uint64_t>(st.st_size);
}

base::Status readAt(FileHandle file, std::uint64_t offset, char* into, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::pread(static_cast<int>(file), into, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::systemError("read", errno));
        }
        if (n == 0) return base::fail("unexpected EOF");
        into += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

void closeFile(FileHandle file) { ::close(static_cast<int>(file)); }

}  // namespace platform
