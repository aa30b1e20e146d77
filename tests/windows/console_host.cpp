// Runs a program as a child on this console program's console and ends with its exit status:
//   console_host.exe PROGRAM [ARGS...]
// A windowed program started from a console hears that console's Ctrl+C, which the tests raise under Wine
// by sending SIGINT to the child's process. With --as-shortcut first, the child is started as a shortcut
// starts a windowed program instead: without a console and without standard streams.
//   console_host.exe --as-shortcut PROGRAM [ARGS...]
// CORVANE_TEST_LOCALAPPDATA, when set, becomes the child's LOCALAPPDATA (Wine sets that variable of a program
// started from Linux itself, from the prefix's user profile).
#include <windows.h>

#include <string>
#include <string_view>

int wmain() {
    // The command line after this program's own name, unchanged.
    const wchar_t* rest = ::GetCommandLineW();
    if (*rest == L'"') {
        ++rest;
        while (*rest && *rest != L'"') ++rest;
        if (*rest) ++rest;
    } else {
        while (*rest && *rest != L' ' && *rest != L'\t') ++rest;
    }
    while (*rest == L' ' || *rest == L'\t') ++rest;
    const std::wstring_view shortcut = L"--as-shortcut ";
    const bool asShortcut = std::wstring_view(rest).substr(0, shortcut.size()) == shortcut;
    if (asShortcut) rest += shortcut.size();
    std::wstring line(rest);
    wchar_t local[1024];
    DWORD length = ::GetEnvironmentVariableW(L"CORVANE_TEST_LOCALAPPDATA", local, 1024);
    if (length > 0 && length < 1024) ::SetEnvironmentVariableW(L"LOCALAPPDATA", local);
    // The host itself ignores Ctrl+C: the child decides how it ends.
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (asShortcut) si.dwFlags = STARTF_USESTDHANDLES;  // and every handle null
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, asShortcut ? FALSE : TRUE,
                          asShortcut ? DETACHED_PROCESS : 0, nullptr, nullptr, &si, &pi))
        return 127;
    ::CloseHandle(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
}
