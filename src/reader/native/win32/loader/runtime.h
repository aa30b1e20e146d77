// Finding the WebView2 Runtime for our WebView2Loader.dll: the overrides (environment, then policy), the
// fixed-version folder, the installed channels in the registry, and the version rules. Read anew on every
// call: a runtime update installs a new version folder beside the old one and removes the old one later.
#pragma once

#include <windows.h>

#include <string>

namespace loader {

// A runtime that can be started: its client DLL, the kind the DLL is told (0 installed, 1 fixed version),
// and the version text the loader reports ("120.0.2210.91", "120.0.2210.91 beta", or a fixed runtime's
// product version).
struct Runtime {
    std::wstring clientDll;
    int kind = 0;
    std::wstring version;
};

// The runtime for a browser folder argument (null or empty: the installed one), or a failing HRESULT:
// 0x80070002 when there is none.
HRESULT findRuntime(const wchar_t* browserFolder, Runtime& found);

// The user data folder after its overrides; null stays null when nothing overrides it.
// `storage` holds an override's text.
const wchar_t* userDataFolder(const wchar_t* argument, std::wstring& storage);

// A version "a.b.c.d" (fewer parts count as 0; a channel word after a blank is ignored) as four numbers.
struct Version {
    unsigned long long part[4] = {0, 0, 0, 0};
};
bool parseVersion(const wchar_t* text, Version& out);
int compareVersions(const Version& a, const Version& b);

}  // namespace loader
