#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace platform {
namespace {

// Finds a program on $PATH; empty path elements (the current folder) are skipped on purpose.
std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = std::string(dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

base::Status openBrowser(const std::string& url) {
    std::string opener = findOnPath("xdg-open");
    if (opener.empty()) return base::fail("exec: \"xdg-open\": executable file not found in $PATH");
    std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, opener.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return base::fail(base::systemError("fork/exec " + opener, rc));
    // Reap the child in the background so that it does not linger as a zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

std::string systemErrorText(int code) { return std::generic_category().message(code); }

bool isAddrInUse(const base::Error& err) {
    return err.code == std::error_code(EADDRINUSE, std::generic_category()) ||
           err.code == std::error_code(EADDRINUSE, std::system_category());
}

bool isAddrReserved(const base::Error&) { return false; }

namespace {
// The interrupt watch: one thread for the whole process, running the newest callback.
std::mutex interruptMutex;
std::function<void()> interruptCallback;  // guarded by interruptMutex
bool interruptWatched = false;            // likewise
pthread_t interruptWatcher;

// A thread that a library started before the signals were blocked (JavaScriptCore in the window build
// starts one while it loads) may receive them; this hands them on to the watching thread.
void forwardInterrupt(int sig) { pthread_kill(interruptWatcher, sig); }

// Where no thread could be started for the watch: an interrupt still ends the program, with the status of
// an ordinary end.
void endAtInterrupt(int) { ::_exit(0); }

void setHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
}  // namespace

void watchInterrupt(std::function<void()> onInterrupt) {
    std::lock_guard lock(interruptMutex);
    interruptCallback = std::move(onInterrupt);
    if (interruptWatched) return;  // the watching thread runs the new callback from now on
    interruptWatched = true;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Block in this thread (and so in every thread started later); a dedicated thread takes the signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread watcher([set] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0) continue;
                std::function<void()> callback;
                {
                    std::lock_guard lock(interruptMutex);
                    callback = interruptCallback;
                }
                if (callback) callback();
            }
        });
        interruptWatcher = watcher.native_handle();
        watcher.detach();
    } catch (const std::system_error&) {
        // The system has no thread to spare (a task limit).
        setHandler(endAtInterrupt);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    setHandler(forwardInterrupt);
}

namespace {
base::Result<std::string> xdgDir(const char* variable, const char* fallbackBelowHome) {
    const char* dir = std::getenv(variable);
    if (dir && *dir) {
        if (dir[0] != '/') return base::fail(std::string("path in $") + variable + " is relative");
        return std::string(dir);
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return base::fail(std::string("neither $") + variable + " nor $HOME are defined");
    return std::string(home) + "/" + fallbackBelowHome;
}
}  // namespace

base::Result<std::string> userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }
base::Result<std::string> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

char pathSeparator() { return '/'; }

bool hasSystemSeparator(std::string_view) { return false; }

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv + std::min(argc, 1), argv + argc}; }

void useBinaryStandardStreams() {}  // the streams are bytes already

std::size_t writeToStandardError(std::string_view bytes) {
    const std::size_t all = bytes.size();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fileno(stderr), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return all - bytes.size();
        return all;  // lost: a broken pipe, a closed descriptor
    }
    return all;
}

void keepRunningOnBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!out.empty() && out.back() != '/') out += '/';
        out += p;
    }
    return out;
}

std::string parentFolder(const std::string& path) {
    const size_t sep = path.find_last_of('/');
    if (sep == std::string::npos) return ".";
    if (sep == 0) return path.substr(0, 1);
    return path.substr(0, sep);
}

bool isNotFound(const base::Error& err) { return err.code == std::errc::no_such_file_or_directory; }

}  // namespace platform
