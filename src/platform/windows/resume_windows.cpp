// The calls that resumed downloads and the free-space check of the update layer need on Windows: a file
// opened again to add to it, and the space left on a volume.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace platform {

base::Status win::refuseUnlessPlainFile(void* handle, const std::string& path) {
    HANDLE f = static_cast<HANDLE>(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(f, &info)) return base::fail(win::lastError("stat " + path));
    if (::GetFileType(f) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return base::fail("open " + path + ": not a regular file");
    return {};
}

base::Result<File> File::openForAppending(const std::string& path) {
    // As the other opens: overlapped, sharing reading and deletion. A reparse point (a link) is opened
    // as itself and then refused below, like anything else that is not a plain file.
    HANDLE f = ::CreateFileW(win::wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) return base::fail(win::lastError("open " + path));
    File file(reinterpret_cast<std::intptr_t>(f), path);
    if (auto st = win::refuseUnlessPlainFile(f, path); !st) return base::fail(st.error());
    auto size = file.Size();
    if (!size) return base::fail(size.error());
    if (auto st = file.seek(*size); !st) return base::fail(st.error());
    return file;
}

base::Result<std::uint64_t> freeSpace(const std::string& path) {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(win::wide(path).c_str(), &available, nullptr, nullptr))
        return base::fail(win::lastError("free space " + path));
    return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace platform
