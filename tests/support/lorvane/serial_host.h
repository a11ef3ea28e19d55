#pragma once
// The host end of a serial line for tests: a pty pair whose master the test
// drives while the code under test opens the slave. Closing the master
// imitates a pulled cable. Also a child process with its own environment
// (the daemon, a dummy process) and a bounded wait on a condition.
//
// Written on the kernel's pty and termios2 calls directly, none of the
// daemon's code. One thread (the test's) uses an object.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/wait.h"

namespace kivo_test {


// The slave's settings as the kernel keeps them (struct termios2).
struct LineSettings {
    uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
    uint32_t ispeed = 0, ospeed = 0;
    unsigned vmin = 0, vtime = 0;
};

class SerialHost {
public:
    static constexpr int kWaitMs = kDefaultWaitMs;

    SerialHost() = default;
    ~SerialHost();
    SerialHost(const SerialHost&) = delete;
    SerialHost& operator=(const SerialHost&) = delete;

    // Opens a master and unlocks its slave; false with error().
    bool open();
    const std::string& slavePath() const { return slave_; }
    const std::string& error() const { return error_; }

    bool settings(LineSettings* out) const;
    // Waits until the far end has made the line raw at `baud`.
    bool waitConfigured(uint32_t baud, int timeoutMs = kWaitMs) const;
    // Bytes written by the host that the far end has not read yet.
    int pendingForPeer() const;

    bool send(const std::string& bytes);
    // Exactly n bytes, or what came before timeoutMs ran out.
    std::string read(size_t n, int timeoutMs = kWaitMs);
    // A reply: the two code bytes, and with data "#" and one JSON object
    // (read until its braces balance outside strings).
    std::string readReply(bool withData, int timeoutMs = kWaitMs);
    // Whatever arrives within ms (0: only what is there now).
    std::string drain(int ms);

    // The cable pull.
    void closeMaster();

private:
    int master_ = -1;
    std::string slave_;
    std::string error_;
};


// The exit status of a child (128 + the signal when killed), or -1 when it
// did not end within timeoutMs.
inline int WaitExit(ChildProcess& child, int timeoutMs = kDefaultWaitMs) {
    int status = -1;
    return child.wait(timeoutMs, &status) ? status : -1;
}

}  // namespace kivo_test
