// The tests' journal: one UTF-8 line per observed call, appended to the file named by CORVANE_TEST_JOURNAL, in
// the order the calls happen. The recording seams of the reader and the WebView2 loader double both write it.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace journal {

inline std::string utf8(const wchar_t* text) {
    if (text == nullptr) return "(null)";
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    std::string escaped;
    for (char c : out) {
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

inline std::string hex(long value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(value)));
    return buffer;
}

inline void write(const std::string& line) {
    wchar_t path[1024];
    DWORD length = GetEnvironmentVariableW(L"CORVANE_TEST_JOURNAL", path, 1024);
    if (length == 0 || length >= 1024) return;
    FILE* file = _wfopen(path, L"ab");
    if (file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fclose(file);
}

inline std::wstring env(const wchar_t* name) {
    wchar_t value[4096];
    DWORD length = GetEnvironmentVariableW(name, value, 4096);
    if (length == 0 || length >= 4096) return L"";
    return std::wstring(value, length);
}

}  // namespace journal
