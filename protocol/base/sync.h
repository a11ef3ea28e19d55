#pragma once
// Counting wait/signal event with result slots, a reader-preferring lock, and
// the one place where the library starts its worker threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace VXP {

// Every worker thread of the library is created here, so that a test can make
// creation fail and reach the -993 paths.
class ThreadLauncher {
public:
    // Returns false to refuse the thread. Null restores normal creation.
    typedef bool (*Hook)();
    static void setHookForTesting(Hook hook) { sHook.store(hook); }

    // False when no thread results; `thread` is then left as it was.
    template <class F>
    static bool start(std::thread& thread, F&& body) {
        Hook hook = sHook.load();
        if (hook != nullptr && !hook()) return false;
        try {
            thread = std::thread(std::forward<F>(body));
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

private:
    static std::atomic<Hook> sHook;
};

// mCounter = waits begun - signals given. A signal with nobody blocked is
// remembered (negative counter) and lets a later wait pass at once.
class ConditionVariable {
public:
    ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    virtual ~ConditionVariable();

    // Forgets threads still counted as waiting; remembered signals stay.
    virtual void reset();
    virtual void wait();
    // 0 when released by a signal, -992 at the deadline (monotonic clock).
    virtual int wait(unsigned seconds, unsigned millis);
    virtual int wait(unsigned millis);
    // Remembered when nobody waits.
    virtual void signal();
    // Only when somebody waits; otherwise nothing and not remembered.
    virtual void notifyOne();
    virtual void notifyAll();
    virtual void setIntArg1(int value);
    virtual int intArg1();
    virtual void setIntArg2(int value);
    virtual int intArg2();
    virtual void setPtrArg(void* value);
    virtual void* ptrArg();

    // Diagnostics: the current counter.
    int counter();

private:
    int waitMillis(uint64_t millis);

    std::mutex mMutex;
    std::condition_variable mCondition;
    int32_t mCounter = 0;
    // Signals handed to blocked waiters and not yet taken by one; only these
    // let a woken waiter return, so spurious wake-ups change nothing.
    int32_t mReleases = 0;
    std::atomic<int32_t> mIntArg1{0};
    std::atomic<int32_t> mIntArg2{0};
    std::atomic<void*> mPtrArg{nullptr};
};

// Readers share, a writer excludes everybody, readers are preferred. The
// writer lock is held by the readers as a group and released by whichever
// leaves last, so it is a flag under a mutex, not an owner-checked mutex.
class ReadWriteLock {
public:
    ReadWriteLock() = default;
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;
    virtual ~ReadWriteLock();

    virtual void lockRead();
    virtual bool tryLockRead();
    virtual void unlockRead();
    virtual void lockWrite();
    virtual bool tryLockWrite();
    virtual void unlockWrite();

private:
    void takeWriter();
    bool tryTakeWriter();
    void giveWriter();

    std::mutex mCounterMutex;
    std::mutex mWriterMutex;
    std::condition_variable mWriterFree;
    bool mWriterHeld = false;
    int32_t mReaders = 0;
};

}  // namespace VXP
