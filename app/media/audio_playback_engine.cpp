/*
 * Plays PCM packets in arrival order on its own thread. push_back copies a packet into mQueue and
 * signals mWake; DoPlayback wakes, takes the oldest packet out under mQueueLock, wraps its memory
 * in a kit block and sends it until the kit accepts it or the engine stops. mRunning ends the
 * loop, while mPaused acts on both ends: new packets are dropped and the thread idles. Init
 * belongs before Start so that the sends find an enabled channel, and Teardown has to wait until
 * the thread is joined.
 */
#include "app/media/audio_playback_engine.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/media/kit_audio.h"
#include "app/media/media_error.h"
#include "app/media/thread_scheduling.h"
#include "common/device_path.h"
#include "platform/mediakit/mediakit.h"

std::atomic<int> AudioPlaybackEngine::sSendTimeoutMs{kDefaultSendTimeoutMs};
std::atomic<int> AudioPlaybackEngine::sRefusalPauseMs{kDefaultRefusalPauseMs};
std::atomic<int> AudioPlaybackEngine::sPausedIdleMs{kDefaultPausedIdleMs};

void AudioPlaybackEngine::Reset() {
    sSendTimeoutMs = kDefaultSendTimeoutMs;
    sRefusalPauseMs = kDefaultRefusalPauseMs;
    sPausedIdleMs = kDefaultPausedIdleMs;
}

namespace {

// Fixed, unlike the capture engine's number per instance: all playback engines address the same
// output channel.
constexpr int kDevice = 0;
constexpr int kChannel = 0;

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // resumes after a signal
}

}  // namespace

AudioPlaybackEngine::AudioPlaybackEngine() : AudioPlaybackEngine(false) {}

AudioPlaybackEngine::AudioPlaybackEngine(bool usbGadgetMode) : mLogger(new LoggerTool()) {
    if (usbGadgetMode) mCardName = kGadgetCard;
    mLogger->SetLogger("AudioPlaybackEngine");
}

AudioPlaybackEngine::~AudioPlaybackEngine() {
    Stop();
    Teardown();
    std::lock_guard<std::mutex> lock(mQueueLock);
    mQueue.clear();
}

// Used for the device set-up and for each frame sent, so the two agree. Any channel count other
// than 1 gives stereo.
int AudioPlaybackEngine::SoundMode() const {
    return mChannels != 1 ? MK_AUDIO_SOUND_MODE_STEREO : MK_AUDIO_SOUND_MODE_MONO;
}

bool AudioPlaybackEngine::Init() {
    if (mThreadLive.load() || mInitialised.load()) return true;
    mLogger->SetLogMessage("Init");
    if (!InitKitSystem(mLogger.get())) return false;
    const MkAioAttr attr = AudioDeviceAttr(mSampleRate, SoundMode(), static_cast<uint32_t>(2 * mSamplesPerFrame), 2,
                                           mCardName);
    MkAoChnParam param;
    std::memset(&param, 0, sizeof(param));
    // Each step stops the set-up on failure; what succeeded stays.
    const struct {
        const char* text;
        int32_t (*run)(const MkAioAttr&, const MkAoChnParam&);
    } steps[] = {
        {"RK_MPI_AO_SetPubAttr", [](const MkAioAttr& a, const MkAoChnParam&) { return RK_MPI_AO_SetPubAttr(kDevice, &a); }},
        {"RK_MPI_AO_Enable", [](const MkAioAttr&, const MkAoChnParam&) { return RK_MPI_AO_Enable(kDevice); }},
        {"RK_MPI_AO_SetChnParam",
         [](const MkAioAttr&, const MkAoChnParam& p) { return RK_MPI_AO_SetChnParams(kDevice, kChannel, &p); }},
        {"RK_MPI_AO_EnableChn", [](const MkAioAttr&, const MkAoChnParam&) { return RK_MPI_AO_EnableChn(kDevice, kChannel); }},
    };
    for (const auto& step : steps) {
        const int32_t ret = step.run(attr, param);
        if (ret != MK_SUCCESS) {
            mLogger->SetLogMessage("%s Failed! Ret = 0x%08X because %s", step.text, static_cast<uint32_t>(ret),
                                   GetAOErrorMessage(ret));
            return false;
        }
    }
    InitSysVolume(static_cast<unsigned int>(mVolume));
    mLogger->SetLogMessage("Playback Initial finish");
    {
        // Packets queued before this point are dropped, so playback does not begin with old audio.
        std::lock_guard<std::mutex> lock(mQueueLock);
        mQueue.clear();
    }
    mInitialised.store(true);
    return true;
}

void AudioPlaybackEngine::InitSysVolume(unsigned int volume) {
    // Zero leaves the volume as it is, so this method cannot mute.
    if (volume == 0) return;
    int32_t current = 0;
    int32_t ret = RK_MPI_AO_GetVolume(kDevice, &current);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_GetVolume Failed! Ret = 0x%08X because %s", static_cast<uint32_t>(ret),
                               GetAOErrorMessage(ret));
    }
    ret = RK_MPI_AO_SetVolume(kDevice, static_cast<int32_t>(volume));
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_AO_SetVolume Failed! Ret = 0x%08X because %s", static_cast<uint32_t>(ret),
                               GetAOErrorMessage(ret));
        return;
    }
    ret = RK_MPI_AO_GetVolume(kDevice, &current);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_AO_GetVolume Failed! Ret = 0x%08X because %s", static_cast<uint32_t>(ret),
                               GetAOErrorMessage(ret));
        return;
    }
    mLogger->SetLogMessage("After Volume set, volume=%d", current);
}

// A null path selects the type without processing but still goes on to EnableVqe. A failure code
// from the set call is returned as it is and skips the enabling.
int AudioPlaybackEngine::InitSysVQE(const char* configPath) {
    MkAoVqeConfig config;
    std::memset(&config, 0, sizeof(config));
    if (configPath != nullptr) {
        if (std::strlen(configPath) > kMaxVqePath) return -1;
        config.type = MK_AO_VQE_TYPE_CONFIG_FILE;
        std::snprintf(config.cfgFile, sizeof(config.cfgFile), "%s", configPath);
    } else {
        config.type = MK_AO_VQE_TYPE_NONE;
    }
    const int32_t ret = RK_MPI_AO_SetVqeAttr(kDevice, kChannel, &config);
    if (ret != MK_SUCCESS) return ret;
    return RK_MPI_AO_EnableVqe(kDevice, kChannel);
}

void AudioPlaybackEngine::Join() {
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

bool AudioPlaybackEngine::Start() {
    mLogger->SetLogMessage("Start");
    // Unlike in the capture engine, a second Start while running counts as success.
    if (mRunning.load()) return true;
    Join();  // a predecessor that was stopped
    // Set before the launch, since DoPlayback ends as soon as it sees false; the wake event is
    // likewise reset while no playback thread waits on it.
    mRunning.store(true);
    mWake.reset();
    if (!VXP::ThreadLauncher::start(mThread, [this] { DoPlayback(); })) {
        mRunning.store(false);
        mLogger->SetLogMessage("The thread of AudioPlayback could not start");
        return false;
    }
    kivo::SetThreadName(mThread, "AudioPlayback");
    return true;
}

bool AudioPlaybackEngine::Stop() {
    mLogger->SetLogMessage("Stop");
    // The flag goes first. If the signal came before it, the thread could wake, still read true,
    // find the queue empty and wait again with no signal to come, and Join would hang. A paused
    // thread is not waiting on the event and leaves after its current idle sleep.
    mRunning.store(false);
    mWake.signal();
    Join();
    return true;
}

void AudioPlaybackEngine::push_back(const char* data, int length) {
    // Packets queued before Pause stay in the queue for Resume; those arriving during the pause
    // are lost.
    if (mPaused.load(std::memory_order_acquire)) return;
    if (data == nullptr || length <= 0) return;
    std::lock_guard<std::mutex> lock(mQueueLock);
    mQueue.emplace_back(data, data + length);
    mWake.signal();
}

int AudioPlaybackEngine::GetDequeueSize() {
    std::lock_guard<std::mutex> lock(mQueueLock);
    return static_cast<int>(mQueue.size());
}

void AudioPlaybackEngine::Teardown() {
    RK_MPI_AO_DisableChn(kDevice, kChannel);
    RK_MPI_AO_Disable(kDevice);
    mInitialised.store(false);
}

void AudioPlaybackEngine::Uninit() {
    if (mThread.joinable()) Stop();  // never under a running playback thread
    Teardown();
}

void AudioPlaybackEngine::DoPlayback() {
    mLogger->SetLogMessage("The thread function of AudioPlayback is Start");
    mThreadLive.store(true);
    while (mRunning.load()) {
        if (mPaused.load(std::memory_order_acquire)) {
            SleepMs(sPausedIdleMs.load());
            continue;
        }
        mWake.wait();  // one signal per queued packet, and Stop's
        if (!mRunning.load()) break;
        std::vector<char> packet;
        {
            std::lock_guard<std::mutex> lock(mQueueLock);
            // With 15 waiting the oldest is played; with 16 all 16 go. The 15 signals left over
            // find an empty queue or a packet that arrived since, so the loop must not rely on
            // signals and packets matching.
            if (mQueue.size() > kMaxWaiting) {
                mQueue.clear();  // their signals stay behind as empty wake-ups
                continue;
            }
            if (mQueue.empty()) continue;
            // Swapping hands the buffer over without copying, which keeps the lock short and lets
            // the kit calls run without it.
            packet.swap(mQueue.front());
            mQueue.pop_front();
        }
        if (packet.empty()) {
            mLogger->SetLogMessage("The Audio data is nullptr");
            mLogger->SetLogMessage("The Audio data size is zero");
            continue;
        }
        MkExtBufConfig ext;
        std::memset(&ext, 0, sizeof(ext));
        // The block points into packet's own memory, so packet must stay alive and unchanged until
        // ReleaseMB.
        ext.virAddr = packet.data();
        ext.size = packet.size();
        ext.fd = -1;
        MB_BLK block = MB_INVALID_HANDLE;
        int32_t ret = RK_MPI_SYS_CreateMB(&block, &ext);
        if (ret != MK_SUCCESS) {
            mLogger->SetLogMessage("RK_MPI_SYS_CreateMB Failed! Ret = 0x%08X because %s", static_cast<uint32_t>(ret),
                                   GetSYSErrorMessage(ret));
            continue;
        }
        const int length = static_cast<int>(packet.size());
        mLogger->SetLogMessage("Get Data Size %d", length);
        MkAudioFrame frame;
        std::memset(&frame, 0, sizeof(frame));
        frame.mbBlk = block;
        frame.bitWidth = MK_AUDIO_BIT_WIDTH_16;
        frame.soundMode = SoundMode();
        frame.timeStamp = 0;
        frame.len = static_cast<uint32_t>(length);
        frame.sampleRate = static_cast<uint32_t>(mSampleRate);
        for (;;) {
            const int timeout = sSendTimeoutMs.load();
            const auto start = std::chrono::steady_clock::now();
            ret = RK_MPI_AO_SendFrame(kDevice, kChannel, &frame, timeout);
            if (ret >= 0) break;
            mLogger->SetLogMessage("GetAOErrorMessage Failed! Ret = 0x%08X because %s", static_cast<uint32_t>(ret),
                                   GetAOErrorMessage(ret));
            if (!mRunning.load()) break;
            // Tells a refusal that came at once from one that used up its wait. With the defaults,
            // a refusal after 3 ms of the 200 ms time-out sleeps 10 ms, while one after 200 ms is
            // retried directly.
            if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeout)) {
                SleepMs(sRefusalPauseMs.load());  // refused at once: no spin
            }
        }
        RK_MPI_MB_ReleaseMB(block);
    }
    mLogger->SetLogMessage("The thread loop of Microphone is over");
    mThreadLive.store(false);
}

// Feeds the test file through push_back on the caller's thread, so it blocks for about the length
// of the file. It needs a running engine: otherwise it queues nothing and returns 0. A file that
// cannot be opened gives -1.
int AudioPlaybackEngine::ReadFile() {
    FILE* f = std::fopen(kivo::DevicePath(kTestFile).c_str(), "rb");
    if (f == nullptr) return -1;
    // 2048 bytes are 1024 samples of 16-bit mono, which last 1024000000 / 48000 = 21333 us.
    // Without this pacing the reads would outrun playback and the backlog would be dropped.
    const auto blockUs = std::chrono::microseconds(1024000000LL / (mSampleRate > 0 ? mSampleRate : 48000));
    char block[kTestBlockBytes];
    int blocks = 0;
    while (mRunning.load()) {
        const size_t n = std::fread(block, 1, sizeof(block), f);
        if (n == sizeof(block)) {
            push_back(block, static_cast<int>(n));
            ++blocks;
        }
        // A last piece shorter than a block is not played: a 5000-byte file queues two blocks,
        // leaves out 904 bytes and returns 2.
        if (n < sizeof(block)) break;  // the end of the file
        std::this_thread::sleep_for(blockUs);
    }
    std::fclose(f);
    return blocks;
}
