/*
 * Waits on the bridge sub-device for V4L2 source-change events and reports to the owner only what
 * changed since the last report. Start opens and subscribes the descriptor and launches Loop; Loop
 * polls, dequeues one event at a time and passes it to classifyAndNotify, which queries the device
 * and compares the answer with mSignalState and the last size. The event itself is just a trigger,
 * its contents beyond the type being ignored. Stop undoes Start and closes the descriptor after
 * the join, because Loop uses it until then.
 */
#include "app/media/source_change_listener.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/media/thread_scheduling.h"
#include "common/device_path.h"
#include "platform/v4l2/v4l2.h"
#include "protocol/base/sync.h"

std::atomic<int> SourceChangeListener::sPollMs{kDefaultPollMs};

void SourceChangeListener::Reset() { sPollMs = kDefaultPollMs; }

namespace {

// The watcher whose thread is the current one, if any.
thread_local const SourceChangeListener* tWatcher = nullptr;

std::string Mapped(const std::string& path) { return !path.empty() && path[0] == '/' ? kivo::DevicePath(path) : path; }

// Start and Stop build the same request here, since unsubscribing has to name the type and id that
// were subscribed. The zeroed rest means id 0 and no flags, so no initial event is asked for.
v4l2_event_subscription SourceChangeSubscription() {
    v4l2_event_subscription sub;
    std::memset(&sub, 0, sizeof(sub));
    sub.type = V4L2_EVENT_SOURCE_CHANGE;
    return sub;
}

}  // namespace

// The quotient is cut, not rounded: 1080p with a total of 2200 x 1125 is 2,475,000 pixels, so a
// clock of 148,500,000 gives 60, while 148,351,648 (59.94) gives 59.
unsigned SourceChangeListener::FrameRateOf(const v4l2_bt_timings& bt) {
    // 64-bit sums: the driver's values are not trusted to stay small.
    const uint64_t totalWidth = uint64_t{bt.width} + bt.hfrontporch + bt.hsync + bt.hbackporch;
    const uint64_t totalHeight = uint64_t{bt.height} + bt.vfrontporch + bt.vsync + bt.vbackporch;
    if (totalWidth == 0 || totalHeight == 0) return 0;
    // Each sum can exceed 32 bits, so their product can exceed 64; dividing first detects that
    // without overflowing. The true quotient would be below 1 there, hence 0.
    if (totalWidth > UINT64_MAX / totalHeight) return 0;  // a frame larger than any clock
    const uint64_t fps = bt.pixelclock / (totalWidth * totalHeight);
    return fps > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(fps);
}

SourceChangeListener::SourceChangeListener() = default;

SourceChangeListener::~SourceChangeListener() { Stop(); }

void SourceChangeListener::SetSubdevPath(const std::string& path) {
    if (!path.empty()) mSubdevPath = path;
}

void SourceChangeListener::SetPaths(const std::string& videoPath, const std::string& subdevPath) {
    (void)videoPath;  // the bridge reports on its sub-device only
    SetSubdevPath(subdevPath);
}

// Compares the thread-local mark rather than mThread's id, so it needs no lock while another
// thread is starting or joining mThread.
bool SourceChangeListener::OnWatcherThread() const { return tWatcher == this; }

bool SourceChangeListener::Start() {
    std::lock_guard<std::mutex> lock(mControl);
    if (mRunning.load()) return true;
    if (mThread.joinable()) mThread.join();  // not running, so it has ended or is ending
    const std::string path = Mapped(mSubdevPath);
    const int fd = kivo::v4l2::Open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "[SrcListen] open %s: %s\n", mSubdevPath.c_str(), std::strerror(errno));
        return false;
    }
    v4l2_event_subscription sub = SourceChangeSubscription();
    if (kivo::v4l2::Ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
        std::fprintf(stderr, "[SrcListen] VIDIOC_SUBSCRIBE_EVENT: %s\n", std::strerror(errno));
        kivo::v4l2::Close(fd);
        return false;
    }
    // All of this is set before the launch: Loop reads mFd at once and would end immediately on a
    // cleared mRunning. kUnknown matches neither state, so the first event whose queries succeed
    // is reported, whichever way it falls.
    mFd = fd;
    mSignalState = kUnknown;
    mLastWidth = 0;
    mLastHeight = 0;
    mRunning.store(true);
    if (!VXP::ThreadLauncher::start(mThread, [this] { Loop(); })) {
        std::fprintf(stderr, "[SrcListen] no watcher thread\n");
        mRunning.store(false);
        kivo::v4l2::Ioctl(fd, VIDIOC_UNSUBSCRIBE_EVENT, &sub);
        kivo::v4l2::Close(fd);
        mFd = -1;
        return false;
    }
    kivo::SetThreadName(mThread, "SrcListen");
    return true;
}

void SourceChangeListener::Stop() {
    // Tested before mControl is taken: another thread's Stop may hold that lock while joining this
    // very thread, and waiting for it here would deadlock both.
    if (OnWatcherThread()) {
        std::fprintf(stderr, "[SrcListen] Stop from a notification refused\n");
        return;
    }
    std::lock_guard<std::mutex> lock(mControl);
    if (!mRunning.load() && !mThread.joinable()) return;
    mRunning.store(false);
    if (mFd >= 0) {
        v4l2_event_subscription sub = SourceChangeSubscription();
        kivo::v4l2::Ioctl(mFd, VIDIOC_UNSUBSCRIBE_EVENT, &sub);
    }
    if (mThread.joinable()) mThread.join();
    if (mFd >= 0) {
        kivo::v4l2::Close(mFd);
        mFd = -1;
    }
}

void SourceChangeListener::Loop() {
    tWatcher = this;
    while (mRunning.load()) {
        pollfd p;
        p.fd = mFd;
        // V4L2 signals pending events as POLLPRI, not as readable data.
        p.events = POLLPRI;
        p.revents = 0;
        const int n = kivo::v4l2::Poll(&p, 1, sPollMs.load());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "[SrcListen] poll: %s\n", std::strerror(errno));
            break;
        }
        if (n == 0 || (p.revents & POLLPRI) == 0) continue;
        v4l2_event event;
        std::memset(&event, 0, sizeof(event));
        if (kivo::v4l2::Ioctl(mFd, VIDIOC_DQEVENT, &event) < 0) {
            if (errno == ENOENT) continue;  // nothing pending after all
            std::fprintf(stderr, "[SrcListen] DQEVENT: %s\n", std::strerror(errno));
            break;
        }
        if (event.type != V4L2_EVENT_SOURCE_CHANGE) continue;
        classifyAndNotify();
    }
    tWatcher = nullptr;
}

void SourceChangeListener::classifyAndNotify() {
    int stable = 0;
    // A failed query leaves mSignalState as it was, so the next event is still compared with the
    // last state that was reported.
    if (kivo::v4l2::Ioctl(mFd, kivo::v4l2::kGetSignalStableStatus, &stable) < 0) {
        std::fprintf(stderr, "[SrcListen] GET_SIGNAL_STABLE_STATUS: %s\n", std::strerror(errno));
        return;
    }
    if (stable == 0) {
        if (mSignalState == kNoSignal) return;
        mSignalState = kNoSignal;
        if (onSignalLost) onSignalLost();
        return;
    }
    v4l2_dv_timings timings;
    std::memset(&timings, 0, sizeof(timings));
    if (kivo::v4l2::Ioctl(mFd, VIDIOC_G_DV_TIMINGS, &timings) < 0) {
        std::fprintf(stderr, "[SrcListen] G_DV_TIMINGS: %s\n", std::strerror(errno));
        return;
    }
    const v4l2_bt_timings& bt = timings.bt;
    // Sizes beyond an int are not a picture; they are clamped, not wrapped.
    const int width = bt.width > INT32_MAX ? INT32_MAX : static_cast<int>(bt.width);
    const int height = bt.height > INT32_MAX ? INT32_MAX : static_cast<int>(bt.height);
    const unsigned rate = FrameRateOf(bt);
    const int fps = rate > INT32_MAX ? INT32_MAX : static_cast<int>(rate);
    if (mSignalState == kStable) {
        // A new frame rate at an unchanged size is not reported: 1920x1080 going from 60 to 30
        // ends here.
        if (width == mLastWidth && height == mLastHeight) return;
        const int oldWidth = mLastWidth, oldHeight = mLastHeight;
        mLastWidth = width;
        mLastHeight = height;
        if (onResolutionChanged) onResolutionChanged(oldWidth, oldHeight, width, height, fps);
        return;
    }
    // Reached from kUnknown or kNoSignal. A signal that returns with its former size is therefore
    // still announced as present, and the stored size becomes the base for later comparisons.
    mSignalState = kStable;
    mLastWidth = width;
    mLastHeight = height;
    if (onSignalPresent) onSignalPresent(width, height, fps);
}
