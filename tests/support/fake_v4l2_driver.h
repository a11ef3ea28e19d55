#pragma once
// A scripted V4L2 sub-device behind the kivo::v4l2 seam, for the source-change
// watcher and the gadget library's tests. Install() routes the seam here (one
// driver at a time); the destructor restores libc. Any thread may script it
// while the code under test polls: every member takes the driver's lock.
//
// Script: QueueSourceChange(stable, timings) appends a source-change event and
// makes that the device's state from the moment it is dequeued (stable status
// and DV timings then answer with it). FailNext(request, errno, count) makes
// the next calls of an ioctl request (or kPoll / kOpen / kClose) fail.
// Accounting: opens, closes, double closes, subscriptions.
#include <linux/videodev2.h>
#include <poll.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "support/scripted_failures.h"

namespace kivo_test {

// DV timings the driver reports (1080p60 by default).
struct FakeV4l2Timings {
    unsigned width = 1920, height = 1080;
    unsigned long long pixelClock = 148500000;
    unsigned hfront = 88, hsync = 44, hback = 148, vfront = 4, vsync = 5, vback = 36;
};

class FakeV4l2Driver {
public:
    static constexpr unsigned long kOpen = 1, kPoll = 2, kClose = 3;  // pseudo requests for FailNext

    using Timings = FakeV4l2Timings;

    FakeV4l2Driver();
    ~FakeV4l2Driver();
    FakeV4l2Driver(const FakeV4l2Driver&) = delete;
    FakeV4l2Driver& operator=(const FakeV4l2Driver&) = delete;

    void Install();

    // Nodes that open() accepts (others: ENOENT).
    void AddNode(const std::string& path);
    void QueueSourceChange(bool stable, const Timings& timings = Timings());
    void QueueEvent(unsigned type);  // an event of another type
    void FailNext(unsigned long request, int error, int count = 1);

    int Opens() const;
    int Closes() const;
    int BadCloses() const;  // closes of descriptors not open
    int OpenDescriptors() const;
    bool Subscribed(unsigned type) const;
    int Polls() const;

private:
    static int Open(const char* path, int flags);
    static int Ioctl(int fd, unsigned long request, void* arg);
    static int Poll(struct pollfd* fds, nfds_t count, int timeoutMs);
    static int Close(int fd);

    int DoIoctl(int fd, unsigned long request, void* arg);
    int DoPoll(struct pollfd* fds, nfds_t count, int timeoutMs);

    struct Event {
        unsigned type;
        bool stable;
        Timings timings;
    };
    mutable std::mutex mMutex;
    std::condition_variable mCv;
    std::set<std::string> mNodes;
    std::set<int> mOpen;
    int mNextFd = 1000;
    int mOpens = 0, mCloses = 0, mBadCloses = 0, mPolls = 0;
    std::set<unsigned> mSubscribed;
    std::deque<Event> mEvents;
    bool mStable = false;
    Timings mTimings;
    unsigned mSequence = 0;
    ScriptedFailures mFailures;
};

}  // namespace kivo_test
