// The V4L2 seam reaches libc by default and the scripted driver once
// installed; the driver's script is what the watcher and the gadget see.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/v4l2/v4l2.h"
#include "support/fake_v4l2_driver.h"

namespace {

using kivo_test::FakeV4l2Driver;
namespace v4l2 = kivo::v4l2;

constexpr const char* kNode = "/dev/v4l-subdev2";

// Uses no fixture, so no driver is installed and the calls reach the system. A pipe serves as a
// descriptor that is open but is no video device.
TEST(V4l2Seam, DefaultsToLibc) {
    EXPECT_EQ(-1, v4l2::Open("/nonexistent/v4l-subdev", O_RDWR));
    EXPECT_EQ(ENOENT, errno);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    int status = 0;
    EXPECT_EQ(-1, v4l2::Ioctl(fds[0], v4l2::kGetSignalStableStatus, &status));
    // qemu-user answers requests it cannot translate with ENOSYS.
    EXPECT_TRUE(errno == ENOTTY || errno == ENOSYS) << errno;
    struct pollfd p = {fds[0], POLLIN, 0};
    // The read end of an empty pipe with a live writer has nothing to report, so a zero time-out
    // returns 0 at once.
    EXPECT_EQ(0, v4l2::Poll(&p, 1, 0));
    EXPECT_EQ(0, v4l2::Close(fds[0]));
    EXPECT_EQ(0, v4l2::Close(fds[1]));
    // The second close fails only if the first one really reached the system.
    EXPECT_EQ(-1, v4l2::Close(fds[1]));
    EXPECT_EQ(EBADF, errno);
}

class FakeV4l2 : public ::testing::Test {
protected:
    // The node must exist before it is opened, and the driver must be installed before that open,
    // or the call would go to libc. Subscribing comes last, as it needs the descriptor; without
    // it, queued source changes would not raise POLLPRI.
    void SetUp() override {
        driver_.AddNode(kNode);
        driver_.Install();
        fd_ = v4l2::Open(kNode, O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
        v4l2_event_subscription sub = {};
        sub.type = V4L2_EVENT_SOURCE_CHANGE;
        ASSERT_EQ(0, v4l2::Ioctl(fd_, VIDIOC_SUBSCRIBE_EVENT, &sub));
    }

    // Folds the outcome into one number: the event bits when something is ready, 0 on a time-out,
    // -1 on an error.
    int PollPri(int timeoutMs) {
        struct pollfd p = {fd_, POLLPRI, 0};
        const int n = v4l2::Poll(&p, 1, timeoutMs);
        return n > 0 ? p.revents : n;
    }

    FakeV4l2Driver driver_;
    int fd_ = -1;
};

TEST_F(FakeV4l2, SourceChangeEventsCarryStableStatusAndTimings) {
    EXPECT_TRUE(driver_.Subscribed(V4L2_EVENT_SOURCE_CHANGE));
    EXPECT_EQ(0, PollPri(0));
    v4l2_event ev = {};
    // An empty queue answers ENOENT at once and does not block.
    EXPECT_EQ(-1, v4l2::Ioctl(fd_, VIDIOC_DQEVENT, &ev));
    EXPECT_EQ(ENOENT, errno);

    FakeV4l2Driver::Timings uhd;
    uhd.width = 3840;
    uhd.height = 2160;
    uhd.pixelClock = 594000000;
    // Both changes are queued before either is taken. Signal status and timings must follow the
    // event last dequeued, not the newest one queued: after the first dequeue the signal still
    // reads as stable and 3840 wide, although its loss is already waiting.
    driver_.QueueSourceChange(true, uhd);
    driver_.QueueSourceChange(false);
    const struct {
        bool stable;
        unsigned width;
    } expected[] = {{true, 3840}, {false, 0}};
    for (const auto& e : expected) {
        EXPECT_EQ(POLLPRI, PollPri(500));
        ASSERT_EQ(0, v4l2::Ioctl(fd_, VIDIOC_DQEVENT, &ev));
        EXPECT_EQ(static_cast<unsigned>(V4L2_EVENT_SOURCE_CHANGE), ev.type);
        // If the call left the -1 in place it would count as stable and fail the second case.
        int stable = -1;
        ASSERT_EQ(0, v4l2::Ioctl(fd_, v4l2::kGetSignalStableStatus, &stable));
        EXPECT_EQ(e.stable, stable != 0);
        v4l2_dv_timings t = {};
        if (e.stable) {
            ASSERT_EQ(0, v4l2::Ioctl(fd_, VIDIOC_G_DV_TIMINGS, &t));
            EXPECT_EQ(e.width, t.bt.width);
            EXPECT_EQ(594000000u, t.bt.pixelclock);
        } else {
            // Without a stable signal there are no timings to give, so the query itself fails; the
            // width of 0 in that case is not compared.
            EXPECT_EQ(-1, v4l2::Ioctl(fd_, VIDIOC_G_DV_TIMINGS, &t));
        }
    }
    v4l2_event_subscription sub = {};
    sub.type = V4L2_EVENT_SOURCE_CHANGE;
    EXPECT_EQ(0, v4l2::Ioctl(fd_, VIDIOC_UNSUBSCRIBE_EVENT, &sub));
    EXPECT_FALSE(driver_.Subscribed(V4L2_EVENT_SOURCE_CHANGE));
}

TEST_F(FakeV4l2, InjectedErrorsComeBackOnceEachInOrder) {
    const struct {
        unsigned long request;
        int error;
    } cases[] = {{VIDIOC_DQEVENT, ENOENT}, {VIDIOC_DQEVENT, EIO}, {v4l2::kGetSignalStableStatus, ENODEV},
                 {FakeV4l2Driver::kPoll, EINTR}, {FakeV4l2Driver::kPoll, EFAULT}};
    // An event is queued before the failure is armed, so the injected error must win over a call
    // that could have succeeded; ENOENT comes back although the queue is not empty. The poll and
    // dequeue at the end take that event, leaving the queue empty for the next case.
    for (const auto& c : cases) {
        driver_.QueueSourceChange(true);
        driver_.FailNext(c.request, c.error);
        int result;
        // kPoll is no ioctl request but the driver's mark for the poll call, so it needs its own
        // branch.
        if (c.request == FakeV4l2Driver::kPoll) {
            struct pollfd p = {fd_, POLLPRI, 0};
            result = v4l2::Poll(&p, 1, 500);
        } else {
            v4l2_event ev;
            result = v4l2::Ioctl(fd_, c.request, &ev);
        }
        EXPECT_EQ(-1, result) << c.error;
        EXPECT_EQ(c.error, errno);
        // The failure was one-shot: the next call succeeds.
        EXPECT_EQ(POLLPRI, PollPri(500));
        v4l2_event ev = {};
        EXPECT_EQ(0, v4l2::Ioctl(fd_, VIDIOC_DQEVENT, &ev));
    }
}

TEST_F(FakeV4l2, PollBlocksUntilAnEventOrItsTimeOut) {
    EXPECT_EQ(0, PollPri(30));
    // The wait below has no time-out, so a lost wake-up would hang the test. If the event happens
    // to be queued before the poll starts, the poll returns at once and the result is the same.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        driver_.QueueSourceChange(true);
    });
    EXPECT_EQ(POLLPRI, PollPri(-1));
    t.join();
    // An event of a type nobody subscribed to never raises POLLPRI.
    v4l2_event ev;
    // The pending source change must be taken first, or it would raise POLLPRI by itself and hide
    // what the unsubscribed event does.
    ASSERT_EQ(0, v4l2::Ioctl(fd_, VIDIOC_DQEVENT, &ev));
    driver_.QueueEvent(V4L2_EVENT_EOS);
    EXPECT_EQ(0, PollPri(20));
}

TEST_F(FakeV4l2, OpenAndCloseAreAccounted) {
    EXPECT_EQ(-1, v4l2::Open("/dev/video9", O_RDWR));
    EXPECT_EQ(ENOENT, errno);
    // This failure hits a node that exists, unlike the unknown path above, and is used up by one
    // open.
    driver_.FailNext(FakeV4l2Driver::kOpen, EBUSY);
    EXPECT_EQ(-1, v4l2::Open(kNode, O_RDWR));
    EXPECT_EQ(EBUSY, errno);
    const int second = v4l2::Open(kNode, O_RDWR);
    ASSERT_GE(second, 0);
    EXPECT_NE(fd_, second);
    EXPECT_EQ(2, driver_.OpenDescriptors());
    EXPECT_EQ(0, v4l2::Close(second));
    EXPECT_EQ(-1, v4l2::Close(second));
    EXPECT_EQ(EBADF, errno);
    v4l2_event ev;
    EXPECT_EQ(-1, v4l2::Ioctl(second, VIDIOC_DQEVENT, &ev));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(0, v4l2::Close(fd_));
    // Failed opens are not counted: the two are the fixture's and the second one. The repeated
    // close counts as bad and not as a close, so opens and closes balance.
    EXPECT_EQ(2, driver_.Opens());
    EXPECT_EQ(2, driver_.Closes());
    EXPECT_EQ(1, driver_.BadCloses());
    EXPECT_EQ(0, driver_.OpenDescriptors());
}

}  // namespace
