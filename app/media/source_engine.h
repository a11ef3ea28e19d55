#pragma once
// SourceEngine: the media pipeline's orchestrator and its upward interface,
// the abstract base of the controller. It owns the screen capture engine and
// its pump, the H.264 encoder, the bridge-audio capture engine, the
// still-image encoder, the source-change watcher, the three media queues
// with their counters, and the debug dumps; it starts, stops and
// reconfigures them and hands every access unit, PCM packet, thumbnail and
// source event to its subclass through the five virtual operations below.
// There is one source, the screen: stream ids are ignored.
//
// Threads and what runs where:
//   onVideoStreamArrived      the video queue's listener thread
//   onAudioStreamArrived      the audio queue's listener thread
//   onScreenThumbnailArrived  the thumbnail queue's listener thread
//   onSourceEngineEventNotify the source watcher's thread (0 signal lost,
//   onResolutionChanged       2 stable signal present; the new size)
// The data of the first three lives in a queue buffer that is recycled when
// the call returns: copy what you keep, return soon (a blocked delivery fills
// its queue, and later items are dropped, never the producer slowed). The
// meta records stay valid for the engine's life; each call's values describe
// that item. Deliveries of one kind come in order on one thread; the kinds
// are independent. A resolution event is only reported: the engine does not
// reconfigure by itself (the subclass decides and calls SetResolution).
//
// What a subclass may do in them: in the three deliveries, copy, queue and
// call the source operations that do not wait for deliveries; StopSource,
// Uninit and Restart from a delivery wait for that very delivery until their
// bounds run out, and Shutdown, which joins the delivery threads, must never
// be called from one. In the two watcher notifications, any source
// operation, SetResolution included (it waits for the life-cycle mutex), but
// not Uninit or Restart: they stop the watcher, which cannot join itself (the
// stop is refused and the watcher left running). Start a thread for those.
//
// The life-cycle mutex serialises Init, Uninit, Restart, SetResolution,
// StartSource, StopSource and RestartSCpaturer against each other, from
// whatever threads they come (the controller's loops, the watcher thread,
// the capture-restart thread). It is never held while the subclass is
// called, and the watcher is started and stopped outside it, because a
// watcher notification may be waiting for it. The other operations (pause,
// resume, mute, key frames, open/close, statistics threads) take no
// life-cycle lock and may run at any time.
//
// Life cycle: constructed (engines created, callbacks bound once, queues and
// their listener threads running) -> Init -> Uninit -> Init ... ->
// Shutdown -> destroyed. The subclass's destructor must call Shutdown()
// first: it ends every thread that could still call the subclass, whose
// members are gone once the base destructor runs. After Shutdown the engine
// cannot run again (StartSource answers -1098); only the destructor is left.
//
// Engine threads besides the deliveries: the statistics thread (a line and a
// CSV row a second), the frame counter (the frame-rate level) and the
// thumbnail thread share one run flag, so stopping one of them ends all three
// (each starts again on its own Start call); a capture-restart thread, once,
// from the frame handler; the engines' own (capture pump, encoder pull,
// bridge-audio capture) and the watcher's.
//
// Stream state (atomic): 0 stopped --StartSource--> 1 started --PauseSource-->
// 2 paused --ResumeSource/StartSource--> 1; 1 or 2 --StopSource--> 0. Video is
// always queued; video and audio are dropped at the listeners while the data
// flow is stopped (from a StopSource to the next StartSource; it is not
// stopped at first, so video reaches the subclass from Init on) or the source
// is closed; PCM is queued only while started and not muted. OpenSource and a
// completed Init clear "source closed".
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/media/audio_capture_engine.h"
#include "app/media/debugger_setting.h"
#include "app/media/h264_encoder.h"
#include "app/media/jpeg_encoder.h"
#include "app/media/logger_tool.h"
#include "app/media/media_dump.h"
#include "app/media/media_queues.h"
#include "app/media/screen_capture_engine.h"
#include "app/media/source_change_listener.h"

class SourceEngine : public MediaSink {
public:
    enum SourceEvent { kSignalLost = 0, kSignalPresent = 2 };

    // The thumbnail path reads 1080p NV12 backups.
    static constexpr int kThumbnailSourceWidth = 1920;
    static constexpr int kThumbnailSourceHeight = 1080;
    static constexpr int kThumbnailWidth = 160;
    static constexpr int kThumbnailHeight = 90;
    static constexpr int kThumbnailKind = 4;
    static constexpr int kFramesPerThumbnail = 91;
    static constexpr int kProviderWaitRounds = 10;
    static constexpr int kTicksPerSecond = 10;

    // Shortenable pauses (tests shorten them; Reset() restores these and the
    // queues' own, MediaQueues::Reset()).
    static constexpr int kDefaultProviderPollMs = 200;   // Uninit: capture and audio ending
    static constexpr int kDefaultStatisticsTickMs = 100;  // one statistics wake-up
    static constexpr int kDefaultThumbnailStartMs = 6000;
    static constexpr int kDefaultThumbnailPauseMs = 3000;
    static std::atomic<int> sProviderPollMs;
    static std::atomic<int> sStatisticsTickMs;
    static std::atomic<int> sThumbnailStartMs;
    static std::atomic<int> sThumbnailPauseMs;
    static void Reset();

    SourceEngine();
    // Not virtual: the engine is destroyed as its subclass, never through a
    // base pointer. The subclass's destructor calls Shutdown() first.
    ~SourceEngine();
    SourceEngine(const SourceEngine&) = delete;
    SourceEngine& operator=(const SourceEngine&) = delete;

    // The subclass's operations (slots 0 to 4).
    void onVideoStreamArrived(VideoMeta* meta, const void* data, int length) override = 0;
    void onAudioStreamArrived(AudioMeta* meta, const void* data, int length) override = 0;
    void onScreenThumbnailArrived(ThumbnailMeta* meta, const char* data, int length) override = 0;
    virtual void onSourceEngineEventNotify(int event) = 0;
    virtual void onResolutionChanged(int width, int height) = 0;

    // 0, or -1098 with the failing step's line; a second Init returns 0.
    int Init();
    int Uninit();
    void Restart();
    void Shutdown();

    void SetResolution(int width, int height);
    void SetFramePerSecond(int fps);

    int OpenSource(uint32_t stream);
    int CloseSource(uint32_t stream, const char* reason);
    int StartSource(uint32_t stream);
    int StopSource(uint32_t stream);
    int PauseSource(uint32_t stream);
    int ResumeSource(uint32_t stream);
    int RequestKeyFrame(uint32_t stream);
    int MuteSource(uint32_t stream);
    int UnmuteSource(uint32_t stream);
    bool GetMuteState();
    void SetStreamState(int state);
    int GetStreamState() const;
    int GetNumFramePerSecond() const { return mMeasuredInputRate.load(); }
    int GetFrameRateLevel() const { return mFrameRateLevel.load(); }
    void DataFlowController(bool start);
    void EnableDebugModeSE(DebuggerSetting* settings);
    void RestartSCpaturer();

    void StartDataCalculate();
    void StartUpFrameCounter();
    void StartGenerateThumbnail();
    void StopDataCalculate();
    void ShutDownFrameCounter();
    void StopGenerateThumbnail();

    // The frame handler of the thumbnail path (the capture engine's frame
    // callback; the pump does not call it). On the thread that delivers
    // frames, one at a time; the frame stays the caller's.
    void HandleCapturedFrame(const rkVIDEO_FRAME_INFO_S& frame, int width, int height);
    // Replaces the raw-frame backup with a copy of the frame block's bytes.
    void SetYUVData(MB_BLK frameBlock);
    // Takes the backup out (the slot is empty afterwards); false when none.
    bool GetYUVData(std::vector<uint8_t>* out);

    bool IsInitialised() const { return mInitialised.load(); }

protected:
    // Frames in, thumbnails, video and audio bytes, audio packets; zeroed
    // every second while the statistics thread runs.
    const MediaQueues::Counters& PerformanceCounters() const { return mQueues->counters; }

private:
    // The statistics threads, in the order Uninit stops them.
    enum { kFrameCounterThread, kThumbnailThread, kDataCalculateThread, kStatisticsThreadCount };

    int InitLocked();
    void UninitLocked();
    int StopSourceLocked();
    void StopWatcherAndRestartThread();
    void SetStatisticsRunning(bool running);
    void StartStatisticsThread(int which);
    void StopStatisticsThread(int which);
    // The loop condition of statistics thread `which`: false commits it to
    // end (its live mark is cleared under the same lock Start looks at).
    bool KeepRunning(int which);
    void CalculOutputData();
    void CalculIncomeFrame();
    void EncodeThumbnail();
    void EncodeOneThumbnail(bool stopped);
    // False when stopped during the pause.
    bool PauseWhileRunning(int ms);
    void FreeBackup();

    std::atomic<int> mWidth{1920};
    std::atomic<int> mHeight{1080};
    std::atomic<int> mFrameRate{30};
    std::atomic<int> mFrameRateLevel{0};
    std::atomic<int> mRawDumpBudget{0};
    int mThumbnailFrameCounter = 0;  // frame handler only
    std::atomic<bool> mAudioCaptureReady{false};
    std::atomic<bool> mScreenCaptureReady{false};
    std::atomic<bool> mInitialised{false};
    std::atomic<bool> mStatisticsRunning{false};
    std::atomic<bool> mPerformanceDisplay{false};
    std::atomic<int> mMeasuredInputRate{-1};
    std::atomic<int> mLastSeenState{MediaQueues::kStopped};  // frame handler's view
    std::atomic<bool> mShutDown{false};

    std::unique_ptr<LoggerTool> mLogger;

    // Statistics threads: frame counter, thumbnail, statistics; their handles
    // under mStatisticsMutex, which Start and Stop hold.
    std::mutex mStatisticsMutex;
    std::thread mStatisticsThreads[kStatisticsThreadCount];
    // The capture restart the frame handler may start, once.
    std::mutex mRestartMutex;
    std::thread mRestartThread;
    bool mRestartStarted = false;  // guarded by mRestartMutex

    // Dumps and their settings, set up by EnableDebugModeSE.
    std::string mRawDumpPath, mEncodedDumpPath, mThumbnailDumpPath, mPerformanceDumpPath;
    std::atomic<bool> mRawDumpOn{false}, mEncodedDumpOn{false}, mThumbnailDumpOn{false}, mPerformanceDumpOn{false};
    std::unique_ptr<MediaDump> mRawDump, mEncodedDump, mThumbnailDump, mPerformanceDump;
    std::atomic<MediaDump*> mRawDumpOut{nullptr};
    std::atomic<MediaDump*> mPerformanceDumpOut{nullptr};

    // Thumbnail hand-over; the same mutex and condition wake every
    // statistics thread when statistics running is cleared.
    std::mutex mThumbnailMutex;
    std::condition_variable mThumbnailWake;
    bool mHandOver = false;             // guarded by mThumbnailMutex
    bool mStoppedMark = false;          // guarded by mThumbnailMutex
    bool mPausedMark = false;           // guarded by mThumbnailMutex
    std::vector<uint8_t> mBackup;       // guarded by mThumbnailMutex
    bool mBackupHeld = false;           // guarded by mThumbnailMutex
    bool mStatisticsLive[kStatisticsThreadCount] = {};  // guarded by mThumbnailMutex

    std::unique_ptr<SourceChangeListener> mWatcher;
    std::unique_ptr<ScreenCaptureEngine> mCapture;
    std::unique_ptr<H264Encoder> mEncoder;
    std::unique_ptr<JPEGEncoder> mJpeg;  // thumbnail thread only
    std::unique_ptr<AudioCaptureEngine> mAudio;
    std::unique_ptr<MediaQueues> mQueues;

    std::mutex mLifecycle;
};
