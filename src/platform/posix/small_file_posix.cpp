// Bounded reads of small files that a user or another program may have replaced by something else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {

base::Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it changes nothing for a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::fail(base::systemError("open " + path, errno));
    auto fail = [&](base::Error err) {
        ::close(fd);
        return base::fail(std::move(err));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(base::systemError("stat " + path, errno));
    if (!S_ISREG(st.st_mode)) return fail(base::makeError("read " + path + ": not a regular file"));
    // The size may change while we read: read one byte past the limit to tell a longer file.
    std::string data(limit + 1, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(base::systemError("read " + path, errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > limit) return base::fail(base::systemError("read " + path, EFBIG));
    data.resize(got);
    return data;
}

}  // namespace platform
