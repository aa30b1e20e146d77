// Reads the message box another program shows, as a user would see it, and answers it:
//   box_reader.exe TITLE [BUTTON]
// Waits up to 30 s for a dialog window titled TITLE, prints one line "text=... buttons=A,B" (UTF-8; line feeds
// of the text as \n, the buttons' "&" marks removed) and, when BUTTON is given, presses the button of that
// text. Status 1 when no such dialog appeared.
#include <windows.h>

#include <cstdio>
#include <string>

#include "journal.h"

namespace {

struct Found {
    const wchar_t* title;
    HWND dialog = nullptr;
};

struct Contents {
    std::wstring text;
    std::wstring buttons;
    const wchar_t* press = nullptr;
    HWND pressed = nullptr;
};

std::wstring textOf(HWND window) {
    wchar_t buffer[2048] = L"";
    GetWindowTextW(window, buffer, 2048);
    std::wstring text;
    for (const wchar_t* p = buffer; *p; ++p)
        if (*p != L'&') text += *p;
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    Found box{argv[1]};
    for (int i = 0; i < 300 && box.dialog == nullptr; ++i) {
        EnumWindows(
            [](HWND window, LPARAM param) -> BOOL {
                auto* wanted = reinterpret_cast<Found*>(param);
                wchar_t name[64] = L"";
                GetClassNameW(window, name, 64);
                if (std::wstring(name) == L"#32770" && IsWindowVisible(window) && textOf(window) == wanted->title) {
                    wanted->dialog = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&box));
        if (box.dialog == nullptr) Sleep(100);
    }
    if (box.dialog == nullptr) {
        std::printf("no dialog\n");
        return 1;
    }
    Contents seen;
    seen.press = argc > 2 ? argv[2] : nullptr;
    EnumChildWindows(
        box.dialog,
        [](HWND child, LPARAM param) -> BOOL {
            auto* seen = reinterpret_cast<Contents*>(param);
            wchar_t name[64] = L"";
            GetClassNameW(child, name, 64);
            const std::wstring text = textOf(child);
            if (std::wstring(name) == L"Button") {
                seen->buttons += (seen->buttons.empty() ? L"" : L",") + text;
                if (seen->press && text == seen->press) seen->pressed = child;
            } else if (std::wstring(name) == L"Static" && !text.empty()) {
                seen->text += text;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&seen));
    std::printf("text=%s buttons=%s\n", journal::utf8(seen.text.c_str()).c_str(),
                journal::utf8(seen.buttons.c_str()).c_str());
    std::fflush(stdout);
    if (seen.pressed) PostMessageW(seen.pressed, BM_CLICK, 0, 0);
    return 0;
}
