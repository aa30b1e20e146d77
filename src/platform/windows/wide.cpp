/*
 * Converts text between UTF-8 and UTF-16, turns Windows error codes into readable errors, and
 * quotes arguments for a command line. Both converters call the system twice, first to measure and
 * then to fill a string of that size; systemError uses utf8 to bring the system's wide message
 * into the error text.
 */
#include "platform/windows/wide.h"

#include <windows.h>

namespace platform::win {

std::wstring wide(std::string_view utf8) {
    // The system call reports a length of zero as an error, so empty text is answered here.
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

base::Error systemError(const std::string& op, unsigned long code) {
    wchar_t* text = nullptr;
    // The system allocates the buffer, hence the LocalFree below. Inserts are ignored because no
    // arguments are passed for placeholders such as %1.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason;
    if (n > 0 && text) {
        std::wstring_view w(text, n);
        while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
        reason = utf8(w);
    }
    if (text) ::LocalFree(text);
    if (reason.empty()) reason = "winapi error #" + std::to_string(code);  // no text for it (Wine has none for Winsock)
    return base::Error{op + ": " + reason, std::error_code(static_cast<int>(code), std::system_category())};
}

base::Error lastError(const std::string& op) { return systemError(op, ::GetLastError()); }

void appendArgument(std::wstring& line, std::wstring_view arg) {
    if (!line.empty()) line += L' ';
    const bool quoted = arg.empty() || arg.find_first_of(L" \t\"") != std::wstring_view::npos;
    if (!quoted) {
        // Backslashes stand for themselves where no quote follows them.
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote itself escaped; elsewhere they stand.
        if (c == L'"') backslashes = backslashes * 2 + 1;
        // Writes the pending run: one backslash before a quote has become three, while one before
        // a letter is still one.
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace platform::win
