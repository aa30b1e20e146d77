// The running executable's own path, from the kernel's view of this process, and its end.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/platform.h"

namespace platform {

base::Result<std::string> executablePath() {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::fail(base::systemError("readlink /proc/self/exe", errno));
    if (static_cast<size_t>(n) == buf.size()) return base::fail("readlink /proc/self/exe: path too long");
    buf.resize(static_cast<size_t>(n));
    return buf;
}

void exitNow(int status) { std::_Exit(status); }

}  // namespace platform
