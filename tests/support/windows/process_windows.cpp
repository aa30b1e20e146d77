// The running executable and started programs on Windows: CreateProcessW with a pipe as the child's
// standard output.
#include <windows.h>

#include "support/process.h"
#include "platform/windows/wide.h"

namespace support {

// State shared by the methods of one started program; it holds both handles until the destructor
// closes them.
struct Process::Impl {
    HANDLE process = nullptr;
    HANDLE out = nullptr;  // read end of the child's standard output
    std::string pending;
    bool reaped = false;
    int status = 0;
};

base::Result<std::unique_ptr<Process>> Process::start(const std::vector<std::string>& argv, bool discardErrors) {
    if (argv.empty()) return base::fail("start: no program");
    // TRUE makes the handles created with these attributes inheritable: both pipe ends at first,
    // and NUL further down.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return base::fail(platform::win::lastError("pipe"));
    // Only the write end goes to the child.
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    // CreateProcessW takes one command line, not an argument array, and needs a writable buffer
    // for it, hence line.data() in the call.
    std::wstring line;
    for (const std::string& a : argv) platform::win::appendArgument(line, platform::win::wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    // The child gets a copy of the write end. This side's own must be closed after the start,
    // since ReadFile reports the end only when no write handle is left.
    si.hStdOutput = writeEnd;
    HANDLE nul = INVALID_HANDLE_VALUE;
    if (discardErrors)
        nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    // Should NUL not open, the child's errors go to this process's standard error and the start
    // still goes ahead.
    si.hStdError = nul != INVALID_HANDLE_VALUE ? nul : ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // No application name: the system looks the program up as a command line's first word does.
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // Taken before the CloseHandle calls, which may replace the last error.
    const base::Error startError = started ? base::Error{} : platform::win::lastError("fork/exec " + argv[0]);
    ::CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    if (!started) {
        ::CloseHandle(readEnd);
        return base::fail(startError);
    }
    ::CloseHandle(pi.hThread);
    auto impl = std::make_unique<Impl>();
    impl->process = pi.hProcess;
    impl->out = readEnd;
    return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A child not yet waited for is ended first, since wait has no time limit and would otherwise last
// as long as the child.
Process::~Process() {
    if (!impl_->reaped) {
        terminate();
        wait();
    }
    ::CloseHandle(impl_->out);
    ::CloseHandle(impl_->process);
}

base::Result<std::string> Process::readLine() {
    for (;;) {
        // From "a\r\nb" this returns "a" and keeps "b" in pending. If the output ends there, the
        // next call gives the EOF error, not "b".
        if (size_t nl = impl_->pending.find('\n'); nl != std::string::npos) {
            std::string line = impl_->pending.substr(0, nl);
            impl_->pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();  // a child in text mode
            return line;
        }
        char buf[512];
        DWORD n = 0;
        if (!::ReadFile(impl_->out, buf, sizeof buf, &n, nullptr)) {
            // ReadFile fails with this code once the pipe is empty and its write handles are
            // closed: the normal end of the output.
            if (::GetLastError() == ERROR_BROKEN_PIPE) return base::fail("EOF");
            return base::fail(platform::win::lastError("read"));
        }
        if (n == 0) return base::fail("EOF");
        impl_->pending.append(buf, n);
    }
}

void Process::terminate() {
    // 128 + SIGTERM, the status a POSIX program ended this way reports.
    if (!impl_->reaped) ::TerminateProcess(impl_->process, 143);
}

int Process::wait() {
    if (!impl_->reaped) {
        ::WaitForSingleObject(impl_->process, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(impl_->process, &code);
        // The status is kept, so later calls return it at once and terminate does nothing more.
        impl_->reaped = true;
        impl_->status = static_cast<int>(code);
    }
    return impl_->status;
}

}  // namespace support
