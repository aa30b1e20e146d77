// Runs a program as a child on this console program's console and ends with its exit status:
//   console_host.exe PROGRAM [ARGS...]
// A windowed program started from a console hears that console's Ctrl+C, which the tests raise under Wine
// by sending SIGINT to the child's process.
#include <windows.h>

#include <string>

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
    std::wstring line(rest);
    // The host itself ignores Ctrl+C: the child decides how it ends.
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 127;
    ::CloseHandle(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
}
