#pragma once
// One-shot threads owned by one object (the long-press watchers, the LED
// effects): every one is joined, the finished ones when the next starts and
// the rest by join_all() or the destructor, so none outlives its owner.
// start() may be called with locks held that a body takes: it joins only
// bodies that have returned.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace QLSYS {

class worker_set {
public:
    worker_set() = default;
    ~worker_set() { join_all(); }
    worker_set(const worker_set&) = delete;
    worker_set& operator=(const worker_set&) = delete;

    void start(std::function<void()> body);
    // The owner first makes the bodies return (flags, wake-ups).
    void join_all();

private:
    struct worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mMutex;
    std::vector<worker> mWorkers;  // guarded by mMutex
};

// An eventfd a thread polls beside its input, so that stop() wakes it at once.
class wake_event {
public:
    wake_event();
    ~wake_event();
    wake_event(const wake_event&) = delete;
    wake_event& operator=(const wake_event&) = delete;

    int fd() const { return mFd; }
    void signal();
    // Back to not signalled (before a new start).
    void clear();

private:
    int mFd;
};

}  // namespace QLSYS
