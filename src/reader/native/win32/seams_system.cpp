// The shipped program's seams: the system's message box and default handler.
#include "reader/native/win32/native.h"

#include <shellapi.h>

namespace reader::native {

int showMessageBox(HWND owner, const wchar_t* text, const wchar_t* title, UINT flags) {
    return MessageBoxW(owner, text, title, flags);
}

INT_PTR shellExecute(HWND owner, const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                     const wchar_t* folder, int show) {
    return reinterpret_cast<INT_PTR>(ShellExecuteW(owner, verb, file, parameters, folder, show));
}

}  // namespace reader::native
