// The few services that differ between operating systems. Implemented in posix/ and windows/.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// Local broken-down time of a Unix time.
struct tm localTime(std::time_t t);

// Opens a URL in the user's default browser without waiting for it. The opener program is looked up on
// the executable search path only, never in the current folder.
base::Status openBrowser(const std::string& url);

// True when the error is, or wraps, the system's "address already in use".
bool isAddrInUse(const base::Error& err);

// Calls the function (on a thread of its own) at every interrupt: Ctrl+C or SIGTERM. Call once.
void watchInterrupt(std::function<void()> onInterrupt);

// The user's cache and configuration folders as the system names them ($XDG_CACHE_HOME or ~/.cache,
// $XDG_CONFIG_HOME or ~/.config; LocalAppData and AppData on Windows).
base::Result<std::string> userCacheDir();
base::Result<std::string> userConfigDir();

// The path separator of the platform, and a join with it.
char pathSeparator();
std::string joinPath(std::initializer_list<std::string_view> parts);

// The program's command-line arguments after its name, as UTF-8 (Windows hands main() ANSI text).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Standard output and error pass bytes unchanged (Windows would turn "\n" into "\r\n").
void useBinaryStandardStreams();

// The processors this process may run on (at least 1).
unsigned usableCores();

// Random decimal digits for unique file names.
std::string randomDigits();

// Creates the folder and any missing parents, each made with the given permission bits.
base::Status makeDirs(const std::string& path, unsigned mode = 0700);

// Renames a file onto another name in one step, replacing an existing file.
base::Status renameReplace(const std::string& from, const std::string& to);

// Removes a file or folder tree, ignoring a missing path.
void removeAll(const std::string& path);

// A file opened for reading and shared by threads: every read names its offset, so no read moves a
// position that another one depends on.
using FileHandle = std::intptr_t;
base::Result<FileHandle> openForReading(const std::string& path);
base::Result<std::uint64_t> fileSize(FileHandle file);
// Reads exactly `size` bytes at the offset; reading past the end of the file is an error.
base::Status readAt(FileHandle file, std::uint64_t offset, char* into, std::size_t size);
void closeFile(FileHandle file);

// SHA-256 digest computed in pieces.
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
