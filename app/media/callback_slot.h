#pragma once
// CallbackSlot: a callback an owner may replace while the one worker thread
// that calls it runs (the source engine rebinds its engines' callbacks on
// every Init). Set may be called from any thread; Get only from the worker
// (or while no worker runs). The worker calls its own copy, refreshed under
// the lock only after a Set, so a call never runs on a function that is being
// reassigned and the steady path takes no lock. A callback replaced during a
// call is used once more at most, by that call.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

template <class Signature>
class CallbackSlot {
public:
    using Function = std::function<Signature>;

    void Set(Function fn) {
        std::lock_guard<std::mutex> lock(mMutex);
        mShared = std::move(fn);
        mVersion.fetch_add(1, std::memory_order_release);
    }

    // Worker side.
    const Function& Get() {
        if (mVersion.load(std::memory_order_acquire) != mSeen) {
            std::lock_guard<std::mutex> lock(mMutex);
            mLocal = mShared;
            mSeen = mVersion.load(std::memory_order_relaxed);
        }
        return mLocal;
    }

private:
    std::mutex mMutex;
    Function mShared;  // guarded by mMutex
    std::atomic<uint64_t> mVersion{0};
    Function mLocal;  // the worker's copy
    uint64_t mSeen = 0;
};
