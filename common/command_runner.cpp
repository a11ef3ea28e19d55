#include "common/command_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kivo {

int RunCommand(const std::vector<std::string>& argv, std::string* output) {
    if (argv.empty() || argv[0].empty()) return -1;
    // Built before fork: the child of a threaded process may only make
    // async-signal-safe calls until it execs.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (output != nullptr) {
        output->clear();
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    }

    pid_t pid = fork();
    if (pid < 0) {
        if (output != nullptr) {
            close(pipeFds[0]);
            close(pipeFds[1]);
        }
        return -1;
    }
    if (pid == 0) {
        if (output != nullptr) {
            dup2(pipeFds[1], STDOUT_FILENO);
            dup2(pipeFds[1], STDERR_FILENO);
        }
        execvp(args[0], args.data());
        _exit(127);
    }

    if (output != nullptr) {
        close(pipeFds[1]);
        char chunk[4096];
        for (;;) {
            ssize_t n = read(pipeFds[0], chunk, sizeof(chunk));
            if (n > 0) {
                output->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        close(pipeFds[0]);
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace kivo
