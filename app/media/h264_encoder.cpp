/*
 * Runs one hardware H.264 channel and the thread that empties it. Init derives the channel
 * attributes from the stored size and rate, creates the channel, starts its intake and then
 * launches the pull loop, which passes each unit to the bound callback and gives it back to the
 * kit. Uninit undoes this in an order that matters: intake stops first, the thread is joined next,
 * and the channel is destroyed last. The run flag and the callback slot are what the owner and the
 * pull thread share.
 */
#include "app/media/h264_encoder.h"

#include <chrono>
#include <cstring>

#include "app/media/media_error.h"
#include "app/media/poll_backoff.h"
#include "app/media/thread_scheduling.h"
#include "protocol/base/sync.h"

std::atomic<int> H264Encoder::sStreamPollMs{kDefaultStreamPollMs};
std::atomic<int> H264Encoder::sStopPauseMs{kDefaultStopPauseMs};

void H264Encoder::Reset() {
    sStreamPollMs = kDefaultStreamPollMs;
    sStopPauseMs = kDefaultStopPauseMs;
}

namespace {

// By the macroblock rate.
uint32_t LevelFor(int width, int height, int fps) {
    // Sizes round up to whole 16x16 blocks, and the 64-bit first factor keeps the product from
    // overflowing int. 1920x1080 is 120 x 68 = 8160 blocks, so 30 fps gives 244800 and level 41,
    // while 60 fps gives 489600 and level 42. 3840x2160 at 30 fps gives 972000 and level 51.
    const int64_t rate = int64_t{(width + 15) / 16} * ((height + 15) / 16) * fps;
    if (rate <= 245760) return 41;
    if (rate <= 522240) return 42;
    if (rate <= 983040) return 51;
    return 52;
}

MkVencChnAttr ChannelAttributes(int width, int height, int fps) {
    MkVencChnAttr a;
    std::memset(&a, 0, sizeof(a));
    const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    a.venc.codec = MK_CODEC_H264;
    a.venc.pixelFormat = MK_FMT_YUV420SP;
    // Two bytes per pixel, computed in 64 bits so the comparison does not see a wrapped value.
    // 1920x1080 gives 4147200, just under the minimum, so 4194304 is used; 3840x2160 gives
    // 16588800 and is used as it is.
    const uint64_t twice = uint64_t{2} * w * h;
    a.venc.streamBufSize = twice > H264Encoder::kMinStreamBufSize ? static_cast<uint32_t>(twice)
                                                                  : H264Encoder::kMinStreamBufSize;
    a.venc.profile = MK_H264_PROFILE_HIGH;
    a.venc.byFrame = 1;
    a.venc.picWidth = a.venc.virWidth = w;
    a.venc.picHeight = a.venc.virHeight = h;
    // Either dimension alone is enough for the smaller count: 3840x1600 gets 3 buffers, 1920x1080
    // gets 5.
    a.venc.streamBufCount = (width >= 3840 || height >= 2160) ? 3 : 5;
    a.venc.h264Level = LevelFor(width, height, fps);
    a.rc.mode = MK_RC_H264_FIXQP;
    a.rc.iQp = H264Encoder::kIQp;
    a.rc.pQp = H264Encoder::kPQp;
    a.rc.bQp = H264Encoder::kBQp;
    // At 30 fps a group of 2048 pictures lasts about 68 seconds, so a receiver that needs a key
    // frame sooner depends on RequestKeyFrame.
    a.rc.gop = H264Encoder::kGop;
    // The source rate stays at 30 whatever was configured; only the destination rate below and the
    // level follow fps.
    a.rc.srcFrameRateNum = 30;
    a.rc.srcFrameRateDen = 1;
    a.rc.dstFrameRateNum = static_cast<uint32_t>(fps);
    a.rc.dstFrameRateDen = 1;
    return a;
}

}  // namespace

H264Encoder::H264Encoder() : mLogger(new LoggerTool()) { mLogger->SetLogger("H264Encoder"); }

H264Encoder::~H264Encoder() {
    if (mInitialised) Uninit();
}

// Only stores the values; they reach the kit at the next Init. Zero in any of them keeps the
// previous three, while negative values get through here and are refused by InitH264Params.
void H264Encoder::SetEncodePars(int width, int height, int fps) {
    mLogger->SetLogMessage("Set Encoder Resolution: Width %d Height %d FPS %d", width, height, fps);
    if (width != 0 && height != 0 && fps != 0) {
        mWidth = width;
        mHeight = height;
        mFrameRate = fps;
    } else {
        mLogger->SetLogMessage("The Encoder Resolution is not Invalid");
    }
}

// A failure is only logged, so the callers carry on with their own clean-up.
void H264Encoder::DestroyChannel() {
    const int32_t ret = RK_MPI_VENC_DestroyChn(mEncoderChannel);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_DestroyChn ret=0x%x because %s", static_cast<uint32_t>(ret),
                               GetVENCErrorMessage(ret));
    }
}

bool H264Encoder::InitH264Params() {
    if (mWidth <= 0 || mHeight <= 0 || mFrameRate <= 0) {
        mLogger->SetLogMessage("Invalid encode params: res=%dx%d, fps=%d", mWidth, mHeight, mFrameRate);
        return false;
    }
    mLogger->SetLogMessage("Init H264 Params");
    const MkVencChnAttr attr = ChannelAttributes(mWidth, mHeight, mFrameRate);
    int32_t ret = RK_MPI_VENC_CreateChn(mEncoderChannel, &attr);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_CreateChn Failed! ret=0x%x because %s", static_cast<uint32_t>(ret),
                               GetVENCErrorMessage(ret));
        return false;
    }
    MkVencRecvParam recv;
    std::memset(&recv, 0, sizeof(recv));
    recv.recvPicNum = -1;
    ret = RK_MPI_VENC_StartRecvFrame(mEncoderChannel, &recv);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_StartRecvFrame Failed! ret=0x%08X because %s", static_cast<uint32_t>(ret),
                               GetVENCErrorMessage(ret));
        // A channel left behind would refuse every later create.
        DestroyChannel();
        return false;
    }
    // The buffer size is printed in whole megabytes, rounded down: 4194304 shows as 4 and 16588800
    // as 15.
    mLogger->SetLogMessage(
        "H.264 Encoder Parameter OK (FIXQP I=%u/P=%u/B=%u, Res=%dx%d, FPS=%d, Level=%u, BufSize=%uMB, StreamBufCnt=%u)",
        attr.rc.iQp, attr.rc.pQp, attr.rc.bQp, mWidth, mHeight, mFrameRate, attr.venc.h264Level,
        attr.venc.streamBufSize / 1048576u, attr.venc.streamBufCount);
    return true;
}

bool H264Encoder::Init() {
    if (mInitialised) {
        mLogger->SetLogMessage("Already initialized (call Uninit first to reconfigure)");
        return false;
    }
    // A failure here does not end Init, since the system may already be up; the channel calls that
    // follow decide the result.
    const int32_t sys = RK_MPI_SYS_Init();
    if (sys != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_SYS_Init returned 0x%x (probably already inited)", static_cast<uint32_t>(sys));
    }
    if (!InitH264Params()) {
        mLogger->SetLogMessage("InitH264Params failed");
        return false;
    }
    // Must be set before the thread starts, because the pull loop tests it first and would
    // otherwise end at once.
    mRunning.store(true);
    if (!VXP::ThreadLauncher::start(mThread, [this] { ExtraceEncodedFrame(); })) {
        mRunning.store(false);
        mLogger->SetLogMessage("ExtraceEncodedFrame thread could not start");
        // The channel is already receiving at this point, so both steps of InitH264Params are
        // undone before reporting failure.
        RK_MPI_VENC_StopRecvFrame(mEncoderChannel);
        DestroyChannel();
        return false;
    }
    kivo::SetThreadName(mThread, "H264Pull");
    // Set last, so Uninit and the destructor act only on a channel whose thread is running.
    mInitialised = true;
    mLogger->SetLogMessage("H264Encoder Init OK \u2014 waiting for VPSS->VENC bind");
    return true;
}

bool H264Encoder::RequestKeyFrame() {
    mLogger->SetLogMessage("Request a Key Frame");
    const int32_t ret = RK_MPI_VENC_RequestIDR(mEncoderChannel, 0);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_RequestIDR Failed! ret=0x%08X because %s", static_cast<uint32_t>(ret),
                               GetVENCErrorMessage(ret));
        return false;
    }
    return true;
}

// Must not run on the pull thread, for instance from inside the callback, because a thread cannot
// join itself.
void H264Encoder::Uninit() {
    if (!mInitialised) return;
    mLogger->SetLogMessage("Start Uninit");
    const int32_t ret = RK_MPI_VENC_StopRecvFrame(mEncoderChannel);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_StopRecvFrame ret=0x%x because %s", static_cast<uint32_t>(ret),
                               GetVENCErrorMessage(ret));
    }
    // The run flag is still set during this pause, so the pull thread can take out units left in
    // the channel after the intake stopped. The default of 100 ms covers about three polls of 33
    // ms.
    const int pause = sStopPauseMs.load();
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    if (mThread.joinable()) {
        mRunning.store(false);
        mThread.join();
    }
    // Comes after the join because the pull thread uses the channel until its loop ends.
    DestroyChannel();
    mInitialised = false;
    mLogger->SetLogMessage("Uninit Over");
}

void H264Encoder::ExtraceEncodedFrame() {
    mLogger->SetLogMessage("ExtraceEncodedFrame Beginning");
    while (mRunning.load()) {
        MkVencPack pack;
        std::memset(&pack, 0, sizeof(pack));
        MkVencStream stream;
        std::memset(&stream, 0, sizeof(stream));
        stream.pack = &pack;
        stream.packCount = 1;
        // Read again on each round, so a changed limit applies from the next poll.
        const int poll = sStreamPollMs.load();
        const auto start = std::chrono::steady_clock::now();
        const int32_t ret = RK_MPI_VENC_GetStream(mEncoderChannel, &stream, poll);
        // No extra wait is needed, because GetStream has already used up the poll time.
        if (ret == MK_ERR_VENC_BUF_EMPTY) continue;  // nothing ready yet
        if (ret != MK_SUCCESS) {
            mLogger->SetLogMessage("RK_MPI_VENC_GetStream failed: 0x%x because %s", static_cast<uint32_t>(ret),
                                   GetVENCErrorMessage(ret));
            WaitOutPoll(start, poll);
            continue;
        }
        auto* address = static_cast<unsigned char*>(RK_MPI_MB_Handle2VirAddr(pack.mbBlk));
        // The reference points to this thread's own copy and stays valid until the next Get, which
        // comes a round later.
        const auto& callback = mCallback.Get();
        if (callback) {
            callback(address, pack.len);
        } else {
            mLogger->SetLogMessage("The Binding Function is nullptr");
        }
        // Reached with or without a callback, so a unit nobody wanted still goes back to the kit.
        // It must follow the callback, which reads the kit's memory.
        RK_MPI_VENC_ReleaseStream(mEncoderChannel, &stream);
    }
    mLogger->SetLogMessage("ExtraceEncodedFrame End");
}
