// Every text that a reader window shows of its own (title, boxes, the find bar, download notes), in Chinese
// and English, as UTF-8 for GTK and as UTF-16 for Win32. The window decides the language (its platform's
// rule) and asks anew for every text.
#pragma once

#include <cstddef>
#include <iterator>

namespace program::native {

enum class DialogText {
    title,            // of every box and of the window
    loaderMissing,    // the WebView2 loader library is missing or incomplete
    runtimeQuestion,  // the WebView2 runtime is missing: download it?
    openLinkPrefix,   // opening the runtime's download page failed: followed by its address
    failurePrefix,    // the failure box: followed by the code or what failed
    noDisplay,        // no display could be opened: the reader serves without its window
    pageProcessEnded,
    pageProcessOutOfMemory,
    findPlaceholder,     // the find bar's empty field
    findOf,              // between the match's number and the count: "2 of 7"
    findNone,            // no match
    saveDownloadTitle,   // the save dialog's title
    downloadSavedPrefix, // followed by the saved file's path
    downloadFailedPrefix,// followed by the file's name, ": " and the reason
    alreadyRunning,      // a second start hands over to the running reader
    noWindowLibrary,     // the GTK window's library cannot be loaded: followed by the file and the reason
};

namespace detail {

struct TextPair {
    const char* chinese;
    const char* english;
    const char16_t* chinese16;
    const char16_t* english16;
};

// One literal per language gives both encodings (u"" "..." is the same text as UTF-16).
#define CORVANE_TEXT(zh, en) TextPair{zh, en, u"" zh, u"" en}
inline constexpr TextPair kTexts[] = {
    CORVANE_TEXT("Corvane 离线文档", "Corvane Offline Docs"),
    CORVANE_TEXT("请完整解压下载包，保留程序旁的 WebView2Loader.dll。",
                 "Extract the entire archive, keeping WebView2Loader.dll beside the reader."),
    CORVANE_TEXT("阅读离线文档需要 Microsoft Edge WebView2 运行时。\n\n是否从微软官网下载？安装完成后，请重新打开离线文档。",
                 "Microsoft Edge WebView2 Runtime is required to read the offline docs.\n\nDownload it from "
                 "Microsoft? After installing it, open the reader again."),
    CORVANE_TEXT("请在浏览器中打开：\n", "Open this link in your browser:\n"),
    CORVANE_TEXT("无法打开阅读窗口。", "Could not open the reader. "),
    CORVANE_TEXT("无法打开显示（DISPLAY 或 WAYLAND_DISPLAY），阅读窗口不会打开，离线文档仅作为本地服务运行。",
                 "No display could be opened (DISPLAY or WAYLAND_DISPLAY): the reader runs as a local server "
                 "without its window."),
    CORVANE_TEXT("页面进程意外结束。", "The page's process ended unexpectedly."),
    CORVANE_TEXT("页面进程内存不足。", "The page's process ran out of memory."),
    CORVANE_TEXT("在页面中查找", "Find in page"),
    CORVANE_TEXT(" / ", " of "),
    CORVANE_TEXT("无匹配", "No match"),
    CORVANE_TEXT("保存下载的文件", "Save the download"),
    CORVANE_TEXT("已保存：", "Saved: "),
    CORVANE_TEXT("下载失败：", "Download failed: "),
    CORVANE_TEXT("离线文档已在运行，已切换到它的窗口。", "The reader is already running: its window was raised."),
    CORVANE_TEXT("无法加载阅读窗口，离线文档仅作为本地服务运行：",
                 "The reader window could not be loaded: the reader runs as a local server without it: "),
};
#undef CORVANE_TEXT
static_assert(std::size(kTexts) == static_cast<std::size_t>(DialogText::noWindowLibrary) + 1, "a text for every use");

}  // namespace detail

inline const char* utf8Text(DialogText which, bool chinese) {
    const detail::TextPair& t = detail::kTexts[static_cast<std::size_t>(which)];
    return chinese ? t.chinese : t.english;
}

inline const char16_t* utf16Text(DialogText which, bool chinese) {
    const detail::TextPair& t = detail::kTexts[static_cast<std::size_t>(which)];
    return chinese ? t.chinese16 : t.english16;
}

}  // namespace program::native
