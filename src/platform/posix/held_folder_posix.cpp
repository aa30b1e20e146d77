// Folders held as in use on POSIX: an exclusive flock on a descriptor of the folder itself. The system drops
// the lock with the descriptor, so a killed process holds nothing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/platform.h"

namespace platform {
namespace {

// A descriptor of the folder itself, never of a link's target.
int openFolder(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int lockFolder(int f, int how) {
    int rc;
    while ((rc = ::flock(f, how)) != 0 && errno == EINTR) {
    }
    return rc;
}

}  // namespace

base::Result<HeldFolder> HeldFolder::make(const std::string& parent, std::string_view prefix) {
    for (;;) {
        auto path = makeUniqueFolder(parent, prefix);
        if (!path) return base::fail(path.error());
        HeldFolder held;
        const int f = openFolder(*path);
        if (f < 0) {
            if (errno == ENOENT) continue;  // a scan took it before the hold: draw again
            return base::fail(base::systemError("open " + *path, errno));
        }
        held.handle_ = f;
        held.path_ = *path;
        // Waits only while a scan that found the folder unheld removes it.
        if (lockFolder(f, LOCK_EX) != 0) return base::fail(base::systemError("lock " + *path, errno));
        // Still the folder under its name? Else a scan removed it while we waited: draw again.
        struct stat named {}, opened {};
        if (::lstat(path->c_str(), &named) == 0 && ::fstat(f, &opened) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            return held;
        held.path_.clear();  // not ours any more: nothing to remove
    }
}

void HeldFolder::remove() {
    if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
    if (!path_.empty()) (void)removeAll(std::exchange(path_, {}));
}

base::Result<bool> removeUnheldFolder(const std::string& path) {
    const int f = openFolder(path);
    if (f < 0) {
        if (errno == ENOENT) return true;
        if (errno != ENOTDIR && errno != ELOOP) return base::fail(base::systemError("open " + path, errno));
        // Not a folder (a link, a file): removed as an entry.
        if (auto st = removeAll(path); !st) return base::fail(st.error());
        return true;
    }
    if (lockFolder(f, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(f);
        if (err == EWOULDBLOCK) return false;
        return base::fail(base::systemError("lock " + path, err));
    }
    // Held by us while it goes, so that an install that opened it just now sees it gone and draws again.
    base::Status removed = removeAll(path);
    ::close(f);
    if (!removed) return base::fail(removed.error());
    return true;
}

}  // namespace platform
