/*
 * Starts a child program with its standard output sent into a pipe, then serves that output by
 * lines and collects the exit status. start hands the pid and the pipe's read end to a new Impl,
 * the state the other methods share. readLine moves bytes from the pipe through pending, while
 * terminate sends a signal and wait reaps the child. The destructor does both unless wait has
 * already run.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "support/process.h"

extern char** environ;

namespace support {

struct Process::Impl {
    pid_t pid = -1;
    int out = -1;  // read end of the child's standard output
    std::string pending;
    bool reaped = false;
    int status = 0;
};

base::Result<std::unique_ptr<Process>> Process::start(const std::vector<std::string>& argv, bool discardErrors) {
    if (argv.empty()) return base::fail("start: no program");
    int pipeEnds[2];
    // Close-on-exec keeps both ends out of programs started later; a stray copy of the write end
    // would hold back the end of the output.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return base::fail(base::systemError("pipe", errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so only the write end reaches the child, as its output.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    if (discardErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto impl = std::make_unique<Impl>();
    // The spawn call returns its error code, so rc and not errno goes into the message.
    const int rc = ::posix_spawnp(&impl->pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (rc != 0) {
        ::close(pipeEnds[0]);
        return base::fail(base::systemError("fork/exec " + argv[0], rc));
    }
    impl->out = pipeEnds[0];
    return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
    if (!impl_->reaped) {
        terminate();
        wait();
    }
    if (impl_->out >= 0) ::close(impl_->out);
}

base::Result<std::string> Process::readLine() {
    for (;;) {
        // One read may bring several lines or part of one: from "a\nb", "a" is returned and "b"
        // waits in pending.
        if (size_t nl = impl_->pending.find('\n'); nl != std::string::npos) {
            std::string line = impl_->pending.substr(0, nl);
            impl_->pending.erase(0, nl + 1);
            return line;
        }
        char buf[512];
        const ssize_t n = ::read(impl_->out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(base::systemError("read", errno));
        if (n == 0) return base::fail("EOF");
        impl_->pending.append(buf, static_cast<size_t>(n));
    }
}

void Process::terminate() {
    // Once the child is reaped its pid may belong to another process, so no signal goes out.
    if (!impl_->reaped) ::kill(impl_->pid, SIGTERM);
}

int Process::wait() {
    if (!impl_->reaped) {
        int status = 0;
        while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
        }
        impl_->reaped = true;
        // Exit status 3 gives 3; an end by SIGTERM, signal 15, gives 128 + 15 = 143.
        impl_->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return impl_->status;
}

}  // namespace support
