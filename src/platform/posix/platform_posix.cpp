#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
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

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct tm localTime(std::time_t t) {
    struct tm out {};
    localtime_r(&t, &out);
    return out;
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

bool isAddrInUse(const base::Error& err) {
    return err.code == std::error_code(EADDRINUSE, std::generic_category()) ||
           err.code == std::error_code(EADDRINUSE, std::system_category());
}

namespace {
pthread_t interruptWatcher;

// A thread that a library started before the signals were blocked (JavaScriptCore in the window build
// starts one while it loads) may receive them; this hands them on to the watching thread.
void forwardInterrupt(int sig) { pthread_kill(interruptWatcher, sig); }
}  // namespace

void watchInterrupt(std::function<void()> onInterrupt) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Block in this thread (and so in every thread started later); a dedicated thread takes the signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread watcher([set, onInterrupt = std::move(onInterrupt)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) onInterrupt();
        }
    });
    interruptWatcher = watcher.native_handle();
    watcher.detach();
    struct sigaction forward {};
    forward.sa_handler = forwardInterrupt;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGTERM, &forward, nullptr);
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

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!out.empty() && out.back() != '/') out += '/';
        out += p;
    }
    return out;
}

std::string randomDigits() {
    static thread_local std::mt19937_64 gen(std::random_device{}());
    return std::to_string(gen() % 10000000000ULL);
}

base::Status makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return base::fail("mkdir: empty path");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return base::fail(base::systemError("mkdir " + path, ENOTDIR));
    }
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto st2 = makeDirs(path.substr(0, slash), mode); !st2) return st2;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::fail(base::systemError("mkdir " + path, errno));
    return {};
}

base::Status renameReplace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return base::fail(base::systemError("rename " + from + " " + to, errno));
    return {};
}

void removeAll(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::hexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

}  // namespace platform
