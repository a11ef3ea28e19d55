#pragma once
// ScreenCaptureEngine: the laptop's screen from the media kit's video input
// (device 8, the bridge's capture path) paced into an encoder channel by a
// user-space pump ("non-bind pump mode"): capture and encoder are not bound
// inside the kit.
//
// Threads. The owner (the source engine) calls every operation from one
// thread at a time and configures only while the pump is stopped. The pump
// has two threads, both pinned to CPU 1 (a refused pinning is logged and the
// pump runs on): the capture thread takes every frame the video input
// delivers and keeps only the newest in a one-slot mailbox (an older one is
// released at once); the dispatch thread wakes on absolute deadlines of the
// target rate and submits whatever frame waits, at most one per tick, never
// one twice, without a catch-up burst after a late wake-up. They share only
// the mailbox (its lock is never held across a kit call) and the run flag.
// Every frame taken from the video input is released exactly once. Stop joins
// the capture thread (within one capture time-out), then the dispatch thread
// (within one period plus one submission). The frame callback is stored for
// the owner; the pump never calls it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/media/logger_tool.h"
#include "app/media/rga_scaler.h"
#include "platform/mediakit/mediakit.h"

class ScreenCaptureEngine {
public:
    using FrameCallback = std::function<void(rkVIDEO_FRAME_INFO_S, int, int)>;

    // Shortenable time limits (tests shorten them and call Reset()).
    static constexpr int kDefaultCaptureTimeoutMs = 100;   // RK_MPI_VI_GetChnFrame
    static constexpr int kDefaultSendTimeoutMs = 100;      // RK_MPI_VENC_SendFrame
    static constexpr int kDefaultReportIntervalMs = 5000;  // statistics lines
    static std::atomic<int> sCaptureTimeoutMs;
    static std::atomic<int> sSendTimeoutMs;
    static std::atomic<int> sReportIntervalMs;
    static void Reset();

    ScreenCaptureEngine();
    ~ScreenCaptureEngine();
    ScreenCaptureEngine(const ScreenCaptureEngine&) = delete;
    ScreenCaptureEngine& operator=(const ScreenCaptureEngine&) = delete;

    void SetCapturePars(int width, int height, int fps);
    void SetResolution(int width, int height);
    void SetFramePerSecond(int fps);

    bool Init();
    bool BindToVenc(int encoderChannel);
    void Start() { BindToVenc(0); }
    void UnbindFromVenc();
    bool Stop();
    void Uninit();

    // Both may be asked from any thread (the source engine's frame handler).
    bool IsThreadLive() const { return mInitialised.load(); }
    bool IsCapturabled() const { return mInitialised.load() && mRunning.load(std::memory_order_acquire); }
    void BindCallback(FrameCallback callback) { mFrameCallback = std::move(callback); }

    // The alternative path through the kit's video processor (not the pump's).
    bool vpss_init();
    void vpss_uninit();
    bool bind_vi_to_vpss();
    void unbind_vi_from_vpss();

    // Set by the owner directly, or by BindCallback.
    FrameCallback mFrameCallback;

private:
    bool vi_dev_init();
    bool vi_chn_init();
    void CaptureLoop();
    void DispatchLoop();
    void PinToCpu1(std::thread& thread, const char* which);
    void ReleaseFrame(const rkVIDEO_FRAME_INFO_S& frame);
    void ReleasePending();  // the mailbox's frame, if one waits
    void Teardown();

    int mFrameRate = 30;
    int mWidth = 3840;
    int mHeight = 2160;
    int mDevId = 8;
    int mBindPipeId = 0;
    int mChnId = 0;
    std::atomic<bool> mInitialised{false};
    std::unique_ptr<LoggerTool> mLogger;
    RgaScaler mScaler;  // of the still-image path; never used by this engine

    int mVpssGrpId = 0;
    int mVpssChnId = 0;
    bool mVpssGrpCreated = false;
    bool mVpssChnEnabled = false;
    bool mVpssGrpStarted = false;
    bool mViBoundToVpss = false;

    bool mPumpActive = false;
    int mEncoderChannel = 0;
    std::thread mCaptureThread;
    std::thread mDispatchThread;
    std::atomic<bool> mRunning{false};
    std::mutex mMailboxLock;
    rkVIDEO_FRAME_INFO_S mMailboxFrame{};  // guarded by mMailboxLock
    bool mMailboxPending = false;          // guarded by mMailboxLock
};
