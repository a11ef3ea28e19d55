#include "protocol/base/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/thread_state.h"
#include "support/wait.h"

using namespace VXP;

namespace {

struct TestEvent {
    int32_t kind;
    ConditionVariable* waiter;
    int value;
};

// A minimal active object: kind 0 records its value, kind 1 answers itself.
class Loop : public EventLoop<Loop, TestEvent> {
public:
    Loop() { initEventTable(); }
    ~Loop() override { stopEventLoop(); }

    int start() { return startEventLoop(); }
    void stop() { stopEventLoop(); }
    int send(int kind, int value, bool wait) {
        TestEvent* e = new TestEvent{kind, nullptr, value};
        return wait ? postAndWait(e) : postOnly(e);
    }

    std::atomic<int> timeouts{0};
    std::vector<int> seen;  // loop thread only, read after a waiting call or stop
    std::function<void()> afterSelfStop;  // run by kind 3 once it stopped the loop

protected:
    void initEventTable() override {
        mEventTable = {&Loop::record, &Loop::answerItself, &Loop::waitOnItself, &Loop::stopItself};
    }
    void eventLoopTimeout(uint32_t) override { timeouts++; }

private:
    void record(TestEvent* e) {
        seen.push_back(e->value);
        if (e->waiter != nullptr) e->waiter->setIntArg1(e->value);
    }
    void answerItself(TestEvent* e) { answerEvent(e, -e->value); }
    // A waiting call from the worker could never be answered.
    void waitOnItself(TestEvent* e) { answerEvent(e, send(0, e->value, true)); }
    void stopItself(TestEvent*) {
        stopEventLoop();
        if (afterSelfStop) afterSelfStop();
    }
};

using kivo_test::WaitUntil;

}  // namespace

TEST(EventLoop, HandlesInOrderAndAnswersWaiters) {
    Loop loop;
    EXPECT_EQ(loop.send(0, 1, false), -997) << "not running yet";
    ASSERT_EQ(loop.start(), 0);
    EXPECT_EQ(loop.start(), -994);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(loop.send(0, i, false), 0);
    EXPECT_EQ(loop.send(0, 77, true), 77);
    EXPECT_EQ(loop.send(1, 5, true), -5);
    EXPECT_EQ(loop.send(9, 5, true), -995) << "a kind without a handler";
    EXPECT_EQ(loop.send(2, 6, true), -994) << "a waiting call made on the worker";
    ASSERT_EQ(loop.seen.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(loop.seen[i], i);
    loop.stop();
    EXPECT_EQ(loop.send(0, 1, true), -997);
    ASSERT_EQ(loop.start(), 0) << "restartable";
    EXPECT_EQ(loop.send(0, 3, true), 3);
}

// The defaults give one time-out a second, so within the wait's ten seconds
// fifty come only when the loop follows both shortened settings: a loop that
// keeps the default gap, or sleeps the default wait, manages ten at most.
TEST(EventLoop, TimeoutCadenceFollowsTheSharedTiming) {
    EventLoopTiming::sWaitMillis = 2;
    EventLoopTiming::sTimeoutGapMillis = 5;
    Loop loop;
    ASSERT_EQ(loop.start(), 0);
    EXPECT_TRUE(WaitUntil([&] { return loop.timeouts.load() >= 50; })) << loop.timeouts.load();
    loop.stop();
    EventLoopTiming::Reset();
    EXPECT_EQ(EventLoopTiming::sWaitMillis.load(), EventLoopTiming::kDefaultWaitMillis);
    EXPECT_EQ(EventLoopTiming::sTimeoutGapMillis.load(), EventLoopTiming::kDefaultTimeoutGapMillis);
}

TEST(EventLoop, StopDrainsEveryAcceptedEvent) {
    for (int round = 0; round < 20; ++round) {
        Loop loop;
        ASSERT_EQ(loop.start(), 0);
        std::atomic<int> accepted{0};
        std::thread producer([&] {
            for (int i = 0; i < 500; ++i) {
                if (loop.send(0, i, false) == 0) accepted++;
            }
        });
        loop.stop();
        producer.join();
        EXPECT_EQ(static_cast<int>(loop.seen.size()), accepted.load());
    }
}

// A handler that stops its own loop leaves the join to the owner: the owner's
// stop waits for that handler and the worker's last steps, so the owner may
// delete the loop the moment its stop returns (ASan sees any later touch).
TEST(EventLoop, StoppedFromItsOwnWorkerIsJoinedByTheOwner) {
    std::mutex mutex;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    bool handlerDone = false;
    std::atomic<bool> stopped{false};
    Loop* loop = new Loop();
    loop->afterSelfStop = [&] {
        stopped = true;
        std::unique_lock<std::mutex> lock(mutex);
        gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return gateOpen; });
        handlerDone = true;
    };
    ASSERT_EQ(loop->start(), 0);
    ASSERT_EQ(loop->send(3, 0, false), 0);
    ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
    EXPECT_FALSE(loop->eventLoopRunning());
    EXPECT_EQ(loop->send(0, 1, false), -997) << "stopped means nothing more is taken";

    std::atomic<pid_t> ownerTid{0};
    bool doneBeforeDelete = false;
    std::thread owner([&] {
        ownerTid = kivo_test::CurrentThreadId();
        loop->stop();
        {
            std::lock_guard<std::mutex> lock(mutex);
            doneBeforeDelete = handlerDone;
        }
        delete loop;
    });
    while (ownerTid.load() == 0) std::this_thread::yield();
    // The owner's stop must sit in the join while the handler is held.
    EXPECT_TRUE(kivo_test::WaitUntilBlocked(ownerTid.load()));
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = true;
    }
    gateChanged.notify_all();
    owner.join();
    EXPECT_TRUE(doneBeforeDelete) << "the owner's stop returned while its worker still ran";

    // A loop that stopped itself starts again from another thread.
    Loop again;
    ASSERT_EQ(again.start(), 0);
    ASSERT_EQ(again.send(3, 0, false), 0);
    ASSERT_TRUE(WaitUntil([&] { return !again.eventLoopRunning(); }));
    ASSERT_EQ(again.start(), 0);
    EXPECT_EQ(again.send(0, 4, true), 4);
}
