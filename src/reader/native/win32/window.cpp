// The reader window: its class, its placement and the view's zoom restored from and saved to the registry, its
// title bar in the system's app theme, its window procedure and its message loop; and the hand-over to a
// reader window that is already running.
#include <algorithm>
#include <cmath>
#include <cwchar>
#include <optional>
#include <vector>

#include "reader/native/win32/native.h"
#include "reader/native/win32/placement.h"

namespace program::native {

double zoomFactor = 1.0;
// Starts true because a new controller is visible; it must match what the controller was last
// told, or resizeWebView would skip a needed put_IsVisible.
bool viewVisible = true;

namespace {

// findRunningReader recognises another reader by this name and the port property, so readers that
// differ in either do not find each other.
constexpr const wchar_t* kClassName = L"CorvaneOfflineDocsWindow";
constexpr const wchar_t* kPlacementKey = L"Software\\Corvane\\OfflineDocs";
constexpr const wchar_t* kPlacementValue = L"WindowPlacement";
constexpr const wchar_t* kZoomValue = L"ZoomFactor";
// The port the window's reader serves, kept on the window for a second start to find.
constexpr const wchar_t* kPortProperty = L"CorvaneOfflineDocsPort";
constexpr UINT kMoveFlags = SWP_NOZORDER | SWP_NOACTIVATE;
// The zoom factors the runtime offers (25 % to 500 %); anything else stored is ignored.
constexpr double kLeastZoom = 0.25;
constexpr double kMostZoom = 5.0;
constexpr DWORD kUseImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE

// GetDpiForWindow exists from Windows 10 1607 on; before, every window has the system's DPI.
UINT windowDpi(HWND window) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto perWindow = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (perWindow != nullptr) return perWindow(window);
    HDC screen = GetDC(nullptr);
    int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The zoom is stored as the 8 bytes of the factor (a little-endian IEEE double), beside the placement.
double savedZoom() {
    double factor = 0;
    DWORD size = sizeof factor;
    // A longer value fails with ERROR_MORE_DATA and a shorter one leaves size below 8, so both
    // give 1.0.
    if (RegGetValueW(HKEY_CURRENT_USER, kPlacementKey, kZoomValue, RRF_RT_REG_BINARY, nullptr, &factor, &size) !=
            ERROR_SUCCESS ||
        size != sizeof factor)
        return 1.0;
    return std::isfinite(factor) && factor >= kLeastZoom && factor <= kMostZoom ? factor : 1.0;
}

// The controller's zoom when it answers, else the last one it reported.
void saveZoom() {
    double factor = 0;
    if (controller && SUCCEEDED(controller->get_ZoomFactor(&factor)) && std::isfinite(factor) && factor > 0)
        zoomFactor = factor;
    RegSetKeyValueW(HKEY_CURRENT_USER, kPlacementKey, kZoomValue, REG_BINARY, &zoomFactor, sizeof zoomFactor);
}

// The title bar is dark when the user's apps are (AppsUseLightTheme 0); light when the value is missing.
void followAppTheme(HWND window) {
    DWORD light = 1;
    DWORD size = sizeof light;
    RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                 L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    BOOL dark = light == 0 ? TRUE : FALSE;
    setWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof dark);
}

// The port of "http://host:port/..."; 0 when it has none.
int portOf(const std::wstring& url) {
    std::size_t authority = url.find(L"//");
    authority = authority == std::wstring::npos ? 0 : authority + 2;
    std::size_t end = url.find(L'/', authority);
    std::wstring hostPort = url.substr(authority, end == std::wstring::npos ? std::wstring::npos : end - authority);
    std::size_t colon = hostPort.rfind(L':');
    if (colon == std::wstring::npos || hostPort.find(L']', colon) != std::wstring::npos) return 0;
    return _wtoi(hostPort.c_str() + colon + 1);
}

// Whether a process runs in this session for this user.
bool ourProcess(DWORD process) {
    DWORD ourSession = 0, theirSession = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &ourSession) || !ProcessIdToSessionId(process, &theirSession) ||
        ourSession != theirSession)
        return false;
    auto userOf = [](HANDLE processHandle, std::vector<std::uint8_t>& user) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(processHandle, TOKEN_QUERY, &token)) return false;
        DWORD size = 0;
        // Called first without a buffer, just to learn the size. The SID that the second call
        // reports lies inside user, so the buffer has to live as long as the comparison in
        // ourProcess.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user.resize(size);
        bool read = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
        CloseHandle(token);
        return read;
    };
    std::vector<std::uint8_t> ours, theirs;
    HANDLE other = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
    if (other == nullptr) return false;
    bool same = userOf(GetCurrentProcess(), ours) && userOf(other, theirs) &&
                EqualSid(reinterpret_cast<TOKEN_USER*>(ours.data())->User.Sid,
                         reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid);
    CloseHandle(other);
    return same;
}

struct RunningSearch {
    int port;
    HWND found;
};

BOOL CALLBACK findRunningReader(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<RunningSearch*>(param);
    wchar_t name[64];
    if (!GetClassNameW(window, name, 64) || std::wcscmp(name, kClassName) != 0) return TRUE;
    if (reinterpret_cast<INT_PTR>(GetPropW(window, kPortProperty)) != search->port) return TRUE;
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId() || !ourProcess(process)) return TRUE;
    search->found = window;
    return FALSE;
}

std::optional<PlacementRecord> savedPlacement() {
    PlacementBytes bytes{};
    DWORD size = bytes.size();
    if (RegGetValueW(HKEY_CURRENT_USER, kPlacementKey, kPlacementValue, RRF_RT_REG_BINARY, nullptr, bytes.data(),
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return readPlacement(bytes.data(), size);
}

struct MonitorSearch {
    // Points into the saved record, which must outlive the enumeration; readPlacement has made
    // sure that it ends in NUL.
    const wchar_t* device;
    HMONITOR found;
};

BOOL CALLBACK findMonitorByName(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
    auto* search = reinterpret_cast<MonitorSearch*>(param);
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info)) return TRUE;
    if (lstrcmpiW(info.szDevice, search->device) != 0) return TRUE;
    search->found = monitor;
    return FALSE;
}

HMONITOR monitorUnderCursor() {
    POINT cursor{};
    GetCursorPos(&cursor);
    return MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST);
}

void savePlacement(HWND window) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    if (!GetWindowPlacement(window, &placement)) return;
    MONITORINFOEXW monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) return;

    PlacementRecord record;
    for (std::size_t i = 0; i + 1 < record.device.size() && monitor.szDevice[i] != 0; ++i)
        record.device[i] = static_cast<char16_t>(monitor.szDevice[i]);
    const RECT& normal = placement.rcNormalPosition;
    record.x = normal.left - monitor.rcMonitor.left;
    record.y = normal.top - monitor.rcMonitor.top;
    record.width = normal.right - normal.left;
    record.height = normal.bottom - normal.top;
    record.dpi = static_cast<std::int32_t>(windowDpi(window));
    if (placement.showCmd == SW_SHOWMAXIMIZED)
        record.maximized = 1;
    else
        record.maximized = IsIconic(window) && wasMaximized ? 1 : 0;
    if (record.width <= 0 || record.height <= 0 || record.dpi == 0) return;
    PlacementBytes bytes = writePlacement(record);
    // A failed write loses the placement; nothing else depends on it.
    RegSetKeyValueW(HKEY_CURRENT_USER, kPlacementKey, kPlacementValue, REG_BINARY, bytes.data(), bytes.size());
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        // Cleared first, so that resizeWebView no longer uses the dying window. closeWebView
        // releases the COM pointers here, ahead of the CoUninitialize that follows the message
        // loop.
        mainWindow = nullptr;
        RemovePropW(window, kPortProperty);
        closeWebView();
        PostQuitMessage(0);
        return 0;
    case WM_MOVE:
        if (controller) controller->NotifyParentWindowPositionChanged();
        break;
    case WM_SIZE:
        // Minimising (SIZE_MINIMIZED) leaves the flag alone, so it tells what the window returns
        // to.
        if (wParam == SIZE_RESTORED || wParam == SIZE_MAXIMIZED) wasMaximized = wParam == SIZE_MAXIMIZED;
        resizeWebView();
        return 0;
    case WM_SETFOCUS:
        if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
    case WM_CLOSE:
        // Saved before DefWindowProcW destroys the window: afterwards neither the placement nor
        // the controller's zoom could be read.
        savePlacement(window);
        saveZoom();
        break;
    case WM_ENDSESSION:
        // wParam is 0 when the shutdown was called off. Otherwise the process may be ended once
        // this returns, without a WM_CLOSE, so the state is saved now.
        if (wParam) {
            savePlacement(window);
            saveZoom();
        }
        break;
    case WM_SETTINGCHANGE:
        if (lParam != 0 && std::wcscmp(reinterpret_cast<const wchar_t*>(lParam), L"ImmersiveColorSet") == 0)
            followAppTheme(window);
        break;
    case kRecreateView:
        recreateWebView();
        return 0;
    case WM_DPICHANGED: {
        // The system's rectangle for the new dpi; the resulting WM_SIZE then fits the web view
        // through resizeWebView.
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, kMoveFlags);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

void resizeWebView() {
    if (!controller || mainWindow == nullptr) return;
    // A minimised window's view is hidden, so that the runtime stops drawing it and lowers its work.
    const bool visible = !IsIconic(mainWindow);
    if (visible != viewVisible) {
        controller->put_IsVisible(visible ? TRUE : FALSE);
        viewVisible = visible;
    }
    RECT client;
    if (GetClientRect(mainWindow, &client)) controller->put_Bounds(client);
}

}  // namespace program::native

using namespace program::native;

extern "C" int docsRaiseRunning(int port) {
    RunningSearch search{port, nullptr};
    if (port <= 0) return 0;
    EnumWindows(findRunningReader, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) return 0;
    if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
    SetForegroundWindow(search.found);
    return 1;
}

extern "C" void docsWindow(const char16_t* url, const char16_t* folder) {
    startUrl = reinterpret_cast<const wchar_t*>(url);
    shownPage = startUrl;
    dataFolder = reinterpret_cast<const wchar_t*>(folder);
    zoomFactor = savedZoom();
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) {
        reportFailure(com);
        return;
    }
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = module;
    windowClass.hIcon = LoadIconW(module, MAKEINTRESOURCEW(1));
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.lpszClassName = kClassName;
    if (!RegisterClassExW(&windowClass)) {
        reportFailure(lastErrorCode());
        CoUninitialize();
        return;
    }

    std::optional<PlacementRecord> saved = savedPlacement();
    HMONITOR monitor = nullptr;
    if (saved) {
        MonitorSearch search{reinterpret_cast<const wchar_t*>(saved->device.data()), nullptr};
        EnumDisplayMonitors(nullptr, nullptr, findMonitorByName, reinterpret_cast<LPARAM>(&search));
        monitor = search.found;
    }
    const bool found = monitor != nullptr;
    if (!found) monitor = monitorUnderCursor();

    MONITORINFO info{};
    info.cbSize = sizeof(info);
    HWND window = nullptr;
    if (GetMonitorInfoW(monitor, &info)) {
        const RECT& work = info.rcWork;
        window = CreateWindowExW(0, kClassName, text(DialogText::title), WS_OVERLAPPEDWINDOW, work.left, work.top,
                                 work.right - work.left, work.bottom - work.top, nullptr, nullptr, module, nullptr);
    }
    if (window == nullptr) {
        mainWindow = nullptr;
        reportFailure(lastErrorCode());
        CoUninitialize();
        return;
    }
    const RECT& work = info.rcWork;
    auto dpi = static_cast<std::int32_t>(windowDpi(window));
    WindowBox box = placeWindow(saved, found, dpi, work.right - work.left, work.bottom - work.top);
    SetWindowPos(window, nullptr, work.left + box.x, work.top + box.y, box.cx, box.cy, kMoveFlags);
    followAppTheme(window);
    SetPropW(window, kPortProperty, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(portOf(startUrl))));
    ShowWindow(window, saved && saved->maximized != 0 ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    mainWindow = window;

    startWebView();

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    CoUninitialize();
}
