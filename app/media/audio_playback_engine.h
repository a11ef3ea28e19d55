#pragma once
// AudioPlaybackEngine: PCM packets played through audio-output device 0,
// channel 0 of the kit into one ALSA card (the USB audio gadget
// "default:CARD=UAC1Gadget" for the room's conference audio). Producers never
// wait: push_back copies the packet into a FIFO and signals the wake event
// once; a playback thread drains it. More than 15 packets waiting at a wake
// are all dropped (latency is bounded, not the backlog).
//
// Threads. push_back, GetDequeueSize, Pause and Resume from any thread (the
// conference stream's audio receive thread); the life-cycle operations (Init,
// Start, Stop, Uninit) from one owner thread at a time. The playback thread
// (DoPlayback) is the only caller of the kit's frame calls; the queue lock is
// never held across a kit call. Each send waits at most a shortenable
// time-out, and a refused frame (each refusal logged) is sent again while the
// engine runs, after a short pause when the refusal came at once (a vanished
// card must not spin the thread and flood the log), so Stop (clear the flag,
// signal, join) ends the thread within one send. Start joins a finished
// predecessor; Uninit and the destructor stop the thread first.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/media/logger_tool.h"
#include "protocol/base/sync.h"

class AudioPlaybackEngine {
public:
    static constexpr const char* kDefaultCard = "default";
    static constexpr const char* kGadgetCard = "default:CARD=UAC1Gadget";
    static constexpr const char* kTestFile = "/userdata/Test_1ch_48000.pcm";
    static constexpr size_t kMaxWaiting = 15;  // more at a wake: the backlog is dropped
    static constexpr size_t kTestBlockBytes = 2048;
    static constexpr size_t kMaxVqePath = 254;

    // Shortenable pauses and limits (tests shorten them and call Reset()).
    static constexpr int kDefaultSendTimeoutMs = 200;  // RK_MPI_AO_SendFrame
    static constexpr int kDefaultRefusalPauseMs = 10;  // after a refusal that came at once
    static constexpr int kDefaultPausedIdleMs = 50;    // between looks while paused
    static std::atomic<int> sSendTimeoutMs;
    static std::atomic<int> sRefusalPauseMs;
    static std::atomic<int> sPausedIdleMs;
    static void Reset();

    AudioPlaybackEngine();
    explicit AudioPlaybackEngine(bool usbGadgetMode);
    ~AudioPlaybackEngine();
    AudioPlaybackEngine(const AudioPlaybackEngine&) = delete;
    AudioPlaybackEngine& operator=(const AudioPlaybackEngine&) = delete;

    bool Init();
    bool Start();
    bool Stop();
    void Pause() { mPaused.store(true, std::memory_order_release); }
    void Resume() { mPaused.store(false, std::memory_order_release); }
    // Ignored while paused and for a packet without data or length.
    void push_back(const char* data, int length);
    int GetDequeueSize();
    void PrintDequeState(float) {}
    bool IsThreadLive() const { return mThreadLive.load(); }
    bool IsInitial() const { return mInitialised.load(); }
    void Uninit();
    void InitSysVolume(unsigned int volume);
    // -1 for a path longer than 254 characters; otherwise the kit's result.
    int InitSysVQE(const char* configPath);
    // Plays /userdata/Test_1ch_48000.pcm in real time while running.
    int ReadFile();

    const std::string& CardName() const { return mCardName; }

private:
    void DoPlayback();
    void Join();
    void Teardown();
    void DropAll();  // queue lock held
    int SoundMode() const;

    int mSampleRate = 48000;
    int mChannels = 1;
    int mSamplesPerFrame = 1024;
    int mVolume = 100;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mInitialised{false};
    std::atomic<bool> mThreadLive{false};
    std::atomic<bool> mPaused{false};
    std::string mCardName = kDefaultCard;
    std::thread mThread;
    std::mutex mQueueLock;
    std::deque<std::vector<char>> mQueue;  // guarded by mQueueLock
    VXP::ConditionVariable mWake;
    std::unique_ptr<LoggerTool> mLogger;
};
