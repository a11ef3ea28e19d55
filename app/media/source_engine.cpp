/*
 * Runs screen capture, H.264 encoding, audio capture and thumbnails as one source with a common
 * life cycle. Encoded video and PCM go from the engines' callbacks into mQueues;
 * HandleCapturedFrame counts frames and now and then copies one into mBackup, which the thumbnail
 * thread turns into a JPEG for the same queues. mLifecycle serialises set-up, reconfiguration and
 * teardown, and methods ending in Locked expect it to be held. mThumbnailMutex guards the backup,
 * the hand-over marks and the run flag that the three statistics threads share. The watcher and
 * the capture-restart thread must be joined without mLifecycle, because both may be waiting for
 * it.
 */
#include "app/media/source_engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/media/thread_scheduling.h"
#include "common/device_path.h"
#include "protocol/base/sync.h"

std::atomic<int> SourceEngine::sProviderPollMs{kDefaultProviderPollMs};
std::atomic<int> SourceEngine::sStatisticsTickMs{kDefaultStatisticsTickMs};
std::atomic<int> SourceEngine::sThumbnailStartMs{kDefaultThumbnailStartMs};
std::atomic<int> SourceEngine::sThumbnailPauseMs{kDefaultThumbnailPauseMs};

void SourceEngine::Reset() {
    sProviderPollMs = kDefaultProviderPollMs;
    sStatisticsTickMs = kDefaultStatisticsTickMs;
    sThumbnailStartMs = kDefaultThumbnailStartMs;
    sThumbnailPauseMs = kDefaultThumbnailPauseMs;
    MediaQueues::Reset();
}

namespace {

constexpr int kFault = -1098;  // iErrorCodeFault

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // resumes after a signal
}

void RemoveIfExists(const std::string& path) {
    if (path.empty()) return;
    const std::string mapped = path[0] == '/' ? kivo::DevicePath(path) : path;
    std::remove(mapped.c_str());  // absent is fine
}

}  // namespace

// The callbacks capture this and reach mQueues only when they run. Since mQueues is created last,
// no engine may be started before the constructor has finished.
SourceEngine::SourceEngine() {
    // The owned objects in their order; the engines' callbacks are bound here,
    // once, never again while their threads run.
    mWatcher.reset(new SourceChangeListener());
    mCapture.reset(new ScreenCaptureEngine());
    mEncoder.reset(new H264Encoder());
    mJpeg.reset(new JPEGEncoder());
    mAudio.reset(new AudioCaptureEngine());
    mLogger.reset(new LoggerTool());
    mLogger->SetLogger("SourceEngine");
    mCapture->BindCallback([this](rkVIDEO_FRAME_INFO_S frame, int width, int height) {
        HandleCapturedFrame(frame, width, height);
    });
    mEncoder->BindEncodedDataCallback(
        [this](unsigned char* data, unsigned int length) { mQueues->VideoDataArrived(data, length); });
    mAudio->BindPcmCallback([this](unsigned char* data, unsigned int length) { mQueues->AudioDataArrived(data, length); });
    mWatcher->onSignalLost = [this] {
        mLogger->SetLogMessage("[SrcListen] no signal (HDMI source lost)");
        onSourceEngineEventNotify(kSignalLost);
    };
    // The size is passed on before kSignalPresent, so whoever handles that event finds the new
    // resolution already dealt with.
    mWatcher->onSignalPresent = [this](int width, int height, int fps) {
        mLogger->SetLogMessage("[SrcListen] signal restored %dx%d @%dfps", width, height, fps);
        onResolutionChanged(width, height);
        onSourceEngineEventNotify(kSignalPresent);
    };
    mWatcher->onResolutionChanged = [this](int oldWidth, int oldHeight, int width, int height, int fps) {
        mLogger->SetLogMessage("[SrcListen] resolution changed %dx%d -> %dx%d @%dfps", oldWidth, oldHeight, width,
                               height, fps);
        onResolutionChanged(width, height);
    };
    mQueues.reset(new MediaQueues(this));
}

// Shutdown does nothing if a subclass has already called it, so the watcher and a leftover restart
// thread are stopped again here. The queues go before the dumps because they were given a raw
// pointer to the encoded dump, and the engines go last, stopped by then.
SourceEngine::~SourceEngine() {
    mLogger->SetLogMessage("Destructor");
    Shutdown();
    StopWatcherAndRestartThread();
    mQueues.reset();
    for (std::unique_ptr<MediaDump>* dump : {&mRawDump, &mEncodedDump, &mThumbnailDump, &mPerformanceDump}) {
        if (*dump) (*dump)->Close();
        dump->reset();
    }
    mAudio.reset();
    mCapture.reset();
    mEncoder.reset();
    mJpeg.reset();
    mWatcher.reset();
    FreeBackup();
}

// ---- Life cycle ------------------------------------------------------------

int SourceEngine::Init() {
    mWatcher->Start();  // outside the life-cycle mutex; its result is not used
    std::lock_guard<std::mutex> lock(mLifecycle);
    return InitLocked();
}

// Returns 0, also when already initialised, or kFault at the first step that fails. A failure
// leaves mInitialised false and the earlier engines set up; UninitLocked does not look at that
// flag, so Uninit clears up a half-finished start too.
int SourceEngine::InitLocked() {
    if (mInitialised.load()) {
        mLogger->SetLogMessage("Source Engine has Initial");
        return 0;
    }
    // Read once, so capture, encoder and queues get the same values even if SetFramePerSecond,
    // which takes no lock, stores another rate meanwhile.
    const int width = mWidth.load(), height = mHeight.load(), fps = mFrameRate.load();
    mLogger->SetLogMessage("%dx%d %d", width, height, fps);
    mCapture->SetCapturePars(width, height, fps);
    mEncoder->SetEncodePars(width, height, fps);
    if (!mCapture->Init()) {
        mLogger->SetLogMessage("Screen Capture Init Failed");
        return kFault;
    }
    mScreenCaptureReady.store(true);
    mQueues->SetVideoFormat(width, height, fps);
    mLogger->SetLogMessage("Screen Capture Init Successfully");
    if (!mAudio->Init()) {
        mLogger->SetLogMessage("Audio Capture Init Failed");
        return kFault;
    }
    mAudioCaptureReady.store(true);
    mLogger->SetLogMessage("Audio Capture Init Successfully");
    if (!mEncoder->Init()) {
        mLogger->SetLogMessage("H264 Encoder Init Failed");
        return kFault;
    }
    mInitialised.store(true);
    // A source closed before (a Restart's CloseSource among them) opens again.
    mQueues->SetSourceClosed(false);
    // Started after the encoder is set up, because the capture engine's Start feeds encoder
    // channel 0.
    mCapture->Start();
    mAudio->Start();
    return 0;
}

// Call without mLifecycle. The thread object is swapped out under mRestartMutex and joined outside
// it, so a frame handler needing that mutex is not held up for the length of a capture restart.
void SourceEngine::StopWatcherAndRestartThread() {
    mWatcher->Stop();  // a notification may be waiting for the life-cycle mutex
    std::thread restart;
    {
        std::lock_guard<std::mutex> lock(mRestartMutex);
        restart.swap(mRestartThread);
    }
    if (!restart.joinable()) return;
    if (restart.get_id() == std::this_thread::get_id()) {
        std::lock_guard<std::mutex> lock(mRestartMutex);
        restart.swap(mRestartThread);  // cannot join itself; the destructor does
        return;
    }
    restart.join();  // it takes the life-cycle mutex
}

int SourceEngine::Uninit() {
    mLogger->SetLogMessage("Uninit");
    StopWatcherAndRestartThread();
    std::lock_guard<std::mutex> lock(mLifecycle);
    UninitLocked();
    return 0;
}

// Works from the consumers back to the producers: the statistics threads end first, then delivery
// stops, then capture and audio, and the engines are released once the thumbnail deliveries have
// been waited for. The first pass of the loop already clears the shared run flag, so the later
// passes mainly join. InitLocked does not start these threads again.
void SourceEngine::UninitLocked() {
    for (int which = 0; which < kStatisticsThreadCount; ++which) StopStatisticsThread(which);
    StopSourceLocked();
    mCapture->Stop();
    mAudio->Stop();
    // The wait is bounded: after kProviderWaitRounds polls the teardown goes on even if an engine
    // still reports itself live.
    for (int round = 0; round < kProviderWaitRounds; ++round) {
        if (!mCapture->IsThreadLive() && !mAudio->IsThreadLive()) {
            mLogger->SetLogMessage("The Media Provider is Stop");
            break;
        }
        SleepMs(sProviderPollMs.load());
    }
    mQueues->ForceStopThumbnail(mQueues->IsDataFlowStopped());
    mQueues->WaitForThumbnailTransmissionOver();
    mAudio->Uninit();
    mCapture->Uninit();
    mEncoder->Uninit();
    mInitialised.store(false);
    FreeBackup();
    mLogger->SetLogMessage("Uninit Successfully and Over");
}

// Teardown and set-up happen under one hold of mLifecycle, so no other life-cycle operation can
// slip in between them. The watcher starts again after the lock is released, as in Init. A failed
// set-up shows only in the log.
void SourceEngine::Restart() {
    mLogger->SetLogMessage("Restart the Source Engine");
    CloseSource(0, "Source Engine Restart");
    mLogger->SetLogMessage("Uninit");
    StopWatcherAndRestartThread();
    {
        std::lock_guard<std::mutex> lock(mLifecycle);
        UninitLocked();
        InitLocked();
    }
    mWatcher->Start();
}

void SourceEngine::Shutdown() {
    // exchange returns the old value, so of several callers exactly one does the work. Another
    // caller returns at once, possibly before that work is done.
    if (mShutDown.exchange(true)) return;  // the subclass's and then the base destructor
    Uninit();
    std::lock_guard<std::mutex> lock(mLifecycle);
    mQueues->Release();  // joins the listener threads: no delivery after this
}

// The size is stored even when nothing runs, for the next Init. On a running engine both capture
// and encoder are taken down and rebuilt, also when the size is unchanged. The encoder comes up
// first because the capture feeds it; if either Init fails, capture is not started and the queues
// keep the old video format.
void SourceEngine::SetResolution(int width, int height) {
    std::lock_guard<std::mutex> lock(mLifecycle);
    mWidth.store(width);
    mHeight.store(height);
    if (!mInitialised.load() || !mCapture->IsThreadLive()) return;
    const int fps = mFrameRate.load();
    mLogger->SetLogMessage("SetResolution: reconfigure SCEngine + Encoder to %dx%d", width, height);
    mCapture->Stop();
    mCapture->Uninit();
    mEncoder->Uninit();
    mCapture->SetCapturePars(width, height, fps);
    mEncoder->SetEncodePars(width, height, fps);
    if (!mEncoder->Init()) {
        mLogger->SetLogMessage("SetResolution: H264Encoder Init failed after reconfigure");
        return;
    }
    if (!mCapture->Init()) {
        mLogger->SetLogMessage("SetResolution: SCEngine Init failed after reconfigure");
        return;
    }
    // Stamped before the first frame of the new size can be encoded.
    mQueues->SetVideoFormat(width, height, fps);
    mCapture->Start();
    // Nothing encoded at the old size can serve as a reference for the new one, so a decoder needs
    // a key frame to begin with.
    mEncoder->RequestKeyFrame();
    mLogger->SetLogMessage("SetResolution: SCEngine + Encoder reconfigured OK (VideoMeta=%dx%d@%d)", width, height, fps);
}

// Only stores the rate; it reaches the engines at the next InitLocked or SetResolution.
void SourceEngine::SetFramePerSecond(int fps) { mFrameRate.store(fps); }

// Takes down and restarts the capture engine alone, with the parameters it already has; encoder
// and audio are left untouched. HandleCapturedFrame runs it on mRestartThread, where it may wait
// for mLifecycle.
void SourceEngine::RestartSCpaturer() {
    std::lock_guard<std::mutex> lock(mLifecycle);
    mLogger->SetLogMessage("Restart Screen Capturer");
    mCapture->Stop();
    mCapture->Uninit();
    if (mCapture->Init()) {
        mCapture->Start();
        mLogger->SetLogMessage("Restart Successfully");
    }
}

// ---- Source operations -----------------------------------------------------

int SourceEngine::OpenSource(uint32_t) {
    mLogger->SetLogMessage("Open Source");
    mQueues->SetSourceClosed(false);
    return 0;
}

int SourceEngine::CloseSource(uint32_t, const char* reason) {
    // The shared run flag decides whether there is anything to close; without it the call just
    // logs. ShutDownFrameCounter clears that flag, so the thumbnail and data threads leave their
    // loops as well, though only the frame counter is joined here.
    if (mStatisticsRunning.load()) {
        mQueues->SetSourceClosed(true);
        mLogger->SetLogMessage("Close Source by %.128s", reason != nullptr ? reason : "");
        ShutDownFrameCounter();
    } else {
        mLogger->SetLogMessage("The Source is Closed");
    }
    return 0;
}

int SourceEngine::StartSource(uint32_t) {
    std::lock_guard<std::mutex> lock(mLifecycle);
    const int state = mQueues->GetStreamState();
    if (state == MediaQueues::kStarted) {
        // Falls through to the start below: a call while started stops delivery, waits for what is
        // under way and starts afresh, provided both listeners are set.
        StopSourceLocked();  // a restart of the flow
    } else if (state == MediaQueues::kPaused) {
        mQueues->SetStreamState(MediaQueues::kStarted);
        mEncoder->RequestKeyFrame();
    }
    if (mQueues->VideoListener() == nullptr || mQueues->AudioListener() == nullptr) return kFault;
    mQueues->SetStreamState(MediaQueues::kStarted);
    mQueues->DataFlowController(true);
    mEncoder->RequestKeyFrame();
    return 0;
}

int SourceEngine::StopSource(uint32_t) {
    std::lock_guard<std::mutex> lock(mLifecycle);
    return StopSourceLocked();
}

// The caller holds mLifecycle. Stopping twice returns kFault, which UninitLocked ignores; a state
// other than started or paused returns 0 with nothing changed. The state is switched before the
// flow is closed, and the wait for running deliveries comes last.
int SourceEngine::StopSourceLocked() {
    const int state = mQueues->GetStreamState();
    if (state == MediaQueues::kStopped) {
        mLogger->SetLogMessage("Already Stopped");
        return kFault;
    }
    mLogger->SetLogMessage("Start to STOP Work");
    if (state != MediaQueues::kStarted && state != MediaQueues::kPaused) {
        mLogger->SetLogMessage("Stop STOP Work");
        return 0;
    }
    mQueues->SetStreamState(MediaQueues::kStopped);
    mQueues->DataFlowController(false);
    // Bounded: a delivery still inside the subclass when the rounds run out
    // is left to finish on its own.
    mQueues->WaitForStreamTransmissionOver();
    mLogger->SetLogMessage("Stop STOP Work");
    return 0;
}

// Pause and resume switch the state without mLifecycle, so they do not queue behind a long
// reconfiguration.
int SourceEngine::PauseSource(uint32_t) {
    mQueues->SetStreamState(MediaQueues::kPaused);
    return 0;
}

int SourceEngine::ResumeSource(uint32_t) {
    mQueues->SetStreamState(MediaQueues::kStarted);
    mEncoder->RequestKeyFrame();
    return 0;
}

// Unlike the neighbouring operations, success is 1 here and refusal 0.
int SourceEngine::RequestKeyFrame(uint32_t) { return mEncoder->RequestKeyFrame() ? 1 : 0; }

int SourceEngine::MuteSource(uint32_t) {
    mQueues->SetMuted(true);
    return 0;
}

int SourceEngine::UnmuteSource(uint32_t) {
    mQueues->SetMuted(false);
    return 0;
}

bool SourceEngine::GetMuteState() { return mQueues->GetMuteState(); }
void SourceEngine::SetStreamState(int state) { mQueues->SetStreamState(state); }
int SourceEngine::GetStreamState() const { return mQueues->GetStreamState(); }
void SourceEngine::DataFlowController(bool start) { mQueues->DataFlowController(start); }

// ---- Debug dumps -----------------------------------------------------------

void SourceEngine::EnableDebugModeSE(DebuggerSetting* settings) {
    if (settings == nullptr) return;
    mLogger->SetLogMessage("Enable Debug Mode is Source Engine");
    int count = 0;
    mRawDumpOn.store(settings->IsDumpRawScreen(mRawDumpPath, count));
    // The budget is replaced only when raw dumping is on; HandleCapturedFrame counts it down by
    // one per dumped frame.
    if (mRawDumpOn.load()) mRawDumpBudget.store(count);
    mEncodedDumpOn.store(settings->IsDumpEncodedScreen(mEncodedDumpPath));
    mThumbnailDumpOn.store(settings->IsDumpThumbnailScreen(mThumbnailDumpPath));
    mPerformanceDumpOn.store(settings->IsDumpRecordPIFile(mPerformanceDumpPath));
    mLogger->SetLogMessage("Init Output File Stream");
    if (settings->IsOutputPerforInfo()) {
        mLogger->SetLogMessage("Display the More Detail Message");
        mPerformanceDisplay.store(true);
    }
    // Each dump: the old file at the configured path goes, a dump object is
    // made once, and opened when its directory exists.
    const struct {
        bool on;
        const std::string& path;
        // A reference to the member itself, so the object made in the loop below is owned by the
        // engine and not by this table.
        std::unique_ptr<MediaDump>& dump;
        const char* onLine;
        const char* name;  // null: the configured path itself
        const char* ext;
        bool binary;
    } dumps[] = {
        {mPerformanceDumpOn.load(), mPerformanceDumpPath, mPerformanceDump, "Debug Mode On for Performance Index",
         "InstantaneousBitrate", "csv", false},
        {mRawDumpOn.load(), mRawDumpPath, mRawDump, "Debug Mode On for YUV Screen", nullptr, nullptr, true},
        {mEncodedDumpOn.load(), mEncodedDumpPath, mEncodedDump, "Debug Mode On for NAL Screen", "BYOD_ScreenDesktop",
         "nal", true},
    };
    for (const auto& d : dumps) {
        if (!d.on) continue;
        RemoveIfExists(d.path);
        // Keeping the same object on a repeated call matters because raw pointers to it may
        // already have been handed out.
        if (!d.dump) d.dump.reset(new MediaDump());
        if (!d.dump->Init()) continue;
        mLogger->SetLogMessage("%s", d.onLine);
        mLogger->SetLogMessage("Output Path: %s", d.path.c_str());
        if (d.name != nullptr) {
            d.dump->Open(MediaDump::kDataPartition, d.name, d.ext, d.binary);
        } else {
            d.dump->Open(d.path.c_str(), d.binary);
        }
    }
    // Published after the loop, through atomics, because the frame handler and the data thread
    // read these pointers without a lock. By then the objects exist and any file that could be
    // opened is open.
    if (mPerformanceDumpOn.load()) mPerformanceDumpOut.store(mPerformanceDump.get());
    if (mRawDumpOn.load()) mRawDumpOut.store(mRawDump.get());
    if (mEncodedDumpOn.load()) mQueues->SetEncodedStreamDump(mEncodedDump.get());
}

// ---- Statistics threads ----------------------------------------------------

namespace {

// One row per statistics thread, in the order of the engine's enum.
struct StatisticsText {
    const char* name;
    const char* stopStart;
    const char* stopOver;
};

// Rows are indexed by the thread's enum value, like kBodies in StartStatisticsThread. The
// static_assert there checks the number of rows, not their order, so a reordering has to be made
// in all three places.
const StatisticsText kStatisticsText[] = {
    {"SEFrameCounter", "Stop Calcule Income Frame Start", "Stop Calcule Income Frame Over"},
    {"SEThumbnail", "Stop Generate Thumbnail Start", "Stop Generate Thumbnail Over"},
    {"SEStatistics", "Stop Data Calculate Start", "Stop Data Calculate Over"},
};

}  // namespace

// The flag changes under the mutex the sleepers use; otherwise a thread that has just tested it
// and is about to wait could miss the wake-up.
void SourceEngine::SetStatisticsRunning(bool running) {
    {
        std::lock_guard<std::mutex> lock(mThumbnailMutex);
        mStatisticsRunning.store(running);
    }
    mThumbnailWake.notify_all();
}

// Tests the run flag and withdraws the live mark in one locked step. StartStatisticsThread
// therefore meets either a thread that will carry on or one that has already decided to end, never
// one in between. Each thread body must leave its loop through this call.
bool SourceEngine::KeepRunning(int which) {
    std::lock_guard<std::mutex> lock(mThumbnailMutex);
    if (mStatisticsRunning.load()) return true;
    mStatisticsLive[which] = false;
    return false;
}

// Returns true after the full pause and false as soon as the threads are told to stop. A wake-up
// for a new thumbnail does not shorten it, because the predicate looks at the run flag alone.
// Negative times count as 0.
bool SourceEngine::PauseWhileRunning(int ms) {
    std::unique_lock<std::mutex> lock(mThumbnailMutex);
    mThumbnailWake.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0),
                            [this] { return !mStatisticsRunning.load(); });
    return mStatisticsRunning.load();
}

// mStatisticsMutex is taken before mThumbnailMutex, here and in StopStatisticsThread. Joining
// under the outer one is possible because the thread bodies take only the inner one.
void SourceEngine::StartStatisticsThread(int which) {
    static_assert(sizeof(kStatisticsText) / sizeof(kStatisticsText[0]) == kStatisticsThreadCount,
                  "one text row per statistics thread");
    static void (SourceEngine::*const kBodies[kStatisticsThreadCount])() = {
        &SourceEngine::CalculIncomeFrame, &SourceEngine::EncodeThumbnail, &SourceEngine::CalculOutputData};
    std::lock_guard<std::mutex> guard(mStatisticsMutex);
    {
        std::lock_guard<std::mutex> lock(mThumbnailMutex);
        mStatisticsRunning.store(true);
        if (mStatisticsLive[which]) return;  // still running, and now it goes on
        mStatisticsLive[which] = true;
    }
    mThumbnailWake.notify_all();
    std::thread& thread = mStatisticsThreads[which];
    // Launching into a std::thread that is still joinable would end the program. The old thread
    // has given up its live mark, so this wait is short.
    if (thread.joinable()) thread.join();  // one that ended since
    void (SourceEngine::*body)() = kBodies[which];
    if (!VXP::ThreadLauncher::start(thread, [this, body] { (this->*body)(); })) {
        std::lock_guard<std::mutex> lock(mThumbnailMutex);
        // Taken back so that a later start tries again instead of believing the thread is alive.
        mStatisticsLive[which] = false;
        mLogger->SetLogMessage("%s could not start", kStatisticsText[which].name);
        return;
    }
    kivo::SetThreadName(thread, kStatisticsText[which].name);
}

// Clears the run flag for all three threads but joins only the one named. A statistics thread that
// stops itself is not joined, since it cannot wait for its own end.
void SourceEngine::StopStatisticsThread(int which) {
    mLogger->SetLogMessage("%s", kStatisticsText[which].stopStart);
    {
        std::lock_guard<std::mutex> guard(mStatisticsMutex);
        SetStatisticsRunning(false);
        std::thread& thread = mStatisticsThreads[which];
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
    mLogger->SetLogMessage("%s", kStatisticsText[which].stopOver);
}

void SourceEngine::StartDataCalculate() { StartStatisticsThread(kDataCalculateThread); }
void SourceEngine::StartUpFrameCounter() { StartStatisticsThread(kFrameCounterThread); }
void SourceEngine::StartGenerateThumbnail() { StartStatisticsThread(kThumbnailThread); }
void SourceEngine::StopDataCalculate() { StopStatisticsThread(kDataCalculateThread); }
void SourceEngine::ShutDownFrameCounter() { StopStatisticsThread(kFrameCounterThread); }
void SourceEngine::StopGenerateThumbnail() { StopStatisticsThread(kThumbnailThread); }

void SourceEngine::CalculOutputData() {
    mLogger->SetLogMessage("Thread Function CalculOutputData is Start");
    int ticks = 0, second = 0;
    MediaQueues::Counters& c = mQueues->counters;
    while (KeepRunning(kDataCalculateThread)) {
        // A pause cut short by a stop does not count as a tick; the loop then goes back to
        // KeepRunning, which ends it.
        if (!PauseWhileRunning(sStatisticsTickMs.load()) || ++ticks < kTicksPerSecond) continue;
        ticks = 0;
        ++second;
        const int frames = static_cast<int>(c.framesIn.GetCounter());
        const int packets = static_cast<int>(c.audioPackets.GetCounter());
        const int thumbnails = static_cast<int>(c.thumbnails.GetCounter());
        const double videoKiB = static_cast<double>(c.videoBytes.GetCounter()) / 1024.0;
        const double audioKiB = static_cast<double>(c.audioBytes.GetCounter()) / 1024.0;
        // CalculIncomeFrame derives its level from this value, so the level follows only while
        // this thread runs too.
        mMeasuredInputRate.store(frames);
        if (mPerformanceDisplay.load()) {
            mLogger->SetLogMessage("The FPS of Screen Capture %d\t%d\t%d\t%.1f\t%.1f", frames, packets, thumbnails,
                                   videoKiB, audioKiB);
        }
        // The flag is set before the dump is made, so the pointer is tested as well.
        MediaDump* record = mPerformanceDumpOn.load() ? mPerformanceDumpOut.load() : nullptr;
        if (record != nullptr) {
            char line[128];
            // One row is second, video KiB, frames, audio KiB, packets. In the third interval,
            // 1,536,000 video bytes, 30 frames, 192,000 audio bytes and 50 packets give
            // "3,1500.0,30,187.5,50". The count of seconds begins anew with each start of the
            // thread.
            std::snprintf(line, sizeof(line), "%d,%.1f,%d,%.1f,%d\n", second, videoKiB, frames, audioKiB, packets);
            record->OutputText(line);
        }
        for (MediaPerformanceManager* counter : {&c.framesIn, &c.audioPackets, &c.thumbnails, &c.videoBytes, &c.audioBytes}) {
            counter->ZeroCounter();
        }
    }
    mLogger->SetLogMessage("Thread Function CalculOutputData is Stop");
}

void SourceEngine::CalculIncomeFrame() {
    int ticks = 0;
    while (KeepRunning(kFrameCounterThread)) {
        if (!PauseWhileRunning(sStatisticsTickMs.load()) || ++ticks < kTicksPerSecond) continue;
        ticks = 0;
        const int rate = mMeasuredInputRate.load();
        if (rate == -1) continue;  // no count yet
        // Measured rates of 25, 20, 15 and 9 in turn give the levels 2, 2, 1 and 0.
        if (rate <= 9) {
            mFrameRateLevel.store(0);
        } else if (rate < 20) {
            mFrameRateLevel.store(1);
        } else if (rate > 20) {
            mFrameRateLevel.store(2);
        }  // exactly 20 keeps the level
    }
    mLogger->SetLogMessage("The thread loop of CalculIncomeFrame is over");
}

// ---- Thumbnails -------------------------------------------------------------

void SourceEngine::HandleCapturedFrame(const rkVIDEO_FRAME_INFO_S& frame, int, int) {
    // The restart gets its own thread because it waits for mLifecycle and stops the capture
    // engine, which must not happen inside a frame handler. Once mRestartStarted is set, further
    // frames pass by and are counted as usual.
    if (!mCapture->IsCapturabled()) {
        std::lock_guard<std::mutex> lock(mRestartMutex);
        if (!mRestartStarted) {
            mLogger->SetLogMessage("The Screen Capturer Got some Error, so We want to Restart it");
            mRestartStarted = true;
            if (VXP::ThreadLauncher::start(mRestartThread, [this] { RestartSCpaturer(); })) {
                kivo::SetThreadName(mRestartThread, "SERestartCap");
            } else {
                mLogger->SetLogMessage("The capture restart could not start");
            }
            return;
        }
    }
    mQueues->counters.framesIn.SetCounter();
    if (++mThumbnailFrameCounter >= kFramesPerThumbnail) {
        // The copy is made before mHandOver is raised, so the woken thumbnail thread finds the
        // picture in place.
        SetYUVData(frame.mbBlk);
        mThumbnailFrameCounter = 0;
        {
            std::lock_guard<std::mutex> lock(mThumbnailMutex);
            mHandOver = true;
        }
        mThumbnailWake.notify_all();
    }
    const int state = mQueues->GetStreamState();
    {
        std::lock_guard<std::mutex> lock(mThumbnailMutex);
        mStoppedMark = state == MediaQueues::kStopped;
        mPausedMark = state == MediaQueues::kPaused;
    }
    if (state == MediaQueues::kStarted) {
        MediaDump* raw = mRawDumpOut.load();
        if (raw != nullptr && mRawDumpBudget.load() > 0) {
            // The budget drops before the block is looked at, so a frame without readable bytes
            // uses up one count too. The upper size limit exists because Output is passed an int.
            mRawDumpBudget.fetch_sub(1);
            void* bytes = RK_MPI_MB_Handle2VirAddr(frame.mbBlk);
            const uint64_t size = RK_MPI_MB_GetSize(frame.mbBlk);
            if (bytes != nullptr && size > 0 && size <= static_cast<uint64_t>(INT32_MAX)) {
                raw->Output(static_cast<char*>(bytes), static_cast<int>(size));
            }
        }
        // The first frame seen after any other state asks for a key frame, which also covers a
        // state set directly through SetStreamState.
        if (mLastSeenState.load() != MediaQueues::kStarted) mEncoder->RequestKeyFrame();
    }
    mLastSeenState.store(state);
}

// Keeps a copy because the frame block goes back to its owner. A backup nobody fetched is
// replaced, so the newest wins, while a failed mapping leaves the older one in place. The lock is
// released before the swapped-out buffer is freed, since copy was declared first.
void SourceEngine::SetYUVData(MB_BLK frameBlock) {
    const auto* bytes = static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(frameBlock));
    const uint64_t size = RK_MPI_MB_GetSize(frameBlock);
    if (bytes == nullptr || size == 0) {
        mLogger->SetLogMessage("Backup Failed");
        return;
    }
    std::vector<uint8_t> copy(bytes, bytes + size);  // outside the lock
    std::lock_guard<std::mutex> lock(mThumbnailMutex);
    mBackup.swap(copy);
    mBackupHeld = true;
}

// Hands the buffer over instead of copying it, so each backup is used at most once. When it
// returns false, the caller's vector is unchanged.
bool SourceEngine::GetYUVData(std::vector<uint8_t>* out) {
    if (out == nullptr) return false;
    std::vector<uint8_t> taken;
    {
        std::lock_guard<std::mutex> lock(mThumbnailMutex);
        if (!mBackupHeld) return false;
        taken.swap(mBackup);
        mBackupHeld = false;
    }
    out->swap(taken);
    return true;
}

void SourceEngine::FreeBackup() {
    std::vector<uint8_t> old;
    std::lock_guard<std::mutex> lock(mThumbnailMutex);
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    old.swap(mBackup);
    mBackupHeld = false;
}

void SourceEngine::EncodeThumbnail() {
    PauseWhileRunning(sThumbnailStartMs.load());
    mQueues->SetThumbnailFormat(kThumbnailWidth, kThumbnailHeight, kThumbnailKind, true);
    mLogger->SetLogMessage("Thread Function of EncodeThumbnail is Start");
    while (KeepRunning(kThumbnailThread)) {
        bool stopped;
        {
            std::unique_lock<std::mutex> lock(mThumbnailMutex);
            mThumbnailWake.wait(lock, [this] { return mHandOver || !mStatisticsRunning.load(); });
            // Goes back to KeepRunning rather than leaving directly, so that the live mark is
            // withdrawn.
            if (!mStatisticsRunning.load()) continue;
            if (mPausedMark) {
                // Without this the wait's condition would still hold and the loop would spin for
                // as long as the source is paused.
                mHandOver = false;
                continue;
            }
            stopped = mStoppedMark;
        }
        EncodeOneThumbnail(stopped);
        {
            std::lock_guard<std::mutex> lock(mThumbnailMutex);
            // Cleared after encoding, so a hand-over that arrives meanwhile causes no second run
            // straight away; its picture may wait in mBackup until a newer one replaces it.
            mHandOver = false;
        }
        PauseWhileRunning(sThumbnailPauseMs.load());
    }
    mLogger->SetLogMessage("Thread Function EncodeThumbnail is Stop");
}

void SourceEngine::EncodeOneThumbnail(bool stopped) {
    const int width = stopped ? kThumbnailWidth : kThumbnailSourceWidth;
    const int height = stopped ? kThumbnailHeight : kThumbnailSourceHeight;
    mQueues->SetThumbnailFormat(width, height, kThumbnailKind, true);
    // In NV12 the interleaved chroma follows the luma plane and is half its size: 1920 x 1080 is
    // 2,073,600 luma bytes, so chroma starts at that offset and the whole picture takes 3,110,400.
    constexpr size_t kLuma = static_cast<size_t>(kThumbnailSourceWidth) * kThumbnailSourceHeight;
    std::vector<uint8_t> yuv;
    // The path reads a whole 1080p NV12 picture: a shorter backup is not one.
    if (!GetYUVData(&yuv) || yuv.size() < kLuma * 3 / 2) {
        mLogger->SetLogMessage("Failed to get YUV data");
        return;
    }
    unsigned char* argb = nullptr;
    unsigned char* jpeg = nullptr;
    int size = 0;
    if (mJpeg->NV12ToARGB(yuv.data(), yuv.data() + kLuma, &argb, static_cast<unsigned>(width),
                          static_cast<unsigned>(height)) &&
        mJpeg->EncodeToJpeg(&jpeg, argb, &size, static_cast<unsigned>(width), static_cast<unsigned>(height))) {
        mQueues->ThumbnailDataArrived(jpeg, size);
    } else {
        mLogger->SetLogMessage("NV12 convert to Jpeg Failed");
    }
    // Both pointers start as null and both calls accept null, so a conversion that failed early
    // needs no separate path. The two buffers are released differently, one as an array and one
    // with free, and must not be swapped.
    delete[] argb;
    std::free(jpeg);
}
