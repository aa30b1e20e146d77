/*
 * Finds the WebView2 Runtime that the loader's exports use, and reads and compares version
 * numbers. findRuntime first settles which folder applies: an environment variable or policy wins
 * over the caller's argument, and a folder that is still empty sends the search to the registry
 * instead of a fixed folder. Both ways end in a Runtime with the client DLL's path, a kind and a
 * version text, filled in only on success. Nothing is cached, so each call reads the environment,
 * registry and disk again.
 */
#include "runtime.h"

#include <optional>

namespace loader {
namespace {

// Equals 0x80070002, the code docsRuntimeReady treats as a missing runtime: it then offers the
// download page instead of the failure box.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

#if defined(__aarch64__) || defined(_M_ARM64)
// The client DLL is loaded into this process, so the folder follows the architecture this code is
// built for, not that of the machine.
constexpr const wchar_t* kArch = L"arm64";
#elif defined(__x86_64__) || defined(_M_X64)
constexpr const wchar_t* kArch = L"x64";
#else
constexpr const wchar_t* kArch = L"x86";
#endif

// The oldest installed runtime that works with this loader's callers.
constexpr Version kMinimumInstalled{{86, 0, 616, 0}};

struct Channel {
    const wchar_t* clientState;  // the channel's key below EdgeUpdate\ClientState
    // Starts with a blank where it is not empty; parseVersion and the window code's usableVersion
    // both stop there.
    const wchar_t* suffix;       // after the version in the text reported for it
};
// Most stable first.
constexpr Channel kChannels[] = {
    {L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L""},
    {L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}", L" beta"},
    {L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}", L" dev"},
    {L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{65C35B14-6C1D-4122-AC46-7148CC9D6497}", L" canary"},
};

// Ends in a separator because overrideOf appends the setting's name; the values below that key are
// named after executables.
constexpr const wchar_t* kPolicyKey = L"Software\\Policies\\Microsoft\\Edge\\WebView2\\";

bool isFile(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::wstring> environmentValue(const wchar_t* name) {
    // A size of 0 alone does not tell a missing variable from other outcomes. Clearing the error
    // first keeps an older ERROR_ENVVAR_NOT_FOUND from being taken for this call's result.
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    // The first call counts the terminator and the second does not: for "1" they give 2 and 1, so
    // the text is cut to one character.
    value.resize(length < size ? length : 0);
    return value;
}

// A string value (or a DWORD, written in decimal) of a key.
std::optional<std::wstring> registryValue(HKEY root, const std::wstring& subKey, const wchar_t* name, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return std::nullopt;
    std::optional<std::wstring> out;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        // A DWORD of 1 comes out as "1", so leastStableFirst can compare both value types in the
        // same way.
        if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD number = 0;
            if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size) == ERROR_SUCCESS)
                out = std::to_wstring(number);
        } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
            // Registry strings may lack a terminator or carry several, so the buffer has a spare
            // unit and trailing nulls are stripped. "1" stored with its terminator is 4 bytes: 3
            // units are allocated, 2 are kept, and 1 remains after stripping.
            std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
            size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
            if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size) ==
                ERROR_SUCCESS) {
                text.resize(size / sizeof(wchar_t));
                while (!text.empty() && text.back() == L'\0') text.pop_back();
                if (type == REG_EXPAND_SZ) {
                    // The returned count includes the terminator, hence the cut by one below. If
                    // the expansion fails, the unexpanded text is returned.
                    DWORD expanded = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
                    std::wstring full(expanded, L'\0');
                    if (expanded > 0 && ExpandEnvironmentStringsW(text.c_str(), full.data(), expanded) == expanded) {
                        full.resize(expanded - 1);
                        text = full;
                    }
                }
                out = text;
            }
        }
    }
    RegCloseKey(key);
    return out;
}

std::wstring executablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A truncated path reports the full buffer size, so only a smaller length proves the path
        // is whole; otherwise the buffer doubles, from 260 to 520 and so on.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// A path ending in a separator gives an empty name, which parseVersion then refuses in
// installedRuntime.
std::wstring afterLastSeparator(const std::wstring& path) {
    std::size_t at = path.find_last_of(L"\\/");
    return at == std::wstring::npos ? path : path.substr(at + 1);
}

// A setting that overrides what the caller passed: the environment variable when it exists (even empty:
// the policy is then not consulted), else the policy value for this executable's file name (or for every
// program, "*", where the setting allows it), the machine's policy before the user's.
std::optional<std::wstring> overrideOf(const wchar_t* variable, const wchar_t* policy, bool anyProgram) {
    if (auto value = environmentValue(variable)) return value;
    const std::wstring key = std::wstring(kPolicyKey) + policy;
    const std::wstring program = afterLastSeparator(executablePath());
    // The root is the outer loop, so a machine-wide "*" value beats a user value naming this very
    // program.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        // An empty value name would read the key's default value, so an unknown program name is
        // skipped.
        if (!program.empty())
            if (auto value = registryValue(root, key, program.c_str(), 0)) return value;
        if (anyProgram)
            if (auto value = registryValue(root, key, L"*", 0)) return value;
    }
    return std::nullopt;
}

// Either setting is enough: a channel preference other than "1" does not stop the search kind from
// being read.
bool leastStableFirst() {
    auto preference = overrideOf(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"ReleaseChannelPreference", true);
    if (preference && *preference == L"1") return true;
    auto searchKind = overrideOf(L"WEBVIEW2_CHANNEL_SEARCH_KIND", L"ChannelSearchKind", true);
    return searchKind && *searchKind == L"1";
}

std::wstring clientDllIn(std::wstring folder) {
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder + L"\\EBWebView\\" + kArch + L"\\EmbeddedBrowserWebView.dll";
}

// "C:rt" counts as not relative because of its colon; GetFullPathNameW resolves it later.
bool isRelative(const std::wstring& path) {
    if (path.size() >= 2 && path[1] == L':') return false;
    return path.empty() || (path[0] != L'\\' && path[0] != L'/');
}

std::wstring lowerAscii(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

// The product version in a DLL's version resource (the US English, Unicode block), else its numbers.
HRESULT productVersion(const std::wstring& dll, std::wstring& out) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &ignored);
    if (size == 0) return HRESULT_FROM_WIN32(GetLastError());
    // Counts wide characters, rounded up with one to spare: a 5-byte resource gets 4 units, or 8
    // bytes.
    std::wstring block((size + 1) / sizeof(wchar_t) + 1, L'\0');
    if (!GetFileVersionInfoW(dll.c_str(), 0, size, block.data())) return HRESULT_FROM_WIN32(GetLastError());
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", &value, &length) && length > 0) {
        out.assign(static_cast<const wchar_t*>(value));
        return S_OK;
    }
    if (VerQueryValueW(block.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        // Each 32-bit half holds two parts: 0x00780000 and 0x08A2005B give "120.0.2210.91".
        out = std::to_wstring(HIWORD(fixed->dwProductVersionMS)) + L"." + std::to_wstring(LOWORD(fixed->dwProductVersionMS)) +
              L"." + std::to_wstring(HIWORD(fixed->dwProductVersionLS)) + L"." +
              std::to_wstring(LOWORD(fixed->dwProductVersionLS));
        return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND);
}

// A fixed-version runtime: the folder that holds msedgewebview2.exe; no registry and no fallback.
HRESULT fixedRuntime(std::wstring folder, Runtime& found) {
    // Relative folders are taken from the executable's folder, so the result does not depend on
    // the current directory.
    if (isRelative(folder)) {
        std::wstring exe = executablePath();
        std::size_t at = exe.find_last_of(L"\\/");
        folder = (at == std::wstring::npos ? std::wstring() : exe.substr(0, at + 1)) + folder;
    }
    // Resolves dot segments and forward slashes before the Edge check, which compares plain text.
    // The separator added there lets a folder that itself ends in "\Edge\Application" match too.
    DWORD size = GetFullPathNameW(folder.c_str(), 0, nullptr, nullptr);
    if (size > 0) {
        std::wstring full(size, L'\0');
        DWORD length = GetFullPathNameW(folder.c_str(), size, full.data(), nullptr);
        if (length > 0 && length < size) {
            full.resize(length);
            folder = full;
        }
    }
    // The Edge browser cannot back a web view.
    if ((lowerAscii(folder) + L"\\").find(L"\\edge\\application\\") != std::wstring::npos)
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    std::wstring dll = clientDllIn(folder);
    if (!isFile(dll)) return kNotFound;
    std::wstring version;
    if (HRESULT read = productVersion(dll, version); FAILED(read)) return read;
    // Kind 1 marks a fixed-version runtime and 0 an installed one; the loader hands the number to
    // the client DLL's entry point.
    found = Runtime{dll, 1, version};
    return S_OK;
}

// An installed runtime: per channel, the machine's install before the user's. A registered folder counts
// only when its name is a version new enough and the client DLL for this process's architecture is there
// (an uninstalled or updated runtime can leave its value behind).
HRESULT installedRuntime(Runtime& found) {
    const bool reverse = leastStableFirst();
    constexpr std::size_t count = sizeof kChannels / sizeof kChannels[0];
    for (std::size_t i = 0; i < count; ++i) {
        // In reverse, i = 0 picks index 3, the canary channel.
        const Channel& channel = kChannels[reverse ? count - 1 - i : i];
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            // The flag selects the 32-bit registry view, so 32-bit and 64-bit processes look under
            // the same machine key.
            auto folder = registryValue(root, channel.clientState, L"EBWebView", KEY_WOW64_32KEY);
            if (!folder) continue;
            const std::wstring name = afterLastSeparator(*folder);
            Version version;
            if (name.find(L' ') != std::wstring::npos || !parseVersion(name.c_str(), version) ||
                compareVersions(version, kMinimumInstalled) < 0)
                continue;
            std::wstring dll = clientDllIn(*folder);
            if (!isFile(dll)) continue;
            found = Runtime{dll, 0, name + channel.suffix};
            return S_OK;
        }
    }
    return kNotFound;
}

}  // namespace

// An override that exists but is empty leaves the caller's folder in force.
HRESULT findRuntime(const wchar_t* browserFolder, Runtime& found) {
    std::wstring folder = browserFolder ? browserFolder : L"";
    if (auto overridden = overrideOf(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"BrowserExecutableFolder", true);
        overridden && !overridden->empty())
        folder = *overridden;
    return folder.empty() ? installedRuntime(found) : fixedRuntime(folder, found);
}

// The result points either at the caller's argument, which may be null, or into storage, so
// storage must stay alive and unchanged while the pointer is used.
const wchar_t* userDataFolder(const wchar_t* argument, std::wstring& storage) {
    // A user data folder must not be shared by every program, so the policy is read for this one only.
    auto overridden = overrideOf(L"WEBVIEW2_USER_DATA_FOLDER", L"UserDataFolder", false);
    if (!overridden || overridden->empty()) return argument;
    storage = *overridden;
    return storage.c_str();
}

// Accepts up to four dotted numbers and writes out only on success. Text after a blank is ignored,
// so "120.0.2210.91 beta" reads as 120.0.2210.91.
bool parseVersion(const wchar_t* text, Version& out) {
    if (text == nullptr) return false;
    Version parsed;
    int part = 0;
    bool digits = false;
    const wchar_t* p = text;
    for (; *p != 0 && *p != L' '; ++p) {
        if (*p == L'.') {
            // Refuses a dot with no digit before it, as in "1..2", and a fourth dot, which would
            // index past the last part.
            if (!digits || ++part == 4) return false;
            digits = false;
        } else if (*p >= L'0' && *p <= L'9') {
            unsigned long long& value = parsed.part[part];
            // Tested before multiplying: the largest value let through, 4294967295, becomes at
            // most 42949672959, which fits in 64 bits.
            if (value > 0xFFFFFFFFull) return false;
            value = value * 10 + static_cast<unsigned>(*p - L'0');
            digits = true;
        } else {
            return false;
        }
    }
    // Catches empty text and a trailing dot, as in "120.".
    if (!digits) return false;
    out = parsed;
    return true;
}

int compareVersions(const Version& a, const Version& b) {
    for (int i = 0; i < 4; ++i)
        if (a.part[i] != b.part[i]) return a.part[i] < b.part[i] ? -1 : 1;
    return 0;
}

}  // namespace loader
