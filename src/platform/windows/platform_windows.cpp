// The system services on Windows. Paths arrive as UTF-8 and are converted here, at the system calls.
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

std::wstring environmentVariable(const wchar_t* name) {
    DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return value;
}

bool isAbsoluteWindowsPath(std::wstring_view p) {
    return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
           (p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/'));
}

// Finds a program on %PATH% only: the current folder and relative entries are skipped on purpose, unlike
// the system's own search, which looks in the current folder first.
std::wstring findOnPath(const std::wstring& program) {
    std::wstring path = environmentVariable(L"PATH");
    std::wstring_view rest(path);
    while (!rest.empty()) {
        size_t semi = rest.find(L';');
        std::wstring_view dir = rest.substr(0, semi);
        rest = semi == std::wstring_view::npos ? std::wstring_view{} : rest.substr(semi + 1);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!isAbsoluteWindowsPath(dir)) continue;
        std::wstring candidate(dir);
        if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
        candidate += program;
        DWORD attrs = ::GetFileAttributesW(candidate.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
    return {};
}

// One argument of a command line as the C runtime's parser reads it back: quoted, with the backslashes
// before a quote doubled.
void appendQuoted(std::wstring& line, std::wstring_view arg) {
    if (!line.empty()) line += L' ';
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::mutex& interruptMutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& interruptHandler() {
    static std::function<void()> f;
    return f;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
        std::function<void()> f;
        {
            std::lock_guard lock(interruptMutex());
            f = interruptHandler();
        }
        // The system calls this on a thread of its own.
        if (f) f();
        // After a console close the system ends the process as soon as this returns: give the program
        // the moment it needs to end by itself.
        if (event == CTRL_CLOSE_EVENT) ::Sleep(5000);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

base::Result<std::string> knownFolderVariable(const wchar_t* variable, const char* name) {
    std::wstring dir = environmentVariable(variable);
    if (dir.empty()) return base::fail(std::string("%") + name + "% is not defined");
    return win::utf8(dir);
}

}  // namespace

unsigned usableCores() {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct tm localTime(std::time_t t) {
    struct tm out {};
    localtime_s(&out, &t);
    return out;
}

base::Status openBrowser(const std::string& url) {
    std::wstring program = findOnPath(L"rundll32.exe");
    if (program.empty()) return base::fail("exec: \"rundll32\": executable file not found in %PATH%");
    std::wstring line;
    appendQuoted(line, program);
    appendQuoted(line, L"url.dll,FileProtocolHandler");
    appendQuoted(line, win::wide(url));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &si, &pi))
        return base::fail(win::lastError("fork/exec " + win::utf8(program)));
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

bool isAddrInUse(const base::Error& err) { return err.code.value() == WSAEADDRINUSE; }

void watchInterrupt(std::function<void()> onInterrupt) {
    {
        std::lock_guard lock(interruptMutex());
        interruptHandler() = std::move(onInterrupt);
    }
    // A windowed program has no console of its own: the console events it can hear are those of the
    // console it was started from (fails harmlessly when there is none, or one is attached already).
    ::AttachConsole(ATTACH_PARENT_PROCESS);
    // Ctrl+C may have been switched off for this process (a new process group): switch it on again.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

base::Result<std::string> userCacheDir() { return knownFolderVariable(L"LocalAppData", "LocalAppData"); }
base::Result<std::string> userConfigDir() { return knownFolderVariable(L"AppData", "AppData"); }

char pathSeparator() { return '\\'; }

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
        out += p;
    }
    return out;
}

std::string randomDigits() {
    static thread_local std::mt19937_64 gen(std::random_device{}());
    return std::to_string(gen() % 10000000000ULL);
}

base::Status makeDirs(const std::string& path, unsigned /*mode: a user's own folders are private by their ACL*/) {
    if (path.empty()) return base::fail("mkdir: empty path");
    std::wstring w = win::wide(path);
    DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return base::fail(win::systemError("mkdir " + path, ERROR_DIRECTORY));
    }
    size_t sep = path.find_last_of("\\/");
    // The parent, unless this is the top of a drive ("C:\") or of a share.
    if (sep != std::string::npos && sep > 0 && !(sep == 2 && path[1] == ':')) {
        if (auto st = makeDirs(path.substr(0, sep)); !st) return st;
    }
    if (!::CreateDirectoryW(w.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return base::fail(win::lastError("mkdir " + path));
    return {};
}

base::Status renameReplace(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(win::wide(from).c_str(), win::wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return base::fail(win::lastError("rename " + from + " " + to));
    return {};
}

void removeAll(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(win::wide(path)), ec);
}

base::Result<FileHandle> openForReading(const std::string& path) {
    // Shared for reading and for deletion: a replaced package can be removed while it is still open.
    HANDLE h = ::CreateFileW(win::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::fail(win::lastError("open " + path));
    return reinterpret_cast<FileHandle>(h);
}

base::Result<std::uint64_t> fileSize(FileHandle file) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size)) return base::fail(win::lastError("stat"));
    return static_cast<std::uint64_t>(size.QuadPart);
}

base::Status readAt(FileHandle file, std::uint64_t offset, char* into, std::size_t size) {
    while (size > 0) {
        // Each read names its offset; the handle's own position is not used by anyone.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(reinterpret_cast<HANDLE>(file), into, want, &got, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) return base::fail("unexpected EOF");
            return base::fail(win::lastError("read"));
        }
        if (got == 0) return base::fail("unexpected EOF");
        into += got;
        size -= got;
        offset += got;
    }
    return {};
}

void closeFile(FileHandle file) { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

struct Sha256::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Impl() {
        if (hash) ::BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    // The system's SHA-256 provider, opened once per process and shared (the handle is thread-safe).
    static BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        ::BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        return a;
    }();
    if (alg) ::BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0);
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    while (!bytes.empty() && impl_->hash) {
        ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        ::BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0);
        bytes.remove_prefix(n);
    }
}

std::string Sha256::hexDigest() {
    unsigned char md[32] = {};
    if (impl_->hash) ::BCryptFinishHash(impl_->hash, md, sizeof md, 0);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

void useBinaryStandardStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> commandLineArguments(int, char**) {
    // The C runtime's argv is in the system's ANSI code page; the wide command line has every character.
    int n = 0;
    wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) args.push_back(win::utf8(wargv[i]));
    if (wargv) ::LocalFree(wargv);
    return args;
}

}  // namespace platform
