/*
 * Plays the kernel's side of a V4L2 sub-device in memory. The seam's plain function pointers land
 * in static entry points, which find the installed object through gDriver and work on its state
 * under its mutex, so Install() must come before the code under test makes its first call. Queued
 * events wait in one deque: a poll reports the front one, VIDIOC_DQEVENT removes it, and only that
 * removal changes the signal state that the status and timings requests answer from. Scripted
 * failures are consulted before a call does its normal work.
 */
#include "support/fake_v4l2_driver.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/v4l2/v4l2.h"

namespace kivo_test {
namespace {

FakeV4l2Driver* gDriver = nullptr;  // the installed one

}  // namespace

FakeV4l2Driver::FakeV4l2Driver() = default;

FakeV4l2Driver::~FakeV4l2Driver() {
    // A driver that was never installed must not unhook another one. The seam is reset before
    // gDriver is cleared because the static entry points dereference gDriver without checking it.
    if (gDriver == this) {
        kivo::v4l2::SetOpsForTesting(nullptr);
        gDriver = nullptr;
    }
}

void FakeV4l2Driver::Install() {
    // Static, because the seam is given its address and not a copy made here.
    static const kivo::v4l2::Ops kOps = {Open, Ioctl, Poll, Close, nullptr, nullptr};  // no buffers to map
    // Installing the same driver again is allowed; a second one throws and leaves the first in
    // place.
    if (gDriver != nullptr && gDriver != this) throw std::logic_error("a fake V4L2 driver is installed already");
    gDriver = this;
    kivo::v4l2::SetOpsForTesting(&kOps);
}

void FakeV4l2Driver::AddNode(const std::string& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNodes.insert(path);
}

void FakeV4l2Driver::QueueSourceChange(bool stable, const Timings& timings) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The new state travels inside the event: mStable and mTimings stay as they are until
    // VIDIOC_DQEVENT takes it, so two queued changes are seen one after the other.
    mEvents.push_back({V4L2_EVENT_SOURCE_CHANGE, stable, timings});
    mCv.notify_all();
}

void FakeV4l2Driver::QueueEvent(unsigned type) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The current state goes along only to fill the entry; VIDIOC_DQEVENT ignores it unless the
    // type is V4L2_EVENT_SOURCE_CHANGE.
    mEvents.push_back({type, mStable, mTimings});
    mCv.notify_all();
}

void FakeV4l2Driver::FailNext(unsigned long request, int error, int count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures.Arm(request, error, count);
    mCv.notify_all();
}

int FakeV4l2Driver::Opens() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpens;
}
int FakeV4l2Driver::Closes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCloses;
}
int FakeV4l2Driver::BadCloses() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBadCloses;
}
int FakeV4l2Driver::OpenDescriptors() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mOpen.size());
}
bool FakeV4l2Driver::Subscribed(unsigned type) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSubscribed.count(type) != 0;
}
int FakeV4l2Driver::Polls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPolls;
}

int FakeV4l2Driver::Open(const char* path, int flags) {
    (void)flags;
    FakeV4l2Driver* d = gDriver;
    std::lock_guard<std::mutex> lock(d->mMutex);
    int error = 0;
    // Ahead of the path check, so an armed error wins over ENOENT, and a failed open neither uses
    // up a number nor counts in Opens().
    if (d->mFailures.Take(kOpen, &error)) {
        errno = error;
        return -1;
    }
    if (path == nullptr || d->mNodes.count(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    // Numbers count up from 1000 and are not reused, so a late close of an old descriptor cannot
    // hit a newer one.
    const int fd = d->mNextFd++;
    d->mOpen.insert(fd);
    ++d->mOpens;
    return fd;
}

int FakeV4l2Driver::Close(int fd) {
    FakeV4l2Driver* d = gDriver;
    std::lock_guard<std::mutex> lock(d->mMutex);
    int error = 0;
    if (d->mFailures.Take(kClose, &error)) {
        d->mOpen.erase(fd);  // as the kernel: the descriptor is gone even on error
        errno = error;
        return -1;
    }
    // Closing 1000 twice counts once in mCloses; the second time erase finds nothing, mBadCloses
    // goes up and the caller gets EBADF. A close failed by script counts in neither.
    if (d->mOpen.erase(fd) == 0) {
        ++d->mBadCloses;
        errno = EBADF;
        return -1;
    }
    ++d->mCloses;
    d->mCv.notify_all();
    return 0;
}

int FakeV4l2Driver::Ioctl(int fd, unsigned long request, void* arg) { return gDriver->DoIoctl(fd, request, arg); }

int FakeV4l2Driver::DoIoctl(int fd, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A refused request ends here before the driver's state is touched, so a VIDIOC_DQEVENT that
    // fails by script leaves its event in the queue for the next try.
    if (!IoctlMayGoOn(mOpen.count(fd) != 0, mFailures, request, arg)) return -1;
    switch (request) {
    case VIDIOC_SUBSCRIBE_EVENT:
        mSubscribed.insert(static_cast<v4l2_event_subscription*>(arg)->type);
        return 0;
    case VIDIOC_UNSUBSCRIBE_EVENT:
        mSubscribed.erase(static_cast<v4l2_event_subscription*>(arg)->type);
        return 0;
    case VIDIOC_DQEVENT: {
        if (mEvents.empty()) {
            errno = ENOENT;
            return -1;
        }
        // A copy, since pop_front() destroys the element.
        const Event e = mEvents.front();
        mEvents.pop_front();
        auto* out = static_cast<v4l2_event*>(arg);
        std::memset(out, 0, sizeof(*out));
        out->type = e.type;
        out->sequence = mSequence++;
        // Counted after the removal: with three events queued, the first dequeue reports 2 still
        // pending.
        out->pending = static_cast<unsigned>(mEvents.size());
        if (e.type == V4L2_EVENT_SOURCE_CHANGE) {
            out->u.src_change.changes = V4L2_EVENT_SRC_CH_RESOLUTION;
            // From here on the stable status and both timings requests answer with this event's
            // state.
            mStable = e.stable;
            mTimings = e.timings;
        }
        return 0;
    }
    case kivo::v4l2::kGetSignalStableStatus:
        *static_cast<int*>(arg) = mStable ? 1 : 0;
        return 0;
    case VIDIOC_G_DV_TIMINGS:
    case VIDIOC_QUERY_DV_TIMINGS: {
        // Both timings requests fail alike while there is no stable signal, which is also the
        // state before the first source change is dequeued.
        if (!mStable) {
            errno = ENOLINK;
            return -1;
        }
        auto* t = static_cast<v4l2_dv_timings*>(arg);
        std::memset(t, 0, sizeof(*t));
        t->type = V4L2_DV_BT_656_1120;
        t->bt.width = mTimings.width;
        t->bt.height = mTimings.height;
        // The frame rate follows from the clock and the totals. By default these are
        // 1920+88+44+148 = 2200 by 1080+4+5+36 = 1125, and 148500000 / (2200 * 1125) = 60.
        t->bt.pixelclock = mTimings.pixelClock;
        t->bt.hfrontporch = mTimings.hfront;
        t->bt.hsync = mTimings.hsync;
        t->bt.hbackporch = mTimings.hback;
        t->bt.vfrontporch = mTimings.vfront;
        t->bt.vsync = mTimings.vsync;
        t->bt.vbackporch = mTimings.vback;
        return 0;
    }
    default: errno = ENOTTY; return -1;
    }
}

int FakeV4l2Driver::Poll(struct pollfd* fds, nfds_t count, int timeoutMs) { return gDriver->DoPoll(fds, count, timeoutMs); }

int FakeV4l2Driver::DoPoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mPolls;
    // The lambda computes readiness afresh from the open descriptors, the subscriptions and the
    // queue, and returns the number of ready entries as poll() does. It reads shared state, so it
    // relies on mMutex being held when it runs.
    const int n = ScriptedPoll(lock, mCv, mFailures, kPoll, timeoutMs, [&] {
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = 0;
            if (mOpen.count(fds[i].fd) == 0) {
                // Reported whatever events were asked for, and counted as ready, as the real
                // poll() does for a descriptor that is not open.
                fds[i].revents = POLLNVAL;
            } else if ((fds[i].events & POLLPRI) && !mEvents.empty() && mSubscribed.count(mEvents.front().type)) {
                fds[i].revents = POLLPRI;
            }
            if (fds[i].revents != 0) ++ready;
        }
        return ready;
    });
    return n;
}

}  // namespace kivo_test
