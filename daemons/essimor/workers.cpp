/*
 * Runs bodies on threads that mark themselves done and are joined later, and wraps an eventfd that
 * wakes a polling thread.
 */
#include "daemons/essimor/workers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace QLSYS {

void worker_set::start(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mWorkers.begin(); it != mWorkers.end();) {
        // Once done is set the body has returned, so this join waits only for the thread's last
        // steps.
        if (*it->done) {
            it->thread.join();
            it = mWorkers.erase(it);
        } else {
            ++it;
        }
    }
    mWorkers.push_back({std::thread([body = std::move(body), done] {
                            body();
                            *done = true;
                        }),
                        done});
}

void worker_set::join_all() {
    std::vector<worker> workers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Taken out under the lock but joined outside it, so a running body that needs mMutex
        // cannot deadlock with the join.
        workers.swap(mWorkers);
    }
    for (worker& w : workers) w.thread.join();
}

wake_event::wake_event() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

wake_event::~wake_event() {
    if (mFd >= 0) ::close(mFd);
}

void wake_event::signal() {
    const uint64_t one = 1;
    ssize_t n = ::write(mFd, &one, sizeof(one));
    (void)n;
}

// One read resets the counter however many signals came; at zero the non-blocking read returns at
// once.
void wake_event::clear() {
    uint64_t value;
    ssize_t n = ::read(mFd, &value, sizeof(value));
    (void)n;
}

}  // namespace QLSYS
