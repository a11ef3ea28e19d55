// The source-change watcher against the scripted sub-device: what each run of
// events notifies, the frame-rate arithmetic, and the failures of open,
// subscribe, poll and dequeue.
#include "app/media/source_change_listener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/device_path.h"
#include "platform/v4l2/v4l2.h"
#include "support/fake_v4l2_driver.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using kivo_test::FakeV4l2Driver;
using kivo_test::WaitUntil;
using Timings = FakeV4l2Driver::Timings;

// Poll timeout in milliseconds, copied into the static sPollMs by SetUp. It sets the pace of the
// whole fixture: Settle waits for two polls, and the window of the error test is ten of them, 10 *
// 20 = 200 ms.
constexpr int kPollMs = 20;

// 3840 + 176 + 88 + 296 = 4400 and 2160 + 8 + 10 + 72 = 2250, so a frame takes 9,900,000 clocks
// and 297,000,000 / 9,900,000 gives exactly 30.
Timings Uhd30() {
    Timings t;
    t.width = 3840;
    t.height = 2160;
    t.pixelClock = 297000000;
    t.hfront = 176;
    t.hsync = 88;
    t.hback = 296;
    t.vfront = 8;
    t.vsync = 10;
    t.vback = 72;  // totals 4400 x 2250
    return t;
}

// Width and pixel clock keep their defaults, so only the divisor of the rate becomes zero.
// FrameRateOf has to answer 0 for it, and the watcher still reports the signal, as 1920x0@0.
Timings ZeroHeight() {
    Timings t;
    t.height = 0;
    t.vfront = t.vsync = t.vback = 0;  // a zero vertical total
    return t;
}

// What the callbacks were called with, as text.
class Notes {
public:
    // The lambdas hold a plain pointer to this object and run on the watcher's thread, so the
    // watcher must be stopped before the Notes object goes away.
    void Bind(SourceChangeListener* w) {
        w->onSignalLost = [this] { Add("lost"); };
        w->onSignalPresent = [this](int width, int height, int fps) {
            Add("present " + std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(fps));
        };
        w->onResolutionChanged = [this](int ow, int oh, int width, int height, int fps) {
            Add("changed " + std::to_string(ow) + "x" + std::to_string(oh) + "->" + std::to_string(width) + "x" +
                std::to_string(height) + "@" + std::to_string(fps));
        };
    }
    void Add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(s);
    }
    // Hands out a copy taken under the lock, so a test can compare it while the watcher's thread
    // goes on adding.
    std::vector<std::string> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }
    // Takes the lock through All. Locking here as well would lock the non-recursive mutex twice on
    // one thread.
    size_t Count() { return All().size(); }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> notes_;
};

class SourceChangeWatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the DevicePath call below, so that the node is added under the name the
        // watcher will open with the same root in force.
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        SourceChangeListener::sPollMs = kPollMs;
        driver_.AddNode(kivo::DevicePath(SourceChangeListener::kDefaultSubdevPath));
        driver_.Install();
        notes_.Bind(&watcher_);
    }
    void TearDown() override {
        // Stop comes first, while the driver and the notes still exist: the members are destroyed
        // after TearDown, and notes_ goes before watcher_. It is also called here when a test has
        // already stopped the watcher.
        watcher_.Stop();
        SourceChangeListener::Reset();
        unsetenv(kivo::kDeviceRootEnv);
    }

    // Until the watcher has looked at everything queued so far: the round
    // that took the last event is followed by at least one more poll.
    void Settle() {
        const int before = driver_.Polls();
        // Two polls, because the first one counted after the snapshot may be the round that takes
        // the event. With 7 polls before, the count must reach 9, and by then the round that
        // notified is over. A failed ASSERT here leaves only Settle, not the calling test.
        ASSERT_TRUE(WaitUntil([&] { return driver_.Polls() >= before + 2; }));
    }

    kivo_test::TempDir root_;
    FakeV4l2Driver driver_;
    SourceChangeListener watcher_;
    Notes notes_;
};

// FrameRateOf is static and works on the timings alone, so this test needs neither the fixture nor
// a driver.
TEST(SourceChangeFrameRate, PixelClockOverTheTotalFrame) {
    const struct {
        Timings t;
        unsigned fps;
    } cases[] = {
        {Timings(), 60},  // 148.5 MHz over 2200 x 1125
        {Uhd30(), 30},
        {ZeroHeight(), 0},
        {[] {
             Timings t;  // 1280x720: 74.25 MHz over 1650 x 750
             t.width = 1280;
             t.height = 720;
             t.pixelClock = 74250000;
             t.hfront = 110;
             t.hsync = 40;
             t.hback = 220;
             t.vfront = 5;
             t.vsync = 5;
             t.vback = 20;
             return t;
         }(),
         60},
    };
    for (const auto& c : cases) {
        // Zeroed for each case, so the fields not copied below, the interlace ones among them,
        // stay 0 and the vertical total is made of the four values set here.
        v4l2_bt_timings bt = {};
        bt.width = c.t.width;
        bt.height = c.t.height;
        bt.pixelclock = c.t.pixelClock;
        bt.hfrontporch = c.t.hfront;
        bt.hsync = c.t.hsync;
        bt.hbackporch = c.t.hback;
        bt.vfrontporch = c.t.vfront;
        bt.vsync = c.t.vsync;
        bt.vbackporch = c.t.vback;
        EXPECT_EQ(c.fps, SourceChangeListener::FrameRateOf(bt)) << c.t.width << "x" << c.t.height;
    }
    // Driver values that wrap 32-bit sums: a total width of 2^32.
    v4l2_bt_timings wide = {};
    // Four times 0x40000000 is 2^32, which a 32-bit sum would turn into 0. Summed in 64 bits, with
    // a single line, the rate is 2^33 / 2^32 = 2.
    wide.width = wide.hfrontporch = wide.hsync = wide.hbackporch = 0x40000000u;
    wide.height = 1;
    wide.pixelclock = uint64_t{1} << 33;
    EXPECT_EQ(2u, SourceChangeListener::FrameRateOf(wide));
    // And a frame whose size does not fit 64 bits: slower than any clock.
    v4l2_bt_timings huge = {};
    // Each total is 4 * (2^32 - 1), nearly 2^34, and their product nearly 2^68. Cut to 64 bits the
    // product would be 2^64 - 2^37 + 16 and the rate 1; the true quotient is below 1, hence 0.
    huge.width = huge.hfrontporch = huge.hsync = huge.hbackporch = UINT32_MAX;
    huge.height = huge.vfrontporch = huge.vsync = huge.vbackporch = UINT32_MAX;
    huge.pixelclock = UINT64_MAX;
    EXPECT_EQ(0u, SourceChangeListener::FrameRateOf(huge));
}

TEST_F(SourceChangeWatcher, EventRunsAndWhatTheyNotify) {
    // kStable and kLost queue a source-change event and then settle. kRestart and kOtherType do
    // their own work and continue with the next step; their timings are not used.
    enum Kind { kStable, kLost, kRestart, kOtherType };
    struct Step {
        Kind kind;
        Timings t;
    };
    const Timings hd;
    // The rule behind the rows: a stable event is "present" when there was no signal before,
    // "changed" when the size differs from the last one, and silent when it is the same. A lost
    // event notifies only on the first of a run.
    const struct {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> notes;
    } cases[] = {
        {"lost, then present at one size",
         {{kLost, hd}, {kStable, hd}, {kLost, hd}, {kStable, hd}},
         {"lost", "present 1920x1080@60", "lost", "present 1920x1080@60"}},
        {"a size change while stable", {{kStable, hd}, {kStable, Uhd30()}}, {"present 1920x1080@60", "changed 1920x1080->3840x2160@30"}},
        {"two stable events of one size", {{kStable, hd}, {kStable, hd}}, {"present 1920x1080@60"}},
        {"two unstable events", {{kLost, hd}, {kLost, hd}}, {"lost"}},
        {"the first event after a restart", {{kStable, hd}, {kRestart, hd}, {kStable, hd}},
         {"present 1920x1080@60", "present 1920x1080@60"}},
        {"zero totals", {{kStable, ZeroHeight()}}, {"present 1920x0@0"}},
        {"events of another type", {{kOtherType, hd}, {kStable, hd}}, {"present 1920x1080@60"}},
    };
    for (const auto& c : cases) {
        // Each row starts the watcher anew, so it begins without a known signal or size whatever
        // the row before ended with.
        ASSERT_TRUE(watcher_.Start()) << c.what;
        notes_.Clear();
        for (const Step& s : c.steps) {
            switch (s.kind) {
            case kStable: driver_.QueueSourceChange(true, s.t); break;
            case kLost: driver_.QueueSourceChange(false, s.t); break;
            case kOtherType: {
                // The kernel queues only subscribed types: a second opener
                // subscribes to end-of-stream events (the fake's queue is
                // shared by its descriptors).
                const int fd = kivo::v4l2::Open(kivo::DevicePath(SourceChangeListener::kDefaultSubdevPath).c_str(), 0);
                ASSERT_GE(fd, 0);
                v4l2_event_subscription sub = {};
                sub.type = V4L2_EVENT_EOS;
                ASSERT_EQ(0, kivo::v4l2::Ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub));
                driver_.QueueEvent(V4L2_EVENT_EOS);
                // Settle before the close, so that the watcher meets the foreign event while the
                // descriptor that subscribed to it is still open.
                Settle();
                // Closed by hand, since this descriptor counts in the comparison of opens and
                // closes after the loop.
                kivo::v4l2::Close(fd);
                continue;
            }
            case kRestart:
                // The step before has settled, so no event is pending here. The restart forgets
                // the size, which is why the same timings are announced as "present" once more.
                watcher_.Stop();
                ASSERT_TRUE(watcher_.Start()) << c.what;
                continue;
            }
            // Needed most where no note is expected: a silent event must have had its chance to
            // notify before the notes are compared.
            Settle();
        }
        EXPECT_EQ(c.notes, notes_.All()) << c.what;
        watcher_.Stop();
    }
    // Each run opened once and closed what it opened.
    EXPECT_EQ(driver_.Opens(), driver_.Closes());
    EXPECT_EQ(0, driver_.OpenDescriptors());
    EXPECT_EQ(0, driver_.BadCloses());
    // Stop must leave no subscription behind, and not just close the descriptor.
    EXPECT_FALSE(driver_.Subscribed(V4L2_EVENT_SOURCE_CHANGE));
}

TEST_F(SourceChangeWatcher, AFailedQueryOnlySkipsItsEvent) {
    ASSERT_TRUE(watcher_.Start());
    // The two queries behind a stable event, signal status and timings, each made to fail once.
    // The cast gives both list elements one type, which the initializer list needs.
    for (unsigned long request : {kivo::v4l2::kGetSignalStableStatus, static_cast<unsigned long>(VIDIOC_G_DV_TIMINGS)}) {
        notes_.Clear();
        // Armed before the event is queued; the other way round the watcher could finish its
        // queries before the failure is in place.
        driver_.FailNext(request, EIO);
        driver_.QueueSourceChange(true);
        Settle();
        EXPECT_TRUE(notes_.All().empty()) << request;
        // The same event again must give a note. Had the failed one been remembered as a signal of
        // this size, this would be a silent repeat.
        driver_.QueueSourceChange(true);
        ASSERT_TRUE(WaitUntil([&] { return notes_.Count() == 1; })) << request;
        driver_.QueueSourceChange(false);  // back to "no signal" for the next round
        ASSERT_TRUE(WaitUntil([&] { return notes_.Count() == 2; }));
    }
}

TEST_F(SourceChangeWatcher, OpenAndSubscribeFailuresLeaveNothingOpen) {
    // `request` 0 marks the row that uses a missing path in place of an injected failure. `opens`
    // counts successful opens: a refused open adds 0, while a refused subscription comes after an
    // open and adds 1, which must be closed again.
    const struct {
        const char* what;
        unsigned long request;
        int error;
        const char* text;
        int opens;
    } cases[] = {
        {"no such node", 0, 0, "[SrcListen] open /dev/v4l-subdev9: No such file or directory\n", 0},
        {"open refused", FakeV4l2Driver::kOpen, EACCES, "[SrcListen] open /dev/v4l-subdev2: Permission denied\n", 0},
        {"subscribe refused", VIDIOC_SUBSCRIBE_EVENT, EINVAL, "[SrcListen] VIDIOC_SUBSCRIBE_EVENT: Invalid argument\n", 1},
    };
    for (const auto& c : cases) {
        SourceChangeListener watcher;
        if (c.request == 0) {
            watcher.SetSubdevPath("/dev/v4l-subdev9");  // a node the driver does not have
        } else {
            driver_.FailNext(c.request, c.error);
        }
        // The driver's counters run on across the rows, so they are compared as differences.
        const int opens = driver_.Opens(), closes = driver_.Closes();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(watcher.Start()) << c.what;
        // The message names the path as it was set, without the temporary root in front.
        EXPECT_EQ(c.text, testing::internal::GetCapturedStderr()) << c.what;
        EXPECT_EQ(opens + c.opens, driver_.Opens()) << c.what;
        EXPECT_EQ(closes + c.opens, driver_.Closes()) << c.what << ": what was opened is closed";
        EXPECT_EQ(0, driver_.OpenDescriptors()) << c.what;
        // Stop after a failed Start must not close the descriptor a second time; BadCloses would
        // show it.
        watcher.Stop();  // nothing to do
        EXPECT_EQ(0, driver_.BadCloses()) << c.what;
    }
    // An empty path keeps the node; the next Start works.
    watcher_.SetPaths("/dev/video0", "");
    ASSERT_TRUE(watcher_.Start());
    // Start on a running watcher answers true and opens nothing, so the descriptor count below
    // stays at 1.
    EXPECT_TRUE(watcher_.Start()) << "a second Start while running";
    EXPECT_EQ(1, driver_.OpenDescriptors());
    EXPECT_TRUE(driver_.Subscribed(V4L2_EVENT_SOURCE_CHANGE));
}

TEST_F(SourceChangeWatcher, DequeueAndPollErrors) {
    // ENOENT from the dequeue and EINTR from the poll: the next round goes on.
    ASSERT_TRUE(watcher_.Start());
    // The injected failure does not take the event off the queue, so the next round finds it and
    // the count still reaches 1.
    driver_.FailNext(VIDIOC_DQEVENT, ENOENT);
    driver_.QueueSourceChange(true);
    ASSERT_TRUE(WaitUntil([&] { return notes_.Count() == 1; }));
    // Three interrupted polls in a row, to show that the loop goes on after repeated EINTR and not
    // just after the first.
    driver_.FailNext(FakeV4l2Driver::kPoll, EINTR, 3);
    driver_.QueueSourceChange(false);
    ASSERT_TRUE(WaitUntil([&] { return notes_.Count() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"present 1920x1080@60", "lost"}), notes_.All());

    // Any other errno ends the thread; the watcher stays formally started
    // until Stop, and a Stop and Start bring it back.
    const struct {
        unsigned long request;
        int error;
        const char* text;
    } ends[] = {
        {VIDIOC_DQEVENT, EIO, "[SrcListen] DQEVENT: Input/output error\n"},
        {FakeV4l2Driver::kPoll, ENOMEM, "[SrcListen] poll: Cannot allocate memory\n"},
    };
    const auto window = std::chrono::milliseconds(10 * kPollMs);
    for (const auto& e : ends) {
        notes_.Clear();
        testing::internal::CaptureStderr();
        driver_.FailNext(e.request, e.error);
        // The dequeue fails on the event; the poll fails before it comes.
        const bool pollFails = e.request == FakeV4l2Driver::kPoll;
        if (!pollFails) driver_.QueueSourceChange(true);
        // The thread's end has no signal to wait for, so a fixed window of 200 ms gives it time to
        // meet the failure and leave. The window below then measures that it is gone.
        std::this_thread::sleep_for(window);
        // Queued only now for the poll failure: earlier, a poll already under way could return the
        // event before the failing call is made.
        if (pollFails) driver_.QueueSourceChange(true);
        // A live watcher would take the pending event within one poll; give
        // it ten and see that nothing came and nothing is polled any more.
        const int polls = driver_.Polls();
        std::this_thread::sleep_for(window);
        EXPECT_EQ(polls, driver_.Polls()) << e.text;
        EXPECT_EQ(e.text, testing::internal::GetCapturedStderr());
        EXPECT_TRUE(notes_.All().empty()) << e.text;
        const int opens = driver_.Opens();
        EXPECT_TRUE(watcher_.Start()) << "still formally started";
        // Start answers true because the watcher counts as started, but it opens nothing and
        // brings no thread back. That is why Stop has to come before the next Start.
        EXPECT_EQ(opens, driver_.Opens());
        watcher_.Stop();
        EXPECT_EQ(0, driver_.OpenDescriptors());
        ASSERT_TRUE(watcher_.Start());
        // The event stayed in the driver's queue across the close and the new open, so the
        // restarted watcher reports it without another one being queued.
        ASSERT_TRUE(WaitUntil([&] { return notes_.Count() == 1; })) << "the pending event, after the restart";
        EXPECT_EQ("present 1920x1080@60", notes_.All()[0]);
        // Back to "no signal" for the next row. With a known size, a stable event of that size
        // would be silent even on a live watcher, and the check for empty notes would prove
        // nothing.
        driver_.QueueSourceChange(false);
        ASSERT_TRUE(WaitUntil([&] { return notes_.Count() == 2; }));
    }
}

TEST_F(SourceChangeWatcher, AStopFromANotificationIsRefused) {
    // Replaces the binding made in SetUp. The callback runs on the watcher's own thread, which
    // cannot wait for its own end, so Stop has to refuse; the note added after it shows that the
    // call returned.
    watcher_.onSignalPresent = [this](int, int, int) {
        watcher_.Stop();
        notes_.Add("present");
    };
    ASSERT_TRUE(watcher_.Start());
    testing::internal::CaptureStderr();
    driver_.QueueSourceChange(true);
    ASSERT_TRUE(WaitUntil([&] { return notes_.Count() == 1; }));
    driver_.QueueSourceChange(false);
    // The lost event goes through the callback bound in SetUp, so the second note can come only
    // from a thread that outlived the refused Stop.
    ASSERT_TRUE(WaitUntil([&] { return notes_.Count() == 2; })) << "the watcher runs on";
    EXPECT_EQ("[SrcListen] Stop from a notification refused\n", testing::internal::GetCapturedStderr());
    // From the test's thread the same call is accepted and closes the descriptor.
    watcher_.Stop();
    EXPECT_EQ(0, driver_.OpenDescriptors());
}

}  // namespace
