/*
 * Takes PCM frames from a kit audio input on a dedicated thread and hands them to a bound
 * callback. Construction picks the device number and card and reads the rate and frame size; Init
 * sets the kit up with them, and DoCapture derives its wait per frame from the same two values.
 * mRunning is the owner's order to the thread, mThreadLive the thread's own report, and
 * mInitialised says that the whole set-up succeeded. Stopping has to come before Teardown, since
 * DoCapture uses the device until it ends.
 */
#include "app/media/audio_capture_engine.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "app/media/kit_audio.h"
#include "app/media/media_error.h"
#include "app/media/poll_backoff.h"
#include "app/media/thread_scheduling.h"
#include "common/device_path.h"
#include "platform/mediakit/mediakit.h"
#include "protocol/base/sync.h"

std::atomic<int> AudioCaptureEngine::sCaptureWaitLimitMs{kDefaultCaptureWaitLimitMs};
// Shared by both modes. The destructor does not give a number back, so the engine built after the
// first two gets device 2 even when those are gone.
std::atomic<int> AudioCaptureEngine::m_iChannelNum{0};

void AudioCaptureEngine::Reset() { sCaptureWaitLimitMs = kDefaultCaptureWaitLimitMs; }

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Blanks, then decimal digits up to the first other character; at least one
// digit and a value that fits an int.
bool ReadNumber(const char* p, const char* end, int* out) {
    while (p < end && IsBlank(*p)) ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    long long value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Tested after each digit, so value is at most INT_MAX before the next multiplication and
        // the long long cannot overflow, however long the run of digits. 2147483648 is refused at
        // its last digit.
        if (value > INT_MAX) return false;
    }
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

bool ParseAudioInCfg(const char* text, size_t length, AudioInConfig* config) {
    if (text == nullptr || config == nullptr) return false;
    const char* end = text + length;
    const char* begin[2] = {nullptr, nullptr};
    const char* stop[2] = {nullptr, nullptr};
    int pieces = 0;
    for (const char* p = text; p < end;) {
        const char* q = p;
        while (q < end && *q != ',') ++q;
        if (q > p) {  // empty pieces are skipped
            if (pieces < 2) {
                begin[pieces] = p;
                stop[pieces] = q;
            }
            // Counts on past two without storing, so a third piece makes the text invalid instead
            // of being ignored: "48000,4800,2" gives 3 and is refused, while "48000,,4800" gives 2
            // and passes.
            ++pieces;
        }
        p = q + 1;
    }
    if (pieces != 2) return false;
    // Filled in a local first, so a good rate followed by a bad sample count leaves *config
    // untouched. In "48000,4800\n" the second number simply ends at the line break.
    AudioInConfig parsed;
    if (!ReadNumber(begin[0], stop[0], &parsed.sampleRate) || !ReadNumber(begin[1], stop[1], &parsed.samplesPerFrame)) {
        return false;
    }
    *config = parsed;
    return true;
}

AudioCaptureEngine::AudioCaptureEngine() {
    Construct(false);
    mLogger->SetLogMessage("Audio In Parameter ---> Sample Per Second:%d Bit Per Sample:%d Interface:Default",
                           mConfig.sampleRate, mConfig.samplesPerFrame);
}

AudioCaptureEngine::AudioCaptureEngine(bool usbGadgetMode) {
    Construct(usbGadgetMode);
    mLogger->SetLogMessage("Audio In Parameter ---> Sample Per Second:%d Bit Per Sample:%d Interface:%s",
                           mConfig.sampleRate, mConfig.samplesPerFrame, mCardName.c_str());
}

// The logger has to exist before ReadCfg, which logs a file it cannot open. ReadCfg's result is
// not used: without a readable, valid file mConfig keeps its defaults of 48000 and 4800.
void AudioCaptureEngine::Construct(bool usbGadgetMode) {
    mDeviceId = m_iChannelNum.fetch_add(1);
    mUsbGadgetMode = usbGadgetMode;
    if (usbGadgetMode) mCardName = kGadgetCard;
    mLogger.reset(new LoggerTool());
    mLogger->SetLogger(usbGadgetMode ? "AudioCaptureEngineEx" : "AudioCaptureEngine");
    ReadCfg();
}

// Must not run on the capture thread: Join skips a self-join, and destroying a std::thread that is
// still joinable terminates the process.
AudioCaptureEngine::~AudioCaptureEngine() {
    Stop();
    Teardown();
}

bool AudioCaptureEngine::ReadCfg() {
    FILE* f = std::fopen(kivo::DevicePath(kConfigFile).c_str(), "r");
    if (f == nullptr) {
        mLogger->SetLogMessage("Could not find out AudioIn.cfg");
        return false;
    }
    // One byte more than is read, so the terminator fits even after a full 64-byte read. Text
    // beyond that is not seen.
    char text[kConfigReadBytes + 1] = {0};
    const size_t n = std::fread(text, 1, kConfigReadBytes, f);
    std::fclose(f);
    text[n] = '\0';
    std::printf("%s\n", text);
    return ParseAudioInCfg(text, std::strlen(text), &mConfig);
}

bool AudioCaptureEngine::Init() {
    if (mThreadLive.load() || mInitialised.load()) return true;
    if (!InitKitSystem(mLogger.get())) return false;
    const MkAioAttr attr = AudioDeviceAttr(mConfig.sampleRate, MK_AUDIO_SOUND_MODE_MONO,
                                           static_cast<uint32_t>(mConfig.samplesPerFrame), 1, mCardName);
    mLogger->SetLogMessage("Channels %d\tChnCnt %d", 1, 1);

    MkAiChnParam param;
    std::memset(&param, 0, sizeof(param));
    param.usrFrameDepth = 4;
    // Each step stops the set-up on failure; what succeeded stays.
    const struct {
        const char* call;
        int32_t (*run)(AudioCaptureEngine*, const MkAioAttr&, const MkAiChnParam&);
    } steps[] = {
        {"RK_MPI_AI_SetPubAttr", [](AudioCaptureEngine* e, const MkAioAttr& a, const MkAiChnParam&) {
             return RK_MPI_AI_SetPubAttr(e->mDeviceId, &a);
         }},
        {"RK_MPI_AI_Enable",
         [](AudioCaptureEngine* e, const MkAioAttr&, const MkAiChnParam&) { return RK_MPI_AI_Enable(e->mDeviceId); }},
        {"RK_MPI_AI_SetChnParam", [](AudioCaptureEngine* e, const MkAioAttr&, const MkAiChnParam& p) {
             return RK_MPI_AI_SetChnParam(e->mDeviceId, 0, &p);
         }},
        {"RK_MPI_AI_EnableChn", [](AudioCaptureEngine* e, const MkAioAttr&, const MkAiChnParam&) {
             return RK_MPI_AI_EnableChn(e->mDeviceId, 0);
         }},
    };
    for (const auto& step : steps) {
        const int32_t ret = step.run(this, attr, param);
        if (ret != MK_SUCCESS) {
            mLogger->SetLogMessage("%s Failed! Ret = 0x%08X because %s", step.call, static_cast<uint32_t>(ret),
                                   GetAIErrorMessage(ret));
            return false;
        }
    }
    InitSysVolume(100);
    // Set only after every step passed. After a failure it stays false, so the next Init goes
    // through all steps again from the first; a volume that could not be set does not count as a
    // failure.
    mInitialised.store(true);
    mLogger->SetLogMessage("Init Successfully");
    return true;
}

void AudioCaptureEngine::InitSysVolume(unsigned int volume) {
    int32_t current = 0;
    auto get = [&] {
        const int32_t r = RK_MPI_AI_GetVolume(mDeviceId, &current);
        if (r != MK_SUCCESS) {
            mLogger->SetLogMessage("RK_MPI_GetVolume Failed! Ret = 0x%08X because %s", static_cast<uint32_t>(r),
                                   GetAIErrorMessage(r));
        }
    };
    get();
    const int32_t r = RK_MPI_AI_SetVolume(mDeviceId, static_cast<int32_t>(volume));
    if (r != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_SetVolume Failed! Ret = 0x%08X because %s", static_cast<uint32_t>(r),
                               GetAIErrorMessage(r));
    }
    get();
}

// A thread cannot join itself, so a call from the capture thread returns with mThread still
// joinable.
void AudioCaptureEngine::Join() {
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

bool AudioCaptureEngine::Start() {
    mLogger->SetLogMessage("Start");
    if (!mRunning.load()) Join();  // a predecessor that was stopped
    if (mThread.joinable()) {
        mLogger->SetLogMessage("The Audio Capture is running");
        return false;
    }
    // Set before the launch because DoCapture tests it first; set later, the new thread could see
    // false and end at once.
    mRunning.store(true);
    if (!VXP::ThreadLauncher::start(mThread, [this] { DoCapture(); })) {
        mRunning.store(false);
        mLogger->SetLogMessage("The thread of AudioCapture could not start");
        return false;
    }
    kivo::SetThreadName(mThread, mUsbGadgetMode ? "AudioCaptureEx" : "AudioCapture");
    const int priority = mUsbGadgetMode ? kGadgetPriority : kBridgePriority;
    int err = kivo::SetThreadFifo(mThread, priority);
    if (err != 0) {
        mLogger->SetLogMessage("AudioCapture(%s) SCHED_FIFO=%d set FAILED: %d (need root / CAP_SYS_NICE)", ModeWord(),
                               priority, err);
    } else {
        mLogger->SetLogMessage("AudioCapture(%s) SCHED_FIFO=%d set OK", ModeWord(), priority);
    }
    if (mUsbGadgetMode) {
        err = kivo::PinThreadToCpu(mThread, kGadgetCpu);
        if (err != 0) {
            mLogger->SetLogMessage("AudioCapture(UAC/BYOM) CPU affinity set FAILED: %d", err);
        } else {
            mLogger->SetLogMessage("AudioCapture(UAC/BYOM) pinned to CPU %d", kGadgetCpu);
        }
    }
    return true;
}

bool AudioCaptureEngine::Stop() {
    mLogger->SetLogMessage("Start to Stop the Audio Capture");
    mRunning.store(false);
    Join();  // from inside the callback the thread ends by itself
    mLogger->SetLogMessage("Over the Stop Action of Audio Capture");
    return true;
}

// Undoes Init in reverse, the channel before its device. It does not ask whether Init succeeded,
// so it also covers a set-up that stopped half way, and the kit's results are ignored.
void AudioCaptureEngine::Teardown() {
    mLogger->SetLogMessage("Start Uninit");
    RK_MPI_AI_DisableChn(mDeviceId, 0);
    RK_MPI_AI_Disable(mDeviceId);
    mInitialised.store(false);
    mLogger->SetLogMessage("Uninit Over");
}

void AudioCaptureEngine::Uninit() {
    if (mThread.joinable()) Stop();  // never under a running capture thread
    Teardown();
}

// Twice the time one frame lasts, kept between 1 ms and the limit. The defaults give 2 * 4800 *
// 1000 / 48000 = 200 ms; 16000 samples at a rate of 8000 would give 4000 ms, cut to 2000. A rate
// of zero, which the parser accepts, would divide by zero and gets the limit instead.
int AudioCaptureEngine::CaptureWaitMs() const {
    const int limit = std::max(1, sCaptureWaitLimitMs.load());
    if (mConfig.sampleRate <= 0) return limit;
    const long long twice = 2LL * mConfig.samplesPerFrame * 1000 / mConfig.sampleRate;
    return static_cast<int>(std::min<long long>(std::max<long long>(twice, 1), limit));
}

void AudioCaptureEngine::DoCapture() {
    mLogger->SetLogMessage("The thread function of AudioCapture is Start");
    mThreadLive.store(true);
    // Worked out once per run, so a changed limit takes effect at the next Start.
    const int wait = CaptureWaitMs();
    while (mRunning.load()) {
        MkAudioFrame frame;
        std::memset(&frame, 0, sizeof(frame));
        const auto start = std::chrono::steady_clock::now();
        if (RK_MPI_AI_GetFrame(mDeviceId, 0, &frame, nullptr, wait) != MK_SUCCESS) {
            WaitOutPoll(start, wait);  // then running is checked again
            continue;
        }
        auto* address = static_cast<unsigned char*>(RK_MPI_MB_Handle2VirAddr(frame.mbBlk));
        const auto& callback = mCallback.Get();
        if (!callback) {
            mLogger->SetLogMessage("The Callback function AudioDataArrived is not initial");
        } else if (address != nullptr && frame.len != 0) {
            callback(address, frame.len);
        } else if (frame.len == 0) {
            mLogger->SetLogMessage("PCM Size Error %d", static_cast<int>(frame.len));
        }
        // Reached after every successful GetFrame, also when the callback is missing, the address
        // is null or the frame is empty; an early continue above would keep the frame from going
        // back to the kit.
        RK_MPI_AI_ReleaseFrame(mDeviceId, 0, &frame, nullptr);
    }
    mThreadLive.store(false);
}
