// Writes its arguments, one a line, and the value of CORVANE_PROBE as "env=...", as UTF-8 on standard output:
// what a Windows program of ours receives of the text it is started with.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

static std::string utf8(const wchar_t* w) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

int wmain(int argc, wchar_t** argv) {
    std::string out;
    for (int i = 1; i < argc; ++i) out += utf8(argv[i]) + "\n";
    const wchar_t* probe = ::_wgetenv(L"CORVANE_PROBE");
    out += "env=" + (probe ? utf8(probe) : std::string("(none)")) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
