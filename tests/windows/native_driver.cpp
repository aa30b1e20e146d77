// Drives the reader's window code the way window mode does, without a server: the runtime check with the
// loader beside this program, the system language, then the window at the start URL given as the first
// argument (the data folder as the second). "-error" shows the error box with a text of its own instead.
#include <windows.h>

#include <string>

#include "journal.h"
#include "reader/native/win32/native.h"

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring loader(self, length);
    loader = loader.substr(0, loader.find_last_of(L'\\') + 1) + L"WebView2Loader.dll";

    if (argc >= 2 && std::wstring(argv[1]) == L"-error") {
        docsError(u"listen tcp 127.0.0.1:80: 访问被拒绝");
        journal::write("driver error shown");
        return 0;
    }
    int ready = docsRuntimeReady(reinterpret_cast<const char16_t*>(loader.c_str()));
    journal::write("driver runtimeReady=" + std::to_string(ready));
    if (!ready) return 0;
    journal::write(std::string("driver language=") + docsSystemLanguage());
    const wchar_t* url = argc >= 2 ? argv[1] : L"http://127.0.0.1:46173/";
    const wchar_t* data = argc >= 3 ? argv[2] : L"C:\\users\\Public\\WebView2";
    docsWindow(reinterpret_cast<const char16_t*>(url), reinterpret_cast<const char16_t*>(data));
    journal::write("driver window returned");
    return 0;
}
