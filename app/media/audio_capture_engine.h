#pragma once
// AudioCaptureEngine: PCM from one ALSA card through the kit's audio input
// (device = the engine's number in creation order, channel 0), handed to the
// PCM callback on the engine's own real-time capture thread. Two exist: the
// bridge card (the laptop's screen audio, SCHED_FIFO 70) and, in USB gadget
// mode, the USB audio gadget card (the laptop's speaker, SCHED_FIFO 80,
// pinned to CPU 3). A refused priority or pinning is logged and capture runs
// on.
//
// Threads. The owner calls the operations from one thread at a time. The
// capture thread (DoCapture) waits for each frame at most twice the frame
// time and then re-checks its run flag, so Stop (clear the flag, join) ends
// it within one wait even when the card delivers nothing; a wait that fails
// at once is followed by a pause of its length, so a closed or failing device
// never makes the real-time thread spin. Every frame taken is released. The callback runs on the capture thread with the kit's buffer,
// released when it returns: copy, return quickly. It may be rebound at any
// time (BindPcmCallback). Stop called from inside the callback only clears
// the flag; the thread then ends by itself and the next Start or the
// destructor joins it.
//
// Life cycle: constructed (reads /etc/AudioIn.cfg) -> Init -> Start -> Stop
// -> Uninit -> Init ...; Start joins a finished predecessor and refuses while
// a capture thread runs; Uninit and the destructor stop the thread first.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/media/callback_slot.h"
#include "app/media/logger_tool.h"

// The two values of /etc/AudioIn.cfg.
struct AudioInConfig {
    int sampleRate = 48000;
    int samplesPerFrame = 4800;
};

// Parses the configuration text ("rate,samples" in decimal): true when
// exactly two comma-separated pieces both begin (after blanks) with digits
// that fit an int; then *config takes them. Otherwise false, *config as it was.
bool ParseAudioInCfg(const char* text, size_t length, AudioInConfig* config);

class AudioCaptureEngine {
public:
    using PcmCallback = std::function<void(unsigned char* data, unsigned int length)>;

    static constexpr const char* kConfigFile = "/etc/AudioIn.cfg";
    static constexpr const char* kBridgeCard = "default:CARD=LTlt7911di2s";
    static constexpr const char* kGadgetCard = "default:CARD=UAC1Gadget";
    static constexpr int kBridgePriority = 70;
    static constexpr int kGadgetPriority = 80;
    static constexpr int kGadgetCpu = 3;
    static constexpr size_t kConfigReadBytes = 64;

    // The capture wait is twice the frame time, at most this (shortenable;
    // tests call Reset()).
    static constexpr int kDefaultCaptureWaitLimitMs = 2000;
    static std::atomic<int> sCaptureWaitLimitMs;
    static void Reset();

    // Device ids: each constructor takes the next (0, 1, ...).
    static std::atomic<int> m_iChannelNum;

    AudioCaptureEngine();
    explicit AudioCaptureEngine(bool usbGadgetMode);
    ~AudioCaptureEngine();
    AudioCaptureEngine(const AudioCaptureEngine&) = delete;
    AudioCaptureEngine& operator=(const AudioCaptureEngine&) = delete;

    bool ReadCfg();
    bool Init();
    bool Start();
    bool Stop();
    void Uninit();
    bool IsThreadLive() const { return mThreadLive.load(); }
    bool IsInitial() const { return mInitialised.load(); }
    void InitSysVolume(unsigned int volume);
    int InitSysVQE(int) { return 0; }

    void BindPcmCallback(PcmCallback callback) { mCallback.Set(std::move(callback)); }
    int DeviceId() const { return mDeviceId; }

private:
    void Construct(bool usbGadgetMode);
    void DoCapture();
    void Teardown();
    void Join();
    int CaptureWaitMs() const;
    const char* ModeWord() const { return mUsbGadgetMode ? "UAC/BYOM" : "BYOD"; }

    CallbackSlot<void(unsigned char*, unsigned int)> mCallback;
    AudioInConfig mConfig;
    int mDeviceId = 0;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mInitialised{false};
    std::atomic<bool> mThreadLive{false};
    bool mUsbGadgetMode = false;
    std::string mCardName = kBridgeCard;
    std::thread mThread;
    std::unique_ptr<LoggerTool> mLogger;
};
