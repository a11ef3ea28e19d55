#include "support/lorvane/serial_host.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace kivo_test {

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        if (done()) return true;
        if (NowMs() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

SerialHost::~SerialHost() { closeMaster(); }

bool SerialHost::open() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error_ = std::string("pty: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof(name)) != 0) {
        error_ = "ptsname failed";
        return false;
    }
    slave_ = name;
    return true;
}

bool SerialHost::settings(LineSettings* out) const {
    const int fd = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct termios2 t;
    const bool ok = ioctl(fd, TCGETS2, &t) == 0;
    ::close(fd);
    if (!ok) return false;
    out->iflag = t.c_iflag;
    out->oflag = t.c_oflag;
    out->cflag = t.c_cflag;
    out->lflag = t.c_lflag;
    out->ispeed = t.c_ispeed;
    out->ospeed = t.c_ospeed;
    out->vmin = t.c_cc[VMIN];
    out->vtime = t.c_cc[VTIME];
    return true;
}

bool SerialHost::waitConfigured(uint32_t baud, int timeoutMs) const {
    return WaitUntil(
        [&] {
            LineSettings s;
            return settings(&s) && (s.lflag & ICANON) == 0 && (s.cflag & CBAUD) == BOTHER && s.ispeed == baud;
        },
        timeoutMs);
}

int SerialHost::pendingForPeer() const {
    const int fd = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    int n = -1;
    if (ioctl(fd, TIOCINQ, &n) != 0) n = -1;
    ::close(fd);
    return n;
}

bool SerialHost::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string SerialHost::read(size_t n, int timeoutMs) {
    std::string got;
    const int64_t deadline = NowMs() + timeoutMs;
    while (got.size() < n && master_ >= 0) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) break;
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t r = ::read(master_, buf, std::min(sizeof(buf), n - got.size()));
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

std::string SerialHost::readReply(bool withData, int timeoutMs) {
    std::string reply = read(2, timeoutMs);
    if (!withData || reply.size() < 2) return reply;
    const int64_t deadline = NowMs() + timeoutMs;
    int depth = 0;
    bool inString = false, escaped = false, started = false;
    while (NowMs() < deadline) {
        const std::string c = read(1, static_cast<int>(deadline - NowMs()));
        if (c.empty()) break;
        reply += c;
        const char ch = c[0];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (ch == '\\') {
                escaped = true;
            } else if (ch == '"') {
                inString = false;
            }
        } else if (ch == '"') {
            inString = true;
        } else if (ch == '{') {
            ++depth;
            started = true;
        } else if (ch == '}') {
            --depth;
            if (started && depth == 0) break;
        }
    }
    return reply;
}

std::string SerialHost::drain(int ms) {
    std::string got;
    const int64_t deadline = NowMs() + ms;
    for (;;) {
        const int64_t left = std::max<int64_t>(0, deadline - NowMs());
        struct pollfd p = {master_, POLLIN, 0};
        if (master_ < 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        const ssize_t r = ::read(master_, buf, sizeof(buf));
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

void SerialHost::closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         const std::string& outputFile) {
    if (argv.empty()) return false;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        const size_t len = eq != nullptr ? static_cast<size_t>(eq - *e) + 1 : std::strlen(*e);
        bool replaced = false;
        for (const std::string& entry : environment) replaced = replaced || entry.compare(0, len, *e, len) == 0;
        if (!replaced) env.emplace_back(*e);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The child starts with SIGINT at its default, whatever the test set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
    return rc == 0;
}

bool ChildProcess::signal(int signo) const { return pid_ > 0 && kill(pid_, signo) == 0; }

int ChildProcess::wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (!ended) return -1;
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace kivo_test
