// A stand-in for Windows' rundll32.exe, put first on the search path of the reader under test: it records
// each call's arguments, one line per call with the arguments separated by tabs (UTF-8), in "opened.txt"
// beside itself, and opens nothing.
#include <windows.h>

#include <cstdio>
#include <string>

static std::string utf8(const wchar_t* w) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring log(self, n);
    log = log.substr(0, log.find_last_of(L'\\') + 1) + L"opened.txt";
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? "\t" : "") + utf8(argv[i]);
    line += "\n";
    FILE* f = ::_wfopen(log.c_str(), L"ab");
    if (!f) return 1;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    return 0;
}
