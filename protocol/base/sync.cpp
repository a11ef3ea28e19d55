#include "protocol/base/sync.h"

#include <chrono>
#include <climits>
#include <cstdio>

#include "protocol/base/vxp_base.h"

namespace VXP {

std::atomic<ThreadLauncher::Hook> ThreadLauncher::sHook{nullptr};

ConditionVariable::ConditionVariable() = default;

ConditionVariable::~ConditionVariable() { reset(); }

void ConditionVariable::reset() {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mCounter > 0) {
        fprintf(stderr, "[W] ConditionVariable::mCounter(%d) > 0\n", mCounter);
        mCounter = 0;
    }
}

void ConditionVariable::wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (++mCounter <= 0) return;
    mCondition.wait(lock, [this] { return mReleases > 0; });
    --mReleases;
}

int ConditionVariable::wait(unsigned seconds, unsigned millis) {
    return waitMillis(static_cast<uint64_t>(seconds) * 1000u + millis);
}

int ConditionVariable::wait(unsigned millis) { return waitMillis(millis); }

int ConditionVariable::waitMillis(uint64_t millis) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    std::unique_lock<std::mutex> lock(mMutex);
    if (++mCounter <= 0) return eErrorCodeSuccess;
    // A release that is already there when the deadline hits is taken: the
    // signal was given while this call waited, and taking it keeps the count.
    if (mCondition.wait_until(lock, deadline, [this] { return mReleases > 0; })) {
        --mReleases;
        return eErrorCodeSuccess;
    }
    --mCounter;
    return eErrorCodeTimeout;
}

void ConditionVariable::signal() {
    // Notified under the mutex: waiters live on their callers' stacks and may
    // return and vanish as soon as the counter moves.
    std::lock_guard<std::mutex> guard(mMutex);
    if (mCounter > 0) {
        ++mReleases;
        mCondition.notify_one();
    }
    // Producers signal on every hand-over whether or not anyone waits; a
    // saturated backlog of remembered signals behaves as an endless one.
    if (mCounter > INT32_MIN) --mCounter;
}

void ConditionVariable::notifyOne() {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mCounter <= 0) return;
    --mCounter;
    ++mReleases;
    mCondition.notify_one();
}

void ConditionVariable::notifyAll() {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mCounter <= 0) return;
    mReleases += mCounter;
    mCounter = 0;
    mCondition.notify_all();
}

void ConditionVariable::setIntArg1(int value) { mIntArg1.store(value); }
int ConditionVariable::intArg1() { return mIntArg1.load(); }
void ConditionVariable::setIntArg2(int value) { mIntArg2.store(value); }
int ConditionVariable::intArg2() { return mIntArg2.load(); }
void ConditionVariable::setPtrArg(void* value) { mPtrArg.store(value); }
void* ConditionVariable::ptrArg() { return mPtrArg.load(); }

int ConditionVariable::counter() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mCounter;
}

ReadWriteLock::~ReadWriteLock() = default;

void ReadWriteLock::takeWriter() {
    std::unique_lock<std::mutex> lock(mWriterMutex);
    mWriterFree.wait(lock, [this] { return !mWriterHeld; });
    mWriterHeld = true;
}

bool ReadWriteLock::tryTakeWriter() {
    std::lock_guard<std::mutex> guard(mWriterMutex);
    if (mWriterHeld) return false;
    mWriterHeld = true;
    return true;
}

void ReadWriteLock::giveWriter() {
    std::lock_guard<std::mutex> guard(mWriterMutex);
    mWriterHeld = false;
    mWriterFree.notify_one();
}

void ReadWriteLock::lockRead() {
    // The first reader waits for a writer with the counter mutex held, so
    // later readers queue behind it rather than behind the writer.
    std::lock_guard<std::mutex> guard(mCounterMutex);
    if (++mReaders == 1) takeWriter();
}

bool ReadWriteLock::tryLockRead() {
    std::unique_lock<std::mutex> lock(mCounterMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (++mReaders == 1 && !tryTakeWriter()) {
        mReaders = 0;
        return false;
    }
    return true;
}

void ReadWriteLock::unlockRead() {
    std::lock_guard<std::mutex> guard(mCounterMutex);
    if (mReaders == 0) return;
    if (--mReaders == 0) giveWriter();
}

void ReadWriteLock::lockWrite() { takeWriter(); }

bool ReadWriteLock::tryLockWrite() { return tryTakeWriter(); }

void ReadWriteLock::unlockWrite() { giveWriter(); }

}  // namespace VXP
