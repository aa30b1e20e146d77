// Free space on the volume that holds a path.
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {

base::Result<std::uint64_t> freeSpace(const std::string& path) {
    struct statvfs st {};
    while (::statvfs(path.c_str(), &st) != 0) {
        if (errno != EINTR) return base::fail(base::systemError("statvfs " + path, errno));
    }
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace platform
