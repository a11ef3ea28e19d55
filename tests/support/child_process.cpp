/*
 * Starts a child through posix_spawnp, signals it and reaps it. pid_ carries the state: it is
 * positive from a successful start() until wait() has reaped the child. That blocks a second
 * start() and keeps signal() and the destructor away from a pid the system may have reused.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kivo_test {

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        // SIGKILL cannot be caught or ignored, so the blocking wait that follows needs no timeout;
        // it leaves no zombie.
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         const std::string& outputFile) {
    if (pid_ > 0 || argv.empty()) {
        error_ = pid_ > 0 ? "already running" : "empty argv";
        return false;
    }
    std::vector<std::string> args;
    // Extra variables go through the env program on top of the inherited environment: {"A=1"} with
    // {"prog", "x"} runs env A=1 prog x. env then replaces itself with the program, so the pid
    // stays the same.
    if (!environment.empty()) {
        args.push_back("env");
        args.insert(args.end(), environment.begin(), environment.end());
    }
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> cargs;
    // These pointers lead into args, which must not change until the spawn is done.
    for (std::string& a : args) cargs.push_back(&a[0]);
    cargs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Must follow the open, so that stderr shares the file with stdout.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // The child starts with SIGINT at its default and nothing blocked,
    // whatever the test set for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        error_ = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    return true;
}

bool ChildProcess::signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

bool ChildProcess::wait(int timeoutMs, int* status) {
    if (pid_ <= 0) return false;
    // A timeout keeps pid_, so the caller can wait again or leave the kill to the destructor.
    if (!WaitForPid(pid_, timeoutMs, status)) return false;
    pid_ = -1;
    return true;
}

bool ChildProcess::WaitForPid(pid_t pid, int timeoutMs, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int raw = 0;
        const pid_t got = waitpid(pid, &raw, WNOHANG);
        if (got == pid) {
            // Death by a signal is reported the way shells do it: signal 9 gives 137.
            if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        if (got < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace kivo_test
