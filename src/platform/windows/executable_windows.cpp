// The running executable's own path, as the system loaded it, and its end.
#include <windows.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace platform {

base::Result<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return base::fail(win::lastError("GetModuleFileName"));
        if (n < buf.size()) {
            buf.resize(n);
            return win::utf8(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

void exitNow(int status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);  // not reached
}

}  // namespace platform
