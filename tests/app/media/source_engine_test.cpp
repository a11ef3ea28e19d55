// The source engine with a recording subclass over the kit stand-in: the
// stream state machine and what reaches the subclass, Init and its failures,
// reconfiguration and its recovery, source events, the bounded stop, the
// life-cycle mutex under racing callers, debug dumps, statistics and the
// thumbnail path.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/command_runner.h"
#include "recording_engine.h"
#include "support/h264_nal.h"
#include "support/kit_leaks.h"
#include "support/media_readback.h"
#include "support/wait.h"

namespace {

namespace mk = kivo::mediakit;
using kivo_test::EngineTest;
using kivo_test::RecordingEngine;
using kivo_test::WaitUntil;

// Small enough to encode quickly, and both multiples of 16, so the picture is a whole number of
// H.264 macroblocks (20 x 12). A YUV 4:2:0 frame of it takes 320 * 192 * 3 / 2 = 92,160 bytes.
constexpr int kW = 320, kH = 192;
// What Init answers when one of its steps fails, and StopSource when the stream is stopped
// already.
constexpr int kFault = -1098;

// Counts since the log was last cleared, so callers either clear it first or compare two counts.
size_t Calls(const char* call) { return mk::CallLog(call).size(); }

// Waits until `n` more capture cycles of the bridge card have completed
// (each frame is handed to the engine before it is released).
bool AudioFramesPass(size_t n) {
    // The cycle under way at the snapshot counts as the first, so a caller that needs whole cycles
    // after an operation lets one pass beforehand. The result is false when the wait times out.
    const size_t at = Calls("RK_MPI_AI_ReleaseFrame");
    return WaitUntil([&] { return Calls("RK_MPI_AI_ReleaseFrame") >= at + n; });
}

// Watches the encoder's own count, which also grows while the engine drops units. That lets a test
// wait for time to pass when no delivery is expected.
bool VideoUnitsEncoded(uint64_t n) {
    const uint64_t at = mk::VencStats(0).encoded;
    return WaitUntil([&] { return mk::VencStats(0).encoded >= at + n; });
}

using SourceEngineStates = EngineTest;

TEST_F(SourceEngineStates, WhatEachOperationLeadsToAndLetsThrough) {
    enum Op { kStart, kStop, kPause, kResume };
    // States are 0 stopped, 1 started, 2 paused. `keyFrames` is how many key frames the operation
    // itself asks for: one for a start or a resume, two for a start out of pause, none for a pause
    // or a stop. A pause holds back audio while video goes on. `line` is a log line that must
    // appear, or null where none is checked.
    const struct {
        const char* what;
        int from;
        Op op;
        int result, state;
        size_t keyFrames;
        bool video, audio;
        const char* line;
    } rows[] = {
        {"start from stopped", 0, kStart, 0, 1, 1, true, true, nullptr},
        {"start while started", 1, kStart, 0, 1, 1, true, true, "Start to STOP Work"},
        {"pause", 1, kPause, 0, 2, 0, true, false, nullptr},
        {"resume", 2, kResume, 0, 1, 1, true, true, nullptr},
        {"start while paused", 2, kStart, 0, 1, 2, true, true, nullptr},
        {"stop while started", 1, kStop, 0, 0, 0, false, false, "Stop STOP Work"},
        {"stop while paused", 2, kStop, 0, 0, 0, false, false, "Stop STOP Work"},
        {"stop while stopped", 0, kStop, kFault, 0, 0, false, false, "Already Stopped"},
    };
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    // Brings the engine to the state a row starts from. State 2 goes through 1, since a pause
    // needs a started stream, and a stopped engine is not stopped again, which would answer
    // kFault. The ASSERT leaves only the lambda.
    auto reach = [&](int state) {
        if (state == 0 && e.GetStreamState() != 0) e.StopSource(0);
        if (state >= 1 && e.GetStreamState() != 1) e.StartSource(0);
        if (state == 2) e.PauseSource(0);
        ASSERT_EQ(state, e.GetStreamState());
    };
    for (const auto& r : rows) {
        reach(r.from);
        // Cleared after `reach`, so that its own key-frame requests and stop lines are not counted
        // for the row.
        mk::ClearCallLog();
        log_.Clear();
        int result = 0;
        switch (r.op) {
        case kStart: result = e.StartSource(0); break;
        case kStop: result = e.StopSource(0); break;
        case kPause: result = e.PauseSource(0); break;
        case kResume: result = e.ResumeSource(0); break;
        }
        EXPECT_EQ(r.result, result) << r.what;
        EXPECT_EQ(r.state, e.GetStreamState()) << r.what;
        EXPECT_EQ(r.keyFrames, Calls("RK_MPI_VENC_RequestIDR")) << r.what;
        if (r.line != nullptr) {
            EXPECT_TRUE(log_.Has(r.line)) << r.what << ": " << r.line;
        }

        // Video: either more units arrive, or the listener drops them.
        const size_t video = e.VideoCount();
        if (r.video) {
            EXPECT_TRUE(e.WaitVideo(video + 3)) << r.what;
        } else {
            // Three fresh drop lines prove that the encoder still produces and the listener
            // refuses. Without them an unchanged video count could just mean that nothing was
            // encoded.
            const size_t drops = log_.Count("[VideoDataListener] Drop data for Stopping");
            EXPECT_TRUE(log_.WaitFor("[VideoDataListener] Drop data for Stopping", drops + 3)) << r.what;
            EXPECT_EQ(video, e.VideoCount()) << r.what;
        }
        // Audio: packets arrive, or frames keep coming and none is queued.
        const size_t audio = e.AudioCount();
        if (r.audio) {
            EXPECT_TRUE(e.WaitAudio(audio + 2)) << r.what;
        } else {
            ASSERT_TRUE(AudioFramesPass(1));  // one that may have passed the gate before the operation
            // Two counts, as audio goes through a queue: this one shows that no packet enters it,
            // and the delivered count that none left over from before comes out later.
            const uint64_t queued = e.Counters().audioPackets.GetCounter();
            const size_t delivered = e.AudioCount();
            ASSERT_TRUE(AudioFramesPass(2)) << r.what;
            EXPECT_EQ(queued, e.Counters().audioPackets.GetCounter()) << r.what;
            EXPECT_EQ(delivered, e.AudioCount()) << r.what;
        }
    }
    // Deliveries of a kind come on one thread, with the engine's meta record.
    const auto units = e.VideoUnits();
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(kW, units.back().meta.width);
    EXPECT_EQ(kH, units.back().meta.height);
    EXPECT_EQ(30, units.back().meta.frameRate);
    // The video record carries no stamp and no key-frame mark here. Audio packets do have stamps,
    // as the mute test shows.
    EXPECT_EQ(0u, units.back().meta.timeStamp);
    EXPECT_FALSE(units.back().meta.keyFrame);
}

TEST_F(SourceEngineStates, MuteDropsAudioOnly) {
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    ASSERT_EQ(0, e.StartSource(0));
    ASSERT_TRUE(e.WaitAudio(1));
    EXPECT_FALSE(e.GetMuteState());
    EXPECT_EQ(0, e.MuteSource(0));
    EXPECT_TRUE(e.GetMuteState());
    // Lets the frame go by that may have passed the mute check before MuteSource, so that it is
    // not counted below.
    ASSERT_TRUE(AudioFramesPass(1));
    const uint64_t queued = e.Counters().audioPackets.GetCounter();
    const size_t video = e.VideoCount();
    // Two whole capture cycles with an unchanged packet count: capture goes on while muted, and
    // the frames are dropped before the queue.
    ASSERT_TRUE(AudioFramesPass(2));
    EXPECT_EQ(queued, e.Counters().audioPackets.GetCounter());
    EXPECT_TRUE(e.WaitVideo(video + 2)) << "video goes on";
    EXPECT_EQ(0, e.UnmuteSource(0));
    const size_t audio = e.AudioCount();
    EXPECT_TRUE(e.WaitAudio(audio + 2));
    // Stamps of the kit's clock, rising.
    const auto packets = e.AudioPackets();
    // Strictly rising, across the muted stretch as well: the dropped frames leave a gap in the
    // stamps, not a step back.
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_GT(packets[i].meta.timeStamp, packets[i - 1].meta.timeStamp);
    // The result has the opposite sense of the stream operations: 1 when the kit took the request,
    // 0 when it failed.
    EXPECT_EQ(1, e.RequestKeyFrame(0));
    mk::InjectResult("RK_MPI_VENC_RequestIDR", static_cast<int32_t>(0xA0048012u));
    EXPECT_EQ(0, e.RequestKeyFrame(0));
}

using SourceEngineLife = EngineTest;

TEST_F(SourceEngineLife, InitFailuresNameTheirStep) {
    // Init goes through screen capture, audio capture, encoder and then the pump. Each row fails
    // one call of a step and names the first call of the next step, which must then be missing
    // from the log.
    const struct {
        const char* call;
        const char* line;
        const char* notReached;  // the next step's first call
    } cases[] = {
        {"RK_MPI_VI_SetChnAttr", "[SourceEngine] Screen Capture Init Failed", "RK_MPI_AI_SetPubAttr"},
        {"RK_MPI_AI_SetPubAttr", "[SourceEngine] Audio Capture Init Failed", "RK_MPI_VENC_CreateChn"},
        {"RK_MPI_VENC_CreateChn", "[SourceEngine] H264 Encoder Init Failed", "RK_MPI_VI_GetChnFrame"},
    };
    for (const auto& c : cases) {
        mk::Reset();
        // Reset clears the kit between rows, so the backend is chosen again. The null one will do,
        // as no row gets as far as an encoded picture.
        mk::SetVencBackend(mk::VencBackend::kNull);
        // A static member, so a value left by the row before would reach the new engine.
        AudioCaptureEngine::m_iChannelNum = 0;
        log_.Clear();
        RecordingEngine& e = Make(kW, kH);
        // Armed after Make, so that nothing the constructor calls can use up the failure.
        mk::InjectResult(c.call, static_cast<int32_t>(0xA0008003u));
        EXPECT_EQ(kFault, e.Init()) << c.call;
        EXPECT_TRUE(log_.Has(c.line)) << c.call;
        EXPECT_FALSE(e.IsInitialised()) << c.call;
        EXPECT_EQ(0u, Calls(c.notReached)) << c.call << ": nothing after the failing step";
        EXPECT_EQ(0u, Calls("RK_MPI_VENC_SendFrame")) << c.call << ": no pump";
        // Uninit must accept an engine whose Init failed half-way, and hand back what the steps
        // before the failure had taken.
        EXPECT_EQ(0, e.Uninit());
        // The engine goes before the leak check, so that what its destructor returns is not
        // reported as lost.
        engine_.reset();
        kivo_test::ExpectNoKitLeaks(c.call);
    }
}

TEST_F(SourceEngineLife, ASizeBeforeInitIsStoredAndUsedByInit) {
    RecordingEngine& e = Make(kW, kH);
    mk::ClearCallLog();
    // Before Init there is nothing to reconfigure, so the empty call log below is the proof that
    // the size was merely kept.
    e.SetResolution(3840, 2160);
    EXPECT_TRUE(mk::CallLog().empty()) << "not initialised: only stored";
    EXPECT_FALSE(log_.Has("SetResolution: reconfigure"));
    ASSERT_EQ(0, e.Init());
    EXPECT_TRUE(log_.Has("[SourceEngine] 3840x2160 30"));
    MkViChnAttr vi;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VI_SetChnAttr", &vi));
    EXPECT_EQ(3840u, vi.size.width);
    EXPECT_EQ(2160u, vi.size.height);
    MkVencChnAttr venc;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VENC_CreateChn", &venc));
    EXPECT_EQ(3840u, venc.venc.picWidth);
    // 3840x2160 is 240 x 135 = 32,400 macroblocks, or 972,000 a second at 30 frames. That is more
    // than level 5 allows and within level 5.1, written as 51.
    EXPECT_EQ(51u, venc.venc.h264Level);
    // No StartSource has been called: the dropping of units begins with a stop, so a freshly
    // initialised engine delivers although its stream state is not "started".
    ASSERT_TRUE(e.WaitVideo(1));
    EXPECT_EQ(3840, e.VideoUnits()[0].meta.width) << "video flows before any StartSource";

    // A second Init changes nothing and still answers 0.
    const size_t creates = Calls("RK_MPI_VENC_CreateChn");
    // A repeated Init counts as success, and the unchanged number of channel creations shows that
    // nothing was built twice.
    EXPECT_EQ(0, e.Init());
    EXPECT_TRUE(log_.Has("[SourceEngine] Source Engine has Initial"));
    EXPECT_EQ(creates, Calls("RK_MPI_VENC_CreateChn"));

    // Uninit: its steps in order; with the capture engine initialised the
    // wait for the providers runs all its rounds.
    log_.Clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, e.Uninit());
    // The wait polls ten times at sProviderPollMs and gives up. The missing "is Stop" line below
    // confirms that it ran out and did not end early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10 * SourceEngine::sProviderPollMs));
    EXPECT_FALSE(log_.Has("The Media Provider is Stop"));
    // Each search starts one line after the last hit, so the lines must appear in this order and
    // not just somewhere. "Already Stopped" belongs here: Uninit stops the stream too, and the
    // fault that gives for a stream never started does not change its own 0.
    size_t at = 0;
    for (const char* line : {"[SourceEngine] Uninit", "Stop Calcule Income Frame Start", "Stop Calcule Income Frame Over",
                             "Stop Generate Thumbnail Start", "Stop Generate Thumbnail Over", "Stop Data Calculate Start",
                             "Stop Data Calculate Over", "Already Stopped", "Uninit Successfully and Over"}) {
        const size_t found = log_.Find(line, at);
        ASSERT_NE(std::string::npos, found) << line << " after line " << at;
        at = found + 1;
    }
    EXPECT_FALSE(e.IsInitialised());
    kivo_test::ExpectNoKitLeaks("everything handed back");
    // Uninit must leave the object usable, with a second Init building the whole chain again.
    ASSERT_EQ(0, e.Init()) << "and it starts again";
    EXPECT_TRUE(e.IsInitialised());
}

TEST_F(SourceEngineLife, ReconfigureInPlaceThenAFailureThenRestart) {
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    ASSERT_EQ(0, e.StartSource(0));
    ASSERT_TRUE(e.WaitVideo(3));

    e.SetResolution(640, 360);
    EXPECT_TRUE(log_.Has("[SourceEngine] SetResolution: reconfigure SCEngine + Encoder to 640x360"));
    EXPECT_TRUE(log_.Has("SetResolution: SCEngine + Encoder reconfigured OK (VideoMeta=640x360@30)"));
    // Units of the old size may still be in the queue after SetResolution returns, so wait for the
    // first of the new one.
    ASSERT_TRUE(WaitUntil([&] {
        const auto u = e.VideoUnits();
        return !u.empty() && u.back().meta.width == 640;
    }));
    const auto units = e.VideoUnits();
    // The earliest unit at the new size, not the latest: a decoder can begin there only if that
    // very unit holds an IDR slice, which is NAL type 5.
    const auto first = std::find_if(units.begin(), units.end(), [](const RecordingEngine::Video& v) { return v.meta.width == 640; });
    ASSERT_NE(units.end(), first);
    EXPECT_EQ(360, first->meta.height);
    const std::vector<int> nals = kivo_test::NalTypes(first->data);
    EXPECT_NE(nals.end(), std::find(nals.begin(), nals.end(), 5)) << "the new size starts with an IDR";
    EXPECT_EQ(1, e.GetStreamState()) << "the stream state is kept";

    // The encoder cannot be made again: capture stays down, later sizes are stored only.
    mk::InjectResult("RK_MPI_VENC_CreateChn", static_cast<int32_t>(0xA004800Cu));
    e.SetResolution(800, 480);
    EXPECT_TRUE(log_.Has("SetResolution: H264Encoder Init failed after reconfigure"));
    // A failed reconfigure does not undo the initialised state. IsInitialised therefore says
    // nothing about whether capture is running.
    EXPECT_TRUE(e.IsInitialised());
    mk::ClearCallLog();
    e.SetResolution(1280, 720);
    EXPECT_FALSE(log_.Has("reconfigure SCEngine + Encoder to 1280x720"));
    // The audio capture goes on calling the kit on its own thread.
    const int self = static_cast<int>(syscall(SYS_gettid));
    const auto calls = mk::CallLog();
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [&](const mk::CallRecord& r) { return r.tid == self; }));

    // Restart recovers, also after a CloseSource with statistics running
    // (inside the Restart): a completed Init opens the source again.
    e.StartDataCalculate();
    // Restart builds the engine at the size stored last, 1280x720, not at 800x480, whose encoder
    // failed.
    e.Restart();
    EXPECT_TRUE(log_.Has("[SourceEngine] Restart the Source Engine"));
    EXPECT_TRUE(log_.Has("[SourceEngine] Close Source by Source Engine Restart"));
    EXPECT_TRUE(log_.Has("[SourceEngine] 1280x720 30"));
    EXPECT_TRUE(e.IsInitialised());
    EXPECT_EQ(0, e.GetStreamState()) << "the restart stopped the stream";
    // The rebuilt engine does not take up the earlier started state, so a caller has to start the
    // stream again after Restart.
    ASSERT_EQ(0, e.StartSource(0));
    ASSERT_TRUE(WaitUntil([&] {
        const auto u = e.VideoUnits();
        return !u.empty() && u.back().meta.width == 1280 && u.back().meta.height == 720;
    }));
}

TEST_F(SourceEngineLife, CloseAndOpenSource) {
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    ASSERT_EQ(0, e.StartSource(0));
    ASSERT_TRUE(e.WaitVideo(2));
    // CloseSource closes only while the statistics run. Otherwise it still answers 0 and writes
    // its log line, so neither tells whether deliveries have stopped.
    EXPECT_EQ(0, e.CloseSource(0, "nothing running"));
    EXPECT_TRUE(log_.Has("[SourceEngine] The Source is Closed"));
    EXPECT_TRUE(e.WaitVideo(e.VideoCount() + 2)) << "without statistics the source stays open";

    e.StartDataCalculate();
    // Longer than the 128 characters kept of a reason: 128 of them must be in the log and 129 in a
    // row must not.
    const std::string reason(200, 'r');
    EXPECT_EQ(0, e.CloseSource(0, reason.c_str()));
    EXPECT_TRUE(log_.Has("[SourceEngine] Close Source by " + std::string(128, 'r')));
    EXPECT_FALSE(log_.Has("Close Source by " + std::string(129, 'r')));
    // Closing also ends the count of incoming frames.
    EXPECT_TRUE(log_.Has("Stop Calcule Income Frame Over"));
    // Two units pass first, so that those already on their way at the close are delivered before
    // the counts are taken.
    ASSERT_TRUE(VideoUnitsEncoded(2));
    const size_t video = e.VideoCount(), audio = e.AudioCount();
    // Closing holds back deliveries but not the encoder. Three more units and two audio cycles
    // must go by with both counts unchanged.
    ASSERT_TRUE(VideoUnitsEncoded(3));
    ASSERT_TRUE(AudioFramesPass(2));
    EXPECT_EQ(video, e.VideoCount()) << "closed";
    EXPECT_EQ(audio, e.AudioCount()) << "closed";
    // OpenSource alone is enough: the stream was never stopped, so no StartSource is needed.
    EXPECT_EQ(0, e.OpenSource(0));
    EXPECT_TRUE(e.WaitVideo(video + 2));
    EXPECT_TRUE(e.WaitAudio(audio + 1));
}

TEST_F(SourceEngineLife, SourceEventsReachTheSubclassInOrder) {
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    // The same 4400 x 2250 raster at 297 MHz as in the watcher's tests, so the expected rate is
    // 30. The event queued without timings uses the defaults, 1920x1080 at 60.
    kivo_test::FakeV4l2Timings uhd;
    uhd.width = 3840;
    uhd.height = 2160;
    uhd.pixelClock = 297000000;
    uhd.hfront = 176;
    uhd.hsync = 88;
    uhd.hback = 296;
    uhd.vfront = 8;
    uhd.vsync = 10;
    uhd.vback = 72;
    media_.driver.QueueSourceChange(false);
    media_.driver.QueueSourceChange(true, uhd);
    media_.driver.QueueSourceChange(true);
    // Three driver events make four notes, since a change can reach the subclass as an event and
    // as a resolution.
    ASSERT_TRUE(e.WaitNotes(4));
    EXPECT_EQ((std::vector<std::string>{"event 0", "resolution 3840x2160", "event 2", "resolution 1920x1080"}), e.Notes());
    EXPECT_TRUE(log_.Has("[SourceEngine] [SrcListen] no signal (HDMI source lost)"));
    EXPECT_TRUE(log_.Has("[SourceEngine] [SrcListen] signal restored 3840x2160 @30fps"));
    EXPECT_TRUE(log_.Has("[SourceEngine] [SrcListen] resolution changed 3840x2160 -> 1920x1080 @60fps"));
    EXPECT_FALSE(log_.Has("SetResolution: reconfigure")) << "the engine only reports";
    // The one open descriptor is the watcher's; after Uninit there must be none.
    EXPECT_EQ(1, media_.driver.OpenDescriptors());
    e.Uninit();
    EXPECT_EQ(0, media_.driver.OpenDescriptors()) << "Uninit stops the watcher";
}

TEST_F(SourceEngineLife, StopSourceWhileTheSubclassBlocksInADelivery) {
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    ASSERT_EQ(0, e.StartSource(0));
    e.ShutGate();
    // The stop below must meet a delivery that really is stuck, so wait until the subclass is
    // inside it and not merely until the gate is shut.
    ASSERT_TRUE(e.WaitVideoBlocked());
    log_.Clear();
    EXPECT_EQ(0, e.StopSource(0));
    // StopSource waits for the delivery in a fixed number of rounds with one line each, then stops
    // although it has not returned. The exact count shows that all rounds were used and none
    // added, so a blocked subclass delays a stop but cannot hang it.
    EXPECT_EQ(static_cast<size_t>(MediaQueues::kStreamWaitRounds), log_.Count("Waiting for the data transmission over..."))
        << "the wait ends after its rounds";
    EXPECT_GE(log_.Count("[VideoDataListener] Transmission Over: N"), static_cast<size_t>(MediaQueues::kStreamWaitRounds));
    EXPECT_TRUE(log_.Has("Stop STOP Work"));
    EXPECT_EQ(0, e.GetStreamState());
    // StopSource has returned by now, so nothing but the gate held the delivery back.
    e.OpenGate();
    ASSERT_TRUE(e.WaitVideo(1));
    // The blocked delivery finished on its own; the next stop waits for nothing.
    ASSERT_EQ(0, e.StartSource(0));
    log_.Clear();
    EXPECT_EQ(0, e.StopSource(0));
    // Fewer than the full number and not zero, because a delivery may be under way at the moment
    // of the stop and need a round or two.
    EXPECT_LT(log_.Count("Waiting for the data transmission over..."), static_cast<size_t>(MediaQueues::kStreamWaitRounds));
}

// The watcher's thread reconfigures (as the controller does from its
// resolution event) while other threads start and stop the source and take
// the engine down and up: the life-cycle mutex keeps them apart.
TEST_F(SourceEngineLife, SetResolutionFromWatcherEventsRacesTheOtherOperations) {
    RecordingEngine& e = Make(kW, kH);
    // Runs on the watcher's thread. SetResolution therefore competes with the threads below, and
    // Uninit has to stop a watcher that may be inside this very call.
    e.onResolution = [&e](int width, int height) { e.SetResolution(width, height); };
    ASSERT_EQ(0, e.Init());
    kivo_test::FakeV4l2Timings a, b;
    a.width = 320;
    a.height = 192;
    b.width = 640;
    b.height = 360;
    constexpr int kEvents = 24;
    // Counts the notes that begin with "resolution"; rfind with position 0 looks at the start of
    // the text only.
    auto resolutions = [&] {
        const auto notes = e.Notes();
        return static_cast<int>(std::count_if(notes.begin(), notes.end(),
                                              [](const std::string& n) { return n.rfind("resolution", 0) == 0; }));
    };
    std::atomic<bool> eventsDone{false};
    std::thread events([&] {
        for (int i = 0; i < kEvents; ++i) {
            // The sizes alternate, b for even i and a for odd, because a stable event of an
            // unchanged size gives no note and the count would fall behind.
            media_.driver.QueueSourceChange(true, i % 2 ? a : b);
            // After event i there should be at least i + 1 notes. The result is not used: a
            // timeout only lets the loop go on, and the total is checked after the joins.
            WaitUntil([&] { return resolutions() > i; }, 5000);  // paced by the watcher, which may be stopped meanwhile
        }
        eventsDone = true;
    });
    // Paced a little, so that no thread keeps the mutex to itself.
    std::thread flow([&] {
        // At least 40 rounds, and more for as long as events are coming, so the race covers the
        // whole run of events. The other loop does the same with at least 4.
        for (int i = 0; i < 40 || !eventsDone; ++i) {
            e.StartSource(0);
            e.StopSource(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread life([&] {
        for (int i = 0; i < 4 || !eventsDone; ++i) {
            // Uninit stops the watcher. Events queued meanwhile wait in the driver until Init
            // starts it again, so the event loop can still reach its count.
            e.Uninit();
            e.Init();
            // Leaves the engine up for a while, so that the watcher can take events between two
            // rounds and is not stopped again at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    events.join();
    flow.join();
    life.join();
    // Every event must have been reported at least once, in spite of the restarts.
    EXPECT_GE(resolutions(), kEvents);
    // Whatever the last size was, the engine still works at it.
    ASSERT_EQ(0, e.Init());
    // Start and delivery are tried after the race, as a wrong order of reconfigure and restart
    // could leave an engine that looks initialised but yields no video.
    ASSERT_EQ(0, e.StartSource(0));
    EXPECT_TRUE(e.WaitVideo(e.VideoCount() + 2));
    e.Uninit();
    EXPECT_EQ(0, media_.driver.OpenDescriptors());
    kivo_test::ExpectNoKitLeaks();
}

TEST_F(SourceEngineLife, DebugModeDumps) {
    // A fixed answer of 2^40 bytes, 1 TiB, keeps the dumps independent of the free space on the
    // machine.
    MediaDump::SetFreeSpaceQueryForTesting([](const char*) -> uint64_t { return uint64_t{1} << 40; });
    // The fixed time makes the names of the time-stamped dumps predictable; the same number is
    // used below to build the expected paths.
    MediaDump::SetClockForTesting([]() -> std::time_t { return 1700000000; });
    // A real encoder, because ffmpeg has to decode the dump at the end.
    mk::SetVencBackend(mk::VencBackend::kX264);
    root_.write("userdata/debug.conf", R"({"OutputPath": "/userdata/", "Performance_Info_Display": true,
        "EncodedScreen": {"Enable": true, "Output": "enc.h264"},
        "RawScreen": {"Enable": true, "Output": "raw.yuv", "Count": 3},
        "Performance_Info_Output": {"Enable": true, "Output": "perf.csv"}})");
    // Old contents in both files: perf.csv must be gone once debug mode is on, and raw.yuv must
    // end up holding the new frames alone.
    root_.write("userdata/perf.csv", "old");
    root_.write("userdata/raw.yuv", "old");
    DebuggerSetting settings;
    ASSERT_TRUE(settings.Init());
    RecordingEngine& e = Make(kW, kH);
    // Enabled before Init, so the dump files are open before the first unit is encoded and the
    // dump has the beginning of the stream.
    e.EnableDebugModeSE(&settings);
    for (const char* line : {"Enable Debug Mode is Source Engine", "Init Output File Stream", "Display the More Detail Message",
                             "Debug Mode On for Performance Index", "Output Path: /userdata/perf.csv",
                             "Debug Mode On for YUV Screen", "Output Path: /userdata/raw.yuv",
                             "Debug Mode On for NAL Screen", "Output Path: /userdata/enc.h264"}) {
        EXPECT_TRUE(log_.Has(std::string("[SourceEngine] ") + line)) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(root_.file("userdata/perf.csv"))) << "the old record went";
    // The log names the configured enc.h264, but the units go to a file with a time-stamped name,
    // and the statistics likewise. The paths are therefore built with the engine's own naming
    // function.
    const std::string nal =
        kivo::DevicePath(MediaDump::GetTimestampPathEx("/userdata", "BYOD_ScreenDesktop", "nal", 1700000000));
    const std::string csv =
        kivo::DevicePath(MediaDump::GetTimestampPathEx("/userdata", "InstantaneousBitrate", "csv", 1700000000));
    ASSERT_TRUE(std::filesystem::exists(nal)) << nal;
    ASSERT_TRUE(std::filesystem::exists(csv)) << csv;

    ASSERT_EQ(0, e.Init());
    ASSERT_EQ(0, e.StartSource(0));
    e.StartDataCalculate();
    // Raw frames come through the frame handler, while started, three of them.
    MB_BLK block = MB_INVALID_HANDLE;
    ASSERT_EQ(0, RK_MPI_SYS_MmzAlloc(&block, nullptr, nullptr, kW * kH * 3 / 2));
    // One byte value throughout, so the expected file is simply 3 * 92,160 = 276,480 times 0x42.
    std::memset(RK_MPI_MB_Handle2VirAddr(block), 0x42, kW * kH * 3 / 2);
    rkVIDEO_FRAME_INFO_S frame = {};
    frame.mbBlk = block;
    frame.width = frame.virWidth = kW;
    frame.height = frame.virHeight = kH;
    // Five frames are offered and three kept, as Count in the settings says.
    for (int i = 0; i < 5; ++i) e.HandleCapturedFrame(frame, kW, kH);
    ASSERT_TRUE(e.WaitVideo(12));
    // Three rate reports mean that three seconds of statistics have passed, which the CSV check
    // below relies on.
    ASSERT_TRUE(log_.WaitFor("[SourceEngine] The FPS of Screen Capture", 3));
    // Stopped before the units are copied, so the list is complete and can be compared with the
    // start of the dump.
    e.StopSource(0);
    const auto received = e.VideoUnits();
    engine_.reset();  // closes the dumps
    // The raw frame is given back only when the engine that was handed it is gone.
    RK_MPI_MMZ_Free(block);

    EXPECT_EQ(std::string(3 * kW * kH * 3 / 2, 0x42), root_.read("userdata/raw.yuv")) << "the budget of three frames";
    // Every unit went to the dump before it was queued: what the subclass
    // got (everything until the stop) begins the dump.
    std::string units;
    for (const auto& u : received) units += u.data;
    std::ifstream in(nal, std::ios::binary);
    const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A prefix comparison, because the encoder goes on after the stop and the dump may be longer
    // than what was delivered. A dump shorter than the units would fail as well.
    EXPECT_EQ(0, dumped.compare(0, units.size(), units));
    std::string out, err;
    ASSERT_EQ(0, kivo::RunCommand({"ffmpeg", "-v", "error", "-f", "h264", "-i", nal, "-f", "null", "-"}, kivo::CommandOptions(),
                                  &out, &err));
    EXPECT_EQ("", err) << "decodes silently";
    ASSERT_EQ(0, kivo::RunCommand({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                   "stream=nb_read_frames", "-of", "default=nk=1:nw=1", nal},
                                  kivo::CommandOptions(), &out));
    // Each delivered unit is one picture, so the decoder must find at least that many frames;
    // units encoded after the stop may add some.
    EXPECT_GE(std::stoul(out), received.size());
    // One CSV line a second: second, video KiB, frames in, audio KiB, audio packets.
    std::ifstream lines(csv);
    const std::regex row(R"((\d+),(\d+\.\d),(\d+),(\d+\.\d),(\d+))");
    int second = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, row)) << line;
        // Counting up from 1, so a second left out, repeated or out of order fails on its own
        // line.
        EXPECT_EQ(++second, std::stoi(m[1])) << line;
    }
    EXPECT_GE(second, 3);
    // The hooks are static and would reach later tests in this process.
    MediaDump::SetFreeSpaceQueryForTesting(nullptr);
    MediaDump::SetClockForTesting(nullptr);
}

TEST_F(SourceEngineLife, StatisticsThreadsMeasureTheIncomingRate) {
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    // -1 tells "not measured yet" from 0, which is a measured rate without frames.
    EXPECT_EQ(-1, e.GetNumFramePerSecond()) << "no count yet";
    MB_BLK block = MB_INVALID_HANDLE;
    ASSERT_EQ(0, RK_MPI_SYS_MmzAlloc(&block, nullptr, nullptr, kW * kH * 3 / 2));
    rkVIDEO_FRAME_INFO_S frame = {};
    // The block is the only field set, because the size goes in as arguments and this test uses
    // nothing but the count of frames.
    frame.mbBlk = block;
    e.StartDataCalculate();
    e.StartUpFrameCounter();
    e.StartUpFrameCounter();  // running already: nothing more
    ASSERT_TRUE(log_.WaitFor("Thread Function CalculOutputData is Start"));
    // Far more than 20 frames a (shortened) second: level 2.
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < 50; ++i) e.HandleCapturedFrame(frame, kW, kH);
        return e.GetFrameRateLevel() == 2;
    }));
    EXPECT_GT(e.GetNumFramePerSecond(), 20);
    // Feeding has ended, so the next full period counts nothing and the level falls back on its
    // own.
    ASSERT_TRUE(WaitUntil([&] { return e.GetFrameRateLevel() == 0; })) << "no frames: level 0";
    EXPECT_EQ(0, e.GetNumFramePerSecond());
    EXPECT_FALSE(log_.Has("The FPS of Screen Capture")) << "no performance display";

    // One shared run flag: stopping one statistics thread ends the others;
    // each starts again.
    e.StopDataCalculate();
    EXPECT_TRUE(log_.Has("Stop Data Calculate Over"));
    EXPECT_TRUE(log_.Has("Thread Function CalculOutputData is Stop"));
    // A wait and not a plain check: StopDataCalculate finishes its own thread, while the counting
    // thread notices the cleared flag by itself, perhaps later.
    ASSERT_TRUE(log_.WaitFor("The thread loop of CalculIncomeFrame is over"));
    // Safe to call only once the old loop has ended, since a start while the counter is running
    // does nothing.
    e.StartUpFrameCounter();
    e.StartDataCalculate();
    ASSERT_TRUE(log_.WaitFor("Thread Function CalculOutputData is Start", 2));
    // The start line shows that a thread began; reaching level 2 again shows that the counting
    // works after the restart too.
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < 50; ++i) e.HandleCapturedFrame(frame, kW, kH);
        return e.GetFrameRateLevel() == 2;
    }));
    e.Uninit();
    // One line from the shared flag and one from Uninit, so the second counter was ended too, and
    // no third was started by the repeated call.
    EXPECT_EQ(2u, log_.Count("The thread loop of CalculIncomeFrame is over"));
    RK_MPI_MMZ_Free(block);
}

// ---- The thumbnail path --------------------------------------------------------

class SourceEngineThumbnails : public EngineTest {
protected:
    // The picture size the thumbnail path works from, 1920x1080, whatever size the engine encodes.
    // Such a frame takes 3,110,400 bytes.
    static constexpr int kTw = SourceEngine::kThumbnailSourceWidth, kTh = SourceEngine::kThumbnailSourceHeight;

    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(0, RK_MPI_SYS_MmzAlloc(&block_, nullptr, nullptr, kTw * kTh * 3 / 2));
        frame_.mbBlk = block_;
        frame_.width = frame_.virWidth = kTw;
        frame_.height = frame_.virHeight = kTh;
    }
    void TearDown() override {
        // The engine goes first, while the block it was fed with and the kit set up by the base
        // fixture are still there.
        engine_.reset();
        RK_MPI_MMZ_Free(block_);
        EngineTest::TearDown();
    }
    // A 1080p picture: luma `y` on the left half, 255 - y on the right.
    void Paint(uint8_t y) {
        auto* p = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(block_));
        for (int row = 0; row < kTh; ++row) {
            // Two halves with different luma, 40 and 215 for y = 40, so that a mirrored, shifted
            // or badly scaled thumbnail does not pass as a plain gray one would.
            std::memset(p + row * kTw, y, kTw / 2);
            std::memset(p + row * kTw + kTw / 2, 255 - y, kTw / 2);
        }
        // The chroma half of the 4:2:0 frame; 128 is neutral, so the decoded picture is gray and
        // can be judged by one value.
        std::memset(p + kTw * kTh, 128, kTw * kTh / 2);
    }
    std::string Picture() {
        return std::string(static_cast<const char*>(RK_MPI_MB_Handle2VirAddr(block_)), kTw * kTh * 3 / 2);
    }
    // Hands over the same block each time, so the contents change only where a test calls Paint
    // between two feeds.
    void Feed(RecordingEngine& e, int frames) {
        for (int i = 0; i < frames; ++i) e.HandleCapturedFrame(frame_, kTw, kTh);
    }

    MB_BLK block_ = MB_INVALID_HANDLE;
    rkVIDEO_FRAME_INFO_S frame_ = {};
};

TEST_F(SourceEngineThumbnails, EveryNinetyFirstFrameIsBackedUp) {
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    // The thumbnail thread is not started in this test, so nothing but GetYUVData takes the backup
    // out.
    std::vector<uint8_t> backup;
    Paint(40);
    Feed(e, 90);
    EXPECT_FALSE(e.GetYUVData(&backup)) << "90 frames: none yet";
    // A luma other than that of the first 90 frames, so the comparison tells which frame was kept.
    Paint(90);
    Feed(e, 1);
    ASSERT_TRUE(e.GetYUVData(&backup));
    EXPECT_EQ(Picture(), std::string(backup.begin(), backup.end())) << "the 91st frame";
    EXPECT_FALSE(e.GetYUVData(&backup)) << "taken out";
    Feed(e, 90);
    EXPECT_FALSE(e.GetYUVData(&backup));
    Feed(e, 1);
    EXPECT_TRUE(e.GetYUVData(&backup)) << "and the 91st after it";
    // 90 + 1 + 90 + 1 = 182: frames that are not backed up count as incoming too.
    EXPECT_EQ(182u, e.Counters().framesIn.GetCounter());
}

TEST_F(SourceEngineThumbnails, TheMarksDecideSizeOrSkip) {
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    e.StartGenerateThumbnail();
    ASSERT_TRUE(log_.WaitFor("Thread Function of EncodeThumbnail is Start"));
    // Stopped: a small thumbnail.
    Paint(40);
    Feed(e, SourceEngine::kFramesPerThumbnail);
    // Waited for before the state changes, so that this hand-over is finished as a stopped one.
    ASSERT_TRUE(e.WaitThumbnails(1));
    // Started: a full-size one; the first started frame asked for a key frame.
    ASSERT_EQ(0, e.StartSource(0));
    // Cleared after StartSource, which asks for a key frame itself. The one counted below then
    // belongs to the first started frame.
    mk::ClearCallLog();
    Paint(200);
    Feed(e, SourceEngine::kFramesPerThumbnail);
    EXPECT_EQ(1u, Calls("RK_MPI_VENC_RequestIDR")) << "only on the first started frame";
    ASSERT_TRUE(e.WaitThumbnails(2));
    // Paused: the hand-over is skipped. A live thread encodes 1080p well
    // within the window; nothing may come.
    e.PauseSource(0);
    // A full round of frames, so a thumbnail would be due if the pause did not skip it.
    Feed(e, SourceEngine::kFramesPerThumbnail);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(2u, e.ThumbnailCount());
    e.ResumeSource(0);
    Paint(120);
    Feed(e, SourceEngine::kFramesPerThumbnail);
    ASSERT_TRUE(e.WaitThumbnails(3));
    // The thread is ended before the final count, so no late thumbnail can change it.
    e.StopGenerateThumbnail();
    EXPECT_TRUE(log_.Has("Thread Function EncodeThumbnail is Stop"));
    EXPECT_EQ(3u, e.ThumbnailCount());

    // The first was made while stopped and is scaled to 160x90; the other two keep the source
    // size. The luma values are those painted before each, so they also show that the right
    // pictures were encoded.
    const struct {
        int width, height, leftLuma;
    } want[] = {{160, 90, 40}, {kTw, kTh, 200}, {kTw, kTh, 120}};
    const auto thumbnails = e.Thumbnails();
    for (size_t i = 0; i < 3; ++i) {
        const ThumbnailMeta& m = thumbnails[i].meta;
        EXPECT_EQ(want[i].width, m.width) << i;
        EXPECT_EQ(want[i].height, m.height) << i;
        EXPECT_EQ(4, m.kind) << i;
        EXPECT_TRUE(m.flag) << i;
        const kivo_test::DecodedJpeg d = kivo_test::DecodeJpeg(thumbnails[i].data);
        ASSERT_TRUE(d.ok) << i;
        EXPECT_EQ(want[i].width, d.width) << i;
        EXPECT_EQ(want[i].height, d.height) << i;
        // Gray of the left and right halves (BT.601 luma of the YUV picture).
        const int expectLeft = static_cast<int>((want[i].leftLuma - 16) * 255.0 / 219.0 + 0.5);
        // Video luma 16 to 235 is stretched to gray 0 to 255. For luma 40 the left half gives 24 *
        // 255 / 219 = 27.9, so 28, and the right half with 215 gives 231.7, so 232.
        const int expectRight = static_cast<int>((255 - want[i].leftLuma - 16) * 255.0 / 219.0 + 0.5);
        // The middle row, sampled at a quarter and three quarters of the width: well away from the
        // edge between the halves, where scaling and JPEG blur the values. The margin of 4 is for
        // compression.
        const size_t mid = static_cast<size_t>(d.height / 2) * d.width;
        EXPECT_NEAR(expectLeft, d.pixels[mid + d.width / 4], 4) << i;
        EXPECT_NEAR(std::min(255, expectRight), d.pixels[mid + 3 * d.width / 4], 4) << i;
    }
    // Four rounds of frames were fed and three counted, so the skipped hand-over is not counted as
    // a thumbnail.
    EXPECT_EQ(3u, e.Counters().thumbnails.GetCounter());
}

TEST_F(SourceEngineThumbnails, AShortBackupIsSkippedNotReadPastItsEnd) {
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    e.StartGenerateThumbnail();
    // 92,160 bytes, far less than the 3,110,400 the thumbnail encoder takes for its source
    // picture.
    MB_BLK small = MB_INVALID_HANDLE;
    ASSERT_EQ(0, RK_MPI_SYS_MmzAlloc(&small, nullptr, nullptr, kW * kH * 3 / 2));
    rkVIDEO_FRAME_INFO_S frame = {};
    frame.mbBlk = small;
    frame.width = frame.virWidth = kW;
    frame.height = frame.virHeight = kH;
    for (int i = 0; i < SourceEngine::kFramesPerThumbnail; ++i) e.HandleCapturedFrame(frame, kW, kH);
    // The short backup is turned down with a log line, and the thread goes on waiting for the
    // next.
    ASSERT_TRUE(log_.WaitFor("[SourceEngine] Failed to get YUV data"));
    EXPECT_EQ(0u, e.ThumbnailCount());
    // The next full-size one is made.
    Paint(60);
    // A thumbnail now proves that the thread survived the short frame and that the rejected backup
    // does not block the following one.
    Feed(e, SourceEngine::kFramesPerThumbnail);
    ASSERT_TRUE(e.WaitThumbnails(1));
    // Uninit ends the engine's threads before the small block is freed.
    e.Uninit();
    RK_MPI_MMZ_Free(small);
}

TEST_F(SourceEngineThumbnails, AStoppedCaptureIsRestartedOnce) {
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    // A reconfigure whose capture set-up fails leaves the capture engine down.
    mk::InjectResult("RK_MPI_VI_SetChnAttr", static_cast<int32_t>(0xA0088003u));
    // The size is unchanged and is still reconfigured, which makes this a simple way to run into
    // the injected failure.
    e.SetResolution(kW, kH);
    ASSERT_TRUE(log_.Has("SetResolution: SCEngine Init failed after reconfigure"));
    // Capture is down and brings no frames, so one is handed in directly. The handler notices the
    // stopped capture and starts the restart in place of handling the frame.
    Feed(e, 1);
    EXPECT_TRUE(log_.Has("[SourceEngine] The Screen Capturer Got some Error, so We want to Restart it"));
    EXPECT_EQ(0u, e.Counters().framesIn.GetCounter()) << "that frame is not handled";
    // Waited for, since the restart may finish after HandleCapturedFrame has returned.
    ASSERT_TRUE(log_.WaitFor("[SourceEngine] Restart Successfully"));
    EXPECT_TRUE(log_.Has("[SourceEngine] Restart Screen Capturer"));
    const size_t video = e.VideoCount();
    EXPECT_TRUE(e.WaitVideo(video + 2)) << "the pump runs again";
    Feed(e, 2);
    // Only the two frames after the restart count; the one that set it off does not.
    EXPECT_EQ(2u, e.Counters().framesIn.GetCounter());
    EXPECT_EQ(1u, log_.Count("so We want to Restart it"));
    // Only once per engine: a second failure is not restarted.
    mk::InjectResult("RK_MPI_VI_SetChnAttr", static_cast<int32_t>(0xA0088003u));
    e.SetResolution(kW, kH);
    Feed(e, 1);
    EXPECT_EQ(1u, log_.Count("so We want to Restart it"));
    // 2 + 1 = 3: with the single restart used up, a frame is handled as usual even though capture
    // is down.
    EXPECT_EQ(3u, e.Counters().framesIn.GetCounter());
}

}  // namespace
