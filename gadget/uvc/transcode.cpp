// The JPEG rescale pipeline: images pushed into `in_slot` are decoded (VDEC),
// scaled on the RGA unit (VPSS group channel 0, bound to the decoder) and
// encoded again as MJPEG (VENC) of the committed size into `out_slot`.
//
// Threads: the worker "transcode_wk" is the only thread that builds, uses
// and tears down media-kit objects and touches the staging buffers and the
// input block (transcode_deinit tears a chain down only after joining it).
// The state mutex guards the pending mode and sizes; callers of the
// transcode_* setters wake the worker through in_slot's condition. Submits
// and peeks never wait on the worker: they use the slots' own locks.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gadget/uvc/uvc_internal.h"
#include "platform/mediakit/mediakit.h"

namespace vykuvc {
namespace {

// A busy id moves the search on by one, so with this many tries a VDEC base of 32 covers ids 32 to
// 47.
constexpr int kIdTries = 16;

// A value of -1 marks an object that does not exist. Id 0 is valid, which is why Undo tests for >=
// 0 before it destroys anything.
struct ChainIds {
    int32_t vdec = -1;
    int32_t vpss = -1;
    int32_t venc = -1;
};

struct Pipeline {
    std::atomic<int> workerRunning{0};
    // Set by transcode_init and cleared by a failed build or transcode_deinit. While it is 0,
    // transcode_set_target refuses scaling but still accepts passthrough.
    std::atomic<int> available{0};
    std::mutex stateMutex;
    // The code here stores only 0 (no chain) or 2 (scale): transcode_set_mode(1) is turned into a
    // target, which then stores 2.
    uint32_t pendingMode = 0;  // guarded by stateMutex, as the pending target
    uint32_t appliedMode = 0;  // written by the worker under stateMutex
    std::atomic<uint32_t> pendingSrcW{1920}, pendingSrcH{1080};  // read unlocked by submits
    uint32_t pendingDstW = 1280, pendingDstH = 720;
    // The worker's own from here on.
    uint32_t builtSrcW = 0, builtSrcH = 0, builtDstW = 0, builtDstH = 0;
    // True only once every step of rkpipe_build has succeeded, so rkpipe_teardown can undo the
    // whole chain without checking which parts exist.
    bool built = false;
    ChainIds ids;
    MB_BLK inputBlock = MB_INVALID_HANDLE;
    uint8_t* inputVa = nullptr;
    std::atomic<uint32_t> failCount{0};
    // These are read when a chain is built. A change made while one runs waits for the next build.
    std::atomic<int> baseVdec{32}, baseVpss{64}, baseVenc{8};
    std::atomic<int> quality{95};
    frame_slot inSlot{};
    frame_slot outSlot{};
    // Both staging buffers hold kMaxImage bytes. transcode_init allocates them once and they stay
    // allocated across transcode_deinit, so a later init uses them again.
    uint8_t* inStaging = nullptr;
    uint8_t* outStaging = nullptr;
    pthread_t worker{};
};

Pipeline& P() {
    static auto* p = new Pipeline();  // threads may outlive exit
    return *p;
}

bool IsScale(uint32_t mode) { return mode == 1 || mode == 2; }

// The broadcast leaves the slot's seq alone, so the worker wakes, finds no new image and goes back
// to the top of its loop, where it reads the pending state. Callers release stateMutex first; the
// two locks are never held together in this code.
void WakeWorker() {
    Pipeline& p = P();
    if (!p.workerRunning) return;
    pthread_mutex_lock(&p.inSlot.mutex);
    pthread_cond_broadcast(&p.inSlot.cond);
    pthread_mutex_unlock(&p.inSlot.mutex);
}

// Keeps a run of failures from flooding the log. The count before the increment decides: values 0
// to 4 are logged with the input size, 5 to 31 are silent, then 32, 64 and so on are logged. The
// count starts again at transcode_init.
void rkpipe_log_fail(const char* what, int32_t code, size_t inSize) {
    Pipeline& p = P();
    const uint32_t n = p.failCount.fetch_add(1);
    if (n <= 4) {
        UVC_LOG(kLogWarn, "transcode: %s failed: 0x%x (fail_cnt=%u, in_size=%zu)", what, static_cast<uint32_t>(code), n,
                inSize);
    } else if (n % 32 == 0) {
        UVC_LOG(kLogWarn, "transcode: %s failed: 0x%x (fail_cnt=%u)", what, static_cast<uint32_t>(code), n);
    }
}

// Returns the id of the new channel or -1. The size passed in is the source size; the module limit
// stays at 1920x1080 whatever the source is.
int32_t rkpipe_create_vdec(uint32_t w, uint32_t h) {
    MkVdecModParam mod;
    std::memset(&mod, 0, sizeof(mod));
    mod.jpegMaxWidth = 1920;
    mod.jpegMaxHeight = 1080;
    RK_MPI_VDEC_SetModParam(&mod);
    MkVdecChnAttr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.codec = MK_CODEC_JPEG;
    attr.mode = MK_VDEC_MODE_FRAME;
    attr.picWidth = w;
    attr.picHeight = h;
    attr.streamBufSize = kMaxImage;
    attr.frameBufCount = 3;
    attr.pixelFormat = MK_FMT_YUV420SP;
    const int base = P().baseVdec;
    // Only an id that is already taken is worth another try. Other errors would come back for the
    // next id too, so they end the search at once.
    for (int i = 0; i < kIdTries; ++i) {
        const int32_t chn = base + i;
        const int32_t r = RK_MPI_VDEC_CreateChn(chn, &attr);
        if (r == 0) {
            UVC_LOG(kLogInfo, "transcode: VDEC chn=%d created (%ux%u JPEG)", chn, w, h);
            return chn;
        }
        if (r != MK_ERR_VDEC_EXIST) {
            UVC_LOG(kLogError, "transcode: RK_MPI_VDEC_CreateChn(%d) failed: 0x%x", chn, static_cast<uint32_t>(r));
            return -1;
        }
        UVC_LOG(kLogWarn, "transcode: VDEC chn=%d busy, trying %d", chn, chn + 1);
    }
    UVC_LOG(kLogError, "transcode: VDEC all %d chn ids exhausted from base %d", kIdTries, base);
    return -1;
}

// Returns a started group with channel 0 enabled, or -1 with nothing left behind. The size passed
// in is the target size and goes to the channel, which does the scaling; the group only gets the
// 1920x1080 upper limit.
int32_t rkpipe_create_vpss(uint32_t w, uint32_t h) {
    MkVpssGrpAttr grpAttr;
    std::memset(&grpAttr, 0, sizeof(grpAttr));
    grpAttr.maxWidth = 1920;
    grpAttr.maxHeight = 1080;
    grpAttr.pixelFormat = MK_FMT_YUV420SP;
    grpAttr.frameRate = {-1, -1};
    const int base = P().baseVpss;
    int32_t grp = -1;
    // Success sets grp, which ends the loop through its condition. If grp is still negative
    // afterwards, every id tried was busy.
    for (int i = 0; i < kIdTries && grp < 0; ++i) {
        const int32_t id = base + i;
        const int32_t r = RK_MPI_VPSS_CreateGrp(id, &grpAttr);
        if (r == 0) {
            UVC_LOG(kLogInfo, "transcode: VPSS grp=%d created", id);
            grp = id;
        } else if (r == MK_ERR_VPSS_EXIST) {
            UVC_LOG(kLogWarn, "transcode: VPSS grp=%d busy, trying %d", id, id + 1);
        } else {
            UVC_LOG(kLogError, "transcode: RK_MPI_VPSS_CreateGrp(%d) failed: 0x%x", id, static_cast<uint32_t>(r));
            return -1;
        }
    }
    if (grp < 0) {
        UVC_LOG(kLogError, "transcode: VPSS all %d grp ids exhausted from base %d", kIdTries, base);
        return -1;
    }
    // Cleans up a half-made group and gives -1 to return. Stage 0 means only the group exists;
    // stage 2 means channel 0 is enabled as well and has to be disabled before the group goes.
    auto fail = [&](int stage) {
        if (stage >= 2) RK_MPI_VPSS_DisableChn(grp, 0);
        RK_MPI_VPSS_DestroyGrp(grp);
        return -1;
    };
    int32_t r = RK_MPI_VPSS_SetVProcDev(grp, MK_VPSS_VPROC_RGA);
    if (r != 0) {
        UVC_LOG(kLogError, "transcode: VPSS_SetVProcDev(RGA) on grp=%d failed: 0x%x", grp, static_cast<uint32_t>(r));
        return fail(0);
    }
    MkVpssChnAttr chnAttr;
    std::memset(&chnAttr, 0, sizeof(chnAttr));
    chnAttr.chnMode = MK_VPSS_CHN_MODE_USER;
    chnAttr.width = w;
    chnAttr.height = h;
    chnAttr.pixelFormat = MK_FMT_YUV420SP;
    chnAttr.frameRate = {-1, -1};
    // The scaled frame is fetched by hand in rkpipe_process, not passed on through a binding, so
    // the channel must keep one frame ready for the caller.
    chnAttr.depth = 1;
    r = RK_MPI_VPSS_SetChnAttr(grp, 0, &chnAttr);
    if (r != 0) {
        UVC_LOG(kLogError, "transcode: VPSS_SetChnAttr grp=%d chn=%d failed: 0x%x", grp, 0, static_cast<uint32_t>(r));
        return fail(0);
    }
    r = RK_MPI_VPSS_EnableChn(grp, 0);
    if (r != 0) {
        UVC_LOG(kLogError, "transcode: VPSS_EnableChn grp=%d chn=%d failed: 0x%x", grp, 0, static_cast<uint32_t>(r));
        return fail(0);
    }
    r = RK_MPI_VPSS_StartGrp(grp);
    if (r != 0) {
        UVC_LOG(kLogError, "transcode: VPSS_StartGrp grp=%d failed: 0x%x", grp, static_cast<uint32_t>(r));
        return fail(2);
    }
    return grp;
}

// Returns a channel that is already receiving frames, or -1 with nothing left behind. The size is
// the target size, the same as the scaler's output.
int32_t rkpipe_create_venc(uint32_t w, uint32_t h) {
    // Read once, so that the channel attribute, the JPEG parameter and the log agree even if
    // transcode_set_jpeg_qfactor runs meanwhile.
    const uint32_t q = static_cast<uint32_t>(P().quality.load());
    MkVencChnAttr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.venc.codec = MK_CODEC_MJPEG;
    attr.venc.pixelFormat = MK_FMT_YUV420SP;
    attr.venc.maxPicWidth = w;
    attr.venc.maxPicHeight = h;
    attr.venc.picWidth = w;
    attr.venc.picHeight = h;
    attr.venc.virWidth = w;
    attr.venc.virHeight = h;
    // Two bytes per pixel: a 1280x720 target gets 1843200 bytes.
    attr.venc.streamBufSize = w * h * 2;
    attr.venc.streamBufCount = 2;
    attr.rc.mode = MK_RC_MJPEG_FIXQP;
    attr.rc.srcFrameRateNum = 30;
    attr.rc.srcFrameRateDen = 1;
    attr.rc.dstFrameRateNum = 30;
    attr.rc.dstFrameRateDen = 1;
    attr.rc.qFactor = q;
    const int base = P().baseVenc;
    int32_t chn = -1;
    for (int i = 0; i < kIdTries && chn < 0; ++i) {
        const int32_t id = base + i;
        const int32_t r = RK_MPI_VENC_CreateChn(id, &attr);
        if (r == 0) {
            UVC_LOG(kLogInfo, "transcode: VENC chn=%d created (%ux%u MJPEG q=%d)", id, w, h, static_cast<int>(q));
            chn = id;
        } else if (r == MK_ERR_VENC_EXIST) {
            UVC_LOG(kLogWarn, "transcode: VENC chn=%d busy, trying %d", id, id + 1);
        } else {
            UVC_LOG(kLogError, "transcode: RK_MPI_VENC_CreateChn(%d) failed: 0x%x", id, static_cast<uint32_t>(r));
            return -1;
        }
    }
    if (chn < 0) {
        UVC_LOG(kLogError, "transcode: VENC all %d chn ids exhausted from base %d", kIdTries, base);
        return -1;
    }
    MkVencJpegParam jpeg;
    std::memset(&jpeg, 0, sizeof(jpeg));
    jpeg.qFactor = q;
    // The quality already went in with the channel attributes, so a failure here is logged and the
    // build goes on.
    if (RK_MPI_VENC_SetJpegParam(chn, &jpeg) != 0) {
        UVC_LOG(kLogWarn, "transcode: VENC_SetJpegParam failed (non-fatal; FIXQP q=%d already applied at CreateChn)",
                static_cast<int>(q));
    }
    // A count of -1 sets no limit, so the channel keeps accepting frames until it is stopped.
    MkVencRecvParam recv = {-1};
    if (RK_MPI_VENC_StartRecvFrame(chn, &recv) != 0) {
        UVC_LOG(kLogError, "transcode: VENC_StartRecvFrame chn=%d failed", chn);
        // The caller has not stored this id yet and will only see -1, so Undo could not destroy
        // the channel. It has to happen here.
        RK_MPI_VENC_DestroyChn(chn);
        return -1;
    }
    return chn;
}

MkChn VdecEnd(int32_t chn) { return {MK_MOD_VDEC, 0, chn}; }
MkChn VpssEnd(int32_t grp) { return {MK_MOD_VPSS, grp, 0}; }

// Undoes what exists, in reverse order of the build.
void Undo(bool bound, bool decoderStarted) {
    Pipeline& p = P();
    if (p.inputBlock != MB_INVALID_HANDLE) RK_MPI_MMZ_Free(p.inputBlock);
    p.inputBlock = MB_INVALID_HANDLE;
    p.inputVa = nullptr;
    if (decoderStarted) RK_MPI_VDEC_StopRecvStream(p.ids.vdec);
    if (bound) {
        const MkChn src = VdecEnd(p.ids.vdec), dst = VpssEnd(p.ids.vpss);
        RK_MPI_SYS_UnBind(&src, &dst);
    }
    if (p.ids.venc >= 0) {
        RK_MPI_VENC_StopRecvFrame(p.ids.venc);
        RK_MPI_VENC_DestroyChn(p.ids.venc);
    }
    if (p.ids.vpss >= 0) {
        RK_MPI_VPSS_StopGrp(p.ids.vpss);
        RK_MPI_VPSS_DisableChn(p.ids.vpss, 0);
        RK_MPI_VPSS_DestroyGrp(p.ids.vpss);
    }
    if (p.ids.vdec >= 0) RK_MPI_VDEC_DestroyChn(p.ids.vdec);
    // Back to -1 everywhere, so that a second call would find nothing to destroy.
    p.ids = ChainIds();
}

// Only decoder to scaler is bound. The step from scaler to encoder is made by rkpipe_process,
// frame by frame.
bool rkpipe_bind_all() {
    Pipeline& p = P();
    const MkChn src = VdecEnd(p.ids.vdec), dst = VpssEnd(p.ids.vpss);
    if (RK_MPI_SYS_Bind(&src, &dst) != 0) {
        UVC_LOG(kLogError, "transcode: bind VDEC(%d) -> VPSS(%d) failed", p.ids.vdec, p.ids.vpss);
        return false;
    }
    return true;
}

// Builds decoder, scaler, encoder, binding and input block in that order; any failure undoes the
// earlier steps and returns false. No chain may exist on entry, because the ids are reset first
// and the old objects would be lost. The worker tears the old chain down before it calls Build.
bool rkpipe_build(uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
    Pipeline& p = P();
    p.ids = ChainIds();
    if ((p.ids.vdec = rkpipe_create_vdec(sw, sh)) < 0) {
        Undo(false, false);
        return false;
    }
    if ((p.ids.vpss = rkpipe_create_vpss(tw, th)) < 0) {
        Undo(false, false);
        return false;
    }
    if ((p.ids.venc = rkpipe_create_venc(tw, th)) < 0) {
        Undo(false, false);
        return false;
    }
    if (!rkpipe_bind_all()) {
        Undo(false, false);
        return false;
    }
    if (RK_MPI_VDEC_StartRecvStream(p.ids.vdec) != 0) {
        // The flags follow the progress: bound, but the decoder not started. From the next step on
        // both are true.
        Undo(true, false);
        return false;
    }
    // One block serves every image of this chain, so it is sized for the largest image accepted
    // and not for the current resolution.
    if (RK_MPI_SYS_MmzAlloc(&p.inputBlock, nullptr, nullptr, kMaxImage) != 0) {
        UVC_LOG(kLogError, "transcode: input MB MmzAlloc(%d) failed", static_cast<int>(kMaxImage));
        // Whatever the failed call left in the handle must not reach Undo, which frees any handle
        // that is not invalid.
        p.inputBlock = MB_INVALID_HANDLE;
        Undo(true, true);
        return false;
    }
    p.inputVa = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(p.inputBlock));
    if (p.inputVa == nullptr) {
        UVC_LOG(kLogError, "transcode: input MB Handle2VirAddr failed");
        Undo(true, true);
        return false;
    }
    p.built = true;
    UVC_LOG(kLogInfo, "transcode: rkpipe_build OK (VDEC=%d VPSS=%d VENC=%d %ux%u->%ux%u q=%d)", p.ids.vdec, p.ids.vpss,
            p.ids.venc, sw, sh, tw, th, p.quality.load());
    return true;
}

// Needs a complete chain, so callers check built first. The link is cut before either end is
// destroyed, and the input block is freed last, once the decoder that reads from it is gone. The
// built sizes are left to ClearBuilt.
void rkpipe_teardown() {
    Pipeline& p = P();
    const MkChn src = VdecEnd(p.ids.vdec), dst = VpssEnd(p.ids.vpss);
    RK_MPI_SYS_UnBind(&src, &dst);
    RK_MPI_VENC_StopRecvFrame(p.ids.venc);
    RK_MPI_VENC_DestroyChn(p.ids.venc);
    RK_MPI_VPSS_StopGrp(p.ids.vpss);
    RK_MPI_VPSS_DisableChn(p.ids.vpss, 0);
    RK_MPI_VPSS_DestroyGrp(p.ids.vpss);
    RK_MPI_VDEC_StopRecvStream(p.ids.vdec);
    RK_MPI_VDEC_DestroyChn(p.ids.vdec);
    p.ids = ChainIds();
    if (p.inputBlock != MB_INVALID_HANDLE) RK_MPI_MMZ_Free(p.inputBlock);
    p.inputBlock = MB_INVALID_HANDLE;
    p.inputVa = nullptr;
    p.built = false;
    UVC_LOG(kLogInfo, "transcode: rkpipe_teardown done");
}

// The encoded length in outStaging, or 0.
uint64_t rkpipe_process(uint64_t length) {
    Pipeline& p = P();
    if (!p.built) return 0;
    if (p.inputVa == nullptr) {
        rkpipe_log_fail("input MB not ready", -1, length);
        return 0;
    }
    std::memcpy(p.inputVa, p.inStaging, length);
    MkVdecStream stream;
    std::memset(&stream, 0, sizeof(stream));
    stream.mbBlk = p.inputBlock;
    stream.len = static_cast<uint32_t>(length);
    stream.pts = 0;
    stream.endOfStream = 0;
    // One send carries a complete JPEG, so the frame ends here while the stream stays open for the
    // next image.
    stream.endOfFrame = 1;
    stream.bypassMbBlk = 1;
    int32_t r = RK_MPI_VDEC_SendStream(p.ids.vdec, &stream, Timing::sVdecSendMs);
    if (r != 0) {
        rkpipe_log_fail("VDEC_SendStream", r, length);
        return 0;
    }
    rkVIDEO_FRAME_INFO_S frame;
    std::memset(&frame, 0, sizeof(frame));
    r = RK_MPI_VPSS_GetChnFrame(p.ids.vpss, 0, &frame, Timing::sVpssGetMs);
    if (r != 0) {
        rkpipe_log_fail("VPSS_GetChnFrame", r, length);
        return 0;
    }
    r = RK_MPI_VENC_SendFrame(p.ids.venc, &frame, Timing::sVencSendMs);
    // Released before the result is checked, so that the frame goes back to the scaler on both
    // paths. An early return on a failed send would otherwise keep it.
    RK_MPI_VPSS_ReleaseChnFrame(p.ids.vpss, 0, &frame);
    if (r != 0) {
        rkpipe_log_fail("VENC_SendFrame", r, length);
        return 0;
    }
    MkVencPack pack;
    std::memset(&pack, 0, sizeof(pack));
    // Room for a single pack, which must hold the complete encoded picture.
    MkVencStream out = {&pack, 1, 0};
    r = RK_MPI_VENC_GetStream(p.ids.venc, &out, Timing::sVencGetMs);
    if (r != 0) {
        rkpipe_log_fail("VENC_GetStream", r, length);
        return 0;
    }
    const auto* va = static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(pack.mbBlk));
    uint64_t result = 0;
    // The upper bound protects outStaging, which holds kMaxImage bytes. An empty pack is refused
    // too, since 0 is the failure value of this function.
    if (va != nullptr && pack.len >= 1 && pack.len <= kMaxImage) {
        std::memcpy(p.outStaging, va + pack.offset, pack.len);
        result = pack.len;
    } else {
        UVC_LOG(kLogWarn, "transcode: VENC output unfit: va=%p len=%u cap=%zu", static_cast<const void*>(va), pack.len,
                static_cast<size_t>(kMaxImage));
    }
    // The data is read straight from the encoder's memory, so the stream is given back only after
    // the copy, and also when the output was unfit.
    RK_MPI_VENC_ReleaseStream(p.ids.venc, &out);
    return result;
}

// Call it before ClearBuilt: it prints the sizes of the chain being replaced, or 0x0 if there was
// none.
void LogApply(uint32_t applied, uint32_t pending, uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
    Pipeline& p = P();
    Log(kLogInfo, "transcode_worker",
        "transcode_worker: apply mode=%u\u2192%u built=%ux%u\u2192%ux%u pending=%ux%u\u2192%ux%u", applied, pending,
        p.builtSrcW, p.builtSrcH, p.builtDstW, p.builtDstH, sw, sh, tw, th);
}

void ClearBuilt() {
    Pipeline& p = P();
    p.builtSrcW = p.builtSrcH = p.builtDstW = p.builtDstH = 0;
}

// Runs on the worker with no chain in place. On success it records the mode it was given, not the
// current pendingMode, so a request that arrived during the build is still seen as a difference on
// the next pass.
void Build(uint32_t mode, uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
    Pipeline& p = P();
    if (rkpipe_build(sw, sh, tw, th)) {
        p.builtSrcW = sw;
        p.builtSrcH = sh;
        p.builtDstW = tw;
        p.builtDstH = th;
        std::lock_guard<std::mutex> lock(p.stateMutex);
        p.appliedMode = mode;
        return;
    }
    {
        // Disabled before it is said: whoever reads the line finds it so.
        std::lock_guard<std::mutex> lock(p.stateMutex);
        // With pending and applied both 0 the worker sees nothing to do and does not repeat the
        // failing build on every pass. With available at 0, new scale targets are refused until
        // transcode_deinit and another transcode_init.
        p.pendingMode = 0;
        p.appliedMode = 0;
        p.available = 0;
    }
    Log(kLogError, "transcode_worker", "transcode: rkpipe_build failed");
    Log(kLogError, "transcode_worker", "transcode_worker: rkpipe_build failed; transcode disabled");
}

// Each pass first brings the chain in line with the pending state, then waits for an image and
// processes it. A timeout or a wake without a new image leads back to the first part, so mode
// changes need no image to take effect.
void* transcode_worker(void*) {
    Pipeline& p = P();
    pthread_setname_np(pthread_self(), "transcode_wk");
    UVC_LOG(kLogInfo, "transcode_worker thread started");
    uint32_t seen = 0;
    while (p.workerRunning) {
        uint32_t pending, applied, sw, sh, tw, th;
        {
            // All values are copied under one lock, so a setter running at the same time cannot
            // leave a mix of two targets.
            std::lock_guard<std::mutex> lock(p.stateMutex);
            pending = p.pendingMode;
            applied = p.appliedMode;
            sw = p.pendingSrcW;
            sh = p.pendingSrcH;
            tw = p.pendingDstW;
            th = p.pendingDstH;
        }
        const bool sizesDiffer = p.builtSrcW != sw || p.builtSrcH != sh || p.builtDstW != tw || p.builtDstH != th;
        // Covers a new size under an unchanged mode. Going from a 1280x720 to a 640x360 target
        // leaves pending and applied both at 2, so comparing modes alone would miss it.
        if (IsScale(pending) && p.built && sizesDiffer) {
            LogApply(applied, pending, sw, sh, tw, th);
            rkpipe_teardown();
            ClearBuilt();
            Build(pending, sw, sh, tw, th);
        } else if (pending != applied) {
            LogApply(applied, pending, sw, sh, tw, th);
            // Reached when scaling is switched on or off. Switching off needs only the teardown
            // and the record of the applied mode.
            if (p.built) {
                rkpipe_teardown();
                ClearBuilt();
            }
            if (IsScale(pending)) {
                Build(pending, sw, sh, tw, th);
            } else {
                std::lock_guard<std::mutex> lock(p.stateMutex);
                p.appliedMode = pending;
            }
        }

        pthread_mutex_lock(&p.inSlot.mutex);
        // The stop flag is tested under the same lock that transcode_deinit sets it under, so the
        // worker either sees it here or is already waiting and gets the broadcast.
        if (p.inSlot.stop) {
            pthread_mutex_unlock(&p.inSlot.mutex);
            break;
        }
        // If an image arrived while the last one was being processed, seq already differs and the
        // wait is skipped.
        if (p.inSlot.seq == seen) {
            struct timespec until;
            clock_gettime(CLOCK_MONOTONIC, &until);  // the slot's condition runs on this clock
            // The wait is absolute, so nanoseconds above one second carry over. At 990000000 ns, a
            // 20 ms wait gives 1010000000, which becomes one more second and 10000000 ns. The
            // 64-bit cast keeps waits above 2147 ms from overflowing an int.
            const int64_t ns = until.tv_nsec + static_cast<int64_t>(Timing::sWorkerWaitMs) * 1000000;
            until.tv_sec += static_cast<time_t>(ns / 1000000000);
            until.tv_nsec = static_cast<long>(ns % 1000000000);
            pthread_cond_timedwait(&p.inSlot.cond, &p.inSlot.mutex, &until);
            // Timeouts, spurious wakeups and WakeWorker all end up here. On a stop the loop
            // condition ends the thread, because workerRunning was cleared before the flag was
            // set.
            if (p.inSlot.seq == seen || p.inSlot.stop) {
                pthread_mutex_unlock(&p.inSlot.mutex);
                continue;
            }
        }
        const uint64_t length = std::min<uint64_t>(p.inSlot.size, kMaxImage);
        // Copied out under the slot's lock so that the slow hardware steps run without it and
        // submitters can fill the slot meanwhile.
        std::memcpy(p.inStaging, p.inSlot.buf, length);
        const uint32_t seq = p.inSlot.seq;
        pthread_mutex_unlock(&p.inSlot.mutex);
        // The lock is not needed for this read: while the thread runs, only the worker writes
        // appliedMode. In passthrough the image is taken from the slot and dropped.
        if (IsScale(p.appliedMode) && length > 0) {
            const uint64_t encoded = rkpipe_process(length);
            // Labelled with the sizes the chain was built for, since a different target may
            // already be pending.
            if (encoded > 0) frame_slot_try_write(&p.outSlot, p.outStaging, encoded, p.builtDstW, p.builtDstH);
        }
        // Advanced even when processing failed, so a bad image is tried once and not again on
        // every pass.
        seen = seq;
    }
    UVC_LOG(kLogInfo, "transcode_worker thread exit");
    return nullptr;
}

}  // namespace
}  // namespace vykuvc

using namespace vykuvc;

extern "C" {

// Starts the worker in passthrough; no chain is built until a scale target is set. A second call
// while it runs returns 0 and leaves the current sizes alone. Each failure frees the slots made so
// far and returns -1.
int transcode_init(uint32_t src_width, uint32_t src_height) {
    Pipeline& p = P();
    if (p.workerRunning) {
        UVC_LOG(kLogWarn, "transcode_init: already running, skip duplicate init (in=%ux%u, current in=%ux%u)", src_width,
                src_height, p.pendingSrcW.load(), p.pendingSrcH.load());
        return 0;
    }
    // The last argument 0 leaves a value that is already in the environment untouched.
    setenv("mpp_log_level", "1", 0);
    setenv("mpp_debug", "0", 0);
    {
        std::lock_guard<std::mutex> lock(p.stateMutex);
        p.pendingSrcW = src_width;
        p.pendingSrcH = src_height;
    }
    if (frame_slot_init(&p.inSlot, kMaxImage) != 0) {
        UVC_LOG(kLogError, "transcode_init: in_slot alloc failed");
        return -1;
    }
    if (frame_slot_init(&p.outSlot, kMaxImage) != 0) {
        UVC_LOG(kLogError, "transcode_init: out_slot alloc failed");
        frame_slot_destroy(&p.inSlot);
        return -1;
    }
    if (p.inStaging == nullptr) p.inStaging = static_cast<uint8_t*>(std::malloc(kMaxImage));
    if (p.outStaging == nullptr) p.outStaging = static_cast<uint8_t*>(std::malloc(kMaxImage));
    if (p.inStaging == nullptr || p.outStaging == nullptr) {
        UVC_LOG(kLogError, "transcode_init: in_slot alloc failed");
        frame_slot_destroy(&p.outSlot);
        frame_slot_destroy(&p.inSlot);
        return -1;
    }
    p.failCount = 0;
    // Must be set before the thread starts, because the worker's loop tests it and would otherwise
    // leave at once.
    p.workerRunning = 1;
    {
        std::lock_guard<std::mutex> lock(p.stateMutex);
        p.pendingMode = 0;
        p.appliedMode = 0;
        p.available = 1;
    }
    const int r = pthread_create(&p.worker, nullptr, transcode_worker, nullptr);
    if (r != 0) {
        UVC_LOG(kLogError, "transcode_init: pthread_create failed: %d", r);
        p.workerRunning = 0;
        p.available = 0;
        frame_slot_destroy(&p.outSlot);
        frame_slot_destroy(&p.inSlot);
        return -1;
    }
    UVC_LOG(kLogInfo, "transcode_init: in=%ux%u chn_base(VDEC=%d VPSS=%d VENC=%d) q=%d available=%d worker_running=%d",
            src_width, src_height, p.baseVdec.load(), p.baseVpss.load(), p.baseVenc.load(), p.quality.load(),
            p.available.load(), p.workerRunning.load());
    return 0;
}

// Does nothing if no worker runs. The join comes before teardown and slot destruction because
// until then the worker may be using the chain or waiting on the slot's condition.
void transcode_deinit(void) {
    Pipeline& p = P();
    if (!p.workerRunning) return;
    p.workerRunning = 0;
    pthread_mutex_lock(&p.inSlot.mutex);
    p.inSlot.stop = 1;
    pthread_cond_broadcast(&p.inSlot.cond);
    pthread_mutex_unlock(&p.inSlot.mutex);
    pthread_join(p.worker, nullptr);
    if (p.built) {
        rkpipe_teardown();
        ClearBuilt();
    }
    frame_slot_destroy(&p.inSlot);
    frame_slot_destroy(&p.outSlot);
    {
        std::lock_guard<std::mutex> lock(p.stateMutex);
        p.pendingMode = 0;
        p.appliedMode = 0;
    }
    p.available = 0;
    UVC_LOG(kLogInfo, "transcode_deinit done");
}

// Only records the request; the worker builds the chain later. A return of 0 therefore does not
// mean that the build worked, and transcode_is_available shows a failure afterwards. Equal source
// and target sizes select passthrough, which is accepted even when scaling is unavailable and
// leaves the stored sizes as they were.
int transcode_set_target(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height) {
    Pipeline& p = P();
    const bool same = src_width == dst_width && src_height == dst_height;
    {
        std::lock_guard<std::mutex> lock(p.stateMutex);
        if (same) {
            p.pendingMode = 0;
        } else if (!p.available) {
            UVC_LOG(kLogWarn, "transcode_set_target(%ux%u\u2192%ux%u): unavailable; keep current", src_width, src_height,
                    dst_width, dst_height);
            return -1;
        } else {
            p.pendingSrcW = src_width;
            p.pendingSrcH = src_height;
            p.pendingDstW = dst_width;
            p.pendingDstH = dst_height;
            p.pendingMode = 2;
        }
    }
    WakeWorker();
    UVC_LOG(kLogDebug, "transcode_set_target: %ux%u \u2192 %ux%u (mode=%s)", src_width, src_height, dst_width,
            dst_height, same ? "PASSTHROUGH" : "SCALE");
    return 0;
}

int transcode_set_mode(uint32_t mode) {
    Pipeline& p = P();
    switch (mode) {
    // Four zeros count as equal sizes, so this selects passthrough.
    case 0: return transcode_set_target(0, 0, 0, 0);
    // Uses the last source size given. If that is 1280x720 itself, source and target match and the
    // result is passthrough.
    case 1: return transcode_set_target(p.pendingSrcW, p.pendingSrcH, 1280, 720);
    case 2: UVC_LOG(kLogWarn, "transcode_set_mode(SCALE): use transcode_set_target instead"); return -1;
    default: return -1;
    }
}

// Does not wake the worker. If a chain is running, the worker finds the new source size on its
// next pass, after an image or a timed-out wait, and rebuilds; in passthrough the size is just
// stored.
void transcode_set_input_resolution(uint32_t width, uint32_t height) {
    Pipeline& p = P();
    {
        std::lock_guard<std::mutex> lock(p.stateMutex);
        p.pendingSrcW = width;
        p.pendingSrcH = height;
    }
    UVC_LOG(kLogInfo, "transcode_set_input_resolution: %ux%u (applied on next rebuild)", width, height);
}

// The pending source size is attached as a label and is not compared with the image. Images are
// accepted in passthrough too, where the worker discards them.
int transcode_submit_frame(const void* data, uint64_t length) {
    Pipeline& p = P();
    if (data == nullptr || length == 0 || !p.workerRunning) return -22;
    return frame_slot_try_write(&p.inSlot, data, length, p.pendingSrcW, p.pendingSrcH);
}

// Switching mode or size does not clear the output slot, so a peek can still meet an image from
// the previous chain; width and height tell the caller which size it got. Without a worker the
// length is set to 0 and the call fails.
int transcode_peek_output(void* out, uint64_t capacity, uint64_t* length, uint32_t* width, uint32_t* height) {
    Pipeline& p = P();
    if (!p.workerRunning) {
        if (length != nullptr) *length = 0;
        return out == nullptr || length == nullptr ? -22 : -1;
    }
    return frame_slot_peek(&p.outSlot, out, capacity, length, width, height);
}

int transcode_is_available(void) { return P().available; }

// A negative argument keeps that base. The values are used at the next build, so set them before
// the first scale target.
void transcode_set_chn_ids(int vdec, int vpss, int venc) {
    Pipeline& p = P();
    if (vdec >= 0) p.baseVdec = vdec;
    if (vpss >= 0) p.baseVpss = vpss;
    if (venc >= 0) p.baseVenc = venc;
    UVC_LOG(kLogInfo, "transcode chn base: VDEC=%d VPSS=%d VENC=%d", p.baseVdec.load(), p.baseVpss.load(),
            p.baseVenc.load());
}

// A running encoder keeps its quality: the worker compares only mode and sizes, so going from 95
// to 80 shows after the next rebuild. Values outside the range leave the old one in place.
void transcode_set_jpeg_qfactor(int q) {
    if (q >= 1 && q <= 99) {
        P().quality = q;
        UVC_LOG(kLogInfo, "transcode jpeg qfactor: %d", q);
        return;
    }
    UVC_LOG(kLogWarn, "transcode_set_jpeg_qfactor: %d out of range [1,99], ignored", q);
}

}  // extern "C"
