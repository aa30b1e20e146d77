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
std::string SystemErrorText(int code);

// True when the error is, or wraps, the system's "address already in use".
bool isAddrInUse(const base::Error& err);

// Calls the function (on a thread of its own) at every interrupt: Ctrl+C or SIGTERM. A later call replaces
// the function; there is one watch per process. Where the system cannot start the watch's thread (POSIX,
// under a task limit), an interrupt ends the process with status 0 instead.
void watchInterrupt(std::function<void()> onInterrupt);

// The program's command-line arguments after its name, as UTF-8 (Windows hands main() ANSI text).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Standard output and error pass bytes unchanged (Windows would turn "\n" into "\r\n").
void UseBinaryStandardStreams();

// A write to a pipe or socket whose reader has gone fails with an error instead of ending the process
// (POSIX: SIGPIPE is ignored, process-wide; Windows has no such signal). Called first thing in main.
void KeepRunningOnBrokenPipes();

// Raises the soft limit of open descriptors to the hard one (POSIX; as Go's runtime does at start), so that
// a server with many connections does not stop at the usual 1,024. Nothing on Windows.
void raiseOpenFileLimit();

// The processors this process may run on (at least 1).
unsigned usableCores();

// The user's cache and configuration folders as the system names them ($XDG_CACHE_HOME or ~/.cache,
// $XDG_CONFIG_HOME or ~/.config; LocalAppData and AppData on Windows).
base::Result<std::string> UserCacheDir();
base::Result<std::string> UserConfigDir();

// The path separator of the platform, and a join with it.
char PathSeparator();
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The folder part of a path ("." for a bare name); either separator counts on Windows.
std::string ParentFolder(const std::string& path);

// Random decimal digits for unique file names.
std::string RandomDigits();

// True when the error says that the path (or a folder on the way to it) does not exist.
bool IsNotFound(const base::Error& err);

// An open file that closes itself when it goes. Moved, never copied. Files are not inherited by child
// processes.
//
// On Windows every file is opened sharing reading and deletion (FILE_SHARE_READ | FILE_SHARE_DELETE, no
// FILE_SHARE_WRITE): while the active package is open for positioned reads, another reader may open it too
// and an install may rename a new package over its name or remove it, as on POSIX.
class File {
public:
    File() = default;  // no file: every call but Close fails
    ~File();           // closes, ignoring the close error (call Close to see it)
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Creates the file for reading and writing, readable only by the user (0600 on POSIX). An existing
    // file of that name (or a link, even a dangling one) is never opened: that is an error whose code
    // is std::errc::file_exists (O_CREAT | O_EXCL; CREATE_NEW on Windows, whose ERROR_FILE_EXISTS the
    // Windows side reports with that generic code too, so that CreateUnique can draw again).
    static base::Result<File> CreateNew(const std::string& path);
    // Creates a new file named `prefix` + random digits in the folder, drawing another name while the
    // drawn one exists. The path comes back with Path().
    static base::Result<File> CreateUnique(const std::string& folder, std::string_view prefix);
    // Opens an existing regular file for reading only. Anything else the path names (a folder, a device,
    // a FIFO, a socket) is refused, and opening never waits (a FIFO without a writer).
    static base::Result<File> OpenForReading(const std::string& path);
    // Opens an existing regular file for reading and writing, with the position at its end, so that
    // writes add to it (a download that goes on). A link is not followed; anything but a regular file is
    // refused without waiting (OPEN_EXISTING with the sharing above on Windows).
    static base::Result<File> OpenForAppending(const std::string& path);

    bool IsOpen() const { return handle_ != kNoHandle; }
    const std::string& Path() const { return path_; }

    // Reads up to `size` bytes at the file position and moves it; 0 at the end of the file.
    base::Result<std::size_t> Read(char* into, std::size_t size);
    // Writes all bytes at the file position and moves it.
    base::Status Write(std::string_view bytes);
    // Reads exactly `size` bytes at the offset, whatever the file position, so that any number of threads
    // may read one file at once (pread; ReadFile with an OVERLAPPED offset on Windows, which also moves the
    // position there: a file read by offset is read only by offset). Reading past the end is an error.
    base::Status ReadAt(std::uint64_t offset, char* into, std::size_t size) const;
    // Moves the file position to the offset from the start.
    base::Status Seek(std::uint64_t offset);
    base::Result<std::uint64_t> Size() const;
    // Flushes the file's data and size to stable storage (fsync; FlushFileBuffers on Windows), so that a
    // power loss after it returns keeps what was written.
    base::Status Sync();
    // Closes the file and reports the system's close error (on some file systems the first report of a
    // failed write). Closing a closed file does nothing.
    base::Status Close();

private:
    static constexpr std::intptr_t kNoHandle = -1;  // also INVALID_HANDLE_VALUE on Windows
    File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

    std::intptr_t handle_ = kNoHandle;  // a file descriptor, or a HANDLE on Windows
    std::string path_;
};

// Creates the folder and any missing parents, each readable only by the user (0700 on POSIX).
base::Status MakeDirs(const std::string& path);

// Creates a new, empty folder named `prefix` + random digits in `parent` (which must exist), readable
// only by the user. An existing folder is never taken: two callers, in this process or another, never
// get the same one. The new folder's path comes back.
base::Result<std::string> MakeUniqueFolder(const std::string& parent, std::string_view prefix);

// One entry of a folder: its name (UTF-8) and whether the entry itself is a folder. A link is not
// followed: a link to a folder is not a folder.
struct FolderEntry {
    std::string name;
    bool isFolder = false;
};
// The entries of a folder, without "." and "..", in no particular order.
base::Result<std::vector<FolderEntry>> ListFolder(const std::string& path);

// The time the file or folder was last modified.
base::Result<std::chrono::system_clock::time_point> ModifiedTime(const std::string& path);

// Renames a file onto another name in the same folder tree in one step, replacing an existing file: a
// reader of `to` finds the old file or the new one, never neither (rename; MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows). On failure both names are as they were.
base::Status RenameReplace(const std::string& from, const std::string& to);

// Flushes a folder's entries (renames and new names in it) to stable storage. POSIX needs it after a
// rename for the new name to survive a power loss; on Windows it does nothing, since RenameReplace there
// passes MOVEFILE_WRITE_THROUGH and returns only once the rename is on disk.
base::Status SyncFolder(const std::string& path);

// Writes a whole file so that its path holds the old contents or the new ones, also after a crash or a
// power loss, never a part: the bytes go into a new file with a temporary name beside the destination,
// which is flushed to stable storage, closed, renamed onto the destination, and (on POSIX) the folder is
// flushed. On any failure the destination is untouched and the temporary file is gone.
base::Status WriteFileSafely(const std::string& path, std::string_view bytes);

// The bytes that this user may still write on the volume that holds the path (an existing file or
// folder): statvfs's f_bavail blocks of f_frsize on POSIX; GetDiskFreeSpaceExW's "available to the caller"
// on Windows, which counts the user's disk quota. Space reserved for the administrator is not counted.
// The answer is a snapshot: another program may take the space a moment later.
base::Result<std::uint64_t> FreeSpace(const std::string& path);

// Reads a small regular file whole: at most `limit` bytes. A longer file, and anything that is not a
// regular file, is an error (as OpenForReading); a missing file is an error that IsNotFound recognises.
base::Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit);

// Removes a file; a missing one is no error. On Windows a file that is still open elsewhere (opened with
// the sharing above) loses its name at once where the system offers POSIX deletion semantics, else when
// its last handle closes; callers close their own files before removing them or their folder.
base::Status RemoveFile(const std::string& path);
// Removes a file or a folder with everything in it, without following links (on Windows a link or
// junction is removed, not entered); a missing path is no error.
base::Status RemoveAll(const std::string& path);

// SHA-256 digest computed in pieces (OpenSSL's EVP on POSIX, CNG's BCrypt calls on Windows).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(std::string_view bytes);
    std::string HexDigest();  // 64 lower-case hexadecimal digits; ends the computation

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace platform
