// UTF-8 and UTF-16 for the Windows platform layer: paths and texts are UTF-8 above it and wide only at the
// system calls. Also the system's error texts, as UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::win {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// "op: <the system's text>" with the code kept in the system category (GetLastError and WSAGetLastError
// values alike).
base::Error systemError(const std::string& op, unsigned long code);
// The same for GetLastError() right after the failed call.
base::Error lastError(const std::string& op);

// Appends one argument to a command line so that the C runtime's parser (and CommandLineToArgvW) reads it
// back as one argument, unchanged. It is quoted only when it is empty or holds a blank, a tab or a quote:
// programs that read their command line themselves (rundll32) refuse a quoted "url.dll,FileProtocolHandler".
void appendArgument(std::wstring& line, std::wstring_view arg);

}  // namespace platform::win
