/*
 * Checks the blocking behaviour of ConditionVariable and ReadWriteLock with real threads. The
 * condition variable tests lean on its signed counter: a wait raises it and a signal lowers it, so
 * a positive value counts waiters and a negative one counts remembered signals. They poll that
 * counter through WaitUntil to learn that a thread is counted as waiting before they act on it.
 * The lock tests observe who got in through atomics and the try calls. The stress tests compare
 * totals after joining their threads.
 */
#include "protocol/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/vxp_base.h"
#include "support/thread_state.h"
#include "support/wait.h"

namespace {

using VXP::ConditionVariable;
using VXP::ReadWriteLock;
using Clock = std::chrono::steady_clock;

// Long enough that only a broken primitive runs into it; tests never sleep it.
constexpr unsigned kHangGuardMillis = 5000;

using kivo_test::WaitUntil;

// Ops: S signal, O notifyOne, A notifyAll, T timed wait that expires, R reset.
// Probes: wait(0) per character, '+' must pass at once, '-' must not.
struct CounterCase {
    const char* name;
    const char* ops;
    // Below zero it is the number of signals still to be consumed, above zero the number of waits
    // in progress.
    int counterAfterOps;
    const char* probes;
};

// For "TS" the expiring wait moves the counter from 0 to 1 and back to 0, then the signal takes it
// to -1, so the first probe passes and the second times out. If the expired wait left its count
// behind, the signal would only bring it back to 0 and be lost.
const CounterCase kCounterCases[] = {
    {"two signals let exactly two waits pass", "SS", -2, "++-"},
    {"notifyOne with nobody waiting is forgotten", "O", 0, "-"},
    {"notifyAll with nobody waiting is forgotten", "A", 0, "-"},
    {"an expired wait withdraws its count, a later signal stays counted", "TS", -1, "+-"},
    {"reset keeps a remembered signal", "SR", -1, "+-"},
    {"no signal, no pass", "", 0, "-"},
};

TEST(ConditionVariableTest, CountsSignalsAsTheTableSays) {
    for (const CounterCase& c : kCounterCases) {
        SCOPED_TRACE(c.name);
        ConditionVariable cv;
        testing::internal::CaptureStderr();
        for (const char* op = c.ops; *op != '\0'; ++op) {
            switch (*op) {
                case 'S': cv.signal(); break;
                case 'O': cv.notifyOne(); break;
                case 'A': cv.notifyAll(); break;
                case 'T': EXPECT_EQ(VXP::eErrorCodeTimeout, cv.wait(1u)); break;
                case 'R': cv.reset(); break;
            }
        }
        // This covers the R op too: a reset at -1 has to stay silent, unlike one at a positive
        // counter.
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ(c.counterAfterOps, cv.counter());
        for (const char* probe = c.probes; *probe != '\0'; ++probe) {
            EXPECT_EQ(*probe == '+' ? VXP::eErrorCodeSuccess : VXP::eErrorCodeTimeout, cv.wait(0u))
                << "probe " << (probe - c.probes);
        }
        // A passing probe uses up one signal and a failing one takes its own count back, so "SS"
        // runs -2, -1, 0 and is still at 0 after the third probe.
        EXPECT_EQ(0, cv.counter());
    }
}

TEST(ConditionVariableTest, TimedWaitExpiresAtItsDeadlineAndRestoresTheCounter) {
    ConditionVariable cv;
    const auto begin = Clock::now();
    EXPECT_EQ(VXP::eErrorCodeTimeout, cv.wait(60u));
    const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    // The lower bound catches a wait that returns early; the upper one is loose so that a busy
    // machine does not fail the test.
    EXPECT_GE(waitedMs, 60);
    EXPECT_LT(waitedMs, static_cast<long>(kHangGuardMillis)) << "the deadline did not end the wait";
    EXPECT_EQ(0, cv.counter());

    const auto begin2 = Clock::now();
    // With two arguments the first is seconds and the second milliseconds, so this waits 30 ms.
    EXPECT_EQ(VXP::eErrorCodeTimeout, cv.wait(0u, 30u));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin2).count(), 30);
    EXPECT_EQ(0, cv.counter());

    // The signal comes before the wait and is remembered, so the wait passes at once if the two
    // expired waits left nothing behind.
    cv.signal();
    EXPECT_EQ(VXP::eErrorCodeSuccess, cv.wait(60u));
}

TEST(ConditionVariableTest, SignalReleasesABlockedWaiterWithTheResultSlots) {
    ConditionVariable cv;
    int dummy = 0;
    std::atomic<bool> returned{false};
    int result = 0;
    // Starts at a value other than the success code 0, so a result that was never stored cannot
    // pass the check below.
    int timedResult = 1;
    std::thread waiter([&] {
        cv.wait();
        returned = true;
        // The slots are filled before the signal, so they are ready once the first wait has
        // returned.
        result = cv.intArg1();
        // Seconds form, as long as the hang guard: only a signal that does
        // not wake it lets it run that long.
        timedResult = cv.wait(kHangGuardMillis / 1000u, 0u);
    });
    // A signal sent before the waiter is counted would be remembered, and the test would no longer
    // show a blocked thread being released.
    ASSERT_TRUE(WaitUntil([&] { return cv.counter() == 1; }));
    EXPECT_FALSE(returned.load());
    cv.setIntArg1(-991);
    cv.setIntArg2(42);
    cv.setPtrArg(&dummy);
    cv.signal();
    // The flag shows that the first wait has returned, the counter that the timed one has begun.
    ASSERT_TRUE(WaitUntil([&] { return cv.counter() == 1 && returned.load(); }));
    const auto begin = Clock::now();
    cv.signal();
    waiter.join();
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(kHangGuardMillis)) << "woken by the deadline";
    // result and timedResult are plain ints; reading them is sound only because the thread has
    // been joined.
    EXPECT_EQ(-991, result);
    EXPECT_EQ(VXP::eErrorCodeSuccess, timedResult);
    EXPECT_EQ(42, cv.intArg2());
    EXPECT_EQ(&dummy, cv.ptrArg());
    EXPECT_EQ(0, cv.counter());
}

TEST(ConditionVariableTest, NotifyOneReleasesOneAndNotifyAllTheRest) {
    ConditionVariable cv;
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // A timed wait turns a lost wakeup into a failed expectation instead of a hang.
            EXPECT_EQ(VXP::eErrorCodeSuccess, cv.wait(kHangGuardMillis));
            ++returned;
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return cv.counter() == 3; }));
    cv.notifyOne();
    ASSERT_TRUE(WaitUntil([&] { return returned.load() == 1; }));
    EXPECT_EQ(2, cv.counter());
    cv.notifyAll();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(3, returned.load());
    // Nothing is remembered: the next wait must not pass.
    EXPECT_EQ(VXP::eErrorCodeTimeout, cv.wait(0u));
}

TEST(ConditionVariableTest, ResetForgetsCountedWaitersWithAWarning) {
    ConditionVariable cv;
    // 200 ms has to outlast the polling and the reset below. The reset clears the count but does
    // not wake the thread, which still ends by timeout.
    std::thread waiter([&] { EXPECT_EQ(VXP::eErrorCodeTimeout, cv.wait(200u)); });
    ASSERT_TRUE(WaitUntil([&] { return cv.counter() == 1; }));
    testing::internal::CaptureStderr();
    cv.reset();
    EXPECT_EQ("[W] ConditionVariable::mCounter(1) > 0\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, cv.counter());
    waiter.join();
}

// Several threads signal, several wait: every signal must let exactly one
// wait return, whatever the interleaving.
TEST(ConditionVariableTest, StressEverySignalReleasesExactlyOneWait) {
    constexpr int kSignallers = 4;
    constexpr int kWaiters = 3;
    constexpr int kPerWaiter = 2000;
    constexpr int kTotal = kWaiters * kPerWaiter;
    // 3 * 2000 = 6000 waits are matched by 4 signallers sending 1500 signals each. A remainder
    // would be cut off by the division and leave some wait without its signal.
    static_assert(kTotal % kSignallers == 0, "even split");
    ConditionVariable cv;
    std::atomic<int> returns{0};
    std::atomic<int> timeouts{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWaiters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWaiter; ++i) {
                // Mix both kinds of wait.
                if ((i + w) % 2 == 0) {
                    cv.wait();
                } else if (cv.wait(kHangGuardMillis) != VXP::eErrorCodeSuccess) {
                    ++timeouts;
                    return;
                }
                ++returns;
            }
        });
    }
    for (int s = 0; s < kSignallers; ++s) {
        threads.emplace_back([&] {
            for (int i = 0; i < kTotal / kSignallers; ++i) cv.signal();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, timeouts.load());
    EXPECT_EQ(kTotal, returns.load());
    EXPECT_EQ(0, cv.counter());
}

// The synchronous-call pattern: the waiter's ConditionVariable lives on its
// stack and is gone as soon as wait() returns, while the signaller may still be
// inside signal(). Sanitizers flag any touch after the counter moved.
TEST(ConditionVariableTest, StressWaiterOnTheStackMayVanishRightAfterItsSignal) {
    constexpr int kCalls = 3000;
    std::mutex queueMutex;
    std::deque<ConditionVariable*> queue;
    // Gets one signal per queued pointer and one more for stopping, so the worker makes one pass
    // for each.
    ConditionVariable queueWake;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (;;) {
            queueWake.wait();
            ConditionVariable* waiter = nullptr;
            {
                std::lock_guard<std::mutex> guard(queueMutex);
                // Each earlier signal follows its push, so an empty queue is met only on the final
                // wakeup, and front() below has an element.
                if (stop && queue.empty()) return;
                waiter = queue.front();
                queue.pop_front();
            }
            waiter->setIntArg1(waiter->intArg1() + 1);
            // The pointer may dangle from here on, so this has to be the worker's last use of it.
            waiter->signal();
        }
    });
    for (int i = 0; i < kCalls; ++i) {
        // On the heap rather than the stack so that a late touch is caught
        // as a use after free.
        std::unique_ptr<ConditionVariable> waiter(new ConditionVariable);
        waiter->setIntArg1(i);
        {
            std::lock_guard<std::mutex> guard(queueMutex);
            // Only the raw pointer is queued. This loop keeps ownership and destroys the object at
            // the end of the round.
            queue.push_back(waiter.get());
        }
        queueWake.signal();
        waiter->wait();
        // The worker adds one to the slot, so a call sent with 7 comes back with 8.
        ASSERT_EQ(i + 1, waiter->intArg1());
    }
    // Set before the signal, so that the woken worker finds the flag up and the queue empty, and
    // leaves.
    stop = true;
    queueWake.signal();
    worker.join();
}

TEST(ReadWriteLockTest, ReadersShareAndKeepTheWriterOut) {
    ReadWriteLock lock;
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            lock.lockRead();
            ++inside;
            while (!release) std::this_thread::yield();
            lock.unlockRead();
        });
    }
    // Reaching 2 proves sharing, because neither reader leaves before release is set.
    ASSERT_TRUE(WaitUntil([&] { return inside.load() == 2; }));
    EXPECT_FALSE(lock.tryLockWrite());
    EXPECT_TRUE(lock.tryLockRead());  // a third reader joins the group
    lock.unlockRead();
    // The third reader's unlock gives up its own share only; two readers are still inside.
    EXPECT_FALSE(lock.tryLockWrite());
    release = true;
    for (std::thread& t : readers) t.join();
    ASSERT_TRUE(lock.tryLockWrite());
    EXPECT_FALSE(lock.tryLockRead());
    // The holding thread itself is refused as well, so the write lock is not recursive.
    EXPECT_FALSE(lock.tryLockWrite());
    lock.unlockWrite();
    EXPECT_TRUE(lock.tryLockRead());
    lock.unlockRead();
}

TEST(ReadWriteLockTest, UnlockReadWithoutAReaderDoesNothing) {
    ReadWriteLock lock;
    lock.unlockRead();
    ASSERT_TRUE(lock.tryLockWrite());
    // A stray unlockRead must not release a writer.
    lock.unlockRead();
    EXPECT_FALSE(lock.tryLockRead());
    EXPECT_FALSE(lock.tryLockWrite());
    lock.unlockWrite();
    lock.lockRead();
    lock.unlockRead();
    // This second unlock has no reader to match and must leave the lock free for the writer below.
    lock.unlockRead();
    EXPECT_TRUE(lock.tryLockWrite());
    lock.unlockWrite();
}

TEST(ReadWriteLockTest, ReadLockTakenByOneThreadIsReleasedByAnother) {
    ReadWriteLock lock;
    // The thread ends while its read lock stays held, so the hold is not tied to the thread that
    // took it.
    std::thread([&] { lock.lockRead(); }).join();
    EXPECT_FALSE(lock.tryLockWrite());
    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.lockWrite();
        written = true;
        lock.unlockWrite();
    });
    // Whether or not the writer has reached lockWrite yet, dropping this hold must let it through.
    std::thread([&] { lock.unlockRead(); }).join();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_TRUE(lock.tryLockWrite());
    lock.unlockWrite();
}

TEST(ReadWriteLockTest, ReadersPassAWaitingWriter) {
    ReadWriteLock lock;
    lock.lockRead();
    std::atomic<bool> writerIn{false};
    std::atomic<pid_t> writerTid{0};
    std::thread writer([&] {
        // Stored before blocking, because the main thread needs the id to query this thread's
        // state.
        writerTid = kivo_test::CurrentThreadId();
        lock.lockWrite();
        writerIn = true;
        lock.unlockWrite();
    });
    // Once the writer is blocked in lockWrite, a reader must still get in.
    while (writerTid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(kivo_test::WaitUntilBlocked(writerTid.load()));
    // The main thread still holds its read lock, so if a waiting writer kept new readers out, this
    // join would never finish.
    std::thread([&] {
        lock.lockRead();
        EXPECT_FALSE(writerIn.load());
        lock.unlockRead();
    }).join();
    EXPECT_FALSE(writerIn.load());
    lock.unlockRead();
    writer.join();
    EXPECT_TRUE(writerIn.load());
}

TEST(ReadWriteLockTest, StressWritersExcludeEverybody) {
    constexpr int kReaders = 4;
    constexpr int kWriters = 2;
    constexpr int kRounds = 2000;
    ReadWriteLock lock;
    std::atomic<int> readersIn{0};
    std::atomic<int> writersIn{0};
    std::atomic<int> violations{0};
    // A plain long guarded by the lock alone, so overlapping writers could lose an increment.
    long shared = 0;
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                lock.lockRead();
                ++readersIn;
                if (writersIn.load() != 0) ++violations;
                // volatile keeps the compiler from dropping the otherwise unused read.
                volatile long seen = shared;
                (void)seen;
                // Lowered before the unlock; otherwise a writer could enter, still see this reader
                // counted and report a false violation. The writers keep the same order.
                --readersIn;
                lock.unlockRead();
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                lock.lockWrite();
                if (++writersIn != 1 || readersIn.load() != 0) ++violations;
                ++shared;
                --writersIn;
                lock.unlockWrite();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, violations.load());
    // 2 writers * 2000 rounds must give 4000.
    EXPECT_EQ(kWriters * kRounds, shared);
}

}  // namespace
