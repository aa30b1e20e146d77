// The tests' seams of the reader's window code: message boxes, the default handler and the window frame's
// attributes are written to the journal instead of shown, started or set. A question box is answered by
// CORVANE_TEST_ANSWER ("yes", else No); ShellExecuteW's result is CORVANE_TEST_SHELL_RESULT (42, a success,
// unless told). Each start of the default handler also writes down the thread's COM apartment.
#include "reader/native/win32/native.h"

#include "journal.h"

namespace program::native {

namespace {
const char* ownerName(HWND owner) {
    if (owner == nullptr) return "none";
    return owner == mainWindow ? "reader" : "other";
}
}  // namespace

int showMessageBox(HWND owner, const wchar_t* text, const wchar_t* title, UINT flags) {
    journal::write(std::string("box owner=") + ownerName(owner) + " flags=" + journal::hex(flags) +
                   " title=" + journal::utf8(title) + " text=" + journal::utf8(text));
    if ((flags & 0xF) == MB_YESNO) return journal::env(L"CORVANE_TEST_ANSWER") == L"yes" ? IDYES : IDNO;
    return IDOK;
}

INT_PTR shellExecute(HWND owner, const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                     const wchar_t* folder, int show) {
    journal::write(std::string("shell owner=") + ownerName(owner) + " verb=" + journal::utf8(verb) +
                   " file=" + journal::utf8(file) + " parameters=" + journal::utf8(parameters) +
                   " folder=" + journal::utf8(folder) + " show=" + std::to_string(show));
    APTTYPE apartment;
    APTTYPEQUALIFIER qualifier;
    HRESULT com = CoGetApartmentType(&apartment, &qualifier);
    journal::write(std::string("com apartment=") +
                   (FAILED(com) ? "none" : apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA ? "sta" : "other"));
    std::wstring told = journal::env(L"CORVANE_TEST_SHELL_RESULT");
    return told.empty() ? 42 : _wtoi(told.c_str());
}

HRESULT setWindowAttribute(HWND window, DWORD attribute, const void* value, DWORD size) {
    std::string shown = size == sizeof(BOOL) ? std::to_string(*static_cast<const BOOL*>(value)) : "?";
    wchar_t name[64] = L"";
    GetClassNameW(window, name, 64);
    journal::write("dwm window=" + journal::utf8(name) + " attribute=" + std::to_string(attribute) +
                   " value=" + shown);
    return S_OK;
}

}  // namespace program::native
