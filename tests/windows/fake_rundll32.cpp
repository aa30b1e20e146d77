// A stand-in for Windows' rundll32.exe, put first on the search path of the reader under test: it records
// each call's raw command line (GetCommandLineW, as rundll32 reads it itself, not as the C runtime would
// split it), one line per call in UTF-8, in "opened.txt" beside itself, and opens nothing.
#include <windows.h>

#include <cstdio>
#include <string>

static std::string utf8(const wchar_t* w) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

int wmain() {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring log(self, n);
    log = log.substr(0, log.find_last_of(L'\\') + 1) + L"opened.txt";
    std::string line = utf8(::GetCommandLineW()) + "\n";
    FILE* f = ::_wfopen(log.c_str(), L"ab");
    if (!f) return 1;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    return 0;
}
