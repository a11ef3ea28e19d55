#pragma once
// A program a test starts and keeps running beside it (a daemon in the
// foreground, a peer): started without a shell, its output appended to a
// file the test can read while it runs, signalled and waited for with a
// bound, and killed and reaped by the destructor if it is still there.
// Programs of this build go through BuiltProgram (the emulator prefix);
// extra environment entries are applied by env(1).
#include <sys/types.h>

#include <string>
#include <vector>

namespace kivo_test {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv (argv[0] looked up in PATH) with the caller's environment
    // plus `environment` ("NAME=value", replacing), standard input from
    // /dev/null, standard output and error appended to `outputFile` (empty:
    // the caller's). False, with error(), when it cannot start.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
               const std::string& outputFile = std::string());

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    bool signal(int sig) const;
    // Waits up to timeoutMs for the end; true with *status (the exit status,
    // or 128 + the signal number) when it ended.
    bool wait(int timeoutMs, int* status = nullptr);
    const std::string& error() const { return error_; }

    // The same wait for any child of this process, also one it adopted as a
    // subreaper (a daemon that forked away from its starter).
    static bool WaitForPid(pid_t pid, int timeoutMs, int* status);

private:
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace kivo_test
