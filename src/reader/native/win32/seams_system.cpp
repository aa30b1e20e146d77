// The shipped program's seams: the system's message box, default handler and window frame.
#include "reader/native/win32/native.h"

#include <dwmapi.h>
#include <shellapi.h>

namespace program::native {

int showMessageBox(HWND owner, const wchar_t* text, const wchar_t* title, UINT flags) {
    return MessageBoxW(owner, text, title, flags);
}

INT_PTR shellExecute(HWND owner, const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                     const wchar_t* folder, int show) {
    return reinterpret_cast<INT_PTR>(ShellExecuteW(owner, verb, file, parameters, folder, show));
}

HRESULT setWindowAttribute(HWND window, DWORD attribute, const void* value, DWORD size) {
    return DwmSetWindowAttribute(window, attribute, value, size);
}

}  // namespace program::native
