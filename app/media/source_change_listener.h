#pragma once
// SourceChangeListener: watches the HDMI/DP bridge's V4L2 sub-device
// ("/dev/v4l-subdev2", a device path) for source-change events and turns each
// into at most one of three notifications: the signal was lost, a stable
// signal is present (size, frame rate), or the size changed while the signal
// stayed stable (old size, new size, frame rate). Errors go to standard error
// with the "[SrcListen] " prefix; only Start's result reaches the owner.
//
// Threads. The owner assigns the three callbacks while the watcher is
// stopped (the source engine does it in its constructor). Start and Stop may
// be called from any thread; they are serialised against each other. One
// watcher thread polls the descriptor (a shortenable time-out, so a cleared
// run flag is seen within one poll), dequeues events and runs the callbacks,
// one at a time. A callback may take the owner's locks, so Stop (which joins
// the thread) must not be called with a lock that a callback waits for; a
// Stop called from a callback itself is refused (the thread cannot join
// itself) and the watcher keeps running. A poll or dequeue error ends the
// thread early; the watcher then stays formally started, silent, until Stop.
//
// All device access goes through the V4L2 seam (platform/v4l2).
#include <linux/videodev2.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class SourceChangeListener {
public:
    static constexpr const char* kDefaultSubdevPath = "/dev/v4l-subdev2";

    // The poll time-out of the watcher thread (shortenable; tests call Reset()).
    static constexpr int kDefaultPollMs = 500;
    static std::atomic<int> sPollMs;
    static void Reset();

    // Frames per second of DV timings: the pixel clock over the total frame
    // (active plus porches and sync, both ways), 0 when that total is 0.
    static unsigned FrameRateOf(const v4l2_bt_timings& bt);

    SourceChangeListener();
    ~SourceChangeListener();
    SourceChangeListener(const SourceChangeListener&) = delete;
    SourceChangeListener& operator=(const SourceChangeListener&) = delete;

    // An empty path keeps the current one. Take effect at the next Start.
    void SetSubdevPath(const std::string& path);
    void SetPaths(const std::string& videoPath, const std::string& subdevPath);

    // Opens and subscribes, then starts the thread; true when running (also
    // when it was already). No status is read here: the first notification
    // comes with the first event.
    bool Start();
    // Clears the run flag, unsubscribes, joins the thread, closes.
    void Stop();

    std::function<void()> onSignalLost;
    std::function<void(int width, int height, int fps)> onSignalPresent;
    std::function<void(int oldWidth, int oldHeight, int width, int height, int fps)> onResolutionChanged;

private:
    enum SignalState { kUnknown = -1, kNoSignal = 0, kStable = 1 };

    void Loop();
    void classifyAndNotify();
    bool OnWatcherThread() const;

    std::string mSubdevPath = kDefaultSubdevPath;
    std::mutex mControl;  // serialises Start and Stop
    std::atomic<bool> mRunning{false};
    std::thread mThread;
    // Written by Start before the thread starts, then by the thread alone;
    // Stop reads them after the join.
    int mFd = -1;
    int mSignalState = kUnknown;
    int mLastWidth = 0;
    int mLastHeight = 0;
};
