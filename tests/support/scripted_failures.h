#pragma once
// What the scripted drivers behind the V4L2 seam share: failures armed per
// request (FailNext) and a poll(2) over the driver's state that waits for a
// ready descriptor or an armed poll failure. Callers hold their own lock.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace kivo_test {

class ScriptedFailures {
public:
    // The next `count` calls of `request` fail with `error`.
    void Arm(unsigned long request, int error, int count) { mFailures[request] = {error, count}; }
    bool Armed(unsigned long request) const { return mFailures.count(request) != 0; }
    // True, with the armed error, when this call of `request` fails.
    bool Take(unsigned long request, int* error) {
        auto it = mFailures.find(request);
        if (it == mFailures.end()) return false;
        *error = it->second.error;
        if (--it->second.count <= 0) mFailures.erase(it);
        return true;
    }

private:
    struct Failure {
        int error;
        int count;
    };
    std::map<unsigned long, Failure> mFailures;
};

// The checks every scripted ioctl makes first, in the kernel's order: an open
// descriptor, then an armed failure, then an argument. False (errno set)
// when the call fails here.
inline bool IoctlMayGoOn(bool open, ScriptedFailures& failures, unsigned long request, const void* arg) {
    int error = 0;
    if (!open) {
        errno = EBADF;
    } else if (failures.Take(request, &error)) {
        errno = error;
    } else if (arg == nullptr) {
        errno = EFAULT;
    } else {
        return true;
    }
    return false;
}

// `ready()` fills the revents and returns how many descriptors are ready; it
// is asked again at every wake-up of `cv`. `pollRequest` is the pseudo
// request under which poll failures are armed.
template <class Ready>
int ScriptedPoll(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, ScriptedFailures& failures,
                 unsigned long pollRequest, int timeoutMs, Ready ready) {
    int error = 0;
    if (failures.Take(pollRequest, &error)) {
        errno = error;
        return -1;
    }
    int n = ready();
    if (n == 0 && timeoutMs != 0) {
        auto pred = [&] { return (n = ready()) > 0 || failures.Armed(pollRequest); };
        if (timeoutMs < 0) {
            cv.wait(lock, pred);
        } else {
            cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
        }
        if (n == 0 && failures.Take(pollRequest, &error)) {
            errno = error;
            return -1;
        }
    }
    return n;
}

}  // namespace kivo_test
