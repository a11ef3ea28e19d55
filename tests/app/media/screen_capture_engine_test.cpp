// The capture pump on the media-kit stand-in: pacing, overwrite and empty
// ticks read from the engine's own lines, call times and records from the
// stand-in's log, frames out from its leak counters.
#include "app/media/screen_capture_engine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/syslog.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/wait.h"

namespace {

namespace mk = kivo::mediakit;
using namespace std::chrono;

#ifdef KIVO_UNDER_EMULATOR
constexpr double kTolerance = 0.6;  // emulated threads wake late and run slowly
constexpr int kRunMs = 2000;
constexpr double kLateWakePeriods = 1.0;  // a loaded emulator wakes a thread tens of ms late
constexpr double kPhaseJitter = 0.3;       // share of ticks that may overwrite or come empty at equal rates
#else
constexpr double kTolerance = 0.35;
// At 30 fps this is 36 ticks of the dispatch loop, the base for the expected counts.
constexpr int kRunMs = 1200;
constexpr double kLateWakePeriods = 0.0;
constexpr double kPhaseJitter = 0.15;
#endif

constexpr int kW = 320, kH = 192;

// The pump's counters as read back from the lines its two loops log on exit. A flag is true only
// if that loop's line was found and its fields could be parsed, so zero counts can be told from a
// missing line.
struct Totals {
    unsigned long long got = 0, dropped = 0, sent = 0, empty = 0, fails = 0;
    bool captureExit = false, dispatchExit = false;
};

// Runs the capture engine without the encoder class: the fixture creates VENC channel 0 itself on
// the null back end and takes the encoded streams out on a thread of its own.
class ScreenCapturePump : public ::testing::Test {
protected:
    void SetUp() override {
        mk::Reset();
        // The sink is called on whichever thread logs, including the pump's, so lines_ is touched
        // only under mutex_.
        kivo::SetSyslogSinkForTesting([this](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
        mk::SetVencBackend(mk::VencBackend::kNull);
        MkVencChnAttr a = {};
        a.venc.codec = MK_CODEC_H264;
        a.venc.picWidth = a.venc.virWidth = kW;
        a.venc.picHeight = a.venc.virHeight = kH;
        a.venc.streamBufCount = 5;
        a.rc.gop = 2048;
        ASSERT_EQ(0, RK_MPI_VENC_CreateChn(0, &a));
        MkVencRecvParam recv = {-1};
        ASSERT_EQ(0, RK_MPI_VENC_StartRecvFrame(0, &recv));
        // Takes finished streams out of the channel, which has just five stream buffers, so that
        // submissions are not held up by a full encoder. The short wait in GetStream lets the loop
        // look at draining_ again soon.
        drain_ = std::thread([this] {
            drainTid_ = static_cast<int>(syscall(SYS_gettid));
            while (draining_) {
                MkVencPack pack;
                MkVencStream stream = {&pack, 1, 0};
                if (RK_MPI_VENC_GetStream(0, &stream, 20) == 0) RK_MPI_VENC_ReleaseStream(0, &stream);
            }
        });
        // The thread id must be known before a test runs, since EngineCalls() uses it to leave out
        // the drain's calls; 0 means the thread has not started yet.
        ASSERT_TRUE(kivo_test::WaitUntil([this] { return drainTid_.load() != 0; }));
    }

    // The drain is joined before mk::Reset() because it calls into the kit's channel. The sink is
    // removed because it captures this fixture, and the engine's Reset undoes the intervals that
    // single tests shorten.
    void TearDown() override {
        draining_ = false;
        drain_.join();
        ScreenCaptureEngine::Reset();
        kivo::SetSyslogSinkForTesting(nullptr);
        mk::Reset();
    }

    void SetViRate(int fps) {
        mk::ViSource s;
        s.fps = fps;
        mk::SetViSource(s);
    }

    void ClearLines() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

    // Returns a copy, so callers can search the lines without holding the lock while engine
    // threads go on logging.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // Counts matching lines, not matches: a line that holds the part twice counts once.
    size_t Count(const std::string& part) {
        size_t n = 0;
        for (const std::string& l : Lines()) n += l.find(part) != std::string::npos;
        return n;
    }

    bool Has(const std::string& part) { return Count(part) > 0; }

    // Calls of everything but the fixture's own stream drain, which goes on.
    size_t EngineCalls() {
        size_t n = 0;
        for (const mk::CallRecord& r : mk::CallLog()) n += r.tid != drainTid_.load();
        return n;
    }

    // Parses from the place where the text is found, so a prefix on the line does not matter. If
    // several engines have logged, the last line of each kind wins, which is why tests that loop
    // over cases call ClearLines() first.
    Totals ExitTotals() {
        Totals t;
        for (const std::string& l : Lines()) {
            const size_t c = l.find("CaptureLoop exit (");
            if (c != std::string::npos) {
                t.captureExit = std::sscanf(l.c_str() + c, "CaptureLoop exit (got=%llu dropped=%llu)", &t.got, &t.dropped) == 2;
            }
            const size_t d = l.find("DispatchLoop exit (");
            if (d != std::string::npos) {
                t.dispatchExit = std::sscanf(l.c_str() + d, "DispatchLoop exit (sent=%llu empty=%llu fails=%llu)", &t.sent,
                                             &t.empty, &t.fails) == 3;
            }
        }
        return t;
    }

    void InitEngine(ScreenCaptureEngine& e, int fps = 30) {
        e.SetCapturePars(kW, kH, fps);
        ASSERT_TRUE(e.Init());
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<bool> draining_{true};
    std::atomic<int> drainTid_{0};
    std::thread drain_;
};

// The band is relative plus a fixed slack: expecting 36 with a slack of 2 accepts 21.4 to 50.6 at
// a tolerance of 0.35. For an expected 0 the relative part vanishes and the slack alone is the
// upper bound.
void ExpectNear(double expected, unsigned long long actual, double slack, const std::string& what) {
    EXPECT_GE(static_cast<double>(actual), expected * (1 - kTolerance) - slack) << what;
    EXPECT_LE(static_cast<double>(actual), expected * (1 + kTolerance) + slack) << what;
}

TEST_F(ScreenCapturePump, SourceRatesAgainstAThirtyFpsTarget) {
    // The mailbox holds one frame and the pump ticks 30 times a second. A 60 fps source therefore
    // overwrites every second frame, while a 15 fps source leaves every second tick without one.
    const struct {
        int viFps;
        double sentPerSecond, droppedPerSecond, emptyPerSecond;
    } cases[] = {{60, 30, 30, 0}, {30, 30, 0, 0}, {15, 15, 0, 15}};
    for (const auto& c : cases) {
        ClearLines();
        SetViRate(c.viFps);
        ScreenCaptureEngine e;
        InitEngine(e);
        // Half a period between the source's timetable and the pump's: with
        // equal rates in phase every tick would race the frame it waits for.
        std::this_thread::sleep_for(microseconds(16666));
        e.Start();
        std::this_thread::sleep_for(milliseconds(kRunMs));
        EXPECT_TRUE(e.Stop());
        // Read only after Stop, when both loops must have logged their exit lines; the next line
        // fails if either is missing.
        const Totals t = ExitTotals();
        ASSERT_TRUE(t.captureExit && t.dispatchExit) << c.viFps;
        const double seconds = kRunMs / 1000.0;
        const std::string what = std::to_string(c.viFps) + " fps source";
        // Phase jitter between two equal rates makes a few overwrites and empty ticks.
        const double jitter = kPhaseJitter * 30 * seconds;
        ExpectNear(c.viFps * seconds, t.got, 2, what + ": got");
        ExpectNear(c.sentPerSecond * seconds, t.sent, 2, what + ": sent");
        ExpectNear(c.droppedPerSecond * seconds, t.dropped, jitter, what + ": overwritten");
        ExpectNear(c.emptyPerSecond * seconds, t.empty, jitter, what + ": empty ticks");
        EXPECT_EQ(0u, t.fails) << what;
        // An overwritten frame can never be sent, so with 72 got and 35 dropped at most 37 may be
        // sent. Any more would mean that a frame went out twice.
        EXPECT_LE(t.sent, t.got - t.dropped) << what << ": a frame sent twice";
        // Checked before Uninit: Stop alone has to give back every frame taken from the VI
        // channel.
        EXPECT_EQ(0, mk::Leaks().viFrames) << what;
        e.Uninit();
    }
}

TEST_F(ScreenCapturePump, NoSignalOnlyTimesOutAndReportsNothing) {
    // Shortened so that the 400 ms run spans about eight report intervals and twenty capture
    // timeouts. Missing report lines then mean that nothing was reported, not that no report was
    // due yet.
    ScreenCaptureEngine::sReportIntervalMs = 50;
    ScreenCaptureEngine::sCaptureTimeoutMs = 20;
    mk::ViSource s;
    s.mode = mk::ViMode::kNoSignal;
    mk::SetViSource(s);
    ScreenCaptureEngine e;
    InitEngine(e);
    e.Start();
    std::this_thread::sleep_for(milliseconds(400));
    e.Stop();
    EXPECT_FALSE(Has("Capture: got="));
    EXPECT_FALSE(Has("Dispatch: sent="));
    const Totals t = ExitTotals();
    EXPECT_EQ(0u, t.got);
    EXPECT_EQ(0u, t.sent);
    // About twelve ticks fall into 400 ms; three are enough to show that the dispatch loop keeps
    // its timetable without frames.
    EXPECT_GE(t.empty, 3u);
    EXPECT_GE(mk::CallLog("RK_MPI_VI_GetChnFrame").size(), 5u) << "the capture thread keeps asking";
}

TEST_F(ScreenCapturePump, ReportsComeAtTheirIntervalOnlyWithFrames) {
    ScreenCaptureEngine::sReportIntervalMs = 100;
    SetViRate(60);
    ScreenCaptureEngine e;
    InitEngine(e);
    e.Start();
    std::this_thread::sleep_for(milliseconds(kRunMs));
    e.Stop();
    // Twelve reports are expected in 1200 ms at one per 100 ms. The 60 fps source makes sure that
    // frames arrive in each interval, as a report needs them.
    const double reports = kRunMs / 100.0;
    ExpectNear(reports, Count("Capture: got="), 2, "capture reports");
    ExpectNear(reports, Count("Dispatch: sent="), 2, "dispatch reports");
}

TEST_F(ScreenCapturePump, PeriodFromTheFrameRate) {
    // The period is 1,000,000 us divided by the rate and rounded down: 60 gives 16666 and 7 gives
    // 142857. Zero and negative rates fall back to 30.
    const struct {
        int fps;
        const char* start;
    } cases[] = {{0, "DispatchLoop start (target 30 fps, period 33333 us)"},
                 {-5, "DispatchLoop start (target 30 fps, period 33333 us)"},
                 {30, "DispatchLoop start (target 30 fps, period 33333 us)"},
                 {60, "DispatchLoop start (target 60 fps, period 16666 us)"},
                 {7, "DispatchLoop start (target 7 fps, period 142857 us)"}};
    SetViRate(60);
    for (const auto& c : cases) {
        ClearLines();
        ScreenCaptureEngine e;
        InitEngine(e);
        // Set after Init, which refuses a rate of 0, so the fallback can only be reached this way.
        e.SetFramePerSecond(c.fps);
        e.Start();
        std::this_thread::sleep_for(milliseconds(20));
        e.Stop();
        EXPECT_TRUE(Has(c.start)) << c.fps;
        // This line shows the rate as it was set, even 0 or -5, while the DispatchLoop line above
        // shows the rate in use.
        EXPECT_TRUE(Has("Capture pump started (VI{8,0} -> VENC{0,0}), target " + std::to_string(c.fps) +
                        " fps, pinned CPU 1"))
            << c.fps;
    }
}

TEST_F(ScreenCapturePump, AStalledSubmissionIsNotFollowedByABurst) {
    constexpr int kStallMs = 300, kRun = 1200;  // the stall spans nine periods
    SetViRate(60);
    ScreenCaptureEngine e;
    InitEngine(e);
    e.Start();
    std::this_thread::sleep_for(milliseconds(200));
    mk::InjectStall("RK_MPI_VENC_SendFrame", kStallMs, 1);
    std::this_thread::sleep_for(milliseconds(kRun - 200));
    e.Stop();
    const auto sends = mk::CallLog("RK_MPI_VENC_SendFrame");
    // sends.size() means "not found". The stalled call is recognised by its length, at least
    // 295,000 us, with 5 ms allowed for timer differences.
    size_t stalled = sends.size();
    for (size_t i = 0; i < sends.size(); ++i) {
        if (sends[i].endUs - sends[i].startUs >= (kStallMs - 5) * 1000u) {
            stalled = i;
            break;
        }
    }
    ASSERT_LT(stalled + 2, sends.size()) << "the stalled call and a few after it";
    // The tick that fell due during the stall follows at once, then a new
    // timetable starts from it: the next submission waits about a period.
    const uint64_t period = 33333;
    // Must start within one period of the stall's end, 33,333 us; under the emulator the limit is
    // doubled for late wake-ups.
    EXPECT_LT(sends[stalled + 1].startUs - sends[stalled].endUs, period * (1 + kLateWakePeriods)) << "the overdue tick";
    EXPECT_GE(sends[stalled + 2].startUs - sends[stalled + 1].endUs, period / 2) << "no catch-up";
    // Catching up would also run the missed ticks (empty: the mailbox holds
    // one frame), so the run would count about as many ticks as without a stall.
    const Totals t = ExitTotals();
    const double withoutStall = kRun * 1000.0 / period;
    // 1200 ms hold 36 periods and the stall covers nine. The limit of 36 - 4.5 = 31.5 lies between
    // a loop that skips the missed ticks (about 28) and one that catches up on them (about 36).
    EXPECT_LE(static_cast<double>(t.sent + t.empty + t.fails), withoutStall - kStallMs * 1000.0 / period / 2)
        << "sent " << t.sent << " empty " << t.empty;
    for (const auto& r : sends) EXPECT_EQ(0, r.result);
}

TEST_F(ScreenCapturePump, StopReleasesTheWaitingFrameAndASecondStopDoesNothing) {
    SetViRate(200);
    ScreenCaptureEngine e;
    // A one-second period: the stop comes long before the first tick, so the
    // captured frame still waits in the mailbox, however late threads wake.
    InitEngine(e, 1);
    e.Start();
    // With two frames delivered and no tick yet, the second has to overwrite the first, so the
    // test covers the release of an overwritten frame as well as of the waiting one.
    ASSERT_TRUE(kivo_test::WaitUntil([] { return mk::ViStats(8, 0).delivered >= 2; }));
    EXPECT_TRUE(e.IsCapturabled());
    e.Stop();
    EXPECT_FALSE(e.IsCapturabled());
    EXPECT_TRUE(e.IsThreadLive()) << "still initialised";
    const Totals t = ExitTotals();
    // What was got but neither overwritten, sent nor failed is still in the mailbox: 5 got, 4
    // dropped and 0 sent leave 1.
    EXPECT_EQ(1u, t.got - t.dropped - t.sent - t.fails) << "the frame waiting at the stop";
    EXPECT_EQ(0, mk::Leaks().viFrames);
    EXPECT_EQ(t.got, mk::ViStats(8, 0).delivered);
    // The equal count rules out a double release, which the leak counter above might not show by
    // itself.
    EXPECT_EQ(t.got, mk::CallLog("RK_MPI_VI_ReleaseChnFrame").size()) << "each frame released once";
    EXPECT_EQ(1u, Count("Capture pump stopped"));
    const size_t before = Lines().size();
    // Counted without the fixture's drain, whose calls continue and would change the number
    // between the two readings.
    const size_t calls = EngineCalls();
    e.Stop();
    EXPECT_EQ(before, Lines().size());
    EXPECT_EQ(calls, EngineCalls());
}

TEST_F(ScreenCapturePump, DeviceSetUpOnlyWhenNotConfiguredAndEnabled) {
    const struct {
        const char* what;
        bool preconfigured;
    } cases[] = {{"fresh device", false}, {"configured and enabled elsewhere", true}};
    for (const auto& c : cases) {
        mk::Reset();
        ClearLines();
        if (c.preconfigured) {
            MkViDevAttr attr = {};
            ASSERT_EQ(0, RK_MPI_VI_SetDevAttr(8, &attr));
            ASSERT_EQ(0, RK_MPI_VI_EnableDev(8));
            // Drops the test's own set-up calls, so the counts below are those of the engine's
            // Init.
            mk::ClearCallLog();
        }
        ScreenCaptureEngine e;
        InitEngine(e);
        for (const char* call : {"RK_MPI_VI_SetDevAttr", "RK_MPI_VI_EnableDev", "RK_MPI_VI_SetDevBindPipe"}) {
            EXPECT_EQ(c.preconfigured ? 0u : 1u, mk::CallLog(call).size()) << c.what << ": " << call;
        }
        EXPECT_EQ(c.preconfigured, Has("RK_MPI_VI_SetDevAttr already with Dev Id 8")) << c.what;
        EXPECT_EQ(c.preconfigured, Has("RK_MPI_VI_GetDevIsEnable Already with Dev Id 8")) << c.what;
        if (!c.preconfigured) {
            MkViDevBindPipe bind = {};
            ASSERT_TRUE(mk::LastRecord("RK_MPI_VI_SetDevBindPipe", &bind));
            EXPECT_EQ(8u, bind.pipeCount) << "kept as given: {8, 8}";
            EXPECT_EQ(8, bind.pipeIds[0]);
        }
        // Uninit and Init again: the device is used as it is.
        e.Uninit();
        // Cleared after Uninit, so the log holds just the second Init. Finding no set-up calls
        // there shows that Uninit leaves the device configured.
        mk::ClearCallLog();
        ASSERT_TRUE(e.Init());
        EXPECT_TRUE(mk::CallLog("RK_MPI_VI_SetDevAttr").empty()) << c.what;
        EXPECT_TRUE(mk::CallLog("RK_MPI_VI_SetDevBindPipe").empty()) << c.what;
        e.Uninit();
    }
}

TEST_F(ScreenCapturePump, ChannelAttributesAsSet) {
    ScreenCaptureEngine e;
    e.SetCapturePars(kW, kH, 30);
    e.SetCapturePars(0, 1080, 30);  // refused: the previous values stay
    ASSERT_TRUE(e.Init());
    EXPECT_TRUE(Has("The Capture Parameter is not Invalid"));
    MkViChnAttr a;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VI_SetChnAttr", &a));
    const auto calls = mk::CallLog("RK_MPI_VI_SetChnAttr");
    // Exactly one call, so the record read above is the engine's only setting of the channel and
    // no later call has replaced it.
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(8, calls[0].a) << "the device id is the pipe";
    EXPECT_EQ(0, calls[0].b);
    EXPECT_EQ(static_cast<uint32_t>(kW), a.size.width);
    EXPECT_EQ(static_cast<uint32_t>(kH), a.size.height);
    EXPECT_EQ(MK_FMT_YUV420SP, a.pixelFormat);
    EXPECT_EQ(0, a.dynamicRange + a.videoFormat + a.compressMode + a.mirror + a.flip);
    EXPECT_EQ(4u, a.depth);
    EXPECT_EQ(0, a.frameRate.srcFrameRate);
    EXPECT_EQ(0, a.frameRate.dstFrameRate);
    EXPECT_EQ(4u, a.ispOpt.bufCount);
    EXPECT_EQ(0u, a.ispOpt.bufSize);
    EXPECT_EQ(0, a.ispOpt.captureType);
    EXPECT_EQ(MK_VI_MEMORY_MMAP, a.ispOpt.memoryType);
    EXPECT_STREQ("/dev/video0", a.ispOpt.entityName);
    EXPECT_EQ(1, a.ispOpt.useKitV4l2);
    EXPECT_TRUE(Has("VI channel enabled (Dev=8, Chn=0, Res=320x192)"));
    EXPECT_TRUE(Has("ScreenCaptureEngine Init OK (320x192 @ 30fps target) \u2014 non-bind pump mode (VI -> userspace -> VENC)"));
}

TEST_F(ScreenCapturePump, InitRefusalsAndKitFailures) {
    ScreenCaptureEngine idle;
    // Start on an engine that was never initialised logs a line and starts no pump.
    idle.Start();
    EXPECT_TRUE(Has("BindToVenc: pipeline not initialized"));
    EXPECT_FALSE(idle.IsCapturabled());

    // The two failures are treated differently: a SYS_Init error is logged and Init goes on, as
    // the kit may already be up, while a SetChnAttr error makes Init fail.
    mk::InjectResult("RK_MPI_SYS_Init", static_cast<int32_t>(0xA0028012u));
    mk::InjectResult("RK_MPI_VI_SetChnAttr", static_cast<int32_t>(0xA0088003u));
    ScreenCaptureEngine e;
    e.SetCapturePars(kW, kH, 30);
    EXPECT_FALSE(e.Init());
    EXPECT_TRUE(Has("RK_MPI_SYS_Init returned 0xa0028012 (probably already inited)"));
    EXPECT_TRUE(Has("RK_MPI_VI_SetChnAttr Failed! Ret = 0xA0088003 because Illegal parameter"));
    EXPECT_TRUE(Has("vi_chn_init failed"));
    EXPECT_FALSE(e.IsThreadLive());
    // A failed Init leaves the object able to try again; after a successful one, a further Init is
    // refused until Uninit.
    ASSERT_TRUE(e.Init());
    EXPECT_FALSE(e.Init());
    EXPECT_TRUE(Has("Already initialized (call Uninit first to reconfigure)"));
    SetViRate(60);
    EXPECT_TRUE(e.BindToVenc(0));
    // Binding again while the pump runs still returns true; it logs a line and leaves the running
    // pump as it is.
    EXPECT_TRUE(e.BindToVenc(0));
    EXPECT_TRUE(Has("BindToVenc: pump already running"));
    // Called without Stop while the pump is running, so Uninit has to end the pump and release its
    // frames itself.
    e.Uninit();
    EXPECT_TRUE(Has("Uninit Over"));
    EXPECT_EQ(0, mk::Leaks().viFrames);

    ScreenCaptureEngine bad;
    bad.SetFramePerSecond(0);
    EXPECT_FALSE(bad.Init());
    EXPECT_TRUE(Has("Resolution or FramePerSecond is not initial"));
    // The engine above has left device 8 enabled, and Init skips EnableDev for such a device.
    // Without this reset the injected failure would not be met.
    mk::Reset();
    mk::InjectResult("RK_MPI_VI_EnableDev", static_cast<int32_t>(0xA0088010u));
    ScreenCaptureEngine noDev;
    noDev.SetCapturePars(kW, kH, 30);
    EXPECT_FALSE(noDev.Init()) << "the channel needs the device";
    EXPECT_TRUE(Has("RK_MPI_VI_EnableDev Failed! Ret = 0xA0088010 with Dev Id 8 because System not ready"));
}

TEST_F(ScreenCapturePump, BothPumpThreadsRunOnCpuOne) {
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
    // Pinning can only be observed if the process may use CPU 1, which a container or a
    // single-core host can prevent.
    if (!CPU_ISSET(1, &allowed)) GTEST_SKIP() << "CPU 1 is not available to this process";
    SetViRate(60);
    ScreenCaptureEngine e;
    InitEngine(e);
    e.Start();
    std::this_thread::sleep_for(milliseconds(300));
    const auto gets = mk::CallLog("RK_MPI_VI_GetChnFrame");
    const auto sends = mk::CallLog("RK_MPI_VENC_SendFrame");
    ASSERT_FALSE(gets.empty());
    ASSERT_FALSE(sends.empty());
    // Capture and submission must come from two threads, or the loop below would check the same
    // one twice.
    EXPECT_NE(gets.back().tid, sends.back().tid);
    for (int tid : {gets.back().tid, sends.back().tid}) {
        // Asked while the pump is still running: the ids come from the call log, and after Stop
        // the threads they name would be gone.
        cpu_set_t set;
        ASSERT_EQ(0, sched_getaffinity(tid, sizeof(set), &set)) << tid;
        // One CPU in the set and that one being CPU 1 together mean pinned; membership alone would
        // also hold for an unpinned thread.
        EXPECT_EQ(1, CPU_COUNT(&set)) << tid;
        EXPECT_TRUE(CPU_ISSET(1, &set)) << tid;
    }
    e.Stop();
}

}  // namespace
