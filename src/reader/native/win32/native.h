// The Win32 window code's shared pieces: the process-wide state, the failure box and the dialog texts, and the
// two seams through which it reaches the user (message boxes) and the system's default handler (ShellExecuteW).
// Everything here is used on the program's first thread only and is not locked.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <string>

#include "reader/native/core/texts.h"
#include "reader/native/win32/webview2.h"

// The native boundary (declared for the shared window mode in reader/windowed.h as a table of these).
extern "C" {
int docsRuntimeReady(const char16_t* loaderPath);
const char* docsSystemLanguage();
void docsWindow(const char16_t* startUrl, const char16_t* dataFolder);
void docsError(const char16_t* text);
// 1 when a reader window of this user and session serves the port: it has been brought to the front.
int docsRaiseRunning(int port);
}

namespace program::native {

// Process-wide state.
extern CreateCoreWebView2EnvironmentWithOptionsFn createEnvironment;
extern HWND mainWindow;
extern std::wstring startUrl;
extern Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller;
extern Microsoft::WRL::ComPtr<ICoreWebView2> webView;
extern bool wasMaximized;
extern std::wstring dataFolder;  // the web view's data folder, kept for recreating the view
extern std::wstring shownPage;   // the page the view went to last; a recreated view returns to it
extern double zoomFactor;        // the view's zoom, restored from the registry and applied to every new view
extern bool viewVisible;         // whether the view was last told to draw (it is hidden while minimised)

// Posted to the reader window when the view must be made anew (its browser process is gone).
inline constexpr UINT kRecreateView = WM_APP + 1;

// The seams: MessageBoxW and ShellExecuteW in the shipped program; the tests link recording stand-ins.
int showMessageBox(HWND owner, const wchar_t* text, const wchar_t* title, UINT flags);
INT_PTR shellExecute(HWND owner, const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                     const wchar_t* folder, int show);
// DwmSetWindowAttribute in the shipped program.
HRESULT setWindowAttribute(HWND window, DWORD attribute, const void* value, DWORD size);

// The texts of every dialog and of the window's title (the shared table), each chosen anew by the user's
// interface language.
const wchar_t* text(DialogText which);

// An error box with the title by language, flags 0x10, owner mainWindow.
void showError(const std::wstring& message);

// The failure box for a result code ("0x%08lX" after the prefix); then the window, if any, is destroyed.
void reportFailure(HRESULT code);

// The result code for the thread's last system error.
HRESULT lastErrorCode();

// Starts creating the web view for mainWindow with its data in dataFolder.
void startWebView();
// Closes the controller and releases the view and the controller.
void closeWebView();
// Closes the view whose browser process is gone and starts a new one on the page it showed.
void recreateWebView();
// Fits the web view to the client area of mainWindow, when both exist, and hides it while the window is
// minimised.
void resizeWebView();

}  // namespace program::native
