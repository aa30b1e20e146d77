// The running executable's own path, as the system loaded it.
#include <windows.h>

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

}  // namespace platform
