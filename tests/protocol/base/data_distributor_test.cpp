/*
 * Tests a distributor that passes pooled records from producers to listeners, each served by its
 * own thread and queue. A record is acquired, filled and pushed, is shared by the listeners'
 * queues through a reference count, and returns to the pool when the last one is done with it. The
 * tests hold a listener inside its callback with a gate, so that the depth of its queue is known,
 * and then compare the recorded events with the expected ones. Counting the free records shows
 * whether each one came back. Gates must be opened before release or unreg can finish, because
 * both join the listener's thread.
 */
#include "protocol/base/data_distributor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/base/sync.h"
#include "protocol/base/vxp_base.h"
#include "support/thread_state.h"
#include "support/wait.h"

namespace {

using VXP::DataDistributor;
using Data = DataDistributor::_Data;
using Config = DataDistributor::_Config;
using Clock = std::chrono::steady_clock;

// Each thread has its own copy, so a callback can tell whether it runs on a pushing thread or on a
// listener's thread.
thread_local bool tIsProducer = false;

// Bounds the waits in the Stopper test, so that a lost wake-up ends in a failure and not in a
// hang.
constexpr auto kHangGuard = std::chrono::milliseconds(5000);

using kivo_test::WaitUntil;

enum Kind { kReady, kDiscarded, kLowWater, kHighWater };

struct Event {
    Kind kind;
    int tag;    // first int of the buffer, or the level for warnings
    int value;  // remaining for kReady
    // Kept because part of the contract is which thread makes a callback: the listener's own or
    // the one that pushes.
    std::thread::id thread;
};

// Records every callback. A closed gate holds the listener inside DataReady
// for the record with that tag, so that its queue fills behind it.
class RecordingListener : public DataDistributor::Listener {
public:
    void onDataDistributorDataReady(DataDistributor*, Data* data, int remaining) override {
        const int tag = tagOf(data);
        // Recorded before waiting at the gate, so once a test sees this event the record has left
        // the queue and the listener is held, or about to be.
        add({kReady, tag, remaining, std::this_thread::get_id()});
        std::unique_lock<std::mutex> lock(mGateMutex);
        // Only the record with the gate's tag is held. Tags start at 0, so the open value -1
        // matches none.
        mGateChanged.wait(lock, [&] { return mGateTag != tag; });
    }
    void onDataDistributorDataDiscarded(DataDistributor*, Data* data) override {
        add({kDiscarded, tagOf(data), 0, std::this_thread::get_id()});
    }
    void onDataDistributorLowWaterLevelWarning(DataDistributor*, int level) override {
        add({kLowWater, level, 0, std::this_thread::get_id()});
    }
    void onDataDistributorHighWaterLevelWarning(DataDistributor*, int level) override {
        add({kHighWater, level, 0, std::this_thread::get_id()});
    }

    void closeGateAt(int tag) {
        // The gate has its own mutex, so events can still be read and added while a listener is
        // held. Close it before pushing the record, or the listener may already have passed.
        std::lock_guard<std::mutex> guard(mGateMutex);
        mGateTag = tag;
    }
    void openGate() {
        std::lock_guard<std::mutex> guard(mGateMutex);
        mGateTag = -1;
        mGateChanged.notify_all();
    }

    // Returns a copy, so a test can walk through it while callbacks go on adding events.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mEvents;
    }
    std::vector<int> tags(Kind kind) {
        std::vector<int> out;
        for (const Event& e : events()) {
            if (e.kind == kind) out.push_back(e.tag);
        }
        return out;
    }
    bool waitForCount(Kind kind, size_t n) {
        // Waits for at least n, so a test that allows no more than n must compare the tags as
        // well.
        return WaitUntil([&] { return tags(kind).size() >= n; });
    }

private:
    static int tagOf(Data* data) {
        int tag;
        // Copying the bytes avoids assuming that the buffer is aligned for an int; the producer
        // must have written at least these first bytes.
        std::memcpy(&tag, data->buffer, sizeof(tag));
        return tag;
    }
    void add(const Event& e) {
        std::lock_guard<std::mutex> guard(mMutex);
        mEvents.push_back(e);
    }

    std::mutex mMutex;
    std::vector<Event> mEvents;
    std::mutex mGateMutex;
    std::condition_variable mGateChanged;
    int mGateTag = -1;
};

// The fields not set here keep their defaults. The pool size follows from the first two arguments:
// 2 queues of 3 give 6 records.
Config SmallConfig(int queues, int capacity, int low = 1, int high = 3) {
    Config c;
    c.numOfQueues = queues;
    c.queueCapacity = capacity;
    c.lowWaterLevel = low;
    c.highWaterLevel = high;
    return c;
}

// The end is left out: from 0 to 3 gives 0, 1, 2, and equal bounds give an empty list.
std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

class DataDistributorTest : public testing::Test {
protected:
    void TearDown() override {
        // Gates come first: release joins the listeners' threads, and one still held at a gate
        // would block it for good.
        a.openGate();
        b.openGate();
        distributor.release();
    }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void init(Config config) { ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.init(&config)); }

    // Pushes a record whose buffer starts with tag.
    void pushTag(int tag, int size = 64) {
        // With no waiting time this fails at once on an empty pool, so a test must leave a record
        // free for each push.
        Data* data = distributor.acquire(size, 0);
        ASSERT_NE(nullptr, data);
        std::memcpy(data->buffer, &tag, sizeof(tag));
        data->size = size;
        ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.push(data));
    }

    // Free records now; the pool's order changes, its contents do not.
    int freeCount() {
        // Empties the pool with calls that do not wait, then gives everything back. Records queued
        // or held by a listener are not counted, and a producer running meanwhile could find the
        // pool empty.
        std::vector<Data*> taken;
        while (Data* d = distributor.acquire(1, 0)) taken.push_back(d);
        for (Data* d : taken) distributor.recycle(d);
        return static_cast<int>(taken.size());
    }

    // Members are destroyed in reverse order, so the listeners go before the distributor. The
    // release in TearDown has to stop their threads before that.
    DataDistributor distributor;
    RecordingListener a;
    RecordingListener b;
};

// Makes thread launches fail while it is in scope; the destructor removes the hook even if an
// ASSERT leaves the scope early.
class RefuseThreads {
public:
    RefuseThreads() { VXP::ThreadLauncher::setHookForTesting([] { return false; }); }
    ~RefuseThreads() { VXP::ThreadLauncher::setHookForTesting(nullptr); }
};

TEST_F(DataDistributorTest, InitChecksItsConfiguration) {
    struct Case {
        const char* name;
        int field;  // index of the field to change, -1 none
        int value;
        int expected;
    };
    const Case cases[] = {
        {"defaults", -1, 0, VXP::eErrorCodeSuccess},
        {"no queues", 0, 0, VXP::eErrorCodeInvalid},
        {"negative queue capacity", 1, -1, VXP::eErrorCodeInvalid},
        {"field 5 zero", 5, 0, VXP::eErrorCodeInvalid},
        {"largest size zero", 6, 0, VXP::eErrorCodeInvalid},
        {"water levels are not checked", 2, -5, VXP::eErrorCodeSuccess},
        {"pool size is computed, not checked", 4, 0, VXP::eErrorCodeSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataDistributor d;
        Config config;
        // Treats the config as consecutive 32-bit fields starting at numOfQueues, so index 1 is
        // queueCapacity. Reordering the fields would silently change what the cases test.
        int32_t* fields = &config.numOfQueues;
        if (c.field >= 0) fields[c.field] = c.value;
        EXPECT_EQ(c.expected, d.init(&config));
        if (c.expected == VXP::eErrorCodeSuccess) {
            // A second init is refused until release is called.
            EXPECT_EQ(VXP::eErrorCodeBusy, d.init(&config));
        }
    }
    EXPECT_EQ(VXP::eErrorCodeInvalid, distributor.init(nullptr));
}

TEST_F(DataDistributorTest, PoolHoldsTheProductOfTheFirstTwoFields) {
    Config config = SmallConfig(2, 3);
    // A value that differs from 2 * 3 shows that the field has no effect on the pool.
    config.poolSize = 99;
    init(config);
    EXPECT_EQ(6, freeCount());
    // Still initialised with every record out.
    std::vector<Data*> out;
    while (Data* d = distributor.acquire(1, 0)) out.push_back(d);
    EXPECT_EQ(VXP::eErrorCodeBusy, distributor.init(&config));
    for (Data* d : out) distributor.recycle(d);
    distributor.release();
    EXPECT_EQ(VXP::eErrorCodeSuccess, distributor.init(&config));
    EXPECT_EQ(6, freeCount());
}

TEST_F(DataDistributorTest, AcquireRoundsCapacityToTheGranule) {
    struct Case {
        int code;
        int size;
        int capacity;
    };
    // Codes 0, 3 and 8 give granules of 1024 << code, and 9 and -1 fall back to 131072. Size 5000
    // with code 3 rounds up to 8192, an exact multiple stays as it is, and 131073 with code -1
    // needs two granules, 262144.
    const Case cases[] = {
        {3, 5000, 8192},   {3, 8192, 8192},    {3, 1, 8192},       {0, 1025, 2048},
        {8, 1, 262144},    {9, 1, 131072},     {-1, 131073, 262144}, {3, 2097152, 2097152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " size " << c.size);
        DataDistributor d;
        Config config = SmallConfig(1, 1);
        config.capacityGranule = c.code;
        ASSERT_EQ(VXP::eErrorCodeSuccess, d.init(&config));
        Data* data = d.acquire(c.size, 0);
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(c.capacity, data->capacity);
        // References are counted from push on, so a freshly acquired record has none.
        EXPECT_EQ(0, data->refCount);
        data->buffer[c.size - 1] = 0x5a;  // the whole size is writable
        d.recycle(data);
    }
}

TEST_F(DataDistributorTest, AcquireRefusesSizesOutOfRange) {
    init(Config());
    // 2097153 is one byte over the largest size accepted in the previous test.
    for (int size : {0, -1, 2097153}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(nullptr, distributor.acquire(size, 0));
        EXPECT_EQ(nullptr, distributor.acquire(size, 50));
    }
}

TEST_F(DataDistributorTest, AcquireTakesTheFirstFitElseEnlargesTheFront) {
    init(SmallConfig(1, 4));
    // The three are held together so that each gets a different record with a buffer of its own.
    Data* small = distributor.acquire(5000, 0);    // 8 KiB
    Data* large = distributor.acquire(20000, 0);   // 24 KiB
    Data* medium = distributor.acquire(9000, 0);   // 16 KiB
    ASSERT_TRUE(small && large && medium);
    // The indexes 0 to 3 add up to 6, so taking away the three used ones leaves the fourth: with
    // 0, 1 and 2 in use it is 3.
    const int bare = 0 + 1 + 2 + 3 - small->index - large->index - medium->index;  // the untouched one
    // A recycled record goes to the back of the pool, so the order of these three calls sets the
    // search order below.
    distributor.recycle(large);
    distributor.recycle(small);
    distributor.recycle(medium);
    // Pool order now: bare (0 bytes), large, small, medium.
    Data* fit = distributor.acquire(8000, 0);
    // The small record's 8192 bytes would be a closer fit, but the search stops at the first
    // buffer that is big enough.
    EXPECT_EQ(large, fit);
    Data* fit2 = distributor.acquire(8000, 0);
    EXPECT_EQ(small, fit2);
    Data* none = distributor.acquire(100000, 0);
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(bare, none->index);
    // Neither remaining buffer holds 100000 bytes, so the front record grows to 13 granules of
    // 8192, which is 106496.
    EXPECT_EQ(106496, none->capacity);
    for (Data* d : {fit, fit2, none}) distributor.recycle(d);
}

TEST_F(DataDistributorTest, PushWithoutListenersReturnsTheRecordAtOnce) {
    // With a single record in the pool, the second and third rounds succeed only if push gave it
    // back before returning.
    init(SmallConfig(1, 1));
    for (int i = 0; i < 3; ++i) {
        Data* data = distributor.acquire(16, 0);
        ASSERT_NE(nullptr, data);
        data->size = 16;
        EXPECT_EQ(VXP::eErrorCodeSuccess, distributor.push(data));
    }
    EXPECT_EQ(VXP::eErrorCodeInvalid, distributor.push(nullptr));
    EXPECT_EQ(VXP::eErrorCodeInvalid, distributor.recycle(nullptr));
}

TEST_F(DataDistributorTest, EveryListenerGetsEveryRecordInOrderOnItsOwnThread) {
    init(SmallConfig(2, 40));  // room for all 30, so nothing is dropped
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&a));
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&b));
    for (int i = 0; i < 30; ++i) pushTag(i);
    ASSERT_TRUE(a.waitForCount(kReady, 30));
    ASSERT_TRUE(b.waitForCount(kReady, 30));
    EXPECT_EQ(Range(0, 30), a.tags(kReady));
    EXPECT_EQ(Range(0, 30), b.tags(kReady));
    for (RecordingListener* l : {&a, &b}) {
        const std::vector<Event> events = l->events();
        for (const Event& e : events) {
            // High-water warnings and full-queue drops come from the pushing thread, so only these
            // two kinds must share the listener's thread.
            if (e.kind != kReady && e.kind != kLowWater) continue;
            EXPECT_NE(std::this_thread::get_id(), e.thread);
            EXPECT_EQ(events.back().thread, e.thread);
        }
        EXPECT_TRUE(l->tags(kDiscarded).empty());
    }
    EXPECT_NE(a.events().back().thread, b.events().back().thread);
    // The event is recorded before the callback returns and the record is recycled after it, so
    // the count can lag behind. The full pool is 2 * 40 records.
    ASSERT_TRUE(WaitUntil([&] { return freeCount() == 80; }));
}

// A holds record 0 in its callback while 20 more fill its queue; the 22nd is
// A's drop, delivered to B, and back in the pool once B is done with it.
TEST_F(DataDistributorTest, FullQueueDropsTheNewestRecordForThatListenerOnly) {
    init(Config());
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&a));
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&b));
    a.closeGateAt(0);
    // Holding B at the record that A drops lets the test see that B's reference alone keeps it out
    // of the pool.
    b.closeGateAt(21);
    pushTag(0);
    // Record 0 must have left A's queue before the rest is pushed, or the queue would be full one
    // record too early.
    ASSERT_TRUE(a.waitForCount(kReady, 1));
    ASSERT_TRUE(b.waitForCount(kReady, 1));
    for (int i = 1; i <= 20; ++i) pushTag(i);
    // B's queue must have room for the 22nd whatever the scheduling.
    ASSERT_TRUE(b.waitForCount(kReady, 20));
    pushTag(21);

    // No wait is needed: the discard callback runs inside push, on this thread.
    EXPECT_EQ(std::vector<int>{21}, a.tags(kDiscarded));
    for (const Event& e : a.events()) {
        if (e.kind == kDiscarded || e.kind == kHighWater) {
            EXPECT_EQ(std::this_thread::get_id(), e.thread);
        }
    }
    ASSERT_TRUE(b.waitForCount(kReady, 22));
    // A holds 21 records, B holds the dropped one.
    EXPECT_EQ(320 - 22, freeCount());
    b.openGate();
    ASSERT_TRUE(WaitUntil([&] { return freeCount() == 320 - 21; }));

    a.openGate();
    ASSERT_TRUE(a.waitForCount(kReady, 21));
    EXPECT_EQ(Range(0, 21), a.tags(kReady));
    EXPECT_EQ(Range(0, 22), b.tags(kReady));
    EXPECT_TRUE(b.tags(kDiscarded).empty());
    ASSERT_TRUE(WaitUntil([&] { return freeCount() == 320; }));
}

TEST_F(DataDistributorTest, WaterLevelsAreReportedWhenCrossedExactly) {
    init(Config());
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&a));
    a.closeGateAt(0);
    pushTag(0);
    ASSERT_TRUE(a.waitForCount(kReady, 1));
    for (int i = 1; i <= 16; ++i) {
        pushTag(i);
        // Record 0 is in the callback and not in the queue, so push i makes the queue i deep, and
        // the warning for level 16 is given before that push returns.
        EXPECT_EQ(i == 16 ? 1u : 0u, a.tags(kHighWater).size()) << "after push " << i;
    }
    pushTag(17);
    pushTag(18);
    // Depths 17 and 18 lie above the level but do not cross it again, so there is still one
    // warning.
    EXPECT_EQ(std::vector<int>{16}, a.tags(kHighWater));
    a.openGate();
    ASSERT_TRUE(a.waitForCount(kReady, 19));

    // Queue behind record k is 18 - k: the one leaving 4 is record 14.
    std::vector<Event> events = a.events();
    int lowAt = -1;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind != kLowWater) continue;
        EXPECT_EQ(-1, lowAt) << "second low-water warning";
        lowAt = static_cast<int>(i);
        EXPECT_EQ(4, events[i].tag);
        EXPECT_EQ(events[0].thread, events[i].thread);
        // Protects the look at the event before this one, which must be the delivery that left the
        // queue at the level.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(kReady, events[i - 1].kind);
        EXPECT_EQ(14, events[i - 1].tag);
        EXPECT_EQ(4, events[i - 1].value);
    }
    EXPECT_NE(-1, lowAt);
}

TEST_F(DataDistributorTest, EmptyPoolAcquireWaitsAtMostItsTime) {
    init(SmallConfig(1, 1));
    Data* only = distributor.acquire(16, 0);
    ASSERT_NE(nullptr, only);
    EXPECT_EQ(nullptr, distributor.acquire(16, 0));

    const auto begin = Clock::now();
    EXPECT_EQ(nullptr, distributor.acquire(16, 50));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(50));

    // Returns the record while the main thread waits; the 10 ms pause makes it likely that the
    // wait has begun.
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        distributor.recycle(only);
    });
    Data* again = distributor.acquire(16, 2000);
    giver.join();
    // The pool has one record, so the waiter must get this same one back.
    EXPECT_EQ(only, again);

    // A recycle signals even with nobody waiting: here one is left over
    // (acquire found the record without waiting), so the next wait ends at
    // once and, the pool being empty, returns null.
    distributor.recycle(again);
    Data* taken = distributor.acquire(16, 0);
    ASSERT_NE(nullptr, taken);
    const auto begin2 = Clock::now();
    EXPECT_EQ(nullptr, distributor.acquire(16, 5000));
    EXPECT_LT(Clock::now() - begin2, std::chrono::milliseconds(5000)) << "waited out its time";
    distributor.recycle(taken);
}

TEST_F(DataDistributorTest, ReleaseWakesEveryWaitingAcquire) {
    init(SmallConfig(1, 1));
    Data* only = distributor.acquire(16, 0);
    ASSERT_NE(nullptr, only);
    std::atomic<int> returnedNull{0};
    std::vector<std::thread> waiters;
    // Zero means that the thread has not stored its id yet.
    std::vector<std::atomic<pid_t>> tids(2);
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            tids[i] = kivo_test::CurrentThreadId();
            // A wait of -1 has no time limit, so with the only record held here it is release that
            // must end it.
            if (distributor.acquire(16, -1) == nullptr) ++returnedNull;
        });
    }
    for (std::atomic<pid_t>& tid : tids) {
        while (tid.load() == 0) std::this_thread::yield();
        // Without this, release could run before a thread reached acquire, and the null result
        // would not prove that a waiter was woken.
        ASSERT_TRUE(kivo_test::WaitUntilBlocked(tid.load()));
    }
    distributor.release();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(2, returnedNull.load());
    EXPECT_EQ(nullptr, distributor.acquire(16, 0));
    // A record the producer still held survives release; handing it back
    // leaves it to the next release.
    distributor.recycle(only);
}

TEST_F(DataDistributorTest, RegisteringTwiceKeepsOneThread) {
    init(SmallConfig(2, 4));
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&a));
    EXPECT_EQ(VXP::eErrorCodeNotExist, distributor.reg(&a));
    EXPECT_EQ(VXP::eErrorCodeInvalid, distributor.reg(nullptr));
    pushTag(7);
    ASSERT_TRUE(a.waitForCount(kReady, 1));
    // Gives a second thread, if the repeated reg had started one, time to deliver the record
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(std::vector<int>{7}, a.tags(kReady));
    EXPECT_EQ(VXP::eErrorCodeNotExist, distributor.unreg(&b));
    EXPECT_EQ(VXP::eErrorCodeSuccess, distributor.unreg(&a));
    EXPECT_EQ(VXP::eErrorCodeNotExist, distributor.unreg(&a));
}

TEST_F(DataDistributorTest, UnregFromTheListenersOwnCallbackIsRefused) {
    class SelfUnreg : public DataDistributor::Listener {
    public:
        void onDataDistributorDataReady(DataDistributor* d, Data*, int) override { result = d->unreg(this); }
        // The start value 1 means not called yet; the test waits for it to change.
        std::atomic<int> result{1};
    };
    init(SmallConfig(1, 2));
    SelfUnreg self;
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&self));
    pushTag(1);
    ASSERT_TRUE(WaitUntil([&] { return self.result.load() != 1; }));
    EXPECT_EQ(VXP::eErrorCodeBusy, self.result.load());
    // The refusal left the listener registered. This call must succeed before self goes out of
    // scope, since TearDown releases the distributor only later.
    EXPECT_EQ(VXP::eErrorCodeSuccess, distributor.unreg(&self));
}

// A callback's release() and unreg() (of itself or of another listener) are
// refused: they would join the calling thread, or two callbacks each other's.
// The owner's release then joins every thread, so the owner may delete the
// distributor the moment it returns; ASan sees any touch after that.
TEST_F(DataDistributorTest, CallbacksCannotStopTheThreadsAndTheOwnerDeletesAtOnce) {
    class Stopper : public DataDistributor::Listener {
    public:
        explicit Stopper(DataDistributor::Listener* other) : mOther(other) {}
        void onDataDistributorDataReady(DataDistributor* d, Data*, int) override {
            std::unique_lock<std::mutex> lock(mutex);
            // A braced list is evaluated from left to right, so release is tried first, then the
            // other listener, then this one.
            results = {d->release(), d->unreg(mOther), d->unreg(this)};
            called.notify_all();
            // The time limit lets the callback end even if the test fails before it opens the
            // gate.
            changed.wait_for(lock, kHangGuard, [&] { return gateOpen; });
            // Set as the last step, so that the owner can tell whether release waited for the
            // whole callback.
            handlerDone = true;
        }
        std::mutex mutex;
        std::condition_variable called;
        std::condition_variable changed;
        std::vector<int> results;
        bool gateOpen = false;
        bool handlerDone = false;

    private:
        DataDistributor::Listener* mOther;
    };
    Stopper stopper(&b);
    // Made on the heap and apart from the fixture's distributor, so that the owner thread can
    // delete it.
    auto* owned = new DataDistributor();
    Config config = SmallConfig(1, 4);
    ASSERT_EQ(VXP::eErrorCodeSuccess, owned->init(&config));
    ASSERT_EQ(VXP::eErrorCodeSuccess, owned->reg(&stopper));
    ASSERT_EQ(VXP::eErrorCodeSuccess, owned->reg(&b));
    Data* data = owned->acquire(16, 0);
    ASSERT_NE(nullptr, data);
    const int tag = 1;
    std::memcpy(data->buffer, &tag, sizeof(tag));
    data->size = 16;
    ASSERT_EQ(VXP::eErrorCodeSuccess, owned->push(data));
    {
        std::unique_lock<std::mutex> lock(stopper.mutex);
        ASSERT_TRUE(stopper.called.wait_for(lock, kHangGuard, [&] { return !stopper.results.empty(); }));
        EXPECT_EQ((std::vector<int>{VXP::eErrorCodeBusy, VXP::eErrorCodeBusy, VXP::eErrorCodeBusy}),
                  stopper.results);
    }
    // Delivery to b shows that the refused calls did not stop its thread either.
    ASSERT_TRUE(b.waitForCount(kReady, 1)) << "the other listener lost its thread";

    std::atomic<pid_t> ownerTid{0};
    // These two plain variables are written by the owner thread and read only after its join, so
    // they need no lock.
    int released = 1;
    bool doneBeforeDelete = false;
    std::thread owner([&] {
        ownerTid = kivo_test::CurrentThreadId();
        released = owned->release();
        {
            std::lock_guard<std::mutex> lock(stopper.mutex);
            // Read between release and delete: it is true only if the join waited for the callback
            // to finish.
            doneBeforeDelete = stopper.handlerDone;
        }
        delete owned;
    });
    while (ownerTid.load() == 0) std::this_thread::yield();
    // The owner's release must wait in the join while the callback is held.
    EXPECT_TRUE(kivo_test::WaitUntilBlocked(ownerTid.load()));
    {
        std::lock_guard<std::mutex> lock(stopper.mutex);
        stopper.gateOpen = true;
    }
    stopper.changed.notify_all();
    owner.join();
    EXPECT_EQ(VXP::eErrorCodeSuccess, released);
    EXPECT_TRUE(doneBeforeDelete) << "release returned while a callback still ran";
}

TEST_F(DataDistributorTest, RegWithoutAThreadFailsAndLeavesNoContext) {
    init(SmallConfig(1, 2));
    {
        // The inner scope ends the refusal before reg is tried again below.
        RefuseThreads refuse;
        EXPECT_EQ(VXP::eErrorCodeNoMem, distributor.reg(&a));
    }
    // No context: a push goes straight back to the pool.
    pushTag(1);
    pushTag(2);
    // The pool has two records, so a leftover context without a thread would keep the first two
    // queued and this third acquire would fail.
    pushTag(3);
    EXPECT_EQ(2, freeCount());
    EXPECT_EQ(VXP::eErrorCodeNotExist, distributor.unreg(&a));
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&a));
    pushTag(4);
    ASSERT_TRUE(a.waitForCount(kReady, 1));
    EXPECT_EQ(std::vector<int>{4}, a.tags(kReady));
}

TEST_F(DataDistributorTest, UnregRecyclesWhatIsQueuedWithoutDiscarding) {
    init(SmallConfig(1, 4));
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&a));
    a.closeGateAt(0);
    pushTag(0);
    ASSERT_TRUE(a.waitForCount(kReady, 1));
    // Records 1 and 2 stay queued behind the held one; they are what unreg has to clean up.
    pushTag(1);
    pushTag(2);
    std::atomic<pid_t> tid{0};
    std::thread unreg([&] {
        tid = kivo_test::CurrentThreadId();
        EXPECT_EQ(VXP::eErrorCodeSuccess, distributor.unreg(&a));
    });
    // unreg waits in its join while the listener is held.
    while (tid.load() == 0) std::this_thread::yield();
    // The gate opens only once unreg is blocked, so that the thread is already told to stop when
    // its callback returns and does not deliver record 1.
    EXPECT_TRUE(kivo_test::WaitUntilBlocked(tid.load()));
    a.openGate();
    unreg.join();
    EXPECT_EQ(std::vector<int>{0}, a.tags(kReady));
    EXPECT_TRUE(a.tags(kDiscarded).empty());
    // All four records are back, though the queued two were neither delivered nor reported as
    // discarded.
    EXPECT_EQ(4, freeCount());
}

// One record queued for two listeners holds two references: release must give
// back each once, not return the record to the pool twice (a double free).
TEST_F(DataDistributorTest, ReleaseWithARecordQueuedForTwoListeners) {
    init(SmallConfig(1, 4));
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&a));
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&b));
    a.closeGateAt(0);
    b.closeGateAt(0);
    pushTag(0);
    ASSERT_TRUE(a.waitForCount(kReady, 1));
    ASSERT_TRUE(b.waitForCount(kReady, 1));
    pushTag(1);
    pushTag(2);
    std::atomic<pid_t> tid{0};
    std::thread release([&] {
        tid = kivo_test::CurrentThreadId();
        distributor.release();
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(kivo_test::WaitUntilBlocked(tid.load()));
    // Release joins both threads, so both gates have to open before it can return.
    a.openGate();
    b.openGate();
    release.join();
    EXPECT_EQ(std::vector<int>{0}, a.tags(kReady));
    EXPECT_EQ(std::vector<int>{0}, b.tags(kReady));

    Config config = SmallConfig(1, 4);
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.init(&config));
    // A full pool after a new init shows that the earlier release left nothing behind that
    // disturbs the next use.
    EXPECT_EQ(4, freeCount());
}

TEST_F(DataDistributorTest, DiscardAllDropsTheQueueOnTheListenersThread) {
    init(SmallConfig(1, 8));
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&a));
    a.closeGateAt(0);
    pushTag(0);
    ASSERT_TRUE(a.waitForCount(kReady, 1));
    pushTag(1);
    pushTag(2);
    // This only leaves a request: the held listener drops its queue on its own thread after the
    // callback returns.
    distributor.discardAllData();
    a.openGate();
    ASSERT_TRUE(a.waitForCount(kDiscarded, 2));
    EXPECT_EQ((std::vector<int>{1, 2}), a.tags(kDiscarded));
    EXPECT_EQ(std::vector<int>{0}, a.tags(kReady));
    // The queue gets 2 deep, below the high level of 3, so no warning from the pushing thread is
    // mixed in here.
    for (const Event& e : a.events()) EXPECT_EQ(a.events().front().thread, e.thread);
    ASSERT_TRUE(WaitUntil([&] { return freeCount() == 8; }));

    // The request is used up by the first discard, so a later record must be delivered as usual.
    pushTag(3);
    ASSERT_TRUE(a.waitForCount(kReady, 2));
    EXPECT_EQ((std::vector<int>{0, 3}), a.tags(kReady));
}

TEST_F(DataDistributorTest, DiscardThatFindsNothingDoesNotEatLaterRecords) {
    init(SmallConfig(1, 8));
    ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&a));
    distributor.discardAllData();
    // Let the listener's thread take that wake-up with its queue empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pushTag(1);
    pushTag(2);
    ASSERT_TRUE(a.waitForCount(kReady, 2));
    // Had the request stayed pending while the queue was empty, these two records would have been
    // discarded.
    EXPECT_EQ((std::vector<int>{1, 2}), a.tags(kReady));
    EXPECT_TRUE(a.tags(kDiscarded).empty());
}

// Producers, listeners and discard requests at once: each listener must see
// each record exactly once, either delivered or discarded, in push order per
// producer, and the pool must end full.
TEST_F(DataDistributorTest, StressEveryRecordReachesEveryListenerOnce) {
    constexpr int kProducers = 2;
    constexpr int kPerProducer = 1500;
    constexpr int kListeners = 3;
    // Three queues of 6 give only 18 records for 3000 pushes, so full queues and an empty pool can
    // occur while the test runs.
    init(SmallConfig(kListeners, 6, 2, 4));

    class CountingListener : public DataDistributor::Listener {
    public:
        void onDataDistributorDataReady(DataDistributor*, Data* data, int) override { seen(data); }
        void onDataDistributorDataDiscarded(DataDistributor*, Data* data) override { seen(data); }
        void seen(Data* data) {
            int tag;
            std::memcpy(&tag, data->buffer, sizeof(tag));
            std::lock_guard<std::mutex> guard(mutex);
            // Counted before the early return, so records dropped on the producer's thread are
            // included in the total.
            ++count;
            // A full queue's drop is reported at once on the producer,
            // ahead of older records still queued: no order to check there.
            if (tIsProducer) return;
            // Each producer owns a block of 1500 tags: 1499 belongs to producer 0 and 1500 to
            // producer 1.
            const int producer = tag / kPerProducer;
            // An equal tag counts as out of order too, which catches a repeat. Gaps are allowed,
            // because drops on the producer's thread are not tracked here.
            if (tag <= last[producer]) ++outOfOrder;
            last[producer] = tag;
        }
        std::mutex mutex;
        // Starting at -1 lets tag 0 pass as the first one.
        int last[kProducers] = {-1, -1};
        int outOfOrder = 0;
        int count = 0;
    };
    CountingListener listeners[kListeners];
    for (CountingListener& l : listeners) ASSERT_EQ(VXP::eErrorCodeSuccess, distributor.reg(&l));

    std::atomic<int> pushed{0};
    std::atomic<bool> producing{true};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            tIsProducer = true;
            for (int i = 0; i < kPerProducer;) {
                Data* data = distributor.acquire(100 + i % 3000, 5);
                // The index moves on only after a push, so a timed-out acquire tries the same tag
                // again and none is skipped.
                if (data == nullptr) continue;
                const int tag = p * kPerProducer + i;
                std::memcpy(data->buffer, &tag, sizeof(tag));
                data->size = 100 + i % 3000;
                distributor.push(data);
                ++pushed;
                ++i;
            }
        });
    }
    threads.emplace_back([&] {
        while (producing) {
            distributor.discardAllData();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int p = 0; p < kProducers; ++p) threads[p].join();
    // Discard requests go on until both producers have finished, and only then is the last thread
    // told to stop.
    producing = false;
    threads.back().join();

    const int total = kProducers * kPerProducer;
    EXPECT_EQ(total, pushed.load());
    for (CountingListener& l : listeners) {
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> guard(l.mutex);
            return l.count == total;
        }));
    }
    // Unregistering joins the threads, so the counters can be read below without the lock, and the
    // local listeners are no longer in use when they are destroyed.
    for (CountingListener& l : listeners) EXPECT_EQ(VXP::eErrorCodeSuccess, distributor.unreg(&l));
    for (CountingListener& l : listeners) {
        EXPECT_EQ(0, l.outOfOrder);
        // Checked again once the threads are gone, so an extra callback after the wait would show
        // up as well.
        EXPECT_EQ(total, l.count);
    }
    EXPECT_EQ(kListeners * 6, freeCount());
}

}  // namespace
