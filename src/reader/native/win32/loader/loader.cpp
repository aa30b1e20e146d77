// Our WebView2Loader.dll: the loader's four exports over the installed or fixed-version WebView2 Runtime.
// It finds the runtime's client DLL (runtime.cpp), loads it by full path and starts the environment through
// the DLL's entry point. Nothing is kept between calls, and the client DLL is never freed: the runtime's
// work goes on after the entry point returns.
#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <string>

#include "reader/native/win32/webview2.h"
#include "runtime.h"

namespace {

using EnvironmentHandler = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

// The client DLL's entry point: a flag every caller sets, the runtime's kind, the user data folder and the
// options as the caller gave them, and the completion handler.
using ClientEntry = HRESULT(STDMETHODCALLTYPE*)(BOOL flag, int kind, PCWSTR userDataFolder, IUnknown* options,
                                                EnvironmentHandler* handler);

// The runtime asks not to be retried with this one: the user data folder is in use by another setup.
constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Stands between the runtime and the caller's handler: a failed start is tried once more, and the caller is
// given the environment interface it asked for, exactly once.
class Completion final : public EnvironmentHandler {
public:
    Completion(ClientEntry entry, int kind, const wchar_t* userDataFolder, IUnknown* options, EnvironmentHandler* caller)
        : entry_(entry), kind_(kind), hasFolder_(userDataFolder != nullptr),
          folder_(userDataFolder ? userDataFolder : L""), options_(options), caller_(caller) {
        if (options_) options_->AddRef();
        caller_->AddRef();
    }

    HRESULT start() { return entry_(TRUE, kind_, hasFolder_ ? folder_.c_str() : nullptr, options_, this); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler))
            return E_NOINTERFACE;
        *object = static_cast<EnvironmentHandler*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&count_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = InterlockedDecrement(&count_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) override {
        if (delivered_) return S_OK;
        if (FAILED(result) && !retried_ && result != kInvalidState) {
            retried_ = true;
            HRESULT again = start();
            if (SUCCEEDED(again)) return S_OK;
            result = again;
        }
        ICoreWebView2Environment* asked = nullptr;
        if (SUCCEEDED(result)) {
            if (environment == nullptr)
                result = E_POINTER;
            else
                result = environment->QueryInterface(IID_ICoreWebView2Environment, reinterpret_cast<void**>(&asked));
        }
        delivered_ = true;
        HRESULT answer = caller_->Invoke(result, SUCCEEDED(result) ? asked : nullptr);
        if (asked) asked->Release();
        return answer;
    }

private:
    ~Completion() {
        if (options_) options_->Release();
        caller_->Release();
    }

    LONG count_ = 1;
    ClientEntry entry_;
    int kind_;
    bool hasFolder_;
    std::wstring folder_;
    IUnknown* options_;
    EnvironmentHandler* caller_;
    bool retried_ = false;
    bool delivered_ = false;
};

HRESULT lastErrorCode() {
    DWORD error = GetLastError();
    return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

wchar_t* handOut(const std::wstring& text) {
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return copy;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options, EnvironmentHandler* handler) {
    if (handler == nullptr) return E_POINTER;
    loader::Runtime runtime;
    if (HRESULT found = loader::findRuntime(browserFolder, runtime); FAILED(found)) return found;
    std::wstring overridden;
    const wchar_t* folder = loader::userDataFolder(userDataFolder, overridden);

    // The DLL's own dependencies from its folder first. Never freed: the runtime keeps working after the
    // entry point has returned.
    HMODULE client = LoadLibraryExW(runtime.clientDll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (client == nullptr) return lastErrorCode();
    auto entry = reinterpret_cast<ClientEntry>(
        reinterpret_cast<void*>(GetProcAddress(client, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (entry == nullptr) return lastErrorCode();

    auto* wrapper = new Completion(entry, runtime.kind, folder, options, handler);
    HRESULT started = wrapper->start();
    wrapper->Release();
    return started;
}

extern "C" __declspec(dllexport) HRESULT WINAPI CreateCoreWebView2Environment(EnvironmentHandler* handler) {
    return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

extern "C" __declspec(dllexport) HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserFolder,
                                                                                          LPWSTR* versionInfo) {
    if (versionInfo == nullptr) return E_POINTER;
    *versionInfo = nullptr;
    loader::Runtime runtime;
    if (HRESULT found = loader::findRuntime(browserFolder, runtime); FAILED(found)) return found;
    *versionInfo = handOut(runtime.version);
    return *versionInfo ? S_OK : E_OUTOFMEMORY;
}

extern "C" __declspec(dllexport) HRESULT WINAPI CompareBrowserVersions(PCWSTR version1, PCWSTR version2, int* result) {
    loader::Version a, b;
    if (result == nullptr) return E_POINTER;
    if (!loader::parseVersion(version1, a) || !loader::parseVersion(version2, b)) return E_INVALIDARG;
    *result = loader::compareVersions(a, b);
    return S_OK;
}
