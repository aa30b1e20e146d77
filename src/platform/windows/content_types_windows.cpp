// Content types registered with Windows: HKEY_CLASSES_ROOT\.ext, value "Content Type". Read once per
// extension and kept, since the registry is slow next to an answer from memory.
#include <windows.h>

#include <map>
#include <mutex>

#include "platform/content_types.h"
#include "platform/windows/wide.h"

namespace platform {

std::string registeredContentType(std::string_view extension) {
    static std::mutex m;
    static std::map<std::string, std::string, std::less<>> known;
    {
        std::lock_guard lock(m);
        if (auto it = known.find(extension); it != known.end()) return it->second;
    }
    std::string type;
    wchar_t value[256];
    DWORD size = sizeof value;
    if (::RegGetValueW(HKEY_CLASSES_ROOT, win::wide(extension).c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr,
                       value, &size) == ERROR_SUCCESS)
        type = win::utf8(std::wstring_view(value, size / sizeof(wchar_t)).substr(0, std::wcslen(value)));
    std::lock_guard lock(m);
    known.emplace(std::string(extension), type);
    return type;
}

}  // namespace platform
