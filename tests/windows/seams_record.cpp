// The tests' seams of the reader's window code: message boxes and the default handler are written to the
// journal instead of shown or started. A question box is answered by CORVANE_TEST_ANSWER ("yes", else No);
// ShellExecuteW's result is CORVANE_TEST_SHELL_RESULT (42, a success, unless told).
#include "reader/native/win32/native.h"

#include "journal.h"

namespace reader::native {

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
    std::wstring told = journal::env(L"CORVANE_TEST_SHELL_RESULT");
    return told.empty() ? 42 : _wtoi(told.c_str());
}

}  // namespace reader::native
