#include "support/piped_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "support/built_program.h"
#include "support/child_process.h"

namespace kivo_test {
namespace {

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

PipedProgram::~PipedProgram() {
    closeInput();
    closeOutput();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool PipedProgram::start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& errorFile) {
    if (pid_ > 0) return false;
    // Ours: a broken input pipe must show as a failed send, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> argv = BuiltProgram(program, args);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0) return false;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return false;
    }
    const int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        if (err >= 0) dup2(err, STDERR_FILENO);
        signal(SIGPIPE, SIG_DFL);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    if (err >= 0) close(err);
    in_ = inPipe[1];
    out_ = outPipe[0];
    if (pid_ < 0) {
        closeInput();
        closeOutput();
        return false;
    }
    return true;
}

bool PipedProgram::send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool PipedProgram::receive(size_t n, std::vector<uint8_t>* out) {
    out->assign(n, 0);
    size_t done = 0;
    const int64_t deadline = NowMs() + kWaitMs;
    while (done < n) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        struct pollfd p = {out_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t got = read(out_, out->data() + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

std::vector<uint8_t> PipedProgram::receiveAll() {
    std::vector<uint8_t> all;
    const int64_t deadline = NowMs() + kWaitMs;
    uint8_t chunk[65536];
    for (;;) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) break;
        struct pollfd p = {out_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t got = read(out_, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        all.insert(all.end(), chunk, chunk + got);
    }
    return all;
}

void PipedProgram::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void PipedProgram::closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

int PipedProgram::wait() {
    if (pid_ <= 0) return -1;
    int status = -1;
    if (!ChildProcess::WaitForPid(pid_, kWaitMs, &status)) return -1;
    pid_ = -1;
    return status;
}

}  // namespace kivo_test
