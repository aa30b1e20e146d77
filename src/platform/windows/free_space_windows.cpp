// Free space on the volume that holds a path.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace platform {

base::Result<std::uint64_t> freeSpace(const std::string& path) {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(win::wide(path).c_str(), &available, nullptr, nullptr))
        return base::fail(win::lastError("free space " + path));
    return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace platform
