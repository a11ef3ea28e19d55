#include "protocol/base/object_recycler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/sync.h"
#include "protocol/base/vxp_base.h"

namespace {

using VXP::ObjectRecycler;

// Who deleted what, in which order, on which thread.
struct DeletionLog {
    struct Entry {
        int id;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    VXP::ConditionVariable deleted;

    void add(int id) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            entries.push_back({id, std::this_thread::get_id()});
        }
        deleted.signal();
    }
    std::vector<int> ids() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<int> out;
        for (const Entry& e : entries) out.push_back(e.id);
        return out;
    }
    std::vector<Entry> copy() {
        std::lock_guard<std::mutex> guard(mutex);
        return entries;
    }
};

struct Base {
    virtual ~Base() = default;
};

// Deleted through Base*: the recycler must go through the virtual destructor.
struct Tracked : Base {
    Tracked(DeletionLog* deletions, int ident, ObjectRecycler<Base>* next = nullptr, int nextId = -1)
        : log(deletions), id(ident), chain(next), chainId(nextId) {}
    ~Tracked() override {
        log->add(id);
        // A destructor that hands on another object must not deadlock.
        if (chain != nullptr) chain->recycle(new Tracked(log, chainId));
    }
    DeletionLog* log;
    int id;
    ObjectRecycler<Base>* chain;
    int chainId;
};

std::vector<int> Range(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

class RefuseThreads {
public:
    RefuseThreads() { VXP::ThreadLauncher::setHookForTesting([] { return false; }); }
    ~RefuseThreads() { VXP::ThreadLauncher::setHookForTesting(nullptr); }
};

TEST(ObjectRecyclerTest, DeletesEachObjectOnceInOrderOnItsOwnThread) {
    constexpr int kObjects = 20;
    DeletionLog log;
    ObjectRecycler<Base> recycler;
    ASSERT_EQ(VXP::eErrorCodeSuccess, recycler.start());
    EXPECT_EQ(VXP::eErrorCodeBusy, recycler.start());
    for (int i = 0; i < kObjects; ++i) recycler.recycle(new Tracked(&log, i));
    for (int i = 0; i < kObjects; ++i) ASSERT_EQ(VXP::eErrorCodeSuccess, log.deleted.wait(5000u));

    const std::vector<DeletionLog::Entry> entries = log.copy();
    ASSERT_EQ(Range(kObjects), log.ids());
    for (const DeletionLog::Entry& e : entries) {
        EXPECT_NE(std::this_thread::get_id(), e.thread);
        EXPECT_EQ(entries.front().thread, e.thread);
    }
    recycler.stop();
    EXPECT_EQ(Range(kObjects), log.ids());
}

// Whatever the thread has not reached when stop() comes is deleted by stop(),
// still in order and still once. Repeated to meet different interleavings.
TEST(ObjectRecyclerTest, StopRightAfterRecycleDeletesTheRestOnce) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        DeletionLog log;
        ObjectRecycler<Base> recycler;
        ASSERT_EQ(VXP::eErrorCodeSuccess, recycler.start());
        for (int i = 0; i < 3; ++i) recycler.recycle(new Tracked(&log, i));
        recycler.stop();
        ASSERT_EQ(Range(3), log.ids());
    }
}

TEST(ObjectRecyclerTest, WithoutAThreadStopAndTheDestructorDeleteOnTheCaller) {
    DeletionLog log;
    {
        ObjectRecycler<Base> recycler;
        recycler.recycle(new Tracked(&log, 0));
        recycler.recycle(nullptr);
        recycler.stop();
        EXPECT_EQ(Range(1), log.ids());
        recycler.recycle(new Tracked(&log, 1));
    }
    ASSERT_EQ(Range(2), log.ids());
    for (const DeletionLog::Entry& e : log.copy()) EXPECT_EQ(std::this_thread::get_id(), e.thread);
}

TEST(ObjectRecyclerTest, StartWithoutAThreadFailsAndCanBeRetried) {
    DeletionLog log;
    ObjectRecycler<Base> recycler;
    {
        RefuseThreads refuse;
        EXPECT_EQ(VXP::eErrorCodeNoMem, recycler.start());
    }
    recycler.recycle(new Tracked(&log, 0));
    ASSERT_EQ(VXP::eErrorCodeSuccess, recycler.start());
    ASSERT_EQ(VXP::eErrorCodeSuccess, log.deleted.wait(5000u));
    recycler.stop();
    // A stopped recycler starts again.
    ASSERT_EQ(VXP::eErrorCodeSuccess, recycler.start());
    recycler.recycle(new Tracked(&log, 1));
    ASSERT_EQ(VXP::eErrorCodeSuccess, log.deleted.wait(5000u));
    EXPECT_EQ(Range(2), log.ids());
}

TEST(ObjectRecyclerTest, ADestructorMayRecycleIntoTheSameRecycler) {
    DeletionLog log;
    ObjectRecycler<Base> recycler;
    ASSERT_EQ(VXP::eErrorCodeSuccess, recycler.start());
    recycler.recycle(new Tracked(&log, 0, &recycler, 1));
    ASSERT_EQ(VXP::eErrorCodeSuccess, log.deleted.wait(5000u));
    ASSERT_EQ(VXP::eErrorCodeSuccess, log.deleted.wait(5000u));
    recycler.stop();
    // Also when stop() is the one deleting.
    recycler.recycle(new Tracked(&log, 2, &recycler, 3));
    recycler.stop();
    EXPECT_EQ(Range(4), log.ids());
}

struct Session {
    Session(unsigned clientId, std::string uid) : ucid(clientId), id(std::move(uid)) {}
    unsigned userClientId() const { return ucid; }
    const std::string& uid() const { return id; }
    unsigned ucid;
    std::string id;
};

TEST(ObjectRecyclerTest, TraceNamesTheObjectWithItsIdentity) {
    ObjectRecycler<Session> recycler;
    Session* session = new Session(7, "A1:B2");
    char expected[128];
    std::snprintf(expected, sizeof(expected), "VXP::ObjectRecycler<object>::recycle() %p UCID=7 UID=A1:B2",
                  static_cast<void*>(session));
    testing::internal::CaptureStdout();
    recycler.recycle(session);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find(" N CA ")) << out;
    EXPECT_NE(std::string::npos, out.find(expected)) << out;
}

}  // namespace
