// The reader window: its class, its placement restored from and saved to the registry, its window procedure
// and its message loop.
#include <algorithm>
#include <optional>

#include "reader/native/win32/native.h"
#include "reader/native/win32/placement.h"

namespace reader::native {

namespace {

constexpr const wchar_t* kClassName = L"CorvaneOfflineDocsWindow";
constexpr const wchar_t* kPlacementKey = L"Software\\Corvane\\OfflineDocs";
constexpr const wchar_t* kPlacementValue = L"WindowPlacement";
constexpr UINT kMoveFlags = SWP_NOZORDER | SWP_NOACTIVATE;

std::optional<placementRecord> savedPlacement() {
    PlacementBytes bytes{};
    DWORD size = bytes.size();
    if (RegGetValueW(HKEY_CURRENT_USER, kPlacementKey, kPlacementValue, RRF_RT_REG_BINARY, nullptr, bytes.data(),
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return readPlacement(bytes.data(), size);
}

struct monitorSearch {
    const wchar_t* device;
    HMONITOR found;
};

BOOL CALLBACK findMonitorByName(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
    auto* search = reinterpret_cast<monitorSearch*>(param);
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

    placementRecord record;
    for (std::size_t i = 0; i + 1 < record.device.size() && monitor.szDevice[i] != 0; ++i)
        record.device[i] = static_cast<char16_t>(monitor.szDevice[i]);
    const RECT& normal = placement.rcNormalPosition;
    record.x = normal.left - monitor.rcMonitor.left;
    record.y = normal.top - monitor.rcMonitor.top;
    record.width = normal.right - normal.left;
    record.height = normal.bottom - normal.top;
    record.dpi = static_cast<std::int32_t>(GetDpiForWindow(window));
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
    case WM_DESTROY: {
        mainWindow = nullptr;
        if (controller) controller->Close();
        Microsoft::WRL::ComPtr<ICoreWebView2> view;
        view.Swap(webView);
        view.Reset();
        Microsoft::WRL::ComPtr<ICoreWebView2Controller> owned;
        owned.Swap(controller);
        owned.Reset();
        PostQuitMessage(0);
        return 0;
    }
    case WM_MOVE:
        if (controller) controller->NotifyParentWindowPositionChanged();
        break;
    case WM_SIZE:
        if (wParam == SIZE_RESTORED || wParam == SIZE_MAXIMIZED) wasMaximized = wParam == SIZE_MAXIMIZED;
        resizeWebView();
        return 0;
    case WM_SETFOCUS:
        if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
    case WM_CLOSE:
        savePlacement(window);
        break;
    case WM_ENDSESSION:
        if (wParam) savePlacement(window);
        break;
    case WM_DPICHANGED: {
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
    RECT client;
    if (controller && mainWindow != nullptr && GetClientRect(mainWindow, &client)) controller->put_Bounds(client);
}

}  // namespace reader::native

using namespace reader::native;

extern "C" void docsWindow(const char16_t* url, const char16_t* dataFolder) {
    startUrl = reinterpret_cast<const wchar_t*>(url);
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

    std::optional<placementRecord> saved = savedPlacement();
    HMONITOR monitor = nullptr;
    if (saved) {
        monitorSearch search{reinterpret_cast<const wchar_t*>(saved->device.data()), nullptr};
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
        window = CreateWindowExW(0, kClassName, text(dialogText::title), WS_OVERLAPPEDWINDOW, work.left, work.top,
                                 work.right - work.left, work.bottom - work.top, nullptr, nullptr, module, nullptr);
    }
    if (window == nullptr) {
        mainWindow = nullptr;
        reportFailure(lastErrorCode());
        CoUninitialize();
        return;
    }
    const RECT& work = info.rcWork;
    auto dpi = static_cast<std::int32_t>(GetDpiForWindow(window));
    windowBox box = placeWindow(saved, found, dpi, work.right - work.left, work.bottom - work.top);
    SetWindowPos(window, nullptr, work.left + box.x, work.top + box.y, box.cx, box.cy, kMoveFlags);
    ShowWindow(window, saved && saved->maximized != 0 ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    mainWindow = window;

    startWebView(reinterpret_cast<const wchar_t*>(dataFolder));

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    CoUninitialize();
}
