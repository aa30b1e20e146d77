// The system services on Windows. Paths arrive as UTF-8 and are converted here, at the system calls.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstdio>
#include <mutex>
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

void raiseOpenFileLimit() {}  // sockets and files have no such limit

unsigned usableCores() {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

base::Status openBrowser(const std::string& url) {
    std::wstring program = findOnPath(L"rundll32.exe");
    if (program.empty()) return base::fail("exec: \"rundll32\": executable file not found in %PATH%");
    std::wstring line;
    win::appendArgument(line, program);
    win::appendArgument(line, L"url.dll,FileProtocolHandler");
    win::appendArgument(line, win::wide(url));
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

std::string systemErrorText(int code) {
    // FormatMessageW: the C runtime's wording would come in the ANSI code page, not UTF-8.
    const std::string text = win::systemError("", static_cast<unsigned long>(code)).text;
    return text.substr(2);  // without the empty operation's ": "
}

bool isAddrInUse(const base::Error& err) { return err.code.value() == WSAEADDRINUSE; }

bool isAddrReserved(const base::Error& err) { return err.code.value() == WSAEACCES; }

void watchInterrupt(std::function<void()> onInterrupt) {
    {
        std::lock_guard lock(interruptMutex());
        const bool watched = static_cast<bool>(interruptHandler());
        interruptHandler() = std::move(onInterrupt);
        if (watched) return;  // the registered handler calls the new function from now on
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

bool hasSystemSeparator(std::string_view name) { return name.find_first_of("\\:") != std::string_view::npos; }

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
        out += p;
    }
    return out;
}

std::string parentFolder(const std::string& path) {
    const size_t sep = path.find_last_of("/\\");
    if (sep == std::string::npos) return ".";
    // The top of a drive keeps its separator ("C:\\"), as does the top of the current drive ("\\").
    if (sep == 0 || (sep == 2 && path[1] == ':')) return path.substr(0, sep + 1);
    return path.substr(0, sep);
}

bool isNotFound(const base::Error& err) {
    if (err.code.category() == std::system_category())
        return err.code.value() == ERROR_FILE_NOT_FOUND || err.code.value() == ERROR_PATH_NOT_FOUND;
    return err.code == std::errc::no_such_file_or_directory;
}

void keepRunningOnBrokenPipes() {}  // a write to a broken pipe fails; no signal ends the process

void useBinaryStandardStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::size_t writeToStandardError(std::string_view bytes) {
    const std::size_t all = bytes.size();
    while (!bytes.empty()) {
        const int n = ::_write(_fileno(stderr), bytes.data(),
                               static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30)));
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return all - bytes.size();
#if defined(EWOULDBLOCK) && EWOULDBLOCK != EAGAIN
        if (n < 0 && errno == EWOULDBLOCK) return all - bytes.size();
#endif
        return all;  // lost: a broken pipe, a closed descriptor
    }
    return all;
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
