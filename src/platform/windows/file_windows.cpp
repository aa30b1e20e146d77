// Files and folders on Windows. Handles are opened for overlapped I/O, so that a positioned read names its
// offset and leaves the handle's position alone; the calls below wait for each transfer themselves. Every
// file shares reading and deletion (see platform.h); handles are not inherited by child processes.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

HANDLE h(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;

base::Result<std::intptr_t> openHandle(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    HANDLE f = ::CreateFileW(win::wide(path).c_str(), access, kShare, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED | flags, nullptr);
    if (f == INVALID_HANDLE_VALUE) return base::fail(win::lastError("open " + path));
    return reinterpret_cast<std::intptr_t>(f);
}

// The calling thread's event for its transfers, closed when the thread ends (a plain handle: the
// thread-local runs nothing at thread exit itself).
HANDLE transferEvent() {
    thread_local HANDLE done = nullptr;
    if (!done) {
        done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (done) atThreadEnd([](void* event) { ::CloseHandle(static_cast<HANDLE>(event)); }, done);
    }
    return done;
}

// One transfer at an offset, waited for on an event of the calling thread: threads that read one file at
// once wait each for their own transfer.
base::Result<DWORD> transfer(HANDLE f, bool write, std::uint64_t offset, void* buf, DWORD size) {
    HANDLE done = transferEvent();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    at.hEvent = done;
    ::ResetEvent(done);
    DWORD n = 0;
    BOOL ok = write ? ::WriteFile(f, buf, size, nullptr, &at) : ::ReadFile(f, buf, size, nullptr, &at);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) {
        if (!write && ::GetLastError() == ERROR_HANDLE_EOF) return DWORD{0};
        return base::fail(base::Error{{}, std::error_code(static_cast<int>(::GetLastError()), std::system_category())});
    }
    if (!::GetOverlappedResult(f, &at, &n, TRUE)) {
        if (!write && ::GetLastError() == ERROR_HANDLE_EOF) return DWORD{0};
        return base::fail(base::Error{{}, std::error_code(static_cast<int>(::GetLastError()), std::system_category())});
    }
    return n;
}

base::Error transferError(const std::string& op, const base::Error& e) {
    return win::systemError(op, static_cast<unsigned long>(e.code.value()));
}

// The handle's position, kept in its file object (the system does not move it for overlapped handles).
std::uint64_t position(HANDLE f) {
    LARGE_INTEGER zero{}, at{};
    ::SetFilePointerEx(f, zero, &at, FILE_CURRENT);
    return static_cast<std::uint64_t>(at.QuadPart);
}

void setPosition(HANDLE f, std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    ::SetFilePointerEx(f, to, nullptr, FILE_BEGIN);
}

DWORD chunk(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)); }

std::chrono::system_clock::time_point fromFileTime(FILETIME t) {
    // 100-ns steps since 1601-01-01; 11644473600 seconds before the Unix epoch.
    const std::uint64_t ticks = (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
    const auto sinceUnix = std::chrono::duration<long long, std::ratio<1, 10'000'000>>(
        static_cast<long long>(ticks) - 116444736000000000LL);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceUnix));
}

// Fails unless the open handle is a plain file on a disk: a folder, a reparse point opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT), a device or a pipe is refused with "open <path>: not a regular file".
base::Status refuseUnlessPlainFile(HANDLE f, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(f, &info)) return base::fail(win::lastError("stat " + path));
    if (::GetFileType(f) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return base::fail("open " + path + ": not a regular file");
    return {};
}

bool isRealFolder(DWORD attrs) {
    // A junction or a folder link is a reparse point: removed as a link, never entered.
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

base::Status removeTree(const std::string& path) {
    const std::wstring w = win::wide(path);
    const DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
        return base::fail(win::systemError("remove " + path, err));
    }
    if (isRealFolder(attrs)) {
        auto entries = listFolder(path, Links::refuse);
        if (!entries) return base::fail(entries.error());
        for (const FolderEntry& e : *entries)
            if (auto removed = removeTree(joinPath({path, e.name})); !removed) return removed;
    }
    if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        if (!::RemoveDirectoryW(w.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
            return base::fail(win::lastError("remove " + path));
        return {};
    }
    return removeFile(path);
}

}  // namespace

File::~File() {
    if (isOpen()) ::CloseHandle(h(handle_));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (isOpen()) ::CloseHandle(h(handle_));
        handle_ = std::exchange(other.handle_, kNoHandle);
        path_ = std::move(other.path_);
    }
    return *this;
}

base::Result<File> File::createNew(const std::string& path, int) {
    // CREATE_NEW refuses an existing name, a link included.
    auto f = openHandle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    if (!f) return base::fail(f.error());
    return File(*f, path);
}

base::Result<File> File::openForReading(const std::string& path, Links links) {
    // With links refused, a reparse point is opened as itself and then refused as not a plain file.
    auto f = openHandle(path, GENERIC_READ, OPEN_EXISTING, links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    if (!f) return base::fail(f.error());
    File file(*f, path);
    if (links == Links::refuse) {
        if (auto st = refuseUnlessPlainFile(h(*f), path); !st) return base::fail(st.error());
    }
    return file;
}

base::Result<File> File::openForAppending(const std::string& path) {
    // A reparse point (a link) is opened as itself and then refused, like anything else that is not a
    // plain file: the file we add to is the one that was written under this name.
    auto f = openHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!f) return base::fail(f.error());
    File file(*f, path);
    if (auto st = refuseUnlessPlainFile(h(*f), path); !st) return base::fail(st.error());
    auto size = file.size();
    if (!size) return base::fail(size.error());
    if (auto st = file.seek(*size); !st) return base::fail(st.error());
    return file;
}

base::Result<std::size_t> File::read(char* into, std::size_t size) {
    const std::uint64_t at = position(h(handle_));
    auto n = transfer(h(handle_), false, at, into, chunk(size));
    if (!n) return base::fail(transferError("read " + path_, n.error()));
    setPosition(h(handle_), at + *n);
    return static_cast<std::size_t>(*n);
}

base::Status File::write(std::string_view bytes) {
    std::uint64_t at = position(h(handle_));
    while (!bytes.empty()) {
        auto n = transfer(h(handle_), true, at, const_cast<char*>(bytes.data()), chunk(bytes.size()));
        if (!n) return base::fail(transferError("write " + path_, n.error()));
        bytes.remove_prefix(*n);
        at += *n;
        setPosition(h(handle_), at);
    }
    return {};
}

base::Status File::readAt(std::uint64_t offset, char* into, std::size_t size) const {
    while (size > 0) {
        auto n = transfer(h(handle_), false, offset, into, chunk(size));
        if (!n) return base::fail(transferError("read " + path_, n.error()));
        if (*n == 0) return base::fail("read " + path_ + ": unexpected EOF");
        into += *n;
        size -= *n;
        offset += *n;
    }
    return {};
}

base::Status File::seek(std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(h(handle_), to, nullptr, FILE_BEGIN)) return base::fail(win::lastError("seek " + path_));
    return {};
}

base::Result<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h(handle_), &size)) return base::fail(win::lastError("stat " + path_));
    return static_cast<std::uint64_t>(size.QuadPart);
}

base::Status File::sync() {
    if (!::FlushFileBuffers(h(handle_))) return base::fail(win::lastError("sync " + path_));
    return {};
}

base::Status File::close() {
    if (!isOpen()) return {};
    if (!::CloseHandle(h(std::exchange(handle_, kNoHandle)))) return base::fail(win::lastError("close " + path_));
    return {};
}

base::Status makeDirs(const std::string& path) {
    if (path.empty()) return base::fail("mkdir: empty path");
    const std::wstring w = win::wide(path);
    const DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return base::fail(win::systemError("mkdir " + path, ERROR_DIRECTORY));
    }
    const size_t sep = path.find_last_of("\\/");
    // The parent, unless this is the top of a drive ("C:\") or of the current drive.
    if (sep != std::string::npos && sep > 0 && !(sep == 2 && path[1] == ':')) {
        if (auto parent = makeDirs(path.substr(0, sep)); !parent) return parent;
    }
    // The folder's access list comes from its parent: below the user's profile, the user's alone.
    if (!::CreateDirectoryW(w.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return base::fail(win::lastError("mkdir " + path));
    return {};
}

base::Status makeOwnFolder(const std::string& path) {
    const std::wstring w = win::wide(path);
    for (int round = 0;; ++round) {
        const DWORD attrs = ::GetFileAttributesW(w.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES) {
            if (isRealFolder(attrs)) return {};
            // A file, or a link or junction: the entry goes, its target is never entered.
            if (auto removed = removeTree(path); !removed) return removed;
        } else if (const DWORD err = ::GetLastError(); err != ERROR_FILE_NOT_FOUND) {
            return base::fail(win::systemError("mkdir " + path, err));
        }
        if (::CreateDirectoryW(w.c_str(), nullptr)) return {};
        if (::GetLastError() != ERROR_ALREADY_EXISTS || round == 3) return base::fail(win::lastError("mkdir " + path));
    }
}

base::Result<std::string> makeUniqueFolder(const std::string& parent, std::string_view prefix) {
    for (;;) {
        std::string path = joinPath({parent, std::string(prefix) + randomDigits()});
        if (::CreateDirectoryW(win::wide(path).c_str(), nullptr)) return path;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return base::fail(win::lastError("mkdir " + path));
    }
}

base::Result<std::vector<FolderEntry>> listFolder(const std::string& path, Links links) {
    if (links == Links::refuse) {
        const DWORD attrs = ::GetFileAttributesW(win::wide(path).c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) return base::fail(win::lastError("open " + path));
        if (!isRealFolder(attrs)) return base::fail(win::systemError("open " + path, ERROR_CANT_RESOLVE_FILENAME));
    }
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(win::wide(joinPath({path, "*"})).c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return base::fail(win::lastError("open " + path));
    std::vector<FolderEntry> out;
    do {
        std::wstring_view name(found.cFileName);
        if (name == L"." || name == L"..") continue;
        out.push_back(FolderEntry{win::utf8(name), isRealFolder(found.dwFileAttributes)});
    } while (::FindNextFileW(search, &found));
    const DWORD err = ::GetLastError();
    ::FindClose(search);
    if (err != ERROR_NO_MORE_FILES) return base::fail(win::systemError("readdir " + path, err));
    return out;
}

base::Result<bool> isFolder(const std::string& path) {
    // A link to a folder and a junction carry the folder attribute themselves.
    const DWORD attrs = ::GetFileAttributesW(win::wide(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return base::fail(win::lastError("stat " + path));
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

base::Result<std::chrono::system_clock::time_point> modifiedTime(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(win::wide(path).c_str(), GetFileExInfoStandard, &data))
        return base::fail(win::lastError("stat " + path));
    return fromFileTime(data.ftLastWriteTime);
}

// A rename with POSIX semantics (Windows 10 1709 and later): the destination may be open in another
// handle, as an active package is while a new one replaces it. The classic MoveFileExW refuses that.
bool renameOverOpenFile(const std::wstring& from, const std::wstring& to) {
    constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;  // FILE_RENAME_FLAG_*
    HANDLE f = ::CreateFileW(from.c_str(), DELETE | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    std::string buf(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t), '\0');
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = kReplaceIfExists | kPosixSemantics;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::copy(to.begin(), to.end(), info->FileName);
    bool renamed = ::SetFileInformationByHandle(f, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22) /* FileRenameInfoEx */, info, static_cast<DWORD>(buf.size()));
    // The new name must survive a power loss as the old MOVEFILE_WRITE_THROUGH made sure.
    if (renamed) ::FlushFileBuffers(f);
    ::CloseHandle(f);
    return renamed;
}

base::Status renameReplace(const std::string& from, const std::string& to) {
    const std::wstring wfrom = win::wide(from), wto = win::wide(to);
    if (renameOverOpenFile(wfrom, wto)) return {};
    // Older systems (and Wine) have no such rename: the classic one, which fails while `to` is open. A
    // reader holds the language file for a moment only, so a refusal is tried again for up to 100 ms.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD err = ::GetLastError();
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt == 100)
            return base::fail(win::systemError("rename " + from + " " + to, err));
        ::Sleep(1);
    }
}

base::Status syncFolder(const std::string&) { return {}; }  // renameReplace writes through

// A removal with POSIX semantics (Windows 10 1709 and later): the name goes at once even while the file
// is open elsewhere, as a replaced package still is for the responses that read it. DeleteFileW only
// marks an open file, whose name stays until its last handle is closed.
bool removeOpenFile(const std::wstring& path) {
    HANDLE f = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    struct {
        DWORD Flags;
    } info{0x1 | 0x2};  // FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
    const bool removed = ::SetFileInformationByHandle(f, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21) /* FileDispositionInfoEx */,
                                                      &info, sizeof info);
    ::CloseHandle(f);
    return removed;
}

base::Status removeFile(const std::string& path) {
    const std::wstring w = win::wide(path);
    if (removeOpenFile(w)) return {};
    if (!::DeleteFileW(w.c_str())) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return base::fail(win::systemError("remove " + path, err));
    }
    return {};
}

base::Status removeAll(const std::string& path) { return removeTree(path); }

}  // namespace platform
