#pragma once
// /dev/hidg0 of a test's device tree as a FIFO, drained by a thread of the
// test: every 52-byte report libvykuvc writes is kept, in order. The FIFO is
// made at construction (the device root must be set before); the reader
// opens it non-blocking, so it runs whether or not the code has opened it.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/device_path.h"

namespace kivo_test {

class HidFifo {
public:
    using Report = std::vector<uint8_t>;
    static constexpr size_t kReportSize = 52;

    HidFifo() {
        const std::string dev = kivo::DevicePath("/dev");
        mkdir(dev.c_str(), 0755);
        mPath = kivo::DevicePath("/dev/hidg0");
        if (mkfifo(mPath.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + mPath);
        mFd = open(mPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        mWake = eventfd(0, EFD_CLOEXEC);
        if (mFd < 0 || mWake < 0) throw std::runtime_error("open " + mPath);
        mThread = std::thread([this] { Drain(); });
    }
    ~HidFifo() {
        const uint64_t one = 1;
        (void)!write(mWake, &one, sizeof(one));
        mThread.join();
        close(mFd);
        close(mWake);
    }
    HidFifo(const HidFifo&) = delete;
    HidFifo& operator=(const HidFifo&) = delete;

    const std::string& path() const { return mPath; }

    std::vector<Report> Reports() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mReports;
    }
    bool WaitForReports(size_t n, int timeoutMs = 20000) const {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mReports.size() >= n; });
    }

private:
    void Drain() {
        Report pending;
        uint8_t buffer[512];
        for (;;) {
            struct pollfd fds[2] = {{mFd, POLLIN, 0}, {mWake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            const ssize_t n = read(mFd, buffer, sizeof(buffer));
            if (n <= 0) {
                // No writer yet, or the last one closed: a FIFO then polls
                // as hung up until someone opens it again.
                if (n == 0 || errno == EAGAIN) {
                    struct pollfd wake = {mWake, POLLIN, 0};
                    if (poll(&wake, 1, 5) > 0) return;
                }
                continue;
            }
            std::lock_guard<std::mutex> lock(mLock);
            for (ssize_t i = 0; i < n; ++i) {
                pending.push_back(buffer[i]);
                if (pending.size() == kReportSize) {
                    mReports.push_back(pending);
                    pending.clear();
                }
            }
            mChanged.notify_all();
        }
    }

    std::string mPath;
    int mFd = -1;
    int mWake = -1;
    std::thread mThread;
    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    std::vector<Report> mReports;
};

}  // namespace kivo_test
