// Our declarations of the few WebView2 interfaces and loader exports the host uses, written from the published
// interface facts (identifiers, base interfaces, slot order, parameter types). Only the slots we call are named;
// the others up to the last one we call are unnamed placeholders that keep the slot numbers right. No virtual
// destructor and no overloads, so that g++ lays out each table exactly in declaration order.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <eventtoken.h>

// Named ahead of their definitions because the interfaces refer to each other in a circle: the
// controller takes a zoom handler whose Invoke receives the controller. Pointers to incomplete
// types are enough for the signatures below.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2NewWindowRequestedEventHandler;
struct ICoreWebView2Settings;
struct ICoreWebView2ProcessFailedEventArgs;
struct ICoreWebView2ProcessFailedEventHandler;
struct ICoreWebView2ZoomFactorChangedEventHandler;

// COM finds an interface by these 16 bytes, not by the C++ name, so a changed digit still compiles
// and shows up at run time as a failed QueryInterface. Being inline constexpr, they need no
// definition in a source file or import library.
inline constexpr IID IID_ICoreWebView2Environment = {
    0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
inline constexpr IID IID_ICoreWebView2Controller = {
    0x4D00C0D1, 0x9434, 0x4EB6, {0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F}};
inline constexpr IID IID_ICoreWebView2 = {
    0x76ECEACB, 0x0462, 0x4D94, {0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E}};
inline constexpr IID IID_ICoreWebView2NavigationStartingEventArgs = {
    0x5B495469, 0xE119, 0x438A, {0x9B, 0x18, 0x76, 0x04, 0xF2, 0x5F, 0x2E, 0x49}};
inline constexpr IID IID_ICoreWebView2NewWindowRequestedEventArgs = {
    0x34ACB11C, 0xFC37, 0x4418, {0x91, 0x32, 0xF9, 0xC2, 0x1D, 0x1E, 0xAF, 0xB9}};
// A handler is an object the host implements and the runtime calls, so its QueryInterface has to
// answer to its own identifier here as well as to IID_IUnknown.
inline constexpr IID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {
    0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
inline constexpr IID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {
    0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
inline constexpr IID IID_ICoreWebView2NavigationStartingEventHandler = {
    0x9ADBE429, 0xF36D, 0x432B, {0x9D, 0xDC, 0xF8, 0x88, 0x1F, 0xBD, 0x76, 0xE3}};
inline constexpr IID IID_ICoreWebView2NewWindowRequestedEventHandler = {
    0xD4C185FE, 0xC81C, 0x4989, {0x97, 0xAF, 0x2D, 0x3F, 0xA7, 0xAB, 0x56, 0x51}};
inline constexpr IID IID_ICoreWebView2Settings = {
    0xE562E4F0, 0xD7FA, 0x43AC, {0x8D, 0x71, 0xC0, 0x51, 0x50, 0x49, 0x9F, 0x00}};
inline constexpr IID IID_ICoreWebView2ProcessFailedEventArgs = {
    0x8155A9A4, 0x1474, 0x4A86, {0x8C, 0xAE, 0x15, 0x1B, 0x0F, 0xA6, 0xB8, 0xCA}};
inline constexpr IID IID_ICoreWebView2ProcessFailedEventHandler = {
    0x79E0AEA4, 0x990B, 0x42D9, {0xAA, 0x1D, 0x0F, 0xCC, 0x2E, 0x5B, 0xC7, 0xF1}};
inline constexpr IID IID_ICoreWebView2ZoomFactorChangedEventHandler = {
    0xB52D71D6, 0xC4DF, 0x4543, {0xA9, 0x0C, 0x64, 0xA3, 0xE6, 0x0F, 0x38, 0xCB}};

// The fixed int type keeps the argument at the 32 bits the runtime's binary interface expects.
// windowProc passes PROGRAMMATIC when the reader window itself receives the focus.
enum COREWEBVIEW2_MOVE_FOCUS_REASON : int {
    COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
    COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT = 1,
    COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS = 2,
};

// Which process of the runtime failed. We act on the first two; the others leave the page usable or are
// recovered by the runtime itself.
enum COREWEBVIEW2_PROCESS_FAILED_KIND : int {
    // The number is written by the runtime through get_ProcessFailedKind, so these values must not
    // be renumbered, and code that tests them has to cope with one that is not in the list.
    COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
    COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
    COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
    COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED = 3,
    COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED = 4,
    COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED = 5,
    COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED = 6,
    COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED = 7,
    COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_BROKER_PROCESS_EXITED = 8,
    COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED = 9,
};

// A slot we never call. It has a body so that an implementation (the tests' loader double) need not write one.
#define CORVANE_WV2_UNUSED(slot) \
    virtual HRESULT STDMETHODCALLTYPE unusedSlot##slot() { return E_NOTIMPL; }

// IUnknown's QueryInterface, AddRef and Release fill slots 0 to 2, so the first method of an
// interface here is slot 3. The result has to be tested before environment is used, and a pointer
// kept beyond the call needs its own reference (a ComPtr takes one).
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;  // 3
};

// Second step of the start: the controller delivered here gives the page's ICoreWebView2 through
// get_CoreWebView2. The same borrowing rule holds for its pointer.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;  // 3
};

// Raised before a navigation proceeds. A refusal has to be given through put_Cancel on args before
// Invoke returns; afterwards the navigation goes on.
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// Raised when the page asks for another window. Unless put_Handled(TRUE) is called on args, the
// runtime opens a window of its own.
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// The event's arguments are always null.
struct ICoreWebView2ZoomFactorChangedEventHandler : IUnknown {
    // The sender is the controller, not the web view, and the new factor is not passed along: a
    // handler reads it with get_ZoomFactor.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2Controller* sender, IUnknown* args) = 0;  // 3
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) = 0;  // 3
};

struct ICoreWebView2Settings : IUnknown {
    // The number just makes the placeholder's name unique; its place comes from the order of the
    // lines. Were one of these nine missing, put_AreDevToolsEnabled would land on slot 11, the
    // getter, which would take the BOOL for an address to write to.
    CORVANE_WV2_UNUSED(3)   // get_IsScriptEnabled
    CORVANE_WV2_UNUSED(4)   // put_IsScriptEnabled
    CORVANE_WV2_UNUSED(5)   // get_IsWebMessageEnabled
    CORVANE_WV2_UNUSED(6)   // put_IsWebMessageEnabled
    CORVANE_WV2_UNUSED(7)   // get_AreDefaultScriptDialogsEnabled
    CORVANE_WV2_UNUSED(8)   // put_AreDefaultScriptDialogsEnabled
    CORVANE_WV2_UNUSED(9)   // get_IsStatusBarEnabled
    CORVANE_WV2_UNUSED(10)  // put_IsStatusBarEnabled
    CORVANE_WV2_UNUSED(11)  // get_AreDevToolsEnabled
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;  // 12
};

struct ICoreWebView2Environment : IUnknown {
    // Returns at once; the outcome comes later through handler, delivered by the message loop of
    // the calling thread. S_OK here therefore means that the creation was started, not that a
    // controller exists.
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;  // 3
};

// Holds the view's side towards the window (bounds, visibility, zoom, focus), while the page
// itself is steered through ICoreWebView2. Both pointers are kept, since the web view has no
// method here that leads back to its controller.
struct ICoreWebView2Controller : IUnknown {
    CORVANE_WV2_UNUSED(3)   // get_IsVisible
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;  // 4
    CORVANE_WV2_UNUSED(5)   // get_Bounds
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;   // 8
    virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                                                            EventRegistrationToken* token) = 0;  // 9
    CORVANE_WV2_UNUSED(10)
    CORVANE_WV2_UNUSED(11)
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;  // 12
    CORVANE_WV2_UNUSED(13)
    CORVANE_WV2_UNUSED(14)
    CORVANE_WV2_UNUSED(15)
    CORVANE_WV2_UNUSED(16)
    CORVANE_WV2_UNUSED(17)
    CORVANE_WV2_UNUSED(18)
    CORVANE_WV2_UNUSED(19)
    CORVANE_WV2_UNUSED(20)
    CORVANE_WV2_UNUSED(21)
    CORVANE_WV2_UNUSED(22)
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;  // 23
    // Shuts the view down without releasing the interface; the pointers still have to be let go
    // afterwards, as closeWebView is declared to do.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;                              // 24
    // The pointer comes back with a reference that the caller owns.
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webView) = 0;  // 25
};

struct ICoreWebView2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;  // 3
    CORVANE_WV2_UNUSED(4)  // get_Source
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;  // 5
    CORVANE_WV2_UNUSED(6)  // NavigateToString
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;  // 7
    CORVANE_WV2_UNUSED(8)
    CORVANE_WV2_UNUSED(9)
    CORVANE_WV2_UNUSED(10)
    CORVANE_WV2_UNUSED(11)
    CORVANE_WV2_UNUSED(12)
    CORVANE_WV2_UNUSED(13)
    CORVANE_WV2_UNUSED(14)
    CORVANE_WV2_UNUSED(15)
    CORVANE_WV2_UNUSED(16)
    CORVANE_WV2_UNUSED(17)
    CORVANE_WV2_UNUSED(18)
    CORVANE_WV2_UNUSED(19)
    CORVANE_WV2_UNUSED(20)
    CORVANE_WV2_UNUSED(21)
    CORVANE_WV2_UNUSED(22)
    CORVANE_WV2_UNUSED(23)
    CORVANE_WV2_UNUSED(24)
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                        EventRegistrationToken* token) = 0;  // 25
    CORVANE_WV2_UNUSED(26)
    CORVANE_WV2_UNUSED(27)
    CORVANE_WV2_UNUSED(28)
    CORVANE_WV2_UNUSED(29)
    CORVANE_WV2_UNUSED(30)
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;  // 31
    // Twelve placeholders, 32 to 43, put add_NewWindowRequested at 44. No remove method is named
    // for the events, so a registered handler stays until the view goes.
    CORVANE_WV2_UNUSED(32)
    CORVANE_WV2_UNUSED(33)
    CORVANE_WV2_UNUSED(34)
    CORVANE_WV2_UNUSED(35)
    CORVANE_WV2_UNUSED(36)
    CORVANE_WV2_UNUSED(37)
    CORVANE_WV2_UNUSED(38)
    CORVANE_WV2_UNUSED(39)
    CORVANE_WV2_UNUSED(40)
    CORVANE_WV2_UNUSED(41)
    CORVANE_WV2_UNUSED(42)
    CORVANE_WV2_UNUSED(43)
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;  // 44
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    // The runtime allocates the string and the caller frees it with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                // 3
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;     // 4
    CORVANE_WV2_UNUSED(5)  // get_IsRedirected
    CORVANE_WV2_UNUSED(6)  // get_RequestHeaders
    CORVANE_WV2_UNUSED(7)  // get_Cancel
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;             // 8
};

// Resembles the navigation arguments, yet its slots differ: get_IsUserInitiated is 8 here and 4
// there, so a pointer to one must never be cast to the other.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                // 3
    CORVANE_WV2_UNUSED(4)  // put_NewWindow
    CORVANE_WV2_UNUSED(5)  // get_NewWindow
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;           // 6
    CORVANE_WV2_UNUSED(7)  // get_Handled
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;     // 8
};

#undef CORVANE_WV2_UNUSED

// The loader's two exports, looked up by name.
using GetAvailableCoreWebView2BrowserVersionStringFn = HRESULT(WINAPI*)(PCWSTR browserFolder, LPWSTR* version);
using CreateCoreWebView2EnvironmentWithOptionsFn =
    HRESULT(WINAPI*)(PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
