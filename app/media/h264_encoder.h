#pragma once
// H264Encoder: channel 0 of the kit's video encoder, configured for H.264 at
// the capture size and rate (fixed QP, High profile, a level from the
// macroblock rate), and one pull thread that takes every access unit out of
// the channel and hands it to the encoded-data callback.
//
// Threads. The owner (the source engine) calls Init, Uninit and
// SetEncodePars from one thread at a time. The pull thread
// (ExtraceEncodedFrame) is the only caller of GetStream, the callback and
// ReleaseStream; it polls with a short time-out and sees a cleared run flag
// within one poll. A kit failure other than "no stream yet" is logged once
// per call and followed by the rest of the poll, so a failing channel is
// polled at the same pace instead of in a spin. The callback runs on it with the kit's own buffer, which
// is released as soon as the callback returns: copy what you keep, return
// quickly. RequestKeyFrame may be called from any thread while the pull
// thread runs; the screen capture pump submits frames into the same channel
// from its own thread. The callback may be rebound at any time
// (BindEncodedDataCallback); the pull thread picks the new one up at its next
// unit.
//
// Life cycle: created -> SetEncodePars -> Init (channel created and
// receiving, thread running) -> Uninit -> created. Init while initialised is
// refused and changes nothing. A failed Init leaves no channel behind, so a
// later Init (the engine's restart) can succeed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "app/media/callback_slot.h"
#include "app/media/logger_tool.h"
#include "platform/mediakit/mediakit.h"

class H264Encoder {
public:
    using EncodedDataCallback = std::function<void(unsigned char* data, unsigned int length)>;

    // Shortenable time limits (tests shorten them and call Reset()).
    static constexpr int kDefaultStreamPollMs = 33;  // RK_MPI_VENC_GetStream
    static constexpr int kDefaultStopPauseMs = 100;  // after StopRecvFrame in Uninit
    static std::atomic<int> sStreamPollMs;
    static std::atomic<int> sStopPauseMs;
    static void Reset();

    // Fixed quantisers and the group of pictures.
    static constexpr uint32_t kIQp = 28, kPQp = 32, kBQp = 30;
    static constexpr uint32_t kGop = 2048;
    static constexpr uint32_t kMinStreamBufSize = 4194304;

    H264Encoder();
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    void SetEncodePars(int width, int height, int fps);
    bool Init();
    bool InitH264Params();
    bool RequestKeyFrame();
    void Uninit();
    bool IsInitial() const { return mInitialised; }

    void BindEncodedDataCallback(EncodedDataCallback callback) { mCallback.Set(std::move(callback)); }

private:
    void ExtraceEncodedFrame();
    void DestroyChannel();

    CallbackSlot<void(unsigned char*, unsigned int)> mCallback;
    int mFrameRate = 30;
    int mWidth = 1920;
    int mHeight = 1080;
    int mEncoderChannel = 0;
    bool mInitialised = false;
    std::atomic<bool> mRunning{false};
    std::thread mThread;
    std::unique_ptr<LoggerTool> mLogger;
};
