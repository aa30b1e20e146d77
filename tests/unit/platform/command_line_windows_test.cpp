// The command line of a started program on Windows: an argument is quoted only where the C runtime's parser
// needs it, and every argument comes back unchanged through CommandLineToArgvW.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/wide.h"

namespace {

// The array and its strings share one allocation, so the arguments are copied out before a single
// LocalFree gives it back.
std::vector<std::wstring> parsed(const std::wstring& line) {
    int n = 0;
    wchar_t** args = ::CommandLineToArgvW(line.c_str(), &n);
    std::vector<std::wstring> out(args, args + n);
    ::LocalFree(args);
    return out;
}

TEST(CommandLine, QuotesOnlyWhatTheParserNeedsAndRoundTrips) {
    struct Case {
        std::wstring arg;
        std::wstring written;
    };
    // Backslashes are literal except in front of a quote. The last one of a quoted folder is
    // doubled so that it does not escape the closing quote; in a\\"b the two become four, plus one
    // for the quote itself. An empty argument needs its quotes or it would vanish.
    const Case cases[] = {
        {L"url.dll,FileProtocolHandler", L"url.dll,FileProtocolHandler"},
        {L"http://127.0.0.1:46173", L"http://127.0.0.1:46173"},
        {L"C:\\Windows\\system32\\rundll32.exe", L"C:\\Windows\\system32\\rundll32.exe"},
        {L"", L"\"\""},
        {L"C:\\Program Files\\x", L"\"C:\\Program Files\\x\""},
        {L"tab\there", L"\"tab\there\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
        {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
    };
    for (const Case& c : cases) {
        std::wstring line = L"prog.exe";
        platform::win::appendArgument(line, c.arg);
        EXPECT_EQ(line, L"prog.exe " + c.written) << platform::win::utf8(c.arg);
        // The extra argument shows that the quoting was closed: an open quote would swallow it and
        // the count would not be 3.
        const std::vector<std::wstring> back = parsed(line + L" next");
        ASSERT_EQ(back.size(), 3u) << platform::win::utf8(line);
        EXPECT_EQ(back[1], c.arg) << platform::win::utf8(line);
        EXPECT_EQ(back[2], L"next");
    }
}

}  // namespace
#endif
