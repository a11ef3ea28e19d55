/*
 * Pumps frames from a VI capture channel to a VENC channel through user space, using two threads
 * and a mailbox that holds one frame. The capture thread puts the newest frame in the mailbox,
 * replacing one not yet taken, and the dispatch thread takes it at the target frame rate and sends
 * it to the encoder. The size and rate must be set before Init, and Init must succeed before
 * BindToVenc starts the threads. UnbindFromVenc joins them before the VI channel is disabled,
 * since both threads use that channel.
 */
#include "app/media/screen_capture_engine.h"

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/media/media_error.h"
#include "app/media/thread_scheduling.h"
#include "protocol/base/sync.h"

// Shared by all engines. The loops load these values on each use, so a change made while a pump
// runs takes effect at its next wait or report.
std::atomic<int> ScreenCaptureEngine::sCaptureTimeoutMs{kDefaultCaptureTimeoutMs};
std::atomic<int> ScreenCaptureEngine::sSendTimeoutMs{kDefaultSendTimeoutMs};
std::atomic<int> ScreenCaptureEngine::sReportIntervalMs{kDefaultReportIntervalMs};

void ScreenCaptureEngine::Reset() {
    sCaptureTimeoutMs = kDefaultCaptureTimeoutMs;
    sSendTimeoutMs = kDefaultSendTimeoutMs;
    sReportIntervalMs = kDefaultReportIntervalMs;
}

namespace {

using Clock = std::chrono::steady_clock;

// Kit failures are formatted into a 256-byte buffer before they are logged.
__attribute__((format(printf, 2, 3))) void LogKitFailure(LoggerTool* logger, const char* format, ...) {
    // vsnprintf cuts longer text at 255 characters and still terminates it.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Passed as an argument, not as the format, so a percent sign in the text is not interpreted
    // again.
    logger->SetLogMessage("%s", text);
}

void SleepUntil(Clock::time_point deadline) {
    // sleep_for restarts with the remaining time when interrupted.
    const auto now = Clock::now();
    if (deadline > now) std::this_thread::sleep_for(deadline - now);
}

}  // namespace

ScreenCaptureEngine::ScreenCaptureEngine() : mLogger(new LoggerTool()) { mLogger->SetLogger("ScreenCaptureEngine"); }

// The pump has to stop first: its threads use the VI channel, the logger and the mailbox of this
// object until they are joined.
ScreenCaptureEngine::~ScreenCaptureEngine() {
    UnbindFromVenc();
    mLogger->SetLogMessage("Uninit");
    Teardown();
    mLogger->SetLogMessage("Uninit Over");
}

// Takes all three values or none. The size reaches the kit in vi_chn_init and the rate is read
// when DispatchLoop starts, so a later call does not change a channel or a pump that is already
// set up.
void ScreenCaptureEngine::SetCapturePars(int width, int height, int fps) {
    mLogger->SetLogMessage("Set Capture Parameter: Width %d Height %d FPS %d", width, height, fps);
    if (width > 0 && height > 0 && fps > 0) {
        mWidth = width;
        mHeight = height;
        mFrameRate = fps;
    } else {
        mLogger->SetLogMessage("The Capture Parameter is not Invalid");
    }
}

void ScreenCaptureEngine::SetResolution(int width, int height) {
    if (width > 0 && height > 0) {
        mWidth = width;
        mHeight = height;
    } else {
        mLogger->SetLogMessage("The invalid resolution %d\t%d", width, height);
    }
}

// Stored unchecked. Init refuses a rate that is not positive, and DispatchLoop falls back to 30 if
// one is set after Init.
void ScreenCaptureEngine::SetFramePerSecond(int fps) { mFrameRate = fps; }

// Configures and enables the device only as far as it is not done yet, so a device that is already
// enabled keeps the pipe binding it has. The pipe is bound only after this method has enabled the
// device itself.
bool ScreenCaptureEngine::vi_dev_init() {
    MkViDevAttr attr;
    std::memset(&attr, 0, sizeof(attr));
    int32_t ret = RK_MPI_VI_GetDevAttr(mDevId, &attr);
    if (ret == MK_ERR_VI_NOT_CONFIG) {
        // Cleared again so that nothing the failed read may have left goes into the new
        // configuration.
        std::memset(&attr, 0, sizeof(attr));
        ret = RK_MPI_VI_SetDevAttr(mDevId, &attr);
        if (ret != MK_SUCCESS) {
            LogKitFailure(mLogger.get(), "RK_MPI_VI_SetDevAttr Failed! Ret = 0x%08X with Dev Id %d because %s",
                          static_cast<uint32_t>(ret), mDevId, GetVIErrorMessage(ret));
            return false;
        }
    } else {
        mLogger->SetLogMessage("RK_MPI_VI_SetDevAttr already with Dev Id %d", mDevId);
    }
    if (RK_MPI_VI_GetDevIsEnable(mDevId) != MK_SUCCESS) {
        ret = RK_MPI_VI_EnableDev(mDevId);
        if (ret != MK_SUCCESS) {
            LogKitFailure(mLogger.get(), "RK_MPI_VI_EnableDev Failed! Ret = 0x%08X with Dev Id %d because %s",
                          static_cast<uint32_t>(ret), mDevId, GetVIErrorMessage(ret));
            return false;
        }
        // As given: the pipe count carries the pipe id too ({8, 8}).
        MkViDevBindPipe bind;
        std::memset(&bind, 0, sizeof(bind));
        bind.pipeCount = static_cast<uint32_t>(mBindPipeId);
        bind.pipeIds[0] = mBindPipeId;
        ret = RK_MPI_VI_SetDevBindPipe(mDevId, &bind);
        if (ret != MK_SUCCESS) {
            LogKitFailure(mLogger.get(), "RK_MPI_VI_SetDevBindPipe Failed! Ret = 0x%08X with Dev Id %d because %s",
                          static_cast<uint32_t>(ret), mDevId, GetVIErrorMessage(ret));
            return false;
        }
    } else {
        mLogger->SetLogMessage("RK_MPI_VI_GetDevIsEnable Already with Dev Id %d", mDevId);
    }
    return true;
}

bool ScreenCaptureEngine::vi_chn_init() {
    MkViChnAttr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.size.width = static_cast<uint32_t>(mWidth);
    attr.size.height = static_cast<uint32_t>(mHeight);
    attr.pixelFormat = MK_FMT_YUV420SP;
    attr.depth = 4;
    // mFrameRate is not passed to the channel; the pace towards the encoder is made by
    // DispatchLoop alone.
    attr.frameRate.srcFrameRate = 0;
    attr.frameRate.dstFrameRate = 0;
    attr.ispOpt.bufCount = 4;
    attr.ispOpt.bufSize = 0;
    attr.ispOpt.captureType = 0;
    attr.ispOpt.memoryType = MK_VI_MEMORY_MMAP;
    std::snprintf(attr.ispOpt.entityName, sizeof(attr.ispOpt.entityName), "%s", "/dev/video0");
    attr.ispOpt.useKitV4l2 = 1;
    int32_t ret = RK_MPI_VI_SetChnAttr(mDevId, mChnId, &attr);
    if (ret != MK_SUCCESS) {
        LogKitFailure(mLogger.get(), "RK_MPI_VI_SetChnAttr Failed! Ret = 0x%08X because %s",
                      static_cast<uint32_t>(ret), GetVIErrorMessage(ret));
        return false;
    }
    ret = RK_MPI_VI_EnableChn(mDevId, mChnId);
    if (ret != MK_SUCCESS) {
        LogKitFailure(mLogger.get(), "RK_MPI_VI_EnableChn Failed! Ret = 0x%08X because %s",
                      static_cast<uint32_t>(ret), GetVIErrorMessage(ret));
        return false;
    }
    mLogger->SetLogMessage("VI channel enabled (Dev=%d, Chn=%d, Res=%dx%d)", mDevId, mChnId, mWidth, mHeight);
    return true;
}

bool ScreenCaptureEngine::Init() {
    if (mInitialised) {
        mLogger->SetLogMessage("Already initialized (call Uninit first to reconfigure)");
        return false;
    }
    if (mWidth <= 0 || mHeight <= 0 || mFrameRate <= 0) {
        mLogger->SetLogMessage("Resolution or FramePerSecond is not initial");
        return false;
    }
    // A failure is only logged, because the system may be up already. After the checks above, the
    // result of Init depends on vi_chn_init alone.
    const int32_t sys = RK_MPI_SYS_Init();
    if (sys != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_SYS_Init returned 0x%x (probably already inited)", static_cast<uint32_t>(sys));
    }
    mBindPipeId = mDevId;
    vi_dev_init();  // its result is not used: a device set up elsewhere still serves
    if (!vi_chn_init()) {
        mLogger->SetLogMessage("vi_chn_init failed");
        return false;
    }
    mInitialised = true;
    mLogger->SetLogMessage(
        "ScreenCaptureEngine Init OK (%dx%d @ %dfps target) \u2014 non-bind pump mode (VI -> userspace -> VENC)",
        mWidth, mHeight, mFrameRate);
    return true;
}

// Pinning is optional: on failure the thread goes on running wherever the scheduler puts it.
void ScreenCaptureEngine::PinToCpu1(std::thread& thread, const char* which) {
    const int err = kivo::PinThreadToCpu(thread, 1);
    if (err != 0) mLogger->SetLogMessage("%s thread not pinned to CPU 1: %s", which, std::strerror(err));
}

// Starts the pump for one encoder channel. While a pump runs, a second call returns true but keeps
// the channel of the first; UnbindFromVenc must come before a switch to another.
bool ScreenCaptureEngine::BindToVenc(int encoderChannel) {
    if (!mInitialised) {
        mLogger->SetLogMessage("BindToVenc: pipeline not initialized");
        return false;
    }
    if (mRunning.load(std::memory_order_acquire)) {
        mLogger->SetLogMessage("BindToVenc: pump already running");
        return true;
    }
    mPumpActive = true;
    mEncoderChannel = encoderChannel;
    // Set before the threads start, since both loops test it first and would exit at once if it
    // were still false.
    mRunning.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mMailboxLock);
        // Emptied while no pump thread exists, so the dispatcher cannot pick up a frame of an
        // earlier run.
        mMailboxPending = false;
    }
    if (!VXP::ThreadLauncher::start(mCaptureThread, [this] { CaptureLoop(); })) {
        mLogger->SetLogMessage("BindToVenc: capture thread could not start");
        mRunning.store(false, std::memory_order_release);
        mPumpActive = false;
        return false;
    }
    if (!VXP::ThreadLauncher::start(mDispatchThread, [this] { DispatchLoop(); })) {
        mLogger->SetLogMessage("BindToVenc: dispatch thread could not start");
        // The capture thread is already running here and may have filled the mailbox. It is
        // stopped and joined first, so that no new frame can follow the one ReleasePending gives
        // back.
        mRunning.store(false, std::memory_order_release);
        mCaptureThread.join();
        ReleasePending();
        mPumpActive = false;
        return false;
    }
    kivo::SetThreadName(mCaptureThread, "ScrCapture");
    kivo::SetThreadName(mDispatchThread, "ScrDispatch");
    PinToCpu1(mCaptureThread, "Capture");
    PinToCpu1(mDispatchThread, "Dispatch");
    mLogger->SetLogMessage("Capture pump started (VI{%d,%d} -> VENC{0,%d}), target %d fps, pinned CPU 1", mDevId,
                           mChnId, mEncoderChannel, mFrameRate);
    return true;
}

// Each frame fetched from VI must come back through here once: from CaptureLoop when it is
// overwritten, from DispatchLoop after the send, or from ReleasePending when the pump stops. A
// frame kept back would tie up one of the channel's few buffers.
void ScreenCaptureEngine::ReleaseFrame(const rkVIDEO_FRAME_INFO_S& frame) {
    RK_MPI_VI_ReleaseChnFrame(mDevId, mChnId, &frame);
}

// Gives back the frame left in the mailbox, if there is one. The copy is taken under the lock and
// the kit is called after it; without a pending frame the copy is ignored.
void ScreenCaptureEngine::ReleasePending() {
    rkVIDEO_FRAME_INFO_S frame;
    bool pending;
    {
        std::lock_guard<std::mutex> lock(mMailboxLock);
        pending = mMailboxPending;
        frame = mMailboxFrame;
        mMailboxPending = false;
    }
    if (pending) ReleaseFrame(frame);
}

// Returns at once when no pump was started, so Stop, Uninit and the destructor can each call it.
// It joins both threads, so it must not be called from either of them. The wait lasts until each
// loop has finished its current fetch, sleep or send and sees the flag.
void ScreenCaptureEngine::UnbindFromVenc() {
    if (!mCaptureThread.joinable() && !mDispatchThread.joinable()) return;
    mRunning.store(false, std::memory_order_release);
    if (mCaptureThread.joinable()) mCaptureThread.join();
    if (mDispatchThread.joinable()) mDispatchThread.join();
    // Only after both joins: until then the capture thread could still put another frame into the
    // mailbox.
    ReleasePending();
    mPumpActive = false;
    mLogger->SetLogMessage("Capture pump stopped");
}

bool ScreenCaptureEngine::Stop() {
    UnbindFromVenc();
    return true;
}

// Needs the pump stopped. It does not test mInitialised, so it also disables a device that was
// enabled before the channel setup failed. The channel goes before the device it belongs to.
void ScreenCaptureEngine::Teardown() {
    RK_MPI_VI_DisableChn(mDevId, mChnId);
    RK_MPI_VI_DisableDev(mDevId);
    mInitialised = false;
}

void ScreenCaptureEngine::Uninit() {
    mLogger->SetLogMessage("Uninit");
    UnbindFromVenc();
    Teardown();
    mLogger->SetLogMessage("Uninit Over");
}

// Keeps only the newest frame for the dispatcher, which limits the delay when capture is faster
// than the target rate. If A, B and C arrive between two ticks, A and B are released and counted
// as dropped, and C is sent.
void ScreenCaptureEngine::CaptureLoop() {
    unsigned long long got = 0, dropped = 0;
    mLogger->SetLogMessage("CaptureLoop start (VI{%d,%d})", mDevId, mChnId);
    auto lastReport = Clock::now();
    while (mRunning.load(std::memory_order_acquire)) {
        rkVIDEO_FRAME_INFO_S frame;
        std::memset(&frame, 0, sizeof(frame));
        // A time-out leads back to the test of mRunning, so this time-out bounds how long a stop
        // waits for the thread when no frames come.
        if (RK_MPI_VI_GetChnFrame(mDevId, mChnId, &frame, sCaptureTimeoutMs.load()) != MK_SUCCESS) continue;
        ++got;
        rkVIDEO_FRAME_INFO_S old;
        bool overwrote = false;
        {
            std::lock_guard<std::mutex> lock(mMailboxLock);
            if (mMailboxPending) {
                old = mMailboxFrame;
                overwrote = true;
            }
            mMailboxFrame = frame;
            mMailboxPending = true;
        }
        // Released after the lock is dropped, so the dispatcher does not wait for a kit call.
        if (overwrote) {
            ++dropped;
            ReleaseFrame(old);
        }
        const auto now = Clock::now();
        // Reached only after a successful fetch, so nothing is reported while no frames arrive.
        if (now - lastReport >= std::chrono::milliseconds(sReportIntervalMs.load())) {
            mLogger->SetLogMessage("Capture: got=%llu dropped(overwritten)=%llu", got, dropped);
            lastReport = now;
        }
    }
    mLogger->SetLogMessage("CaptureLoop exit (got=%llu dropped=%llu)", got, dropped);
}

// Sends at most one frame per period and never repeats one, so the encoder gets fewer frames than
// the target when capture is slower.
void ScreenCaptureEngine::DispatchLoop() {
    unsigned long long sent = 0, emptyTicks = 0, sendFails = 0;
    const int fps = mFrameRate > 0 ? mFrameRate : 30;
    // Whole microseconds, rounded down: 30 fps gives 33333 and 60 fps gives 16666.
    const long periodUs = mFrameRate > 0 ? 1000000L / mFrameRate : 33333L;
    const auto period = std::chrono::nanoseconds(periodUs * 1000L);
    auto deadline = Clock::now() + period;
    mLogger->SetLogMessage("DispatchLoop start (target %d fps, period %ld us)", fps, periodUs);
    auto lastReport = Clock::now();
    while (mRunning.load(std::memory_order_acquire)) {
        SleepUntil(deadline);
        // A stop during the sleep leaves a waiting frame to UnbindFromVenc.
        if (!mRunning.load(std::memory_order_acquire)) break;
        const auto t = Clock::now();
        // Absolute deadlines; after falling a period behind, a new timetable from t.
        deadline += period;
        // With a period of 33 ms and a deadline of 100, the next deadline is 133. Waking at 150
        // leaves 166, which keeps the timetable; waking at 180 finds 166 already past and moves it
        // to 213, so missed ticks are not made up in a burst.
        if (deadline < t) deadline = t + period;
        rkVIDEO_FRAME_INFO_S frame;
        {
            std::lock_guard<std::mutex> lock(mMailboxLock);
            if (!mMailboxPending) {
                // A tick without a frame is skipped; the continue also releases the lock and
                // passes over the report below.
                ++emptyTicks;
                continue;
            }
            frame = mMailboxFrame;
            mMailboxPending = false;
        }
        // Sent without the lock, so the capture thread can go on replacing the mailbox frame while
        // the encoder blocks for up to the send time-out.
        if (RK_MPI_VENC_SendFrame(mEncoderChannel, &frame, sSendTimeoutMs.load()) == MK_SUCCESS) {
            ++sent;
        } else {
            ++sendFails;
        }
        // Given back after a failed send too; the frame is not tried again.
        ReleaseFrame(frame);
        if (t - lastReport >= std::chrono::milliseconds(sReportIntervalMs.load())) {
            mLogger->SetLogMessage("Dispatch: sent=%llu emptyTicks=%llu sendFails=%llu", sent, emptyTicks, sendFails);
            lastReport = t;
        }
    }
    mLogger->SetLogMessage("DispatchLoop exit (sent=%llu empty=%llu fails=%llu)", sent, emptyTicks, sendFails);
}

// Creates the group, sets and enables its channel, then starts the group, noting each completed
// stage in a flag. A failure returns with the earlier stages still in place, and vpss_uninit
// undoes just those.
bool ScreenCaptureEngine::vpss_init() {
    MkVpssGrpAttr grp;
    std::memset(&grp, 0, sizeof(grp));
    grp.maxWidth = static_cast<uint32_t>(mWidth);
    grp.maxHeight = static_cast<uint32_t>(mHeight);
    grp.pixelFormat = MK_FMT_YUV420SP;
    grp.frameRate.srcFrameRate = -1;
    grp.frameRate.dstFrameRate = -1;
    int32_t ret = RK_MPI_VPSS_CreateGrp(mVpssGrpId, &grp);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VPSS_CreateGrp Failed! Ret = 0x%08X", static_cast<uint32_t>(ret));
        return false;
    }
    mVpssGrpCreated = true;
    MkVpssChnAttr chn;
    std::memset(&chn, 0, sizeof(chn));
    chn.chnMode = MK_VPSS_CHN_MODE_AUTO;
    chn.width = static_cast<uint32_t>(mWidth);
    chn.height = static_cast<uint32_t>(mHeight);
    chn.frameRate.srcFrameRate = -1;
    chn.frameRate.dstFrameRate = -1;
    ret = RK_MPI_VPSS_SetChnAttr(mVpssGrpId, mVpssChnId, &chn);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VPSS_SetChnAttr Failed! Ret = 0x%08X", static_cast<uint32_t>(ret));
        return false;
    }
    ret = RK_MPI_VPSS_EnableChn(mVpssGrpId, mVpssChnId);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VPSS_EnableChn Failed! Ret = 0x%08X", static_cast<uint32_t>(ret));
        return false;
    }
    mVpssChnEnabled = true;
    ret = RK_MPI_VPSS_StartGrp(mVpssGrpId);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VPSS_StartGrp Failed! Ret = 0x%08X", static_cast<uint32_t>(ret));
        return false;
    }
    mVpssGrpStarted = true;
    mLogger->SetLogMessage("VPSS initialized: %dx%d AUTO (Grp=%d, Chn=%d) ready for VENC bind", mWidth, mHeight,
                           mVpssGrpId, mVpssChnId);
    return true;
}

// Stops the group before its channel is disabled and the group destroyed. If enabling the channel
// had failed, only the destroy runs. Cleared flags make a second call do nothing.
void ScreenCaptureEngine::vpss_uninit() {
    if (mVpssGrpStarted) {
        RK_MPI_VPSS_StopGrp(mVpssGrpId);
        mVpssGrpStarted = false;
    }
    if (mVpssChnEnabled) {
        RK_MPI_VPSS_DisableChn(mVpssGrpId, mVpssChnId);
        mVpssChnEnabled = false;
    }
    if (mVpssGrpCreated) {
        RK_MPI_VPSS_DestroyGrp(mVpssGrpId);
        mVpssGrpCreated = false;
    }
}

// Links VI to the VPSS group inside the kit, so those frames do not pass through the mailbox. The
// VPSS end is named by its group and a fixed channel 0, not by mVpssChnId.
bool ScreenCaptureEngine::bind_vi_to_vpss() {
    const MkChn src = {MK_MOD_VI, mDevId, mChnId};
    const MkChn dst = {MK_MOD_VPSS, mVpssGrpId, 0};
    const int32_t ret = RK_MPI_SYS_Bind(&src, &dst);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_SYS_Bind(VI{%d,%d} -> VPSS{%d,0}) Failed! Ret = 0x%08X", mDevId, mChnId,
                               mVpssGrpId, static_cast<uint32_t>(ret));
        return false;
    }
    mViBoundToVpss = true;
    mLogger->SetLogMessage("VI{%d,%d} -> VPSS{%d,0} bound OK", mDevId, mChnId, mVpssGrpId);
    return true;
}

// Builds the same two ends as bind_vi_to_vpss, so the device, channel and group ids must not
// change in between. Without a successful bind it does nothing.
void ScreenCaptureEngine::unbind_vi_from_vpss() {
    if (!mViBoundToVpss) return;
    const MkChn src = {MK_MOD_VI, mDevId, mChnId};
    const MkChn dst = {MK_MOD_VPSS, mVpssGrpId, 0};
    RK_MPI_SYS_UnBind(&src, &dst);
    mViBoundToVpss = false;
}
