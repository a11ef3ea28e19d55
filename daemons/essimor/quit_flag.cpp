/*
 * Pairs a process-wide quit flag with a pipe that cuts waits short; the flag alone gives the
 * answer, so without a pipe a wait still works but notices a quit only at its end.
 */
#include "daemons/essimor/quit_flag.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace QLSYS {
namespace {

std::atomic<bool> gQuit{false};
std::atomic<int> gWakeRead{-1};
std::atomic<int> gWakeWrite{-1};

}  // namespace

void InitQuit() {
    if (gWakeRead >= 0) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Stored before gWakeRead, the one the guard above tests, so a non-negative read end implies
    // both are set.
    gWakeWrite = fds[1];
    gWakeRead = fds[0];
}

void RequestQuit() {
    gQuit = true;
    const int fd = gWakeWrite;
    if (fd >= 0) {
        const int saved = errno;
        const char c = 1;
        // The byte stays in the pipe: every later wait sees it at once.
        ssize_t n = write(fd, &c, 1);
        (void)n;
        errno = saved;
    }
}

bool QuitRequested() { return gQuit; }

bool WaitForQuit(int ms) {
    if (gQuit) return true;
    const int fd = gWakeRead;
    if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else {
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, ms);
    }
    // A time-out, an interrupted poll and a wake-up all end here.
    return gQuit;
}

}  // namespace QLSYS
