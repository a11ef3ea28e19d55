// VPSS of the media-kit stand-in: groups and channels that keep their state
// and records and scale the frames a bind brings them (VDEC -> VPSS) with
// libyuv, whichever engine SetVProcDev named. Each enabled channel passes its
// scaled frame on to its own binds (VPSS -> VENC) and keeps the newest
// `depth` of them for GetChnFrame.
#include <libyuv.h>

#include <map>

#include "platform/mediakit/core.h"

using namespace kivo::mediakit;
using namespace kivo::mediakit::internal;

namespace {

constexpr int kMaxGrp = 256;
constexpr int kMaxChn = 8;

int32_t VpssErr(int en) { return MK_ERR(MK_MOD_VPSS, en); }

// A plain struct with no destructor, so whoever removes an entry from a queue must call Unref or
// take over the reference.
struct ReadyFrame {
    Block* block;  // holds one reference
    rkVIDEO_FRAME_INFO_S info;
};

struct VpssChn {
    MkVpssChnAttr attr{};
    bool configured = false;
    bool enabled = false;
    std::deque<ReadyFrame> ready;
};

struct VpssGrp {
    MkVpssGrpAttr attr{};
    bool started = false;
    int32_t vprocDev = -1;
    std::map<int, VpssChn> chns;
};

// held maps each block a user has to the group and channel it came from. It stands apart from
// groups, so a frame can still be released after its channel is disabled or its group destroyed.
struct VpssState {
    std::map<int, VpssGrp> groups;
    std::map<Block*, std::pair<int, int>> held;  // frames out to the user
};

VpssState& Vpss() {
    static auto* v = new VpssState();
    return *v;
}

std::map<int, VpssGrp>& Groups() { return Vpss().groups; }

VpssGrp* FindGroup(int grp) {
    auto it = Groups().find(grp);
    return it == Groups().end() ? nullptr : &it->second;
}

VpssChn* FindChn(int grp, int chn) {
    VpssGrp* g = FindGroup(grp);
    if (g == nullptr) return nullptr;
    auto it = g->chns.find(chn);
    return it == g->chns.end() ? nullptr : &it->second;
}

// Must run before a channel with queued frames is erased, since erasing the map entry alone would
// not return the references.
void DropReady(VpssChn* c) {
    for (const ReadyFrame& f : c->ready) Unref(f.block);
    c->ready.clear();
}

// The group's channel when the group exists and `ok` holds for it.
template <class Pred>
int32_t OnChannel(int grp, int chn, int32_t missing, Pred ok, void (*act)(VpssChn*)) {
    // An absent group has its own code, while an absent channel and one that fails ok share the
    // caller's `missing` code.
    VpssGrp* g = FindGroup(grp);
    if (g == nullptr) return VpssErr(MK_EN_UNEXIST);
    auto it = g->chns.find(chn);
    if (it == g->chns.end() || !ok(it->second)) return missing;
    act(&it->second);
    return MK_SUCCESS;
}

// Rounds up to a multiple of a: Align(1080, 16) is 1095 / 16 = 68, times 16 = 1088. A value
// already aligned is unchanged.
uint32_t Align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// One scaled copy of `in` for a channel, or null when it cannot be made.
Block* Scale(const Block* in, const rkVIDEO_FRAME_INFO_S& info, const MkVpssChnAttr& attr,
             rkVIDEO_FRAME_INFO_S* outInfo) {
    // Zero means the source's size, for each side on its own. A channel of 640x0 fed 1920x1080
    // gives 640x1080, so the aspect ratio is not kept.
    const uint32_t w = attr.width ? attr.width : info.width;
    const uint32_t h = attr.height ? attr.height : info.height;
    if (w < 2 || h < 2 || info.pixelFormat != MK_FMT_YUV420SP) return nullptr;
    // NV12 has a full luma plane and a half-size plane of interleaved chroma. A 1920x1088 buffer
    // needs 2088960 * 3 / 2 = 3133440 bytes.
    const uint64_t inBytes = static_cast<uint64_t>(info.virWidth) * info.virHeight * 3 / 2;
    // Guards the reads below: the block must hold the whole virtual frame, and the picture must
    // fit inside it.
    if (in->size < inBytes || info.virWidth < info.width || info.virHeight < info.height) return nullptr;
    const uint32_t vw = Align(w, 16), vh = Align(h, 2);
    Block* out = NewBlock(BlockKind::kKitFrame, static_cast<uint64_t>(vw) * vh * 3 / 2);
    // Chroma starts right after the luma plane, whose size follows the virtual dimensions and not
    // the visible ones.
    const uint8_t* srcUv = in->data + static_cast<size_t>(info.virWidth) * info.virHeight;
    uint8_t* dstUv = out->data + static_cast<size_t>(vw) * vh;
    // Strides are the virtual widths and sizes the visible ones, so padding is never scaled into
    // the picture. NV12Scale returns 0 on success; otherwise the new block is given back here, as
    // no caller will see it.
    if (libyuv::NV12Scale(in->data, static_cast<int>(info.virWidth), srcUv, static_cast<int>(info.virWidth),
                          static_cast<int>(info.width), static_cast<int>(info.height), out->data, static_cast<int>(vw),
                          dstUv, static_cast<int>(vw), static_cast<int>(w), static_cast<int>(h),
                          libyuv::kFilterBox) != 0) {
        Unref(out);
        return nullptr;
    }
    *outInfo = info;
    // The fields not set below carry over from the source frame. The sizes and block must be
    // replaced, as they describe the old buffer.
    outInfo->mbBlk = out;
    outInfo->width = w;
    outInfo->height = h;
    outInfo->virWidth = vw;
    outInfo->virHeight = vh;
    outInfo->pixelFormat = MK_FMT_YUV420SP;
    return out;
}

}  // namespace

namespace kivo {
namespace mediakit {
namespace internal {

void ResetVpss() {
    Groups().clear();  // Reset() frees every block afterwards
    Vpss().held.clear();
}

int CountHeldVpssFrames() { return static_cast<int>(Vpss().held.size()); }

bool VpssTakeFrame(int grp, Block* block, const rkVIDEO_FRAME_INFO_S& info) {
    VpssGrp* g = FindGroup(grp);
    // A stopped group takes nothing, though its channels keep their settings and queued frames.
    if (g == nullptr || !g->started) return false;
    // Becomes true once at least one channel got its copy. A channel that cannot scale the frame
    // is skipped without holding up the others.
    bool taken = false;
    for (auto& kv : g->chns) {
        VpssChn& c = kv.second;
        if (!c.enabled) continue;
        rkVIDEO_FRAME_INFO_S outInfo;
        Block* out = Scale(block, info, c.attr, &outInfo);
        if (out == nullptr) {
            Warn("VPSS %d/%d: frame %ux%u cannot be scaled", grp, kv.first, info.width, info.height);
            continue;
        }
        taken = true;
        // The bound receivers are served first, while this function still holds its reference;
        // with depth 0 the block is given up right after.
        DeliverBoundFrame({MK_MOD_VPSS, grp, kv.first}, out, outInfo);
        if (c.attr.depth == 0) {
            Unref(out);
            continue;
        }
        // The reference from Scale moves into the queue, so there is no Unref on this path.
        c.ready.push_back({out, outInfo});
        // Drops the oldest frames beyond depth: with depth 2 and two queued, a third pushes out
        // the first. Being a loop, it also trims the queue after SetChnAttr has lowered depth.
        while (c.ready.size() > c.attr.depth) {
            Unref(c.ready.front().block);
            c.ready.pop_front();
        }
    }
    // Waiters for every channel share one condition variable, so all are woken and each checks its
    // own queue again.
    Cv().notify_all();
    return taken;
}

}  // namespace internal
}  // namespace mediakit
}  // namespace kivo

extern "C" {

int32_t RK_MPI_VPSS_CreateGrp(int32_t grp, const MkVpssGrpAttr* attr) {
    return LockedWithRecord("RK_MPI_VPSS_CreateGrp", grp, 0, attr, VpssErr(MK_EN_NULL_PTR), [&] {
        if (grp < 0 || grp >= kMaxGrp) return VpssErr(MK_EN_INVALID_DEVID);
        if (FindGroup(grp)) return MK_ERR_VPSS_EXIST;
        Groups()[grp].attr = *attr;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VPSS_DestroyGrp(int32_t grp) {
    return Locked("RK_MPI_VPSS_DestroyGrp", grp, 0, [&] {
        VpssGrp* g = FindGroup(grp);
        if (g == nullptr) return VpssErr(MK_EN_UNEXIST);
        if (g->started) return VpssErr(MK_EN_NOT_PERM);
        // References go back before the erase. Frames already in held are not touched and still
        // await ReleaseChnFrame.
        for (auto& kv : g->chns) DropReady(&kv.second);
        Groups().erase(grp);
        // Wakes any GetChnFrame waiting on this group, which then finds no channel and returns
        // MK_EN_UNEXIST.
        Cv().notify_all();
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VPSS_StartGrp(int32_t grp) {
    return Locked("RK_MPI_VPSS_StartGrp", grp, 0, [&] {
        VpssGrp* g = FindGroup(grp);
        if (g == nullptr) return VpssErr(MK_EN_UNEXIST);
        g->started = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VPSS_StopGrp(int32_t grp) {
    return Locked("RK_MPI_VPSS_StopGrp", grp, 0, [&] {
        VpssGrp* g = FindGroup(grp);
        if (g == nullptr || !g->started) return VpssErr(MK_EN_UNEXIST);
        g->started = false;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const MkVpssChnAttr* attr) {
    return LockedWithRecord("RK_MPI_VPSS_SetChnAttr", grp, chn, attr, VpssErr(MK_EN_NULL_PTR), [&] {
        if (chn < 0 || chn >= kMaxChn) return VpssErr(MK_EN_INVALID_CHNID);
        VpssGrp* g = FindGroup(grp);
        if (g == nullptr) return VpssErr(MK_EN_UNEXIST);
        // Creates the channel on first use and leaves enabled and the queue alone. New attributes
        // on a running channel apply from the next frame.
        g->chns[chn].attr = *attr;
        g->chns[chn].configured = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VPSS_EnableChn(int32_t grp, int32_t chn) {
    return Locked("RK_MPI_VPSS_EnableChn", grp, chn, [&] {
        return OnChannel(
            grp, chn, VpssErr(MK_EN_NOT_CONFIG), [](const VpssChn& c) { return c.configured; },
            [](VpssChn* c) { c->enabled = true; });
    });
}

int32_t RK_MPI_VPSS_DisableChn(int32_t grp, int32_t chn) {
    return Locked("RK_MPI_VPSS_DisableChn", grp, chn, [&] {
        const int32_t r = OnChannel(
            grp, chn, VpssErr(MK_EN_UNEXIST), [](const VpssChn& c) { return c.enabled; },
            [](VpssChn* c) {
                c->enabled = false;
                DropReady(c);
            });
        // Lets a blocked GetChnFrame notice that the channel is off instead of waiting on.
        Cv().notify_all();
        return r;
    });
}

int32_t RK_MPI_VPSS_SetVProcDev(int32_t grp, int32_t dev) {
    return Locked("RK_MPI_VPSS_SetVProcDev", grp, dev, [&] {
        VpssGrp* g = FindGroup(grp);
        if (g == nullptr) return VpssErr(MK_EN_UNEXIST);
        if (dev < MK_VPSS_VPROC_GPU || dev > MK_VPSS_VPROC_VPSS) return VpssErr(MK_EN_ILLEGAL_PARAM);
        // The engine can be chosen only while the group is stopped. The value is recorded and does
        // not alter how Scale works.
        if (g->started) return VpssErr(MK_EN_NOT_PERM);
        g->vprocDev = dev;
        return MK_SUCCESS;
    });
}

// Waits for the channel's oldest queued frame: timeoutMs 0 tries once, a negative value waits
// without limit, and a positive one is a limit in milliseconds. It manages its own lock because
// waiting on the condition variable has to release it.
int32_t RK_MPI_VPSS_GetChnFrame(int32_t grp, int32_t chn, rkVIDEO_FRAME_INFO_S* frame, int32_t timeoutMs) {
    Call c("RK_MPI_VPSS_GetChnFrame", grp, chn);
    if (c.Injected()) return c.Result();
    if (frame == nullptr) return c.Done(VpssErr(MK_EN_NULL_PTR));
    std::unique_lock<std::mutex> lock(Mutex());
    // The deadline is fixed once, so wakeups meant for other channels do not extend the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        // Looked up afresh on each pass, because the group may have been destroyed while the wait
        // had the mutex released and an old pointer would dangle.
        VpssChn* ch = FindChn(grp, chn);
        if (ch == nullptr || !ch->enabled) return c.Done(VpssErr(MK_EN_UNEXIST));
        if (ch->attr.depth == 0) return c.Done(VpssErr(MK_EN_NOT_PERM));
        if (!ch->ready.empty()) {
            const ReadyFrame f = ch->ready.front();
            ch->ready.pop_front();
            // Recorded under the block's address so that ReleaseChnFrame can find it. No Unref
            // follows the pop, as the reference now stands for the user's hold.
            Vpss().held[f.block] = {grp, chn};  // the queue's reference goes to the user
            *frame = f.info;
            return c.Done(MK_SUCCESS);
        }
        if (timeoutMs == 0) return c.Done(MK_ERR_VPSS_BUF_EMPTY);
        if (timeoutMs < 0) {
            Cv().wait(lock);
        } else if (Cv().wait_until(lock, until) == std::cv_status::timeout) {
            // A frame may have arrived just as the time ran out, before the mutex was regained.
            // One more look hands it over instead of reporting an empty buffer.
            ch = FindChn(grp, chn);
            if (ch != nullptr && ch->enabled && !ch->ready.empty()) continue;
            return c.Done(MK_ERR_VPSS_BUF_EMPTY);
        }
    }
}

int32_t RK_MPI_VPSS_ReleaseChnFrame(int32_t grp, int32_t chn, const rkVIDEO_FRAME_INFO_S* frame) {
    Call c("RK_MPI_VPSS_ReleaseChnFrame", grp, chn);
    if (c.Injected()) return c.Result();
    if (frame == nullptr) return c.Done(VpssErr(MK_EN_NULL_PTR));
    std::lock_guard<std::mutex> lock(Mutex());
    Block* b = FindBlock(frame->mbBlk);
    auto it = b ? Vpss().held.find(b) : Vpss().held.end();
    // The frame must be out and must come from this very channel. A second release of the same
    // frame finds no entry and gets MK_EN_ILLEGAL_PARAM, so a reference is not dropped twice.
    if (it == Vpss().held.end() || it->second != std::make_pair(static_cast<int>(grp), static_cast<int>(chn))) {
        return c.Done(VpssErr(MK_EN_ILLEGAL_PARAM));
    }
    // The entry goes before the reference, so held never keeps the address of a block that Unref
    // may have freed.
    Vpss().held.erase(it);
    Unref(b);
    return c.Done(MK_SUCCESS);
}

}  // extern "C"
