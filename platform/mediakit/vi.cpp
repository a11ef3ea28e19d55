// VI of the media-kit stand-in: devices, pipes and channels, and the
// synthetic or file source behind each enabled channel. Frames are made
// lazily by the caller of GetChnFrame on the absolute deadlines of the
// source's rate, so no thread is needed and a reader that falls behind loses
// the oldest frames exactly as a capture queue of the channel's depth would.
// Bound channels are the exception: one pump thread of the kit (started by
// the first bind, joined by Reset) makes their frames on the same deadlines
// and hands each to the channel's binds.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/mediakit/core.h"

using namespace kivo::mediakit;
using namespace kivo::mediakit::internal;

namespace {

constexpr int32_t kViIllegal = MK_ERR(MK_MOD_VI, MK_EN_ILLEGAL_PARAM);
constexpr int32_t kViNull = MK_ERR(MK_MOD_VI, MK_EN_NULL_PTR);
constexpr int32_t kViUnexist = MK_ERR(MK_MOD_VI, MK_EN_UNEXIST);
constexpr int32_t kViEmpty = MK_ERR(MK_MOD_VI, MK_EN_BUF_EMPTY);
constexpr int32_t kViInvalidDev = MK_ERR(MK_MOD_VI, MK_EN_INVALID_DEVID);
constexpr int kMaxDev = 16;
constexpr int kMaxChn = 64;
// Channel numbers are taken modulo 8, so the tint is at most 84 and the chroma stays within
// 44..212.
constexpr int kTintStep = 12;
constexpr uint32_t kMaxSide = 8192;  // larger sizes are refused, not allocated
// The pump's longest sleep, 100 ms, used when no bound channel is due sooner.
constexpr uint64_t kPumpIdleUs = 100000;

// The calls go in order: SetDevAttr, then EnableDev, then SetDevBindPipe. enabled is cleared by a
// reset alone, as DisableDev leaves it set.
struct ViDev {
    bool configured = false;
    bool enabled = false;
    MkViDevAttr attr{};
    MkViDevBindPipe bind{};
};

// A made frame that nobody has read yet; it owns one reference to its block.
struct Ready {
    Block* block;
    uint64_t sequence;
    uint64_t pts;
};

// One object per enabled period: EnableChn and DisableChn put a new one into the map. A caller
// waiting on the old one keeps it alive and sees closed.
struct ViChn {
    int chn = 0;
    MkViChnAttr attr{};
    bool configured = false;
    bool enabled = false;
    bool closed = false;
    std::shared_ptr<BufferPool> pool;
    std::deque<Ready> ready;
    // Counts each due frame, dropped ones too, so a reader sees a gap in the numbers where frames
    // were lost.
    uint64_t nextSequence = 0;
    // On the clock of Now(), in microseconds. It moves by whole periods, so late callers do not
    // make the source drift.
    uint64_t nextDeadline = 0;
    uint64_t periodUs = 0;
    ViCounters counters;
    // Opened for the first frame that needs it and kept open until CloseChannel.
    FILE* file = nullptr;
    uint64_t fileFrames = 0;
};

// Each pump thread has its own flag and shares ownership of it, so a new pump can start while an
// old one is still ending.
struct Pump {
    bool stop = false;
};

struct ViState {
    std::map<int, ViDev> devices;
    std::map<std::pair<int, int>, std::shared_ptr<ViChn>> channels;
    std::map<Block*, std::pair<int, int>> held;  // frames out to the user
    std::shared_ptr<Pump> pump;                  // null: no pump thread
    std::thread pumpThread;
};

ViState& Vi() {
    static auto* vi = new ViState();
    return *vi;
}

// NV12 without padding: 1920x1080 gives 3110400 bytes.
uint64_t FrameBytes(const MkViChnAttr& a) { return static_cast<uint64_t>(a.size.width) * a.size.height * 3 / 2; }

// Call with the lock held. Frames still waiting give back their references before the pool is
// retired. Frames with the user stay in held and can be released later.
void CloseChannel(ViChn* ch) {
    ch->closed = true;
    ch->enabled = false;
    for (const Ready& r : ch->ready) Unref(r.block);
    ch->ready.clear();
    RetirePool(ch->pool);
    ch->pool.reset();
    if (ch->file != nullptr) std::fclose(ch->file);
    ch->file = nullptr;
}

// 4x4 cells of the low 16 bits of the counter, white = 1.
void DrawCounter(uint8_t* luma, uint32_t w, uint32_t h, uint64_t counter) {
    const uint32_t cw = w / 4, chh = h / 4;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = luma + static_cast<size_t>(y) * w;
        // The clamp gives leftover rows to the last band: at height 1082 a cell has 270 rows, and
        // row 1080 would otherwise fall into a fifth band.
        const uint32_t cy = std::min<uint32_t>(3, chh ? y / chh : 0);
        for (uint32_t cx = 0; cx < 4; ++cx) {
            // Bits run from the top left, row by row: a counter of 5 lights the first and third
            // cells of the top row.
            const uint32_t bit = cy * 4 + cx;
            // White and black in limited-range luma.
            const uint8_t v = ((counter >> bit) & 1) ? 235 : 16;
            const uint32_t x0 = cx * cw;
            // The last column takes what the division left over: at width 1366 three cells are 341
            // wide and the last is 343.
            const uint32_t x1 = cx == 3 ? w : x0 + cw;
            std::memset(row + x0, v, x1 - x0);
        }
    }
}

// Returns false when there is no picture to show; the caller then gives the block back. A file is
// read as raw NV12 frames of the channel's size, one after the other.
bool FillFrame(ViChn* ch, const ViSource& src, Block* b, uint64_t sequence) {
    const uint32_t w = ch->attr.size.width, h = ch->attr.size.height;
    if (src.mode == ViMode::kFile) {
        if (ch->file == nullptr) {
            ch->file = std::fopen(src.file.c_str(), "rb");
            // The pointer stays null after a failure, so the next frame tries again, with another
            // warning.
            if (ch->file == nullptr) {
                Warn("VI file '%s' cannot be opened", src.file.c_str());
                return false;
            }
            std::fseek(ch->file, 0, SEEK_END);
            // Rounds down, so an incomplete frame at the end of the file is ignored.
            ch->fileFrames = static_cast<uint64_t>(std::ftell(ch->file)) / FrameBytes(ch->attr);
        }
        if (ch->fileFrames == 0) return false;
        // The sequence picks the frame and the file repeats: with 10 frames, number 23 reads frame
        // 3. Dropped numbers skip pictures, as they would with a live source.
        std::fseek(ch->file, static_cast<long>((sequence % ch->fileFrames) * FrameBytes(ch->attr)), SEEK_SET);
        return std::fread(b->data, 1, FrameBytes(ch->attr), ch->file) == FrameBytes(ch->attr);
    }
    DrawCounter(b->data, w, h, sequence);
    // The tint names the channel: pictures of several cameras differ.
    const int tint = kTintStep * (ch->chn % 8);
    uint8_t* uv = b->data + static_cast<size_t>(w) * h;
    const size_t uvBytes = static_cast<size_t>(w) * h / 2;  // even: sizes are even
    // Channel 3 has tint 36, so its U is 164 and its V 92. This first pair is the seed for the
    // copies below.
    uv[0] = static_cast<uint8_t>(128 + tint);
    uv[1] = static_cast<uint8_t>(128 - tint);
    // Doubling copies: near memset's speed, which the paced pipelines need.
    for (size_t done = 2; done < uvBytes;) {
        // n is at most done, so source and target do not overlap. For 12 bytes the copies are 2, 4
        // and then the remaining 4.
        const size_t n = std::min(done, uvBytes - done);
        std::memcpy(uv + done, uv, n);
        done += n;
    }
    return true;
}

// False makes no frames at all. A signal width of 0 or less matches any channel; otherwise both
// sides must equal the channel's size.
bool SignalPresent(const ViChn* ch, const ViSource& src) {
    if (src.mode == ViMode::kNoSignal || src.mode == ViMode::kStall || src.fps <= 0) return false;
    if (src.signalWidth > 0 &&
        (static_cast<uint32_t>(src.signalWidth) != ch->attr.size.width ||
         static_cast<uint32_t>(src.signalHeight) != ch->attr.size.height)) {
        return false;
    }
    return true;
}

// Makes every frame whose deadline has passed; keeps at most the channel's
// depth waiting and never more than its free buffers allow.
void Produce(ViChn* ch, uint64_t now) {
    const ViSource& src = CurrentSettings().vi;
    // In whole microseconds: 30 frames a second give 33333.
    const uint64_t period = src.fps > 0 ? 1000000u / static_cast<uint64_t>(src.fps) : 0;
    // After a change of rate the next frame is one new period away, so the time passed is not
    // caught up at the new rate.
    if (period != ch->periodUs) {
        ch->periodUs = period;
        ch->nextDeadline = now + period;
    }
    if (!SignalPresent(ch, src)) {
        // Keeps the deadline ahead while there is no signal. Waiting callers then have a time to
        // sleep to, and no backlog is due when the signal returns. The sequence does not advance.
        if (period == 0 || ch->nextDeadline <= now) ch->nextDeadline = now + (period ? period : 33333);
        return;
    }
    if (ch->nextDeadline > now) return;
    // The smaller of depth and buffer count, where a depth of 0 counts as 1 and a buffer count of
    // 0 as 4. Depth 3 with two buffers keeps 2.
    const size_t keep = std::max<uint32_t>(1, std::min<uint32_t>(ch->attr.depth ? ch->attr.depth : 1,
                                                                  ch->attr.ispOpt.bufCount ? ch->attr.ispOpt.bufCount : 4));
    // Deadlines passed, the current one included: 100000 us late at a period of 33333 gives 3 + 1
    // = 4.
    uint64_t due = (now - ch->nextDeadline) / period + 1;
    // With 4 due and 2 kept, two frames are counted as dropped without being drawn, and the
    // deadline moves on by 66666 us.
    if (due > keep) {  // lost before anyone could read them
        const uint64_t skip = due - keep;
        ch->counters.dropped += skip;
        ch->nextSequence += skip;
        ch->nextDeadline += skip * period;
        due = keep;
    }
    for (uint64_t i = 0; i < due; ++i) {
        const uint64_t seq = ch->nextSequence++;
        // The deadline serves as the time stamp, so stamps are evenly spaced however late the
        // frame is made.
        const uint64_t pts = ch->nextDeadline;
        ch->nextDeadline += period;
        if (ch->pool->free.empty() && !ch->ready.empty()) {
            Unref(ch->ready.front().block);  // the oldest waiting frame is overwritten
            ch->ready.pop_front();
            ++ch->counters.dropped;
        }
        if (ch->pool->free.empty()) {  // every buffer is held downstream
            ++ch->counters.dropped;
            continue;
        }
        Block* b = ch->pool->free.front();
        ch->pool->free.pop_front();
        // Set directly, as a free block has no owner. This reference goes into the ready queue
        // with the frame.
        b->refs = 1;
        // A frame that cannot be filled uses up its number but is not counted as dropped.
        if (!FillFrame(ch, src, b, seq)) {
            Unref(b);
            continue;
        }
        ch->ready.push_back({b, seq, pts});
        // Frames from earlier calls may still be waiting, so the queue can pass keep even though
        // due does not.
        if (ch->ready.size() > keep) {
            Unref(ch->ready.front().block);
            ch->ready.pop_front();
            ++ch->counters.dropped;
        }
    }
}

std::shared_ptr<ViChn> FindChannel(int pipe, int chn) {
    auto it = Vi().channels.find({pipe, chn});
    return it == Vi().channels.end() ? nullptr : it->second;
}

// A pipe is up when an enabled device has its number or lists it in its bind.
bool PipeEnabled(int pipe) {
    for (const auto& kv : Vi().devices) {
        if (!kv.second.enabled) continue;
        if (kv.first == pipe) return true;
        // The cap keeps the loop within the 16 ids that SetDevBindPipe accepts.
        for (uint32_t i = 0; i < std::min<uint32_t>(kv.second.bind.pipeCount, 16); ++i) {
            if (kv.second.bind.pipeIds[i] == pipe) return true;
        }
    }
    return false;
}

ViDev* FindDev(int dev) {
    auto it = Vi().devices.find(dev);
    return it == Vi().devices.end() ? nullptr : &it->second;
}

// The virtual size equals the real one, because VI frames have no padding.
void FillInfo(const ViChn& ch, const Ready& r, rkVIDEO_FRAME_INFO_S* frame) {
    std::memset(frame, 0, sizeof(*frame));
    frame->mbBlk = r.block;
    frame->width = ch.attr.size.width;
    frame->height = ch.attr.size.height;
    frame->virWidth = ch.attr.size.width;
    frame->virHeight = ch.attr.size.height;
    frame->pixelFormat = MK_FMT_YUV420SP;
    frame->pts = r.pts;
    frame->sequence = r.sequence;
}

// The pump: every enabled channel with a bind gets its frames made on time
// and handed on; the binds take their own references (or copies).
void PumpLoop(std::shared_ptr<Pump> pump) {
    // The lock is held while frames are made and delivered and let go just in the wait, so the
    // channel map cannot change under the loop.
    std::unique_lock<std::mutex> lock(Mutex());
    while (!pump->stop) {
        const uint64_t now = Now();
        uint64_t wake = now + kPumpIdleUs;
        for (auto& kv : Vi().channels) {
            ViChn* ch = kv.second.get();
            const MkChn src = {MK_MOD_VI, kv.first.first, kv.first.second};
            // Frames of channels without a bind are left for GetChnFrame to make.
            if (!ch->enabled || BoundTo(src).empty()) continue;
            Produce(ch, now);
            while (!ch->ready.empty()) {
                const Ready r = ch->ready.front();
                // Such a frame does not go into held: the pump's reference ends right after the
                // delivery, so no user release is expected.
                ch->ready.pop_front();
                ++ch->counters.delivered;
                rkVIDEO_FRAME_INFO_S info;
                FillInfo(*ch, r, &info);
                DeliverBoundFrame(src, r.block, info);
                Unref(r.block);
            }
            // After Produce the deadline lies ahead of now, so the pump sleeps until the earliest
            // bound channel is due.
            wake = std::min(wake, ch->nextDeadline);
        }
        // A notify, such as the one in ViBound, can end the sleep early; the loop then works
        // everything out again.
        if (wake > now) Cv().wait_for(lock, std::chrono::microseconds(wake - now));
    }
}

bool ValidDev(int dev) { return dev >= 0 && dev < kMaxDev; }
bool ValidChn(int pipe, int chn) { return pipe >= 0 && pipe < kMaxDev && chn >= 0 && chn < kMaxChn; }

}  // namespace

namespace kivo {
namespace mediakit {

ViCounters ViStats(int pipe, int chn) {
    std::lock_guard<std::mutex> lock(Mutex());
    auto ch = FindChannel(pipe, chn);
    return ch ? ch->counters : ViCounters();
}

namespace internal {

void ResetVi(Closing* closing) {
    if (Vi().pump) {
        // The pump reads stop under the lock, so its thread goes to closing to be joined once the
        // lock is free.
        Vi().pump->stop = true;
        closing->threads.push_back(std::move(Vi().pumpThread));
        Vi().pump.reset();
    }
    for (auto& kv : Vi().channels) CloseChannel(kv.second.get());
    Vi().channels.clear();
    Vi().devices.clear();
    // Frames still with the user can no longer be released after this: ReleaseChnFrame refuses
    // them.
    Vi().held.clear();
}

void ViBound(const MkChn& src) {
    (void)src;
    if (Vi().pump) {
        // The pump may be in a long idle sleep; waking it lets the new bind get frames on time.
        Cv().notify_all();
        return;
    }
    auto pump = std::make_shared<Pump>();
    try {
        Vi().pumpThread = std::thread(PumpLoop, pump);
    } catch (const std::system_error&) {
        Warn("VI pump thread cannot start: bound channels make no frames");
        return;
    }
    // Stored after the thread has started, so after a failure the next bind tries again.
    Vi().pump = pump;
}

int CountHeldViFrames() { return static_cast<int>(Vi().held.size()); }

}  // namespace internal
}  // namespace mediakit
}  // namespace kivo

extern "C" {

int32_t RK_MPI_VI_GetDevAttr(int32_t dev, MkViDevAttr* attr) {
    return Locked("RK_MPI_VI_GetDevAttr", dev, 0, [&] {
        if (attr == nullptr) return kViNull;
        if (!ValidDev(dev)) return kViInvalidDev;
        ViDev* d = FindDev(dev);
        if (d == nullptr || !d->configured) return MK_ERR_VI_NOT_CONFIG;
        *attr = d->attr;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VI_SetDevAttr(int32_t dev, const MkViDevAttr* attr) {
    return LockedWithRecord("RK_MPI_VI_SetDevAttr", dev, 0, attr, kViNull, [&] {
        if (!ValidDev(dev)) return kViInvalidDev;
        ViDev& d = Vi().devices[dev];
        // Attributes are fixed once the device is enabled, until a reset.
        if (d.enabled) return MK_ERR(MK_MOD_VI, MK_EN_NOT_PERM);
        d.attr = *attr;
        d.configured = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VI_GetDevIsEnable(int32_t dev) {
    return Locked("RK_MPI_VI_GetDevIsEnable", dev, 0, [&] {
        ViDev* d = FindDev(dev);
        // The return code is the answer: success means enabled, and an unknown device counts as
        // not ready.
        return d != nullptr && d->enabled ? MK_SUCCESS : MK_ERR(MK_MOD_VI, MK_EN_NOTREADY);
    });
}

int32_t RK_MPI_VI_EnableDev(int32_t dev) {
    return Locked("RK_MPI_VI_EnableDev", dev, 0, [&] {
        if (!ValidDev(dev)) return kViInvalidDev;
        ViDev* d = FindDev(dev);
        if (d == nullptr || !d->configured) return MK_ERR_VI_NOT_CONFIG;
        if (d->enabled) return MK_ERR(MK_MOD_VI, MK_EN_DEV_EXIST);
        d->enabled = true;
        return MK_SUCCESS;
    });
}

// The board's capture device stays up for the process: a disable of an
// enabled device only records (see the header).
int32_t RK_MPI_VI_DisableDev(int32_t dev) {
    return Locked("RK_MPI_VI_DisableDev", dev, 0, [&] {
        ViDev* d = FindDev(dev);
        return d != nullptr && d->enabled ? MK_SUCCESS : MK_ERR(MK_MOD_VI, MK_EN_DEV_UNEXIST);
    });
}

int32_t RK_MPI_VI_SetDevBindPipe(int32_t dev, const MkViDevBindPipe* bind) {
    return LockedWithRecord("RK_MPI_VI_SetDevBindPipe", dev, 0, bind, kViNull, [&] {
        if (bind->pipeCount == 0 || bind->pipeCount > 16) return kViIllegal;
        ViDev* d = FindDev(dev);
        if (d == nullptr || !d->enabled) return MK_ERR(MK_MOD_VI, MK_EN_DEV_UNEXIST);
        // Replaces the earlier list, so pipes missing from the new one are no longer enabled
        // through this device.
        d->bind = *bind;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VI_SetChnAttr(int32_t pipe, int32_t chn, const MkViChnAttr* attr) {
    Call c("RK_MPI_VI_SetChnAttr", pipe, chn);
    if (c.Injected()) return c.Result();
    if (attr == nullptr) return c.Done(kViNull);
    c.Record(attr, sizeof(*attr));
    if (!ValidChn(pipe, chn)) return c.Done(MK_ERR(MK_MOD_VI, MK_EN_INVALID_CHNID));
    // Both sides must be even for the chroma plane, and at least 4 so that each cell of the drawn
    // counter has a pixel.
    if (attr->size.width < 4 || attr->size.height < 4 || attr->size.width > kMaxSide ||
        attr->size.height > kMaxSide || (attr->size.width | attr->size.height) & 1 ||
        attr->pixelFormat != MK_FMT_YUV420SP) {
        return c.Done(kViIllegal);
    }
    std::lock_guard<std::mutex> lock(Mutex());
    auto& slot = Vi().channels[{pipe, chn}];
    if (!slot) slot = std::make_shared<ViChn>();
    // The pool's buffers were sized from the attributes at EnableChn, so these cannot change while
    // the channel runs.
    if (slot->enabled) return c.Done(MK_ERR(MK_MOD_VI, MK_EN_NOT_PERM));
    slot->attr = *attr;
    slot->configured = true;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VI_GetChnAttr(int32_t pipe, int32_t chn, MkViChnAttr* attr) {
    return Locked("RK_MPI_VI_GetChnAttr", pipe, chn, [&] {
        if (attr == nullptr) return kViNull;
        auto ch = FindChannel(pipe, chn);
        if (!ch || !ch->configured) return MK_ERR(MK_MOD_VI, MK_EN_NOT_CONFIG);
        *attr = ch->attr;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VI_EnableChn(int32_t pipe, int32_t chn) {
    Call c("RK_MPI_VI_EnableChn", pipe, chn);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Vi().channels.find({pipe, chn});
    if (it == Vi().channels.end() || !it->second->configured) return c.Done(MK_ERR(MK_MOD_VI, MK_EN_NOT_CONFIG));
    // A channel that names its node and leaves the kit's own V4L2 access off
    // opens the node itself (the board's cameras); the others capture
    // through the device (the bridge's input).
    const MkViIspOpt& isp = it->second->attr.ispOpt;
    if (!PipeEnabled(pipe) && (isp.entityName[0] == '\0' || isp.useKitV4l2 != 0)) {
        return c.Done(MK_ERR(MK_MOD_VI, MK_EN_NOTREADY));
    }
    if (it->second->enabled) return c.Done(MK_ERR(MK_MOD_VI, MK_EN_EXIST));
    // A fresh channel object: callers still waiting on the old one see it closed.
    auto ch = std::make_shared<ViChn>();
    ch->chn = chn;
    ch->attr = it->second->attr;
    ch->configured = true;
    ch->enabled = true;
    // The same default of 4 that Produce uses for its limit.
    const uint32_t buffers = ch->attr.ispOpt.bufCount ? ch->attr.ispOpt.bufCount : 4;
    ch->pool = NewPool(BlockKind::kViPool, buffers, FrameBytes(ch->attr));
    // The source runs from here, whether or not anyone reads yet.
    const int fps = CurrentSettings().vi.fps;
    ch->periodUs = fps > 0 ? 1000000u / static_cast<uint64_t>(fps) : 0;
    // The first frame is due one period from now. periodUs is set the way Produce works it out, so
    // its first call does not take it for a change of rate.
    ch->nextDeadline = Now() + ch->periodUs;
    it->second = ch;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VI_DisableChn(int32_t pipe, int32_t chn) {
    Call c("RK_MPI_VI_DisableChn", pipe, chn);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Vi().channels.find({pipe, chn});
    if (it == Vi().channels.end() || !it->second->enabled) return c.Done(kViUnexist);
    // The new object has fresh counters, so the statistics start from zero after a disable.
    auto ch = std::make_shared<ViChn>();  // keeps the attributes, as the kit does
    ch->attr = it->second->attr;
    ch->configured = true;
    CloseChannel(it->second.get());
    it->second = ch;
    // Wakes a GetChnFrame waiting on the old object, which finds it closed.
    Cv().notify_all();
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VI_GetChnFrame(int32_t pipe, int32_t chn, rkVIDEO_FRAME_INFO_S* frame, int32_t timeoutMs) {
    Call c("RK_MPI_VI_GetChnFrame", pipe, chn);
    if (c.Injected()) return c.Result();
    if (frame == nullptr) return c.Done(kViNull);
    std::unique_lock<std::mutex> lock(Mutex());
    std::shared_ptr<ViChn> ch = FindChannel(pipe, chn);
    if (!ch || !ch->enabled) return c.Done(kViUnexist);
    const uint64_t start = Now();
    // In microseconds on the clock of Now(); a negative time-out means no limit.
    const uint64_t limit = timeoutMs < 0 ? UINT64_MAX : start + static_cast<uint64_t>(timeoutMs) * 1000u;
    if (CurrentSettings().vi.mode == ViMode::kStall) {
        // A hung capture path: the call outlasts its own time-out.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(CurrentSettings().vi.stallMs);
        // Lasts for stallMs whatever timeoutMs says; closing the channel is what ends it early.
        Cv().wait_until(lock, until, [&] { return ch->closed; });
        return c.Done(ch->closed ? kViUnexist : kViEmpty);
    }
    for (;;) {
        if (ch->closed) return c.Done(kViUnexist);
        const uint64_t now = Now();
        // Runs before the time-out test, so a call with time-out 0 still gets a frame that is due.
        Produce(ch.get(), now);
        if (!ch->ready.empty()) {
            const Ready r = ch->ready.front();
            ch->ready.pop_front();
            // The reference passes from the queue to the user, and ReleaseChnFrame drops it. Until
            // then the buffer is not reused.
            Vi().held[r.block] = {pipe, chn};
            ++ch->counters.delivered;
            FillInfo(*ch, r, frame);
            return c.Done(MK_SUCCESS);
        }
        if (now >= limit) return c.Done(kViEmpty);
        // Sleeps to the next deadline or the time-out, whichever is sooner: with 50 ms left and a
        // frame due in 20, it wakes after 20.
        const uint64_t wake = std::min(limit, ch->nextDeadline);
        Cv().wait_for(lock, std::chrono::microseconds(wake > now ? wake - now : 0));
    }
}

int32_t RK_MPI_VI_ReleaseChnFrame(int32_t pipe, int32_t chn, const rkVIDEO_FRAME_INFO_S* frame) {
    Call c("RK_MPI_VI_ReleaseChnFrame", pipe, chn);
    if (c.Injected()) return c.Result();
    if (frame == nullptr) return c.Done(kViNull);
    std::lock_guard<std::mutex> lock(Mutex());
    Block* b = FindBlock(frame->mbBlk);
    auto it = b ? Vi().held.find(b) : Vi().held.end();
    // The frame must be released on the pipe and channel it came from. A second release of the
    // same frame is refused here as well, since the first removed the entry.
    if (it == Vi().held.end() || it->second != std::make_pair(static_cast<int>(pipe), static_cast<int>(chn))) {
        return c.Done(kViIllegal);
    }
    Vi().held.erase(it);
    Unref(b);
    return c.Done(MK_SUCCESS);
}

}  // extern "C"
