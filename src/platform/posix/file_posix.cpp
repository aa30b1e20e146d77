// Files and folders on POSIX: descriptors opened with O_CLOEXEC, every call retried on EINTR.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/platform.h"

namespace platform {
namespace {

// Maps the platform layer's file and folder calls onto system calls and turns errno into errors
// that name the operation and the path. An open File owns one descriptor, kept in a wider integer
// and narrowed here for each call; moving hands it on and closing gives it up. The open calls wrap
// the raw descriptor in a File before checking it, so a refused file is closed on return. Removal
// runs through one recursive walk that lists each folder, clears its entries and then removes the
// folder itself.
int fd(std::intptr_t handle) { return static_cast<int>(handle); }

// The caller hands errno over as a value, so building the text here cannot change the number
// reported.
base::Result<File> fail(const std::string& op, const std::string& path, int err) {
    return base::fail(base::systemError(op + " " + path, err));
}

// Removes a folder's contents and then the folder, without following links.
base::Status removeTree(const std::string& path) {
    // lstat looks at the entry itself, so a link to a folder takes the unlink branch below and its
    // target stays.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A path that is already gone counts as removed, so entries that vanish during the walk do
        // not stop it.
        if (errno == ENOENT) return {};
        return base::fail(base::systemError("remove " + path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
        // Refused should the folder have become a link since the lstat: its target is never entered.
        auto entries = listFolder(path, Links::refuse);
        if (!entries) return base::fail(entries.error());
        // rmdir takes empty folders only, so the contents go first. The first failure ends the
        // walk, and what was removed before it stays removed.
        for (const FolderEntry& e : *entries)
            if (auto removed = removeTree(path + "/" + e.name); !removed) return removed;
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::systemError("remove " + path, errno));
        return {};
    }
    return removeFile(path);
}

}  // namespace

File::~File() {
    if (isOpen()) ::close(fd(handle_));
}

// The source is left with kNoHandle, so its destructor does not close the descriptor that now
// belongs here.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (isOpen()) ::close(fd(handle_));
        handle_ = std::exchange(other.handle_, kNoHandle);
        path_ = std::move(other.path_);
    }
    return *this;
}

base::Result<File> File::createNew(const std::string& path, int mode) {
    // O_EXCL with O_CREAT also refuses a symbolic link, dangling or not.
    int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    // EEXIST has to arrive as std::errc::file_exists: it is the one error on which createUnique
    // draws another name.
    if (f < 0) return fail("open", path, errno);
    return File(f, path);
}

base::Result<File> File::openForReading(const std::string& path, Links links) {
    // O_NONBLOCK: a FIFO put in the file's place must not hold the open; reads of a regular file ignore it.
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (f < 0) return fail("open", path, errno);
    File file(f, path);
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the file opened even if the
    // name is replaced meanwhile.
    if (::fstat(f, &st) != 0) return fail("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return base::fail("open " + path + ": not a regular file");
    return file;
}

base::Result<File> File::openForAppending(const std::string& path) {
    // O_NOFOLLOW: the file we add to is the one that was written under this name, never a link's target.
    int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (f < 0) return fail("open", path, errno);
    File file(f, path);
    struct stat st {};
    if (::fstat(f, &st) != 0) return fail("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return base::fail("open " + path + ": not a regular file");
    // The position is set once, without O_APPEND: in a file of 1000 bytes the first write lands at
    // offset 1000, and a later seek moves the writes with it.
    if (::lseek(f, 0, SEEK_END) < 0) return fail("seek", path, errno);
    return file;
}

// One successful system call per request, so fewer bytes than asked may come back before the end.
// Callers that need more loop until 0, as readSmallFile does.
base::Result<std::size_t> File::read(char* into, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd(handle_), into, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::fail(base::systemError("read " + path_, errno));
    }
}

base::Status File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::systemError("write " + path_, errno));
        }
        // The system may take only part: if 4 of 10 bytes go out, the next turn offers the
        // remaining 6. After an error, the parts already written stay in the file.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

base::Status File::readAt(std::uint64_t offset, char* into, std::size_t size) const {
    while (size > 0) {
        ssize_t n = ::pread(fd(handle_), into, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::systemError("read " + path_, errno));
        }
        // Bytes are still owed here, so the end of the file is an error, not a short result.
        if (n == 0) return base::fail("read " + path_ + ": unexpected EOF");
        // All three advance together: 100 bytes wanted at 4000 with 60 delivered leaves 40 to read
        // at 4060.
        into += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

base::Status File::seek(std::uint64_t offset) {
    if (::lseek(fd(handle_), static_cast<off_t>(offset), SEEK_SET) < 0)
        return base::fail(base::systemError("seek " + path_, errno));
    return {};
}

base::Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(fd(handle_), &st) != 0) return base::fail(base::systemError("stat " + path_, errno));
    return static_cast<std::uint64_t>(st.st_size);
}

base::Status File::sync() {
    if (::fsync(fd(handle_)) != 0) return base::fail(base::systemError("sync " + path_, errno));
    return {};
}

base::Status File::close() {
    if (!isOpen()) return {};
    // The descriptor is gone after close, even when it reports an error (EINTR included): never retried.
    if (::close(fd(std::exchange(handle_, kNoHandle))) != 0) return base::fail(base::systemError("close " + path_, errno));
    return {};
}

base::Status makeDirs(const std::string& path) {
    if (path.empty()) return base::fail("mkdir: empty path");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return base::fail(base::systemError("mkdir " + path, ENOTDIR));
    }
    size_t slash = path.find_last_of('/');
    // For "/a/b/c" the calls go up to the nearest existing folder, then create downwards. A slash
    // at index 0 means the parent is the root; cutting there would pass on an empty path, which is
    // refused above.
    if (slash != std::string::npos && slash > 0) {
        if (auto parent = makeDirs(path.substr(0, slash)); !parent) return parent;
    }
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::systemError("mkdir " + path, errno));
    return {};
}

base::Status makeOwnFolder(const std::string& path) {
    // A few rounds, should another process put something in the way again meanwhile.
    for (int round = 0;; ++round) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return {};
            if (auto removed = removeFile(path); !removed) return removed;  // a link or a file: the entry goes
        } else if (errno != ENOENT) {
            return base::fail(base::systemError("mkdir " + path, errno));
        }
        if (::mkdir(path.c_str(), 0700) == 0) return {};
        // Something took the name after the check, so look again. Rounds 0 to 3 allow four
        // attempts before EEXIST is reported.
        if (errno != EEXIST || round == 3) return base::fail(base::systemError("mkdir " + path, errno));
    }
}

base::Result<std::string> makeUniqueFolder(const std::string& parent, std::string_view prefix) {
    for (;;) {
        std::string path = joinPath({parent, std::string(prefix) + randomDigits()});
        // mkdir tests and creates in one step, so of two callers drawing the same digits one gets
        // EEXIST and draws again.
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST) return base::fail(base::systemError("mkdir " + path, errno));
    }
}

base::Result<std::vector<FolderEntry>> listFolder(const std::string& path, Links links) {
    const int f = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (f < 0) return base::fail(base::systemError("open " + path, errno));
    DIR* dir = ::fdopendir(f);
    if (!dir) {
        // A failed fdopendir leaves the descriptor with us, and closing it may overwrite errno.
        // After success, closedir closes it.
        const int err = errno;
        ::close(f);
        return base::fail(base::systemError("open " + path, err));
    }
    std::vector<FolderEntry> out;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) break;
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {  // some file systems do not say: ask for the entry itself
            struct stat st {};
            // An entry that cannot be examined is still listed, as not a folder.
            isFolder = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(FolderEntry{std::move(name), isFolder});
    }
    int err = errno;
    ::closedir(dir);
    // A failure partway discards the names gathered so far, so a caller never takes a partial list
    // for a whole one.
    if (err != 0) return base::fail(base::systemError("readdir " + path, err));
    return out;
}

base::Result<bool> isFolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::fail(base::systemError("stat " + path, errno));
    return S_ISDIR(st.st_mode);
}

base::Result<std::chrono::system_clock::time_point> modifiedTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::fail(base::systemError("stat " + path, errno));
    // Both times count from the Unix epoch, so 5 s and 250,000,000 ns give 5.25 s. The cast is
    // needed where the clock's tick is coarser than a nanosecond.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

base::Status renameReplace(const std::string& from, const std::string& to) {
    // rename works within one file system; across two it fails with EXDEV, and nothing is copied
    // instead.
    if (::rename(from.c_str(), to.c_str()) != 0)
        return base::fail(base::systemError("rename " + from + " " + to, errno));
    return {};
}

base::Status syncFolder(const std::string& path) {
    int f = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f < 0) return base::fail(base::systemError("open " + path, errno));
    int rc = ::fsync(f);
    // Saved before close, which may overwrite it.
    int err = errno;
    ::close(f);
    if (rc != 0) return base::fail(base::systemError("sync " + path, err));
    return {};
}

base::Status removeFile(const std::string& path) {
    // unlink removes the name itself, so a link goes and its target stays.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::systemError("remove " + path, errno));
    return {};
}

base::Status removeAll(const std::string& path) { return removeTree(path); }

}  // namespace platform
