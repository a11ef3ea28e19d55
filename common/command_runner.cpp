/*
 * Runs a program and collects its output and exit status, or passes the call to a test hook that
 * may answer instead. RunProgram prepares arguments, environment and pipes, forks, reads the pipes
 * through Drain and then collects the child through Reap. Reading comes first because a child
 * blocked on a full pipe would never exit. One absolute deadline covers both stages, so with a
 * limit of 5000 ms, 3000 ms spent reading leaves 2000 ms for the wait.
 */
#include "common/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

extern char** environ;

namespace kivo {
namespace {

std::mutex gHookMutex;
CommandHook gHook;  // guarded by gHookMutex; copied out before it is called

// Monotonic time, so setting the wall clock neither shortens nor stretches a deadline.
int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The child's environment: the caller's, with the given entries replacing or
// adding variables. Built before fork, like everything the child uses.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        const size_t nameLen = eq != nullptr ? static_cast<size_t>(eq - *e) : std::strlen(*e);
        bool replaced = false;
        for (const std::string& entry : extra) {
            // The '=' must sit right after the name: for "PATH=/bin" nameLen is 4, so "PATH=/x"
            // replaces it while "PATHS=/x" does not.
            if (entry.size() > nameLen && entry[nameLen] == '=' && entry.compare(0, nameLen, *e, nameLen) == 0) {
                replaced = true;
                break;
            }
        }
        if (!replaced) merged.emplace_back(*e);
    }
    for (const std::string& entry : extra) merged.push_back(entry);
    return merged;
}

// Entries of -1 are skipped and closed ones become -1, so a pair that was never opened can be
// passed too.
void ClosePair(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = -1;
    }
}

// An fd of -1 means not captured or already at its end; the sink is touched only while the fd is
// open.
struct Capture {
    int fd = -1;
    std::string* sink = nullptr;
};

// Reads the captured pipes until they close or the deadline (-1: none)
// passes. False when the deadline passed first.
bool Drain(Capture* captures, int count, size_t limit, int64_t deadline) {
    char chunk[4096];
    for (;;) {
        // Holds the live captures packed together, so count must not exceed 2; the loop after poll
        // walks them in the same order to match them up again.
        struct pollfd fds[2];
        int open = 0;
        for (int i = 0; i < count; ++i) {
            if (captures[i].fd < 0) continue;
            fds[open].fd = captures[i].fd;
            fds[open].events = POLLIN;
            fds[open].revents = 0;
            ++open;
        }
        if (open == 0) return true;
        int wait = -1;
        if (deadline >= 0) {
            const int64_t left = deadline - NowMs();
            // A poll that times out reports no events, so the loop comes back here and ends.
            if (left <= 0) return false;
            wait = static_cast<int>(left);
        }
        int n = poll(fds, static_cast<nfds_t>(open), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        for (int i = 0, f = 0; i < count; ++i) {
            if (captures[i].fd < 0) continue;
            const short revents = fds[f++].revents;
            if (revents == 0) continue;
            ssize_t got = read(captures[i].fd, chunk, sizeof(chunk));
            if (got > 0) {
                std::string* sink = captures[i].sink;
                // Reading goes on past the limit: with 10000, two full chunks give 8192 bytes, the
                // third adds 1808 and later ones are dropped.
                if (sink->size() < limit) sink->append(chunk, std::min(static_cast<size_t>(got), limit - sink->size()));
            } else if (got == 0 || errno != EINTR) {
                close(captures[i].fd);
                captures[i].fd = -1;
            }
        }
    }
}

// Reaps the child; with a deadline, kills it once the deadline has passed.
// Returns the wait status, or -1 with *timedOut set.
int Reap(pid_t pid, int64_t deadline, bool* timedOut) {
    int status = 0;
    int pauseMs = 1;
    for (;;) {
        // Without a deadline this blocks; with one it returns 0 while the child still runs.
        pid_t got = waitpid(pid, &status, deadline < 0 ? 0 : WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return -1;
        if (got == 0) {
            if (NowMs() >= deadline) {
                // The negative pid addresses the whole process group; the blocking wait after it
                // leaves no zombie.
                kill(-pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                *timedOut = true;
                return -1;
            }
            struct timespec ts = {0, pauseMs * 1000000L};
            nanosleep(&ts, nullptr);
            // Pauses run 1, 2, 4, 8, 16, then stay at 32 ms: short commands are noticed quickly,
            // long ones cost few wake-ups.
            if (pauseMs < 20) pauseMs *= 2;
        }
    }
}

int RunProgram(const std::vector<std::string>& argv, const CommandOptions& options, std::string* output,
               std::string* errors) {
    // Built before fork: the child of a threaded process may only make
    // async-signal-safe calls until it execs.
    std::vector<char*> args;
    // The pointers borrow from argv's strings, and execvp needs the closing null.
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        envStore = MergedEnvironment(options.environment);
        envp.reserve(envStore.size() + 1);
        // Points into envStore, which must not change from here until the exec.
        for (std::string& entry : envStore) envp.push_back(&entry[0]);
        envp.push_back(nullptr);
    }
    const char* dir = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (output != nullptr) {
        output->clear();
        // Close-on-exec keeps the pipe ends out of executed programs; the copies made by dup2 lack
        // the flag and survive as the child's output.
        if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
    }
    if (errors != nullptr) {
        errors->clear();
        if (pipe2(errPipe, O_CLOEXEC) != 0) {
            ClosePair(outPipe);
            return -1;
        }
    }

    pid_t pid = fork();
    if (pid < 0) {
        ClosePair(outPipe);
        ClosePair(errPipe);
        return -1;
    }
    if (pid == 0) {
        if (outPipe[1] >= 0) dup2(outPipe[1], STDOUT_FILENO);
        if (errPipe[1] >= 0) {
            dup2(errPipe[1], STDERR_FILENO);
        } else if (outPipe[1] >= 0) {
            dup2(outPipe[1], STDERR_FILENO);
        }
        // A timed child leads its own process group, so the kill on expiry
        // also ends whatever it started (a script's children).
        if (options.timeoutMs >= 0) setpgid(0, 0);
        if (dir != nullptr && chdir(dir) != 0) _exit(127);
        // execvp searches the PATH of environ, so the child's own PATH counts.
        if (!envp.empty()) environ = envp.data();
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers inherited from the caller.
        _exit(127);
    }

    const int64_t deadline = options.timeoutMs >= 0 ? NowMs() + options.timeoutMs : -1;
    if (deadline >= 0) setpgid(pid, pid);  // either side may run first
    // While the parent holds a write end, Drain would never see end of file.
    if (outPipe[1] >= 0) close(outPipe[1]);
    if (errPipe[1] >= 0) close(errPipe[1]);
    Capture captures[2] = {{outPipe[0], output}, {errPipe[0], errors}};
    bool timedOut = !Drain(captures, 2, options.outputLimit, deadline);
    for (Capture& c : captures) {
        if (c.fd >= 0) close(c.fd);
    }
    if (timedOut) kill(-pid, SIGKILL);

    // After a time-out in Drain the group is already killed, so Reap gets -1 and simply blocks
    // until the child is collected.
    int status = Reap(pid, timedOut ? -1 : deadline, &timedOut);
    if (timedOut) return kCommandTimedOut;
    if (status < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // SIGKILL, number 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

void SetCommandHookForTesting(CommandHook hook) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    gHook = std::move(hook);
}

int RunCommand(const std::vector<std::string>& argv, const CommandOptions& options, std::string* output,
               std::string* errors) {
    // Calling a copy outside the lock lets the hook itself call RunCommand or replace the hook
    // without deadlock.
    CommandHook hook;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        hook = gHook;
    }
    if (hook) {
        if (output != nullptr) output->clear();
        if (errors != nullptr) errors->clear();
        int status = 0;
        if (hook(CommandCall{argv, options}, &status, output, errors)) return status;
    }
    if (argv.empty() || argv[0].empty()) return -1;
    return RunProgram(argv, options, output, errors);
}

int RunCommand(const std::vector<std::string>& argv, std::string* output) {
    return RunCommand(argv, CommandOptions(), output, nullptr);
}

}  // namespace kivo
