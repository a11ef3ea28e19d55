/*
 * Drives the master side of a pty and inspects the slave side by path. open() has to succeed
 * first, since it yields both the master descriptor and the slave's name. Sending and reading use
 * the master, while settings() and pendingForPeer() open the slave briefly, because line settings
 * and the input queue belong to the terminal and not to one descriptor. Timed reads work against a
 * deadline on the steady clock and return what they have when it passes.
 */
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

// Steady clock, so a change of the system time cannot stretch or cut a wait.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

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
    // O_NOCTTY keeps the slave from becoming the test's controlling terminal.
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
            // The speed must be set as a number through BOTHER; a line set with a constant such as
            // B115200 does not match even at the same rate.
            return settings(&s) && (s.lflag & ICANON) == 0 && (s.cflag & CBAUD) == BOTHER && s.ispeed == baud;
        },
        timeoutMs);
}

int SerialHost::pendingForPeer() const {
    const int fd = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    int n = -1;
    // Asked on the slave, this is the input the far end has yet to read; -1 means the question
    // failed, which differs from an empty queue.
    if (ioctl(fd, TIOCINQ, &n) != 0) n = -1;
    ::close(fd);
    return n;
}

bool SerialHost::send(const std::string& bytes) {
    size_t done = 0;
    // A write may take only part of the bytes, so the rest is offered again. On false, some bytes
    // may already have gone out.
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
        // A timeout or an interrupted poll goes back to the deadline check, which ends the loop.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        // Never asks for more than is still missing, so bytes beyond n stay in the pty for the
        // next read.
        const ssize_t r = ::read(master_, buf, std::min(sizeof(buf), n - got.size()));
        // Also the way out when the slave has no opener left: Linux then fails the master's read
        // with EIO.
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

std::string SerialHost::readReply(bool withData, int timeoutMs) {
    std::string reply = read(2, timeoutMs);
    if (!withData || reply.size() < 2) return reply;
    // A fresh deadline for the data, so the whole call may take up to twice timeoutMs.
    const int64_t deadline = NowMs() + timeoutMs;
    int depth = 0;
    bool inString = false, escaped = false, started = false;
    while (NowMs() < deadline) {
        // One byte at a time, so nothing after the closing brace is consumed. In {"a":"}"} the
        // brace inside the string is skipped and the last one brings depth from 1 to 0; an escaped
        // quote does not end a string.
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
        // Clamped at 0 because a negative timeout would make poll() wait forever. With ms 0 it
        // still collects everything already there.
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
    // May be called repeatedly, and the destructor does so; -1 also makes read() and drain()
    // return at once.
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

}  // namespace kivo_test
