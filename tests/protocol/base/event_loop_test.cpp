#include "protocol/base/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

protected:
    void initEventTable() override { mEventTable = {&Loop::record, &Loop::answerItself, &Loop::waitOnItself}; }
    void eventLoopTimeout(uint32_t) override { timeouts++; }

private:
    void record(TestEvent* e) {
        seen.push_back(e->value);
        if (e->waiter != nullptr) e->waiter->setIntArg1(e->value);
    }
    void answerItself(TestEvent* e) { answerEvent(e, -e->value); }
    // A waiting call from the worker could never be answered.
    void waitOnItself(TestEvent* e) { answerEvent(e, send(0, e->value, true)); }
};

template <typename F>
bool WaitUntil(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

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

TEST(EventLoop, TimeoutCadenceFollowsTheSharedTiming) {
    EventLoopTiming::sWaitMillis = 2;
    EventLoopTiming::sTimeoutGapMillis = 5;
    Loop loop;
    ASSERT_EQ(loop.start(), 0);
    EXPECT_TRUE(WaitUntil([&] { return loop.timeouts.load() >= 3; }));
    loop.stop();
    EventLoopTiming::Reset();
    EXPECT_EQ(EventLoopTiming::sWaitMillis.load(), EventLoopTiming::kDefaultWaitMillis);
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
