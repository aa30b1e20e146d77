// The three short calls of the native boundary (the runtime check, the system language, the error box), the
// failure box that the whole window code shares, and the dialog texts.
#include <cwchar>
#include <string>

#include "reader/native/win32/native.h"

#include <shellapi.h>

#ifndef CORVANE_RUNTIME_DOWNLOAD_PAGE
#define CORVANE_RUNTIME_DOWNLOAD_PAGE "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
#endif

namespace program::native {

CreateCoreWebView2EnvironmentWithOptionsFn createEnvironment = nullptr;
HWND mainWindow = nullptr;
std::wstring startUrl;
Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller;
Microsoft::WRL::ComPtr<ICoreWebView2> webView;
bool wasMaximized = false;

namespace {

#define CORVANE_WIDEN2(s) L##s
#define CORVANE_WIDEN(s) CORVANE_WIDEN2(s)
constexpr const wchar_t* kRuntimeDownloadPage = CORVANE_WIDEN(CORVANE_RUNTIME_DOWNLOAD_PAGE);

constexpr UINT kErrorBox = 0x10;      // OK, error icon
constexpr UINT kQuestionBox = 0x144;  // Yes and No, information icon, No by default
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);

std::string systemLanguage;

bool chineseInterface() { return (GetUserDefaultUILanguage() & 0x3FF) == 4; }

// A preview channel's runtime reports its version with the channel's name after a blank ("120.0.2210.91 beta"):
// the version is the text before it.
bool usableVersion(const wchar_t* version) {
    if (version == nullptr || *version == 0) return false;
    std::wstring number(version, std::wcscspn(version, L" "));
    if (number.empty()) return false;
    for (wchar_t c : number)
        if (std::wcschr(L"0123456789.", c) == nullptr) return false;
    return number != L"0.0.0.0";
}

// The runtime is missing: offer its download page; the user starts the reader again after installing.
void askForRuntime() {
    if (showMessageBox(nullptr, text(DialogText::runtimeQuestion), text(DialogText::title), kQuestionBox) != IDYES)
        return;
    // ShellExecuteW may hand the address to a COM-based handler: the thread needs its apartment first.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    INT_PTR opened = shellExecute(nullptr, L"open", kRuntimeDownloadPage, nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
    if (opened <= 32) showError(std::wstring(text(DialogText::openLinkPrefix)) + kRuntimeDownloadPage);
}

}  // namespace

const wchar_t* text(DialogText which) {
    return reinterpret_cast<const wchar_t*>(utf16Text(which, chineseInterface()));  // wchar_t is UTF-16 here
}

void showError(const std::wstring& message) {
    showMessageBox(mainWindow, message.c_str(), text(DialogText::title), kErrorBox);
}

void reportFailure(HRESULT code) {
    wchar_t digits[16];
    std::swprintf(digits, 16, L"0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(code)));
    showError(std::wstring(text(DialogText::failurePrefix)) + digits);
    // Destroying the window ends its message loop; the placement is not saved on this way out.
    if (mainWindow != nullptr) DestroyWindow(mainWindow);
}

HRESULT lastErrorCode() {
    auto error = static_cast<LONG>(GetLastError());
    if (error <= 0) return static_cast<HRESULT>(error);
    return static_cast<HRESULT>(0x80070000u | (static_cast<ULONG>(error) & 0xFFFF));
}

}  // namespace program::native

using namespace program::native;

extern "C" int docsRuntimeReady(const char16_t* loaderPath) {
    // The loader's own dependencies only from its folder and the system folder. It is never unloaded.
    HMODULE loader = LoadLibraryExW(reinterpret_cast<const wchar_t*>(loaderPath), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    GetAvailableCoreWebView2BrowserVersionStringFn browserVersion = nullptr;
    createEnvironment = nullptr;
    if (loader != nullptr) {
        browserVersion = reinterpret_cast<GetAvailableCoreWebView2BrowserVersionStringFn>(
            reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
        createEnvironment = reinterpret_cast<CreateCoreWebView2EnvironmentWithOptionsFn>(
            reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    }
    if (loader == nullptr || browserVersion == nullptr || createEnvironment == nullptr) {
        showError(text(DialogText::loaderMissing));
        return 0;
    }

    LPWSTR version = nullptr;
    HRESULT result = browserVersion(nullptr, &version);
    const bool usable = SUCCEEDED(result) && usableVersion(version);
    CoTaskMemFree(version);
    if (FAILED(result) && result != kFileNotFound) {
        reportFailure(result);
        return 0;
    }
    if (usable) return 1;
    askForRuntime();
    return 0;
}

extern "C" const char* docsSystemLanguage() {
    ULONG count = 0;
    ULONG size = 0;
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return "";
    std::wstring list(size, L'\0');
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, list.data(), &size)) return "";
    // The first name of the list; language names are ASCII, so each unit's low byte is its character.
    std::string first;
    for (wchar_t unit : list) {
        if (unit == 0) break;
        first.push_back(static_cast<char>(unit & 0xFF));
    }
    systemLanguage = std::move(first);
    return systemLanguage.c_str();
}

extern "C" void docsError(const char16_t* message) {
    showError(std::wstring(reinterpret_cast<const wchar_t*>(message)));
}
