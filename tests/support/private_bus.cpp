#include "support/private_bus.h"

#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace kivo_test {
namespace {

constexpr const char kAddressEnv[] = "DBUS_SESSION_BUS_ADDRESS";
// Generous: the daemon is a host tool and starts in milliseconds, but the
// machine may be busy with many tests at once.
constexpr int kStartMs = 20000;
constexpr int kStopMs = 10000;

// D-Bus address values escape every byte outside this set as %XX.
std::string EscapeAddressValue(const std::string& value) {
    static const char kPlain[] = "-_/.\\*";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            std::strchr(kPlain, c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789abcdef";
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string SessionConfig(const std::string& socketPath) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           EscapeAddressValue(socketPath) +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// Reads one line from fd within timeoutMs.
bool ReadLine(int fd, int timeoutMs, std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    line->clear();
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (c == '\n') return true;
        *line += c;
    }
}

}  // namespace

PrivateBus::~PrivateBus() {
    stop();
    restoreEnvironment();
}

bool PrivateBus::start(const TempDir& dir) {
    if (running()) {
        error_ = "already running";
        return false;
    }
    const std::string socketPath = dir.file("bus");
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        error_ = "socket path too long for AF_UNIX (" + std::to_string(socketPath.size()) + " bytes): " + socketPath;
        return false;
    }
    const std::string configPath = dir.file("bus.conf");
    dir.write("bus.conf", SessionConfig(socketPath));

    // The daemon writes its address into a pipe that is its fd 3.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Above 3, so the dup2 below never maps the pipe onto itself (which would
    // leave it close-on-exec).
    int writeEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    close(fds[1]);
    if (writeEnd < 0) {
        close(fds[0]);
        error_ = std::string("fcntl: ") + std::strerror(errno);
        return false;
    }

    std::vector<std::string> args = {"dbus-daemon", "--nofork", "--config-file=" + configPath, "--print-address=3"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 3);
    // Its complaints (a root session bus cannot raise its descriptor limit
    // in a container) go to a file beside the socket.
    const std::string logPath = dir.file("bus.log");
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(writeEnd);
    if (rc != 0) {
        close(fds[0]);
        error_ = std::string("cannot start dbus-daemon: ") + std::strerror(rc);
        return false;
    }
    pid_ = pid;

    std::string line;
    bool got = ReadLine(fds[0], kStartMs, &line);
    close(fds[0]);
    if (!got || line.empty()) {
        error_ = "dbus-daemon printed no address";
        stop();
        return false;
    }
    address_ = line;

    if (!envSaved_) {
        const char* old = std::getenv(kAddressEnv);
        hadAddress_ = old != nullptr;
        if (old != nullptr) savedAddress_ = old;
        envSaved_ = true;
    }
    setenv(kAddressEnv, address_.c_str(), 1);
    return true;
}

void PrivateBus::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!ChildProcess::WaitForPid(pid_, kStopMs, nullptr)) {
        kill(pid_, SIGKILL);
        ChildProcess::WaitForPid(pid_, kStopMs, nullptr);
    }
    pid_ = -1;
}

void PrivateBus::restoreEnvironment() {
    if (!envSaved_) return;
    if (hadAddress_) {
        setenv(kAddressEnv, savedAddress_.c_str(), 1);
    } else {
        unsetenv(kAddressEnv);
    }
    envSaved_ = false;
}

}  // namespace kivo_test
