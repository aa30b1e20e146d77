// Calls the WebView2Loader.dll beside it as the reader does (loaded with the search limited to its folder and
// System32) and prints what each export gives, one line on standard output:
//   loader_probe version FOLDER          result=0x... text=TEXT|null
//   loader_probe create FOLDER DATA      result=0x... calls=N code=0x... environment=set|null env-refs=N handler-refs=N
//   loader_probe create-default          the same through CreateCoreWebView2Environment
//   loader_probe compare A B             result=0x... order=N|untouched
//   loader_probe version-null-out        result=0x...
//   loader_probe create-null-handler     result=0x...
// FOLDER, DATA, A and B are texts, or "null" for a null pointer and "empty" for an empty text. create waits
// up to 10 s, pumping the thread's messages, for the completion that the runtime delivers later.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "journal.h"
#include "reader/native/win32/webview2.h"

namespace {

using CompareFn = HRESULT(WINAPI*)(PCWSTR, PCWSTR, int*);
using CreateDefaultFn = HRESULT(WINAPI*)(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

const wchar_t* argument(const wchar_t* text) {
    if (std::wcscmp(text, L"null") == 0) return nullptr;
    if (std::wcscmp(text, L"empty") == 0) return L"";
    return text;
}

class Handler final : public ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler))
            return E_NOINTERFACE;
        *object = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }
    ULONG STDMETHODCALLTYPE Release() override { return --count; }  // lives on the stack
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) override {
        ++calls;
        code = result;
        hadEnvironment = environment != nullptr;
        // The references on the environment while it is handed over: the runtime's and the loader's own.
        if (environment) {
            environmentRefs = static_cast<long>(environment->AddRef()) - 1;
            environment->Release();
        }
        return S_OK;
    }
    ULONG count = 1;
    int calls = 0;
    HRESULT code = S_OK;
    bool hadEnvironment = false;
    long environmentRefs = -1;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, length);
    folder = folder.substr(0, folder.find_last_of(L'\\') + 1);
    HMODULE loader = LoadLibraryExW((folder + L"WebView2Loader.dll").c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (loader == nullptr) {
        std::printf("loader not loaded: %lu\n", GetLastError());
        return 1;
    }
    auto version = reinterpret_cast<GetAvailableCoreWebView2BrowserVersionStringFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    auto create = reinterpret_cast<CreateCoreWebView2EnvironmentWithOptionsFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    auto compare = reinterpret_cast<CompareFn>(reinterpret_cast<void*>(GetProcAddress(loader, "CompareBrowserVersions")));
    auto createDefault = reinterpret_cast<CreateDefaultFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2Environment")));
    if (!version || !create || !compare || !createDefault) {
        std::printf("an export is missing\n");
        return 1;
    }

    const std::wstring command = argv[1];
    std::string out;
    if (command == L"version" && argc == 3) {
        LPWSTR text = reinterpret_cast<LPWSTR>(1);
        HRESULT result = version(argument(argv[2]), &text);
        out = "result=" + journal::hex(result) + " text=" + (text ? journal::utf8(text) : "null");
        if (text) CoTaskMemFree(text);
    } else if (command == L"version-null-out") {
        out = "result=" + journal::hex(version(nullptr, nullptr));
    } else if (command == L"create-null-handler") {
        out = "result=" + journal::hex(create(nullptr, nullptr, nullptr, nullptr));
    } else if ((command == L"create" && argc == 4) || command == L"create-default") {
        Handler done;
        HRESULT result = command == L"create" ? create(argument(argv[2]), argument(argv[3]), nullptr, &done)
                                              : createDefault(&done);
        DWORD until = GetTickCount() + 10000;
        while (SUCCEEDED(result) && done.calls == 0 && GetTickCount() < until) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
            Sleep(10);
        }
        // Anything else the runtime would still deliver.
        for (int i = 0; i < 20; ++i) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
            Sleep(10);
        }
        out = "result=" + journal::hex(result) + " calls=" + std::to_string(done.calls) + " code=" +
              journal::hex(done.code) + " environment=" + (done.hadEnvironment ? "set" : "null") +
              " env-refs=" + std::to_string(done.environmentRefs) + " handler-refs=" + std::to_string(done.count);
    } else if (command == L"compare" && argc == 4) {
        int order = 42;
        HRESULT result = compare(argument(argv[2]), argument(argv[3]), &order);
        out = "result=" + journal::hex(result) + " order=" + (order == 42 ? "untouched" : std::to_string(order));
    } else {
        return 2;
    }
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
    return 0;
}
