// A stand-in for WebView2Loader.dll, for the tests only: the loader's two exports and the environment,
// controller, web view and event-argument objects with the runtime's interface layout. It writes every call the
// host makes to the journal, draws its state in a child window of the reader window, delivers completions and
// events through the thread's message queue as the runtime does, fetches the pages it is sent to over HTTP,
// and follows a script in CORVANE_WV2_SCRIPT, items separated by ';':
//   version=TEXT            the browser version it reports (default 120.0.2210.91; empty allowed)
//   fail.STEP=0xHHHHHHHH    that step fails with the code; STEP is version, createEnvironment,
//                           environmentCompleted, createController, controllerCompleted, getCoreWebView2,
//                           getSettings, addNavigationStarting, addNewWindowRequested, addProcessFailed,
//                           navigate, getUri
//   null.environment, null.controller, null.webView   a completion or getter gives a null object with S_OK
//   late.environment, late.controller                 the reader window is closed before that completion
//   and, in order, once the first page has loaded:
//   nav:U:ADDRESS           a top-level navigation starts (U = 1 when the user started it)
//   newwin:U:ADDRESS        the page asks for a new window
//   show:N                  ShowWindow(reader, N)
//   endsession:W            WM_ENDSESSION with wParam W
//   dpichanged:L,T,R,B      WM_DPICHANGED suggesting that rectangle
//   settingchange:TEXT      WM_SETTINGCHANGE with that text in lParam
//   zoom:F                  the user zooms the page to the factor F (Ctrl+plus and the like); the host's
//                           zoom handler hears of it, as it does of the host's own put_ZoomFactor
//   processfailed:K         a process of the runtime fails, of kind K (0: the browser process exited, which
//                           leaves the environment, controller and view dead; 1: the page's renderer exited)
//   loaded                  waits until the next page has loaded
//   where                   writes the reader window's place, size, state and title to the journal
//   pause                   waits until the file named by CORVANE_WV2_RESUME exists
//   close / destroy         WM_CLOSE to the reader window / DestroyWindow
// A new environment after a failed browser process starts afresh, but the script goes on where it was.
// Without the define CORVANE_DOUBLE_ONE_EXPORT both loader exports are present, and the runtime client DLL's
// entry point, so that the same double also stands in for the runtime behind our own loader; with it only the
// version export is.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "journal.h"
#include "reader/native/win32/webview2.h"

namespace {

using journal::hex;
using journal::utf8;

// ---- the script

struct Script {
    std::wstring version = L"120.0.2210.91";
    // Keyed by the bare step name, without "fail."; a step given twice keeps the later code.
    std::map<std::wstring, HRESULT> failures;
    // Keyed by the whole item, such as "null.controller". Only the presence of a key counts, not
    // its value.
    std::map<std::wstring, bool> flags;
    // In script order. Pause and loaded remember their place as an index into this list, so it
    // must not change once parsed.
    std::vector<std::wstring> actions;
};

// The script is read from the environment on the first call and kept for the life of the process,
// so a later change of the variable has no effect. For "version=;fail.navigate=0x80004005;close"
// the version is empty, one failure is stored under "navigate", and "close" is the only action.
Script& told() {
    static Script s = [] {
        Script parsed;
        std::wstring text = journal::env(L"CORVANE_WV2_SCRIPT");
        std::size_t at = 0;
        // The last item has no separator: its end is the text's size, which puts the next start
        // one past it and ends the loop. An empty variable gives a single empty item, which is
        // skipped.
        while (at <= text.size()) {
            std::size_t end = text.find(L';', at);
            if (end == std::wstring::npos) end = text.size();
            std::wstring item = text.substr(at, end - at);
            at = end + 1;
            if (item.empty()) continue;
            if (item.rfind(L"version=", 0) == 0) {
                parsed.version = item.substr(8);
            } else if (item.rfind(L"fail.", 0) == 0 && item.find(L'=') != std::wstring::npos) {
                std::size_t eq = item.find(L'=');
                // In "fail.navigate=0x80004005" the equals sign is at 13, so the step is the 8
                // characters from 5. The code is read as unsigned and then cast, which gives the
                // negative HRESULT that FAILED looks for; text that is not hexadecimal reads as 0,
                // which is S_OK.
                parsed.failures[item.substr(5, eq - 5)] =
                    static_cast<HRESULT>(std::wcstoul(item.c_str() + eq + 1, nullptr, 16));
            } else if (item.rfind(L"null.", 0) == 0 || item.rfind(L"late.", 0) == 0) {
                parsed.flags[item] = true;
            } else {
                // Whatever matched no form above lands here, misspelled items too. runActions
                // passes over a verb it does not know without a journal line.
                parsed.actions.push_back(item);
            }
        }
        return parsed;
    }();
    return s;
}

// The code a step is code to fail with, or S_OK.
HRESULT failure(const wchar_t* step) {
    auto found = told().failures.find(step);
    // The scripted code is returned as it is, so callers test it with SUCCEEDED or FAILED and not
    // against S_OK.
    return found == told().failures.end() ? S_OK : found->second;
}
bool flag(const wchar_t* name) { return told().flags.count(name) != 0; }

// ---- the display: a child window of the reader window showing what the double has seen

std::wstring lastPage = L"(none yet)";
std::wstring lastLoad;
// The newest lines for the display only, at most 22 of them; the journal keeps the full list.
std::deque<std::wstring> recent;
// Null whenever there is no view to draw: before the first controller, after Close and after the
// browser process fails. Its users test it first.
HWND display = nullptr;

std::wstring wideOf(const std::string& text) {
    // With length -1 the size includes the closing NUL, so the string is made one shorter and the
    // second call writes that NUL over the string's own terminator. A size of 0 (failure) or 1
    // (empty text) gives an empty string.
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(size > 0 ? size - 1 : 0, L'\0');
    if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
}

// The one way into both the journal and the display. The "wv2 " prefix tells these lines from
// those other writers put in the same journal. There is no lock around the list, so calls belong
// on the reader window's thread.
void record(const std::string& line) {
    journal::write("wv2 " + line);
    recent.push_back(wideOf(line));
    while (recent.size() > 22) recent.pop_front();
    if (display != nullptr) InvalidateRect(display, nullptr, TRUE);
}

LRESULT CALLBACK displayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        // BeginPaint also marks the area as painted; without it Windows would keep sending
        // WM_PAINT.
        HDC dc = BeginPaint(window, &paint);
        RECT area;
        GetClientRect(window, &area);
        HBRUSH background = CreateSolidBrush(RGB(246, 248, 250));
        FillRect(dc, &area, background);
        DeleteObject(background);
        SetBkMode(dc, TRANSPARENT);
        std::wstring text = L"WebView2 test double (not the runtime)\n\nPage: " + lastPage + L"\nLoad: " + lastLoad +
                            L"\n\nCalls and events, latest last:\n";
        for (const std::wstring& line : recent) text += L"  " + line + L"\n";
        InflateRect(&area, -16, -12);
        // DT_NOPREFIX keeps the "&" of a query string visible instead of turning it into an
        // underline.
        DrawTextW(dc, text.c_str(), -1, &area, DT_LEFT | DT_TOP | DT_NOPREFIX | DT_WORDBREAK);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- delivery through the thread's message queue, in order

constexpr UINT kRunTask = WM_APP + 1;
void runActions(std::size_t from);
// The index of the pause action being waited on; the script resumes one after it.
std::size_t pausedAt = 0;
// Created on the thread that first starts an environment. Windows hands a window's messages to the
// thread that created it, so completions, events and script actions all run there.
HWND postbox = nullptr;
// First in, first out, with one kRunTask message posted for each entry.
std::deque<std::function<void()>> tasks;

// Runs one queued task per message and, while the script is paused, polls for the resume file.
// Running a single task at a time lets the reader's other messages be handled in between, as they
// would be with the real runtime.
LRESULT CALLBACK postboxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kRunTask && !tasks.empty()) {
        // The task leaves the queue before it runs. It may queue more work, or the host may pump
        // messages inside it, for example behind a message box; the next message must then find
        // the next task and not this one again.
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
        return 0;
    }
    if (message == WM_TIMER) {
        if (GetFileAttributesW(journal::env(L"CORVANE_WV2_RESUME").c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
        // The timer stops before the script goes on: another tick would queue the remaining
        // actions a second time.
        KillTimer(window, wParam);
        record("resume");
        runActions(pausedAt + 1);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Needed before the first call of later, and before a Controller creates its display window from
// the class registered here. Repeated calls do nothing once the postbox exists. With
// CORVANE_DOUBLE_ONE_EXPORT its only caller is compiled out, hence the attribute.
[[maybe_unused]] void ensureWindows() {
    if (postbox != nullptr) return;
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW postClass{};
    postClass.lpfnWndProc = postboxProc;
    postClass.hInstance = module;
    postClass.lpszClassName = L"CorvaneWebView2DoublePostbox";
    RegisterClassW(&postClass);
    WNDCLASSW displayClass{};
    displayClass.lpfnWndProc = displayProc;
    displayClass.hInstance = module;
    displayClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    displayClass.lpszClassName = L"CorvaneWebView2DoubleView";
    RegisterClassW(&displayClass);
    // A message-only window: it is not shown and not found by EnumWindows, but it receives posted
    // messages.
    postbox = CreateWindowExW(0, postClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
}

// Queues a task for a later turn of the message loop, so nothing it does happens inside the host's
// current call. A COM object used in the task must be kept alive by the caller: AddRef before
// queuing, Release at the task's end.
void later(std::function<void()> task) {
    tasks.push_back(std::move(task));
    PostMessageW(postbox, kRunTask, 0, 0);
}

// The reader window of this process (other processes' reader windows may be open at the same time).
HWND readerWindow() {
    HWND found = nullptr;
    // Looks only at windows of the calling thread, so it must run on the thread that owns the
    // reader window. The callback stores the first match and ends the search with FALSE; without a
    // match the result is null.
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM param) -> BOOL {
            wchar_t name[64];
            if (GetClassNameW(window, name, 64) && std::wcscmp(name, L"CorvaneOfflineDocsWindow") == 0) {
                *reinterpret_cast<HWND*>(param) = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// ---- strings handed to the host

LPWSTR handOut(const std::wstring& text) {
    // COM's task allocator, because the host frees such strings with CoTaskMemFree. The extra unit
    // is the closing NUL; a failed allocation gives null.
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return copy;
}

// How many references the host still holds on a handler, besides ours.
ULONG hostReferences(IUnknown* handler) {
    // AddRef returns the count with this temporary reference in it, and the double holds one more,
    // so two are taken off: a count of 3 means the host holds one. The double must hold its
    // reference when this is called.
    ULONG count = handler->AddRef();
    handler->Release();
    return count - 2;
}

// The handler object's QueryInterface for IUnknown, its own identifier, another one and a null out-pointer.
std::string probeQueryInterface(IUnknown* handler, const IID& own) {
    // Each object obtained is released at once, so the probe leaves the handler's count as it was
    // and the host-refs figures recorded next to it stay right.
    void* object = nullptr;
    HRESULT unknown = handler->QueryInterface(IID_IUnknown, &object);
    if (object) static_cast<IUnknown*>(object)->Release();
    object = nullptr;
    HRESULT self = handler->QueryInterface(own, &object);
    if (object) static_cast<IUnknown*>(object)->Release();
    // A non-null marker: only a handler that sets the out-pointer to null when it refuses an
    // interface is recorded as "cleared".
    object = reinterpret_cast<void*>(1);
    HRESULT other = handler->QueryInterface(IID_ICoreWebView2Controller, &object);
    bool cleared = object == nullptr;
    HRESULT null = handler->QueryInterface(IID_IUnknown, nullptr);
    return "qi unknown=" + hex(unknown) + " own=" + hex(self) + " other=" + hex(other) +
           (cleared ? " cleared" : " not-cleared") + " null=" + hex(null);
}

// ---- HTTP: what the page at an address answers

std::string fetch(const std::wstring& address) {
    std::string url = utf8(address.c_str());
    if (url.rfind("http://", 0) != 0) return "not fetched (not http)";
    std::string rest = url.substr(7);
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = authority, port = "80";
    std::size_t colon = authority.rfind(':');
    // A colon followed by a closing bracket belongs to an IPv6 address and is no port separator:
    // "[::1]:8080" is split at the last colon, "[::1]" is left whole with port 80.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // getaddrinfo wants the IPv6 address without brackets; the Host header below keeps them
    // through authority.
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

    // Winsock is started once per process, and a failed start is remembered as well.
    static bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return "no sockets";
    // The family stays zero, so IPv4 and IPv6 both qualify; only the first address found is tried.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return "no address";
    SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    // In milliseconds, and for each recv on its own, not for the whole answer. It keeps a silent
    // server from holding the reader's thread for good; when it runs out, the part received so far
    // is reported.
    DWORD timeout = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    int connected = connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
    freeaddrinfo(found);
    if (connected != 0) {
        closesocket(s);
        return "connection failed";
    }
    // "Connection: close" makes the end of the connection the end of the answer, so the loop below
    // needs no Content-Length.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    std::string answer;
    char buffer[16384];
    for (int got; (got = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
    closesocket(s);
    std::string status = answer.substr(0, answer.find("\r\n"));
    std::size_t bodyAt = answer.find("\r\n\r\n");
    // Counts what follows the blank line and its 4 bytes: with the blank line at 200 and 1204
    // bytes in all, the body has 1000. These are the bytes as sent, with no transfer encoding
    // undone.
    std::size_t bodySize = bodyAt == std::string::npos ? 0 : answer.size() - bodyAt - 4;
    std::string title;
    std::size_t open = answer.find("<title>");
    std::size_t close = answer.find("</title>");
    if (open != std::string::npos && close != std::string::npos && close > open)
        title = answer.substr(open + 7, close - open - 7);
    return status + ", " + std::to_string(bodySize) + " bytes, title \"" + title + "\"";
}

// ---- event arguments

template <class Interface>
class RefCounted : public Interface {
public:
    // A plain count, enough because the double's objects are used on one thread.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is copied first, since the member is gone once the object has deleted
        // itself.
        ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, ownIid())) return E_NOINTERFACE;
        *object = this;
        AddRef();
        return S_OK;
    }
    // Virtual, because Release deletes through this base and the derived members and handler
    // references must go too.
    virtual ~RefCounted() = default;

protected:
    virtual const IID& ownIid() const = 0;

private:
    // The creator owns the first reference and has to release it.
    ULONG count_ = 1;
};

// The double creates one for each navigation, reads cancelled() once the handler has returned and
// then releases its reference. A handler that keeps the object and cancels later therefore changes
// nothing.
class NavigationArgs final : public RefCounted<ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationArgs(std::wstring uri, bool user) : uri_(std::move(uri)), user_(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        HRESULT code = failure(L"getUri");
        *uri = SUCCEEDED(code) ? handOut(uri_) : nullptr;
        record("NavigationStartingEventArgs.get_Uri -> " + hex(code));
        return code;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        *user = user_ ? TRUE : FALSE;
        record("NavigationStartingEventArgs.get_IsUserInitiated -> " + std::to_string(*user));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        // The last call counts: FALSE after TRUE lets the navigation go on.
        cancel_ = cancel != FALSE;
        record("NavigationStartingEventArgs.put_Cancel " + std::to_string(cancel));
        return S_OK;
    }
    bool cancelled() const { return cancel_; }

protected:
    const IID& ownIid() const override { return IID_ICoreWebView2NavigationStartingEventArgs; }

private:
    std::wstring uri_;
    bool user_;
    bool cancel_ = false;
};

// Follows the same pattern as NavigationArgs. When the host does not set Handled, the view only
// records that the runtime opened a window; none is created.
class NewWindowArgs final : public RefCounted<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    NewWindowArgs(std::wstring uri, bool user) : uri_(std::move(uri)), user_(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        HRESULT code = failure(L"getUri");
        *uri = SUCCEEDED(code) ? handOut(uri_) : nullptr;
        record("NewWindowRequestedEventArgs.get_Uri -> " + hex(code));
        return code;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled != FALSE;
        record("NewWindowRequestedEventArgs.put_Handled " + std::to_string(handled));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        *user = user_ ? TRUE : FALSE;
        record("NewWindowRequestedEventArgs.get_IsUserInitiated -> " + std::to_string(*user));
        return S_OK;
    }
    bool handled() const { return handled_; }

protected:
    const IID& ownIid() const override { return IID_ICoreWebView2NewWindowRequestedEventArgs; }

private:
    std::wstring uri_;
    bool user_;
    bool handled_ = false;
};

// Keeps no state: the journal line is the whole effect, and each get_Settings call gives a new
// object that the caller owns.
class Settings final : public RefCounted<ICoreWebView2Settings> {
public:
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) override {
        record("Settings.put_AreDevToolsEnabled " + std::to_string(enabled));
        return S_OK;
    }

protected:
    const IID& ownIid() const override { return IID_ICoreWebView2Settings; }
};

class ProcessFailedArgs final : public RefCounted<ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(int kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        *kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind_);
        record("ProcessFailedEventArgs.get_ProcessFailedKind -> " + std::to_string(kind_));
        return S_OK;
    }

protected:
    const IID& ownIid() const override { return IID_ICoreWebView2ProcessFailedEventArgs; }

private:
    int kind_;
};

// What the objects of a failed browser process answer (HRESULT_FROM_WIN32(ERROR_INVALID_STATE)).
constexpr HRESULT kDead = static_cast<HRESULT>(0x8007139F);

// ---- the web view

void runActions(std::size_t from);
// Belongs to the process and not to a view, so the first page of a view made after a browser
// failure does not start the script again.
bool actionsStarted = false;
// Means something only while waitingForLoad is set.
std::size_t waitingForLoadAt = 0;
bool waitingForLoad = false;

// The page view that the controller owns and the host may also hold. Navigate and Reload only
// queue their work; startNavigation does it on a later message, asks the host's handler, fetches
// the page and moves the script on. Once dead_ is set, get_Settings, Navigate and Reload answer
// kDead.
class WebView final : public RefCounted<ICoreWebView2> {
public:
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        HRESULT code = dead_ ? kDead : failure(L"getSettings");
        record("WebView.get_Settings -> " + hex(code));
        *out = SUCCEEDED(code) ? new Settings() : nullptr;
        return code;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        HRESULT code = dead_ ? kDead : failure(L"navigate");
        record("WebView.Navigate " + utf8(uri) + " -> " + hex(code));
        if (FAILED(code)) return code;
        // A copy, as the host's pointer need not outlive this call.
        std::wstring target = uri;
        // Keeps the view until the task has run, even if the host lets go of the controller and
        // the view meanwhile. It comes after the failure check because the failing path queues
        // nothing that would release it.
        AddRef();
        later([this, target] {
            startNavigation(target, false);
            Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                     EventRegistrationToken* token) override {
        return subscribe(handler, navigationHandler_, L"addNavigationStarting", "add_NavigationStarting", 1, token);
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
        return subscribe(handler, newWindowHandler_, L"addNewWindowRequested", "add_NewWindowRequested", 2, token);
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken* token) override {
        return subscribe(handler, processFailedHandler_, L"addProcessFailed", "add_ProcessFailed", 3, token);
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        HRESULT code = dead_ ? kDead : S_OK;
        record("WebView.Reload " + utf8(current_.c_str()) + " -> " + hex(code));
        if (FAILED(code)) return code;
        AddRef();
        later([this] {
            // The address is read when the task runs, so a navigation that was queued earlier is
            // the one reloaded.
            startNavigation(current_, false);
            Release();
        });
        return S_OK;
    }

    // A process of the runtime fails: after the browser process, this view and its controller are dead.
    void failProcess(int kind) {
        // Set before the handler hears of the failure, so calls the host makes on the view from
        // inside its handler already fail. Other kinds leave the view usable.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) dead_ = true;
        if (processFailedHandler_ == nullptr) {
            record("event ProcessFailed " + std::to_string(kind) + ": no handler");
            return;
        }
        // Probed once per view, on the first event, so later events add no further qi lines to the
        // journal.
        if (!probedFailure_) {
            record(probeQueryInterface(processFailedHandler_, IID_ICoreWebView2ProcessFailedEventHandler));
            probedFailure_ = true;
        }
        record("event ProcessFailed " + std::to_string(kind) +
               " host-refs=" + std::to_string(hostReferences(processFailedHandler_)));
        auto* args = new ProcessFailedArgs(kind);
        HRESULT result = processFailedHandler_->Invoke(this, args);
        args->Release();
        record("event ProcessFailed returned " + hex(result));
    }
    bool dead() const { return dead_; }

    // A top-level navigation: the host's handler may cancel it; otherwise the page loads.
    void startNavigation(const std::wstring& uri, bool user) {
        bool cancelled = false;
        if (navigationHandler_ != nullptr) {
            if (!probed_) {
                record(probeQueryInterface(navigationHandler_, IID_ICoreWebView2NavigationStartingEventHandler));
                probed_ = true;
            }
            record("event NavigationStarting " + utf8(uri.c_str()) + " user=" + std::to_string(user) +
                   " host-refs=" + std::to_string(hostReferences(navigationHandler_)));
            auto* args = new NavigationArgs(uri, user);
            HRESULT result = navigationHandler_->Invoke(this, args);
            // The decision is read before the double's reference goes, which may delete the
            // arguments.
            cancelled = args->cancelled();
            args->Release();
            record("event NavigationStarting returned " + hex(result) + (cancelled ? " cancelled" : " proceeds"));
        }
        // A cancelled navigation leaves the current page, the display and a waiting "loaded"
        // action as they were.
        if (cancelled) return;
        lastPage = uri;
        current_ = uri;
        lastLoad = wideOf(fetch(uri));
        record("loaded " + utf8(uri.c_str()) + ": " + utf8(lastLoad.c_str()));
        // The first completed load starts the script. Later ones matter only while a "loaded"
        // action waits, and then the script resumes after it.
        if (!actionsStarted) {
            actionsStarted = true;
            runActions(0);
        } else if (waitingForLoad) {
            waitingForLoad = false;
            runActions(waitingForLoadAt + 1);
        }
    }

    // Asks the host what to do with a window the page wants; without a handler only the default
    // outcome is recorded. It touches neither the current page nor the script's wait.
    void requestNewWindow(const std::wstring& uri, bool user) {
        if (newWindowHandler_ == nullptr) {
            record("event NewWindowRequested: no handler; the runtime opened a window");
            return;
        }
        record("event NewWindowRequested " + utf8(uri.c_str()) + " user=" + std::to_string(user) +
               " host-refs=" + std::to_string(hostReferences(newWindowHandler_)));
        auto* args = new NewWindowArgs(uri, user);
        HRESULT result = newWindowHandler_->Invoke(this, args);
        bool handled = args->handled();
        args->Release();
        record("event NewWindowRequested returned " + hex(result) +
               (handled ? " handled" : " not handled: the runtime opened a window"));
    }

    ~WebView() override {
        if (navigationHandler_) navigationHandler_->Release();
        if (newWindowHandler_) newWindowHandler_->Release();
        if (processFailedHandler_) processFailedHandler_->Release();
    }

protected:
    const IID& ownIid() const override { return IID_ICoreWebView2; }

private:
    // An event registration: the view keeps one handler per event, with a reference of its own.
    template <class Handler>
    HRESULT subscribe(Handler* handler, Handler*& kept, const wchar_t* step, const char* name, INT64 value,
                      EventRegistrationToken* token) {
        HRESULT code = failure(step);
        record(std::string("WebView.") + name + " -> " + hex(code));
        if (FAILED(code)) return code;
        // The new handler is retained before the old one is released, so registering the same
        // handler again cannot drop its last reference. On failure the kept handler and the token
        // stay untouched.
        handler->AddRef();
        if (kept) kept->Release();
        kept = handler;
        token->value = value;
        return S_OK;
    }

    ICoreWebView2NavigationStartingEventHandler* navigationHandler_ = nullptr;
    ICoreWebView2NewWindowRequestedEventHandler* newWindowHandler_ = nullptr;
    ICoreWebView2ProcessFailedEventHandler* processFailedHandler_ = nullptr;
    std::wstring current_;
    bool probed_ = false;
    bool probedFailure_ = false;
    bool dead_ = false;
};

// Left and top are screen coordinates. If the window is already gone the rectangle stays zero, and
// the line reads "0,0 size 0x0" and hidden. The title is cut at 127 characters.
std::string placementOf(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    wchar_t title[128] = L"";
    GetWindowTextW(window, title, 128);
    return "reader window at " + std::to_string(r.left) + "," + std::to_string(r.top) + " size " +
           std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top) +
           (IsZoomed(window) ? " maximized" : IsIconic(window) ? " minimized" : " normal") +
           (IsWindowVisible(window) ? " visible" : " hidden") + " title=" + utf8(title);
}

// Holds no reference; the Controller sets it when constructed and clears it when destroyed.
WebView* theWebView = nullptr;  // the one view, while it lives; the script's events go to it
class Controller;
Controller* theController = nullptr;  // its controller
void zoomAsTheUser(double factor);

// Queues the actions from an index on instead of running them, so they run one by one between the
// reader's own messages. Pause and loaded end the loop; the timer in postboxProc or the next load
// calls this again with the index after them.
void runActions(std::size_t from) {
    const auto& actions = told().actions;
    for (std::size_t i = from; i < actions.size(); ++i) {
        const std::wstring& action = actions[i];
        // Looked up while queuing, so the actions of one run keep this handle even if one of them
        // destroys the window.
        HWND reader = readerWindow();
        if (action == L"pause") {
            // Queued like the rest, so the actions before it have run by the time the timer
            // starts. A tick every 100 ms checks for the resume file.
            later([i] {
                record("pause");
                pausedAt = i;
                SetTimer(postbox, 1, 100, nullptr);
            });
            return;
        }
        if (action == L"loaded") {
            // Set once the actions before it have run, so that only a load they caused resumes the script.
            later([i] {
                waitingForLoadAt = i;
                waitingForLoad = true;
            });
            return;
        }
        std::size_t colon = action.find(L':');
        std::wstring verb = action.substr(0, colon);
        std::wstring rest = colon == std::wstring::npos ? L"" : action.substr(colon + 1);
        // The length check guards the reads at 0 and 2. With no view at this moment the action is
        // dropped.
        if ((verb == L"nav" || verb == L"newwin") && rest.size() >= 2 && theWebView != nullptr) {
            bool user = rest[0] == L'1';
            std::wstring uri = rest.substr(2);
            // One reference for each queued event, given back at the end of the task.
            theWebView->AddRef();
            WebView* view = theWebView;
            later([view, verb, uri, user] {
                if (verb == L"nav")
                    view->startNavigation(uri, user);
                else
                    view->requestNewWindow(uri, user);
                view->Release();
            });
        } else if (verb == L"show") {
            int command = _wtoi(rest.c_str());
            later([reader, command] {
                record("show " + std::to_string(command));
                ShowWindow(reader, command);
            });
        } else if (verb == L"endsession") {
            WPARAM really = _wtoi(rest.c_str());
            later([reader, really] {
                record("endsession " + std::to_string(really));
                // Sent and not posted: the reader has dealt with the message before the next
                // action can run.
                SendMessageW(reader, WM_ENDSESSION, really, 0);
            });
        } else if (verb == L"where") {
            later([reader] { record(placementOf(reader)); });
        } else if (verb == L"dpichanged") {
            RECT suggested{};
            // Numbers missing from the script leave their sides at 0.
            std::swscanf(rest.c_str(), L"%ld,%ld,%ld,%ld", &suggested.left, &suggested.top, &suggested.right,
                         &suggested.bottom);
            later([reader, suggested] {
                record("dpichanged");
                // Captures are const inside the lambda, so the window gets a writable copy, which
                // lives until SendMessageW returns.
                RECT copy = suggested;
                // The new dpi is 144 on both axes, whatever the rectangle suggests.
                SendMessageW(reader, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&copy));
            });
        } else if (verb == L"settingchange") {
            later([reader, rest] {
                record("settingchange " + utf8(rest.c_str()));
                SendMessageW(reader, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(rest.c_str()));
            });
        } else if (verb == L"zoom") {
            double factor = std::wcstod(rest.c_str(), nullptr);
            later([factor] { zoomAsTheUser(factor); });
        } else if (verb == L"processfailed") {
            int kind = _wtoi(rest.c_str());
            later([kind] {
                // Unlike nav, this looks up the view when the action runs, and does nothing if it
                // is gone.
                if (theWebView == nullptr) return;
                // The host may release the controller, and the view with it, from inside its
                // handler; this reference keeps the object valid until failProcess returns.
                theWebView->AddRef();
                WebView* view = theWebView;
                if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED && display != nullptr) {
                    DestroyWindow(display);  // the browser's windows go with it
                    display = nullptr;
                }
                view->failProcess(kind);
                view->Release();
            });
        } else if (verb == L"close") {
            later([reader] {
                record("close");
                // Posted, so it joins the queue behind the messages of actions already queued: in
                // "close;where" the placement is recorded before the reader handles WM_CLOSE.
                PostMessageW(reader, WM_CLOSE, 0, 0);
            });
        } else if (verb == L"destroy") {
            later([reader] {
                record("destroy");
                // DestroyWindow works only on the window's own thread, which is this one because
                // readerWindow searches just the calling thread. No WM_CLOSE is sent.
                DestroyWindow(reader);
            });
        }
    }
}

// ---- the controller

class Controller final : public RefCounted<ICoreWebView2Controller> {
public:
    // The display starts with no size and shows once the host calls put_Bounds. The view's first
    // reference belongs to this controller, and the two globals now point to this pair, so script
    // events reach the newest one.
    explicit Controller(HWND parent) {
        display = CreateWindowExW(0, L"CorvaneWebView2DoubleView", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
        view_ = new WebView();
        theWebView = view_;
        theController = this;
    }
    ~Controller() override {
        // Compared first, because a newer controller may have taken over the globals while the
        // host still held this one.
        if (theWebView == view_) theWebView = nullptr;
        if (theController == this) theController = nullptr;
        if (zoomHandler_) zoomHandler_->Release();
        view_->Release();
    }
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
        record("Controller.add_ZoomFactorChanged");
        handler->AddRef();
        // As in the view's registrations, the new handler is retained before the old one is
        // released.
        if (zoomHandler_) zoomHandler_->Release();
        zoomHandler_ = handler;
        token->value = 4;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        HRESULT code = view_->dead() ? kDead : S_OK;
        record("Controller.put_IsVisible " + std::to_string(visible) + " -> " + hex(code));
        if (SUCCEEDED(code) && display != nullptr) ShowWindow(display, visible ? SW_SHOW : SW_HIDE);
        return code;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) override {
        HRESULT code = view_->dead() ? kDead : S_OK;
        *factor = SUCCEEDED(code) ? zoom_ : 0;
        record("Controller.get_ZoomFactor -> " + hex(code) + " " + number(*factor));
        return code;
    }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override {
        HRESULT code = view_->dead() ? kDead : S_OK;
        record("Controller.put_ZoomFactor " + number(factor) + " -> " + hex(code));
        if (FAILED(code)) return code;
        zoom_ = factor;
        // The handler runs before this call returns, and it runs even when the factor is
        // unchanged. A handler that sets the factor without a condition would call itself without
        // end.
        zoomChanged();
        return code;
    }
    // The change that does not come from the host. It sets the factor directly, so the journal
    // shows "zoom" and no put_ZoomFactor line.
    void userZoom(double factor) {
        zoom_ = factor;
        record("zoom " + number(factor));
        zoomChanged();
    }
    void zoomChanged() {
        if (zoomHandler_ == nullptr) return;
        record("event ZoomFactorChanged host-refs=" + std::to_string(hostReferences(zoomHandler_)));
        // The event carries no arguments; the host learns the factor by calling get_ZoomFactor.
        zoomHandler_->Invoke(this, nullptr);
    }
    static std::string number(double value) {
        char text[32];
        // Up to six significant digits without trailing zeros: 1.0 is written as 1 and 1.25 as
        // 1.25.
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }
    // Turns the edges into the position and size that MoveWindow takes: 10,20,110,220 becomes a
    // 100 by 200 window at 10,20. After Close only the journal line remains.
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        record("Controller.put_Bounds " + std::to_string(bounds.left) + "," + std::to_string(bounds.top) + "," +
               std::to_string(bounds.right) + "," + std::to_string(bounds.bottom));
        if (display != nullptr)
            MoveWindow(display, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        record("Controller.MoveFocus " + std::to_string(static_cast<int>(reason)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        record("Controller.NotifyParentWindowPositionChanged");
        return S_OK;
    }
    // Removes the display only. The view and the handlers are released by the destructor, when the
    // last reference on the controller goes.
    HRESULT STDMETHODCALLTYPE Close() override {
        record("Controller.Close");
        if (display != nullptr) DestroyWindow(display);
        display = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        HRESULT code = failure(L"getCoreWebView2");
        record("Controller.get_CoreWebView2 -> " + hex(code));
        *out = nullptr;
        // With null.webView the host gets a success code and a null pointer, so it has to check
        // both.
        if (FAILED(code) || flag(L"null.webView")) return code;
        view_->AddRef();
        *out = view_;
        return S_OK;
    }

protected:
    const IID& ownIid() const override { return IID_ICoreWebView2Controller; }

private:
    WebView* view_;
    ICoreWebView2ZoomFactorChangedEventHandler* zoomHandler_ = nullptr;
    double zoom_ = 1.0;
};

void zoomAsTheUser(double factor) {
    if (theController != nullptr) theController->userZoom(factor);
}

// ---- the environment

class Environment final : public RefCounted<ICoreWebView2Environment> {
public:
    // Records the request and the parent window's place, then answers at once; the controller
    // itself is made and handed over on a later message. A failing createController step returns
    // its code, and the handler is not called.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        HRESULT code = failure(L"createController");
        record("Environment.CreateCoreWebView2Controller " + std::string(parent == readerWindow() ? "reader" : "other") +
               " -> " + hex(code));
        record(placementOf(parent));
        if (FAILED(code)) return code;
        // Balanced by the Release at the end of deliver, which runs once. It is also the reference
        // that hostReferences takes off.
        handler->AddRef();
        auto deliver = [parent, handler] {
            record(probeQueryInterface(handler, IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler) +
                   " host-refs=" + std::to_string(hostReferences(handler)));
            // The object is made whatever the completion code is, so a scripted
            // controllerCompleted failure reaches the host together with a controller unless
            // null.controller is set too.
            Controller* made = flag(L"null.controller") ? nullptr : new Controller(parent);
            HRESULT completed = failure(L"controllerCompleted");
            HRESULT result = handler->Invoke(completed, made);
            record("ControllerCompleted.Invoke " + hex(completed) + " -> " + hex(result));
            // Drops the creator's reference: the controller survives only if the host took one of
            // its own during Invoke.
            if (made) made->Release();
            handler->Release();
        };
        if (flag(L"late.controller")) {
            later([parent, deliver] {
                record("closing the reader window before the controller is ready");
                // WM_CLOSE is posted before deliver is queued, so the reader handles the close
                // first and the completion finds it closing or gone.
                PostMessageW(parent, WM_CLOSE, 0, 0);
                later(deliver);
            });
        } else {
            later(deliver);
        }
        return S_OK;
    }

protected:
    const IID& ownIid() const override { return IID_ICoreWebView2Environment; }
};

}  // namespace

// Works without the postbox, as nothing is delivered later. The caller owns the returned text; on
// a scripted failure it gets null.
extern "C" __declspec(dllexport) HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserFolder,
                                                                                          LPWSTR* version) {
    HRESULT code = failure(L"version");
    *version = SUCCEEDED(code) ? handOut(told().version) : nullptr;
    record("GetAvailableCoreWebView2BrowserVersionString folder=" + utf8(browserFolder) + " -> " + hex(code));
    return code;
}

#ifndef CORVANE_DOUBLE_ONE_EXPORT
namespace {

// Starts the environment as the runtime does: the completion comes later through the message queue.
HRESULT startEnvironment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    HRESULT code = failure(L"createEnvironment");
    if (FAILED(code)) return code;
    // Must come before later: a message posted without a window would not reach postboxProc, and
    // the completion would stay in the queue.
    ensureWindows();
    // Held until deliver releases it, so the host may drop its own reference as soon as this
    // function has returned.
    handler->AddRef();
    auto deliver = [handler] {
        record(probeQueryInterface(handler, IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler) +
               " host-refs=" + std::to_string(hostReferences(handler)));
        // As with the controller, the environment is handed over even beside a failing completion
        // code, and it is gone after Invoke unless the host kept a reference.
        Environment* made = flag(L"null.environment") ? nullptr : new Environment();
        HRESULT completed = failure(L"environmentCompleted");
        HRESULT result = handler->Invoke(completed, made);
        record("EnvironmentCompleted.Invoke " + hex(completed) + " -> " + hex(result));
        if (made) made->Release();
        handler->Release();
    };
    if (flag(L"late.environment")) {
        later([deliver] {
            record("closing the reader window before the environment is ready");
            // The window is looked up when the task runs, so a reader window created after the
            // environment was requested is still found.
            PostMessageW(readerWindow(), WM_CLOSE, 0, 0);
            later(deliver);
        });
    } else {
        later(deliver);
    }
    return S_OK;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // failure only looks the code up, so the line can state the result before startEnvironment
    // arrives at the same one.
    record("CreateCoreWebView2EnvironmentWithOptions folder=" + utf8(browserFolder) + " data=" +
           utf8(userDataFolder) + " options=" + (options ? "set" : "null") + " -> " +
           hex(failure(L"createEnvironment")));
    return startEnvironment(handler);
}

// The runtime's client DLL entry point (the double placed as EBWebView\x64\EmbeddedBrowserWebView.dll in a
// fake runtime install), which the WebView2 loader calls. It keeps itself loaded while completions are due,
// whatever the loader does with it.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL always, int kind, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    HMODULE self = nullptr;
    // The address of this function identifies the DLL it lives in. Pinning holds that DLL until
    // the process ends; otherwise unloading it would leave the postbox procedure and the queued
    // tasks pointing at code that is gone.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&CreateWebViewEnvironmentWithOptionsInternal), &self);
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(self, path, MAX_PATH);
    // Only the low byte of the flag is written down. The DLL's path shows which copy the loader
    // picked.
    record("CreateWebViewEnvironmentWithOptionsInternal flag=" + std::to_string(always & 0xFF) + " kind=" +
           std::to_string(kind) + " data=" + utf8(userDataFolder) + " options=" + (options ? "set" : "null") +
           " dll=" + utf8(path) + " -> " + hex(failure(L"createEnvironment")));
    return startEnvironment(handler);
}
#endif
