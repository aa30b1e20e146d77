// Folders held as in use on Windows: a file ".in-use" inside the folder, open without sharing for as long
// as the folder is held. The system closes the handle when the process ends, killed or not; another
// process that can open the file without sharing knows that nobody holds the folder.
#include <windows.h>

#include <utility>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

// Named to sort first, so that a removal that meets a live hold stops before the folder's other files.
std::wstring holdFile(const std::string& folder) { return win::wide(joinPath({folder, ".in-use"})); }

HANDLE openHold(const std::string& folder, DWORD disposition) {
    return ::CreateFileW(holdFile(folder).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

base::Result<HeldFolder> HeldFolder::make(const std::string& parent, std::string_view prefix) {
    for (int round = 0;; ++round) {
        auto path = makeUniqueFolder(parent, prefix);
        if (!path) return base::fail(path.error());
        HANDLE f = openHold(*path, CREATE_NEW);
        if (f != INVALID_HANDLE_VALUE) {
            HeldFolder held;
            held.handle_ = reinterpret_cast<std::intptr_t>(f);
            held.path_ = std::move(*path);
            return held;
        }
        // A scan that found the folder unheld removed it (or is removing it) before the hold: draw again.
        const DWORD err = ::GetLastError();
        if ((err != ERROR_PATH_NOT_FOUND && err != ERROR_ACCESS_DENIED) || round == 10)
            return base::fail(win::systemError("open " + *path, err));
    }
}

void HeldFolder::remove() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
    if (!path_.empty()) (void)removeAll(std::exchange(path_, {}));
}

base::Result<bool> removeUnheldFolder(const std::string& path) {
    const DWORD attrs = ::GetFileAttributesW(win::wide(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
        return base::fail(win::systemError("open " + path, err));
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        HANDLE f = openHold(path, OPEN_EXISTING);
        if (f == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) return false;
        if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
    }
    // Unheld, or not a folder at all (a link goes as an entry). A hold taken meanwhile keeps its file open
    // without sharing, so the removal fails there and the folder stays.
    if (auto st = removeAll(path); !st) return base::fail(st.error());
    return true;
}

}  // namespace platform
