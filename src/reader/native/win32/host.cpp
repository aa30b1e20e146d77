// The web view host: the environment and controller for the reader window, the start page, and the policy that
// keeps the view on the local site. Outside addresses never load in the view; the user's own clicks on them go
// to the system's default handler. The view never opens a second window. Developer tools are off unless
// CORVANE_DOCS_DEVTOOLS is 1. A failed renderer reloads the page, a failed browser process gets a new view on
// the same page; a second failure within a minute ends in the failure box.
#include <atomic>
#include <string>
#include <string_view>

#include "reader/native/win32/native.h"

#include <shellapi.h>
#include "reader/native/core/policy.h"

namespace program::native {

std::wstring dataFolder;
std::wstring shownPage;

namespace {

using Microsoft::WRL::ComPtr;

// HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED): the code shown when the runtime keeps failing.
constexpr HRESULT kRuntimeKeepsFailing = static_cast<HRESULT>(0x8007042B);
constexpr ULONGLONG kFailureWindowMs = 60 * 1000;

// A COM handler object for one function: IUnknown and Invoke, the reference count first and then the function.
// The caller releases the returned pointer once the registering call has returned; the runtime then holds the
// only reference.
template <class Interface, const IID& iid, class A, class B>
ComPtr<Interface> callback(HRESULT (*function)(A, B)) {
    class Handler final : public Interface {
    public:
        explicit Handler(HRESULT (*f)(A, B)) : function_(f) {}

        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID requested, void** object) override {
            if (object == nullptr) return E_POINTER;
            *object = nullptr;
            if (!IsEqualIID(requested, IID_IUnknown) && !IsEqualIID(requested, iid)) return E_NOINTERFACE;
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
        ULONG STDMETHODCALLTYPE Release() override {
            ULONG left = --count_;
            if (left == 0) delete this;
            return left;
        }
        HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return function_(a, b); }

    private:
        std::atomic<ULONG> count_{1};
        HRESULT (*function_)(A, B);
    };
    // Adopts the object's first reference (mingw's ComPtr::Attach would add a second one).
    ComPtr<Interface> handler;
    *handler.ReleaseAndGetAddressOf() = new Handler(function);
    return handler;
}

bool inside(const std::wstring& address) {
    return insideSite<wchar_t>(address, startUrl);
}

// Takes a string the runtime handed out, freeing it.
std::wstring adopt(LPWSTR raw) {
    std::wstring copy = raw != nullptr ? raw : L"";
    CoTaskMemFree(raw);
    return copy;
}

void openExternal(const std::wstring& address) {
    if (!externalScheme<wchar_t>(address)) return;
    shellExecute(mainWindow, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

HRESULT onNavigationStarting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR raw = nullptr;
    HRESULT result = args->get_Uri(&raw);
    std::wstring address = adopt(raw);
    if (FAILED(result)) return result;
    if (inside(address)) {
        shownPage = address;
        return S_OK;
    }
    args->put_Cancel(TRUE);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (user) openExternal(address);
    return S_OK;
}

HRESULT onNewWindowRequested(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) {
    // First of all, so that the runtime opens no window whatever happens next.
    args->put_Handled(TRUE);
    LPWSTR raw = nullptr;
    HRESULT result = args->get_Uri(&raw);
    std::wstring address = adopt(raw);
    if (FAILED(result)) return result;
    if (inside(address)) return sender != nullptr ? sender->Navigate(address.c_str()) : E_POINTER;
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (user) openExternal(address);
    return S_OK;
}

// A failure the view recovers from, unless another one came less than a minute before.
bool mayRecover() {
    static ULONGLONG lastFailure = 0;
    static bool failedBefore = false;
    const ULONGLONG now = GetTickCount64();
    if (failedBefore && now - lastFailure < kFailureWindowMs) return false;
    failedBefore = true;
    lastFailure = now;
    return true;
}

HRESULT onProcessFailed(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    HRESULT read = args->get_ProcessFailedKind(&kind);
    if (FAILED(read)) return read;
    // The other kinds leave the page usable, or the runtime starts the process again by itself.
    const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    if (!browser && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return S_OK;
    if (mainWindow == nullptr || !webView) return S_OK;
    if (!mayRecover()) {
        reportFailure(kRuntimeKeepsFailing);
        return S_OK;
    }
    if (browser) {
        // Not from inside the runtime's own call: the view is closed and released there.
        PostMessageW(mainWindow, kRecreateView, 0, 0);
        return S_OK;
    }
    HRESULT reloaded = webView->Reload();
    if (FAILED(reloaded)) reportFailure(reloaded);
    return S_OK;
}

// The runtime's zoom keys (and our own put_ZoomFactor) change it; it is kept for a new view and for saving.
HRESULT onZoomFactorChanged(ICoreWebView2Controller* sender, IUnknown*) {
    double zoom = 0;
    if (sender != nullptr && SUCCEEDED(sender->get_ZoomFactor(&zoom)) && zoom > 0) zoomFactor = zoom;
    return S_OK;
}

bool devToolsWanted() {
    wchar_t value[4];
    DWORD length = GetEnvironmentVariableW(L"CORVANE_DOCS_DEVTOOLS", value, 4);
    return length == 1 && value[0] == L'1';
}

// Developer tools (F12, Ctrl+Shift+I, "Inspect" in the context menu) only when asked for. A view whose
// settings cannot be read still shows the site.
void applySettings() {
    ComPtr<ICoreWebView2Settings> settings;
    if (FAILED(webView->get_Settings(settings.GetAddressOf())) || !settings) return;
    settings->put_AreDevToolsEnabled(devToolsWanted() ? TRUE : FALSE);
}

HRESULT onControllerCreated(HRESULT result, ICoreWebView2Controller* created) {
    if (mainWindow == nullptr) return S_OK;  // the window is gone: nothing to host
    if (FAILED(result)) {
        reportFailure(result);
        return S_OK;
    }
    controller = created;
    webView.Reset();
    if (controller) {
        HRESULT got = controller->get_CoreWebView2(webView.ReleaseAndGetAddressOf());
        if (FAILED(got)) {
            reportFailure(got);
            return S_OK;
        }
    }
    if (!controller || !webView) {
        reportFailure(E_FAIL);
        return S_OK;
    }
    viewVisible = true;  // a new view draws until told otherwise
    applySettings();
    if (zoomFactor != 1.0) controller->put_ZoomFactor(zoomFactor);
    EventRegistrationToken token{};
    {
        // Without it the zoom is still read when the window closes; only a new view after a failed browser
        // process would miss a change.
        auto handler = callback<ICoreWebView2ZoomFactorChangedEventHandler,
                                IID_ICoreWebView2ZoomFactorChangedEventHandler>(onZoomFactorChanged);
        controller->add_ZoomFactorChanged(handler.Get(), &token);
    }

    HRESULT added;
    {
        auto handler = callback<ICoreWebView2NavigationStartingEventHandler,
                                IID_ICoreWebView2NavigationStartingEventHandler>(onNavigationStarting);
        added = webView->add_NavigationStarting(handler.Get(), &token);
    }
    if (FAILED(added)) {
        resizeWebView();
        reportFailure(added);
        return S_OK;
    }
    {
        auto handler = callback<ICoreWebView2NewWindowRequestedEventHandler,
                                IID_ICoreWebView2NewWindowRequestedEventHandler>(onNewWindowRequested);
        added = webView->add_NewWindowRequested(handler.Get(), &token);
    }
    if (SUCCEEDED(added)) {
        auto handler = callback<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
            onProcessFailed);
        added = webView->add_ProcessFailed(handler.Get(), &token);
    }
    resizeWebView();
    if (FAILED(added)) {
        reportFailure(added);
        return S_OK;
    }
    HRESULT navigated = webView->Navigate(shownPage.c_str());
    if (FAILED(navigated)) {
        reportFailure(navigated);
        return S_OK;
    }
    controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return S_OK;
}

HRESULT onEnvironmentCreated(HRESULT result, ICoreWebView2Environment* environment) {
    if (mainWindow == nullptr) return S_OK;
    if (FAILED(result) || environment == nullptr) {
        reportFailure(FAILED(result) ? result : E_FAIL);
        return S_OK;
    }
    HRESULT started;
    {
        auto handler = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(onControllerCreated);
        started = environment->CreateCoreWebView2Controller(mainWindow, handler.Get());
    }
    if (FAILED(started)) reportFailure(started);
    return S_OK;
}

}  // namespace

void startWebView() {
    if (createEnvironment == nullptr) {  // the runtime check has not passed
        reportFailure(E_FAIL);
        return;
    }
    HRESULT started;
    {
        auto handler = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(onEnvironmentCreated);
        started = createEnvironment(nullptr, dataFolder.c_str(), nullptr, handler.Get());
    }
    if (FAILED(started)) reportFailure(started);
}

void closeWebView() {
    if (controller) controller->Close();
    // Each pointer is null before its object goes, so that nothing reached from a release finds it.
    ComPtr<ICoreWebView2> view;
    view.Swap(webView);
    view.Reset();
    ComPtr<ICoreWebView2Controller> owned;
    owned.Swap(controller);
    owned.Reset();
}

void recreateWebView() {
    if (mainWindow == nullptr) return;
    // zoomFactor is the failed view's last zoom (its controller no longer answers).
    closeWebView();
    startWebView();
}

}  // namespace program::native
