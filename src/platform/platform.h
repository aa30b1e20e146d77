// The few services that differ between operating systems. Implemented in posix/ and windows/.
//
// Paths are UTF-8 std::string everywhere above this layer; the Windows side converts them to wide text
// (and back, for names it lists) inside its own files, so that folder names such as "文档" or "Документы"
// work through every call. Errors carry the system's error code; the text names the operation and the
// path ("open /x/y: No such file or directory").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform {

// Opens a URL in the user's default browser without waiting for it. The opener program is looked up on
// the executable search path only, never in the current folder.
base::Status openBrowser(const std::string& url);

// The system's wording of one of its error numbers (errno; a Win32 or Winsock code on Windows), as UTF-8.
std::string systemErrorText(int code);

// True when the error is, or wraps, the system's "address already in use".
bool isAddrInUse(const base::Error& err);

// True when a listen failed because the system keeps the port from this program: on Windows WSAEACCES, which
// a port range excluded for Hyper-V or WSL gives, and another account's exclusive listener on it. Always false
// on POSIX systems, whose EACCES means a privileged port.
bool isAddrReserved(const base::Error& err);

// Calls the function (on a thread of its own) at every interrupt: Ctrl+C or SIGTERM. A later call replaces
// the function; there is one watch per process. Where the system cannot start the watch's thread (POSIX,
// under a task limit), an interrupt ends the process with status 0 instead.
void watchInterrupt(std::function<void()> onInterrupt);

// The program's command-line arguments after its name, as UTF-8 (Windows hands main() ANSI text).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Standard output and error pass bytes unchanged (Windows would turn "\n" into "\r\n").
void useBinaryStandardStreams();

// Writes the bytes to standard error's descriptor without stdio, so that a write that blocks holds no stdio
// lock that the end of the process takes. The descriptor is the stream's, which a program may have reopened
// (onto the console, say). Returns how many of the bytes are done with: all of them once they are out or
// were lost to an error (a broken pipe, a closed descriptor: the program goes on); fewer when the
// descriptor would block, the rest for the caller to try again (the bytes before it are out).
std::size_t writeToStandardError(std::string_view bytes);

// Has notice(value) called once when the calling thread ends; each call adds a notice. A notice must not
// use the thread's thread-local objects. On Windows the system runs the notices, from a fiber-local slot's
// callback: mingw-w64 runs a thread-local object's destructor after the thread's storage may have been
// freed (page faults when short-lived threads ended under Wine), so thread-locals that must do something
// at a thread's end are plain values with a notice. On POSIX a thread-local's destructor runs them.
void atThreadEnd(void (*notice)(void* value), void* value);

// A write to a pipe or socket whose reader has gone fails with an error instead of ending the process
// (POSIX: SIGPIPE is ignored, process-wide; Windows has no such signal). Called first thing in main.
void keepRunningOnBrokenPipes();

// Raises the soft limit of open descriptors to the hard one (POSIX; as Go's runtime does at start), so that
// a server with many connections does not stop at the usual 1,024. Nothing on Windows.
void raiseOpenFileLimit();

// The processors this process may run on (at least 1).
unsigned usableCores();

// The user's cache and configuration folders as the system names them ($XDG_CACHE_HOME or ~/.cache,
// $XDG_CONFIG_HOME or ~/.config; LocalAppData and AppData on Windows).
base::Result<std::string> userCacheDir();
base::Result<std::string> userConfigDir();

// Ends the process at once with the status, running none of the process's clean-ups: what must be kept is
// written first. On Windows, ExitProcess stops the other threads wherever they are and then runs clean-ups
// that can wait for ever on a lock a stopped thread held; the process is terminated instead.
[[noreturn]] void exitNow(int status);

// The full path of the running executable.
base::Result<std::string> executablePath();

// The path separator of the platform, and a join with it.
char pathSeparator();
std::string joinPath(std::initializer_list<std::string_view> parts);
// Whether a name holds a character besides '/' that the system reads as a separator or a drive ('\\' and
// ':' on Windows, none on POSIX): as part of a path, such a name would name another file than it seems to.
bool hasSystemSeparator(std::string_view name);
// The folder part of a path ("." for a bare name); either separator counts on Windows.
std::string parentFolder(const std::string& path);

// Random decimal digits for unique file names.
std::string randomDigits();

// True when the error says that the path (or a folder on the way to it) does not exist.
bool isNotFound(const base::Error& err);

// What a call does where the path itself names a link: a symbolic link, and on Windows a junction or any
// other reparse point. Folders on the way to the path are followed either way; callers that must not leave
// a folder of their own make sure of those first (makeOwnFolder).
enum class Links { follow, refuse };

// Permission bits of a new file on POSIX, before the umask: kPrivateFile for the user's own files,
// kSharedFile for files that other users (a web server) read. Windows ignores them: a new file takes the
// access list of its folder.
inline constexpr int kPrivateFile = 0600;
inline constexpr int kSharedFile = 0666;

// An open file that closes itself when it goes. Moved, never copied. Files are not inherited by child
// processes.
//
// On Windows every file is opened sharing reading and deletion (FILE_SHARE_READ | FILE_SHARE_DELETE, no
// FILE_SHARE_WRITE): while the active package is open for positioned reads, another reader may open it too
// and an install may rename a new package over its name or remove it, as on POSIX.
class File {
public:
    File() = default;  // no file: every call but close fails
    ~File();           // closes, ignoring the close error (call close to see it)
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Creates the file for reading and writing with the permission bits `mode` (less the umask). An
    // existing file of that name (or a link, even a dangling one) is never opened: that is an error whose
    // code is std::errc::file_exists (O_CREAT | O_EXCL; CREATE_NEW on Windows, whose ERROR_FILE_EXISTS the
    // Windows side reports with that generic code too, so that createUnique can draw again).
    static base::Result<File> createNew(const std::string& path, int mode = kPrivateFile);
    // Creates a new file named `prefix` + random digits in the folder, drawing another name while the
    // drawn one exists. The path comes back with path().
    static base::Result<File> createUnique(const std::string& folder, std::string_view prefix,
                                           int mode = kPrivateFile);
    // Opens an existing regular file for reading only. Anything else the path names (a folder, a device,
    // a FIFO, a socket, and with Links::refuse a link) is refused, and opening never waits (a FIFO
    // without a writer).
    static base::Result<File> openForReading(const std::string& path, Links links = Links::follow);
    // Opens an existing regular file for reading and writing, with the position at its end, so that
    // writes add to it (a download that goes on). A link is not followed; anything but a regular file is
    // refused without waiting (OPEN_EXISTING with the sharing above on Windows).
    static base::Result<File> openForAppending(const std::string& path);

    bool isOpen() const { return handle_ != kNoHandle; }
    const std::string& path() const { return path_; }

    // Reads up to `size` bytes at the file position and moves it; 0 at the end of the file.
    base::Result<std::size_t> read(char* into, std::size_t size);
    // Writes all bytes at the file position and moves it.
    base::Status write(std::string_view bytes);
    // Reads exactly `size` bytes at the offset, whatever the file position, so that any number of threads
    // may read one file at once (pread; ReadFile with an OVERLAPPED offset on Windows, which also moves the
    // position there: a file read by offset is read only by offset). Reading past the end is an error.
    base::Status readAt(std::uint64_t offset, char* into, std::size_t size) const;
    // Moves the file position to the offset from the start.
    base::Status seek(std::uint64_t offset);
    base::Result<std::uint64_t> size() const;
    // Flushes the file's data and size to stable storage (fsync; FlushFileBuffers on Windows), so that a
    // power loss after it returns keeps what was written.
    base::Status sync();
    // Closes the file and reports the system's close error (on some file systems the first report of a
    // failed write). Closing a closed file does nothing.
    base::Status close();

private:
    static constexpr std::intptr_t kNoHandle = -1;  // also INVALID_HANDLE_VALUE on Windows
    File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

    std::intptr_t handle_ = kNoHandle;  // a file descriptor, or a HANDLE on Windows
    std::string path_;
};

// Creates the folder and any missing parents, each readable only by the user (0700 on POSIX). Links on
// the way, the path's own included, are followed (a cache folder moved to another disk).
base::Status makeDirs(const std::string& path);

// Makes the path (whose parent must exist) a real folder of ours, readable only by the user: an existing
// folder is kept; anything else under that name (a file, a link or junction to anywhere) is removed as an
// entry of its own, never followed, and the folder made in its place.
base::Status makeOwnFolder(const std::string& path);

// Creates a new, empty folder named `prefix` + random digits in `parent` (which must exist), readable
// only by the user. An existing folder is never taken: two callers, in this process or another, never
// get the same one. The new folder's path comes back.
base::Result<std::string> makeUniqueFolder(const std::string& parent, std::string_view prefix);

// One entry of a folder: its name (UTF-8) and whether the entry itself is a folder. A link is not
// followed: a link to a folder is not a folder.
struct FolderEntry {
    std::string name;
    bool isFolder = false;
};
// The entries of a folder, without "." and "..", in no particular order. With Links::refuse a path that
// is itself a link is an error, not listed.
base::Result<std::vector<FolderEntry>> listFolder(const std::string& path, Links links = Links::follow);

// Whether the path names a folder, a link to one included; a missing path is an error that isNotFound
// recognises.
base::Result<bool> isFolder(const std::string& path);

// The time the file or folder was last modified.
base::Result<std::chrono::system_clock::time_point> modifiedTime(const std::string& path);

// Renames a file onto another name in the same folder tree in one step, replacing an existing file: a
// reader of `to` finds the old file or the new one, never neither (rename; MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows). On failure both names are as they were.
base::Status renameReplace(const std::string& from, const std::string& to);

// Flushes a folder's entries (renames and new names in it) to stable storage. POSIX needs it after a
// rename for the new name to survive a power loss; on Windows it does nothing, since renameReplace there
// passes MOVEFILE_WRITE_THROUGH and returns only once the rename is on disk.
base::Status syncFolder(const std::string& path);

// Writes a whole file so that its path holds the old contents or the new ones, also after a crash or a
// power loss, never a part: the bytes go into a new file with a temporary name beside the destination,
// which is flushed to stable storage, closed, renamed onto the destination, and (on POSIX) the folder is
// flushed. On any failure the destination is untouched and the temporary file is gone.
base::Status writeFileSafely(const std::string& path, std::string_view bytes, int mode = kPrivateFile);

// The bytes that this user may still write on the volume that holds the path (an existing file or
// folder): statvfs's f_bavail blocks of f_frsize on POSIX; GetDiskFreeSpaceExW's "available to the caller"
// on Windows, which counts the user's disk quota. Space reserved for the administrator is not counted.
// The answer is a snapshot: another program may take the space a moment later.
base::Result<std::uint64_t> freeSpace(const std::string& path);

// Reads a small regular file whole: at most `limit` bytes. A longer file, and anything that is not a
// regular file, is an error (as openForReading); a missing file is an error that isNotFound recognises.
base::Result<std::string> readSmallFile(const std::string& path, std::size_t limit, Links links = Links::follow);

// Removes a file; a missing one is no error. On Windows a file that is still open elsewhere (opened with
// the sharing above) loses its name at once where the system offers POSIX deletion semantics, else when
// its last handle closes; callers close their own files before removing them or their folder.
base::Status removeFile(const std::string& path);
// Removes a file or a folder with everything in it, without following links (on Windows a link or
// junction is removed, not entered); a missing path is no error.
base::Status removeAll(const std::string& path);

// A new folder that this process works in, held as in use until it goes: the hold is the system's
// advisory lock (flock on the folder on POSIX; on Windows a file in it open without sharing), so it ends
// with the process however that ends, and another process tells an abandoned folder from a live one with
// removeUnheldFolder. Moved, never copied.
class HeldFolder {
public:
    HeldFolder() = default;
    ~HeldFolder();  // remove()
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Creates a folder named `prefix` + random digits in `parent` (as makeUniqueFolder) and holds it. A
    // folder that another process removed before the hold was in place is drawn again.
    static base::Result<HeldFolder> make(const std::string& parent, std::string_view prefix);
    const std::string& path() const { return path_; }
    // Ends the hold and removes the folder with everything in it (close the files in it first), ignoring
    // errors. Does nothing for an empty HeldFolder.
    void remove();

private:
    std::intptr_t handle_ = -1;  // the held descriptor, or the HANDLE of the hold file on Windows
    std::string path_;
};

// Removes the folder with everything in it, links as entries, unless a live process holds it as a
// HeldFolder. True when it was removed (or was gone), false while it is held.
base::Result<bool> removeUnheldFolder(const std::string& path);

// SHA-256 digest computed in pieces (OpenSSL's EVP on POSIX, CNG's BCrypt calls on Windows).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    std::string hexDigest();  // 64 lower-case hexadecimal digits; ends the computation

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
