// The log of a reader started without standard error (from a shortcut or Explorer, as a windowed program
// usually is): the same lines go to reader.log in Corvane\OfflineDocs of the user's cache folder, so that a
// user who meets a failure has something to send. The file is kept below 1 MiB: when the next line would
// pass that, the file becomes reader.log.1 (replacing an older one) and a new reader.log begins.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "reader/native/win32/runner.h"

namespace program {
namespace {

constexpr long long kLogLimit = 1 << 20;
bool attachedConsole = false;

bool validHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    SetLastError(ERROR_SUCCESS);
    return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == ERROR_SUCCESS;
}

// Made on the first line, so that a run that logs nothing (a machine without the runtime) leaves no folder.
class LogFile {
public:
    LogFile(std::string folder, std::wstring path)
        : folder_(std::move(folder)), path_(std::move(path)), older_(path_ + L".1") {}
    ~LogFile() { close(); }

    void write(std::string_view line) {
        std::lock_guard lock(m_);
        if (file_ == INVALID_HANDLE_VALUE && (failed_ || !platform::makeDirs(folder_) || !open())) {
            failed_ = true;  // the lines go nowhere, as they would without this file
            return;
        }
        LARGE_INTEGER size{};
        if (GetFileSizeEx(file_, &size) && size.QuadPart > 0 &&
            size.QuadPart + static_cast<long long>(line.size()) >= kLogLimit) {
            close();
            MoveFileExW(path_.c_str(), older_.c_str(), MOVEFILE_REPLACE_EXISTING);
            if (!open()) return;
        }
        DWORD written = 0;
        WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }

private:
    bool open() {
        // Appends are whole, also when a second reader writes the same file; others may read it, and
        // another reader may move it away to keep it small.
        file_ = CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        return file_ != INVALID_HANDLE_VALUE;
    }

    void close() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }

    std::mutex m_;
    std::string folder_;
    std::wstring path_, older_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool failed_ = false;
};

// Points the C runtime's stream at the console when the system gave the program none for it.
void toConsole(DWORD which, FILE* stream) {
    if (validHandle(GetStdHandle(which))) return;
    FILE* reopened = nullptr;
    _wfreopen_s(&reopened, L"CONOUT$", L"w", stream);
}

}  // namespace

void takeStandardStreams() {
    const bool noStandardError = !validHandle(GetStdHandle(STD_ERROR_HANDLE));
    // Started from a console: -version, -h and the flag errors are written there. The console is left again
    // when the window opens (runner.cpp), so that closing it or Ctrl+C in it does not end the window.
    if ((noStandardError || !validHandle(GetStdHandle(STD_OUTPUT_HANDLE))) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        attachedConsole = true;
        toConsole(STD_OUTPUT_HANDLE, stdout);
        toConsole(STD_ERROR_HANDLE, stderr);
    }
    if (!noStandardError) return;
    auto cache = platform::userCacheDir();
    if (!cache) return;
    const std::string folder = platform::joinPath({*cache, "Corvane", "OfflineDocs"});
    static LogFile log(folder, platform::win::wide(platform::joinPath({folder, "reader.log"})));  // lives to the end
    base::log::setSink([](std::string_view line) { log.write(line); });
}

void leaveConsole() {
    if (attachedConsole) FreeConsole();
    attachedConsole = false;
}

}  // namespace program
