// VENC of the media-kit stand-in. Each channel has an input queue of two
// frames (each holding its own reference to the frame's block), one encoder
// thread and the packs it made; the thread waits while all of the channel's
// stream buffers are out with the user, as the hardware does.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "platform/mediakit/codec.h"
#include "platform/mediakit/core.h"

using namespace kivo::mediakit;
using namespace kivo::mediakit::internal;

namespace {

constexpr int32_t kVencNull = MK_ERR(MK_MOD_VENC, MK_EN_NULL_PTR);
constexpr int32_t kVencIllegal = MK_ERR(MK_MOD_VENC, MK_EN_ILLEGAL_PARAM);
constexpr int32_t kVencUnexist = MK_ERR(MK_MOD_VENC, MK_EN_UNEXIST);
constexpr int32_t kVencNotPerm = MK_ERR(MK_MOD_VENC, MK_EN_NOT_PERM);
constexpr int kMaxChn = 64;
constexpr size_t kInputDepth = 2;

// An entry owns one reference to its block. Whoever takes it off the queue gives that back: the
// worker after encoding, or CloseChannel.
struct InFrame {
    Block* block;
    rkVIDEO_FRAME_INFO_S info;
};

// Owns a reference too. GetStream passes it to the user, and ReleaseStream drops it.
struct Pack {
    Block* block;
    uint32_t len;
    uint64_t pts;
    int32_t type;
};

// Shared by the channel map, the worker and callers that are waiting, so it outlives its removal
// from the map. Its changing fields are touched under the kit's lock.
struct VencChn {
    int id = 0;
    MkVencChnAttr attr{};
    MkVencChnParam param{};
    MkVencJpegParam jpeg{};
    VencBackend backend = VencBackend::kX264;
    bool receiving = false;
    // Frames still to be accepted. At 0 further frames are refused until StartRecvFrame sets it
    // again.
    int64_t recvLeft = -1;  // -1: without limit
    // Set once and not cleared. Waiters test it after waking, since the map may no longer know the
    // channel.
    bool closed = false;
    bool idrRequested = false;
    std::deque<InFrame> input;
    std::deque<Pack> output;
    // Together with output.size() this is the number of stream buffers in use, which the worker
    // holds against StreamBuffers.
    int packsOut = 0;  // with the user
    // Numbers the packs as they are fetched, not as they are encoded.
    uint32_t seq = 0;
    VencCounters counters;
    std::thread worker;
};

struct VencState {
    std::map<int, std::shared_ptr<VencChn>> channels;
    // Lets ReleaseStream refuse a block that is not out, or that came from another channel.
    // DestroyChn leaves the entries alone, so a pack can be released after its channel is gone.
    std::map<Block*, int> held;  // packs out to the user, by channel
};

VencState& Venc() {
    static auto* v = new VencState();
    return *v;
}

// Call with the lock held. The shared pointer lets a caller that waits keep the object after the
// channel is destroyed.
std::shared_ptr<VencChn> FindChannel(int chn) {
    auto it = Venc().channels.find(chn);
    return it == Venc().channels.end() ? nullptr : it->second;
}

bool IsJpeg(const VencChn& ch) {
    return ch.attr.venc.codec == MK_CODEC_JPEG || ch.attr.venc.codec == MK_CODEC_MJPEG;
}

// The channel's JPEG parameters, when it has them.
MkVencJpegParam* JpegParam(int chn, int32_t* code) {
    // The result points into the channel and is for use under the lock that the caller holds.
    auto ch = FindChannel(chn);
    *code = !ch ? kVencUnexist : IsJpeg(*ch) ? MK_SUCCESS : MK_ERR(MK_MOD_VENC, MK_EN_NOT_SUPPORT);
    return *code == MK_SUCCESS ? &ch->jpeg : nullptr;  // the channel map keeps it alive
}

// A count of 0 is taken as 1; otherwise the worker would wait forever for a free buffer.
uint32_t StreamBuffers(const VencChn& ch) { return std::max<uint32_t>(1, ch.attr.venc.streamBufCount); }

// Runs until the channel is closed. It holds the kit's lock except while it makes the codec and
// while it encodes.
void Worker(std::shared_ptr<VencChn> ch) {
    // Reads attr and backend without the lock. CreateChn fills both before it starts the thread,
    // and nothing here changes them later. If there is no codec, frames are still taken and
    // dropped, so senders do not block.
    std::unique_ptr<Codec> codec = MakeCodec(ch->attr, ch->backend);
    std::unique_lock<std::mutex> lock(Mutex());
    for (;;) {
        // Needs both a frame and a free stream buffer. With three buffers, two packs waiting and
        // one with the user make 3 < 3 false, and the worker sleeps until a release.
        Cv().wait(lock, [&] {
            return ch->closed ||
                   (!ch->input.empty() && ch->output.size() + static_cast<size_t>(ch->packsOut) < StreamBuffers(*ch));
        });
        // CloseChannel has already given back the queued frames, so there is nothing to release
        // here.
        if (ch->closed) return;
        InFrame in = ch->input.front();
        ch->input.pop_front();
        Cv().notify_all();  // room in the input queue
        EncodeInput e;
        e.y = in.block->data;
        // The chroma plane follows the padded luma plane, so its offset comes from the virtual
        // size and not from the picture's.
        e.uv = in.block->data + static_cast<size_t>(in.info.virWidth) * in.info.virHeight;
        e.stride = in.info.virWidth;
        e.width = in.info.width;
        e.height = in.info.height;
        e.sequence = in.info.sequence;
        e.pts = in.info.pts;
        e.forceIdr = ch->idrRequested;
        // The request is used up by this frame; one that arrives during the encode goes to the
        // next.
        ch->idrRequested = false;
        // A factor set by SetJpegParam wins over the one from creation. It is read per frame, so a
        // change takes effect without a new channel.
        e.jpegQuality = ch->jpeg.qFactor ? ch->jpeg.qFactor : ch->attr.rc.qFactor;
        if (ch->param.scaleType == MK_VENC_SCALE_FRAME) {
            e.scaleWidth = ch->param.scaleSize.width;
            e.scaleHeight = ch->param.scaleSize.height;
        }
        // The bytes the codec may read: 1920 by 1088 needs 3133440. A smaller block is dropped
        // without being encoded.
        const uint64_t needed = static_cast<uint64_t>(e.stride) * in.info.virHeight * 3 / 2;
        std::vector<uint8_t> unit;
        int32_t type = 0;
        bool ok = codec != nullptr && in.block->size >= needed;
        // The block stays alive through our reference; its bytes are not
        // written while we hold it (VI reuses a buffer only at refs 0).
        lock.unlock();
        if (ok) ok = codec->Encode(e, &unit, &type);
        lock.lock();
        // Stands before the test below, so a failed frame gives back its reference too.
        Unref(in.block);
        // If the channel was closed during the encode, the unit is thrown away, and the next turn
        // of the loop returns.
        if (!ok || ch->closed) continue;
        // A buffer size of 0 means no limit. An oversized unit is dropped and does not count as
        // encoded.
        if (ch->attr.venc.streamBufSize != 0 && unit.size() > ch->attr.venc.streamBufSize) {
            Warn("VENC %d: unit of %zu bytes does not fit its %u-byte stream buffer", ch->id, unit.size(),
                 ch->attr.venc.streamBufSize);
            continue;
        }
        // Made empty and then given the unit's memory, which saves a copy. data and size are set
        // after the move, when the vector has its final storage.
        Block* b = NewBlock(BlockKind::kStream, 0);
        b->own = std::move(unit);
        b->data = b->own.data();
        b->size = b->own.size();
        ch->output.push_back({b, static_cast<uint32_t>(b->size), in.info.pts, type});
        ++ch->counters.encoded;
        if (type == MK_VENC_PACK_IDR) ++ch->counters.idr;
        // Wakes a GetStream that waits for output.
        Cv().notify_all();
    }
}

// Needs Mutex(); the worker is handed to the caller to join unlocked.
std::thread CloseChannel(VencChn* ch) {
    // Set before the wake-up, so the worker and callers in SendFrame or GetStream see it when they
    // get the lock. Packs already with the user are left alone.
    ch->closed = true;
    for (const InFrame& f : ch->input) Unref(f.block);
    ch->input.clear();
    for (const Pack& p : ch->output) Unref(p.block);
    ch->output.clear();
    Cv().notify_all();
    // The worker needs the lock to see closed, so joining it while the lock is held would hang.
    return std::move(ch->worker);
}

}  // namespace

namespace kivo {
namespace mediakit {

VencCounters VencStats(int chn) {
    std::lock_guard<std::mutex> lock(Mutex());
    auto ch = FindChannel(chn);
    return ch ? ch->counters : VencCounters();
}

namespace internal {

// The threads go to closing, to be joined by the caller. Once held is empty, a pack that is still
// out can no longer be released: ReleaseStream answers with an illegal parameter.
void ResetVenc(Closing* closing) {
    for (auto& kv : Venc().channels) closing->threads.push_back(CloseChannel(kv.second.get()));
    Venc().channels.clear();
    Venc().held.clear();
}

int CountHeldStreams() { return static_cast<int>(Venc().held.size()); }

// A bound source does not wait: a full input queue drops the frame.
bool VencTakeFrame(int chn, Block* block, const rkVIDEO_FRAME_INFO_S& info) {
    std::shared_ptr<VencChn> ch = FindChannel(chn);
    // Nothing has been referenced yet, so a refusal leaves the block as it was.
    if (!ch || ch->closed || !ch->receiving || ch->recvLeft == 0 || ch->input.size() >= kInputDepth) return false;
    Ref(block);
    ch->input.push_back({block, info});
    ++ch->counters.received;
    // Counts frames accepted, not frames encoded; -1 stays as it is.
    if (ch->recvLeft > 0) --ch->recvLeft;
    Cv().notify_all();
    return true;
}

}  // namespace internal
}  // namespace mediakit
}  // namespace kivo

extern "C" {

// The parameters are checked before the lock is taken. The channel starts out not receiving.
int32_t RK_MPI_VENC_CreateChn(int32_t chn, const MkVencChnAttr* attr) {
    Call c("RK_MPI_VENC_CreateChn", chn);
    if (c.Injected()) return c.Result();
    if (attr == nullptr) return c.Done(kVencNull);
    c.Record(attr, sizeof(*attr));
    if (chn < 0 || chn >= kMaxChn) return c.Done(MK_ERR(MK_MOD_VENC, MK_EN_INVALID_CHNID));
    const MkVencAttr& v = attr->venc;
    const bool known = v.codec == MK_CODEC_H264 || v.codec == MK_CODEC_JPEG || v.codec == MK_CODEC_MJPEG;
    if (!known) return c.Done(MK_ERR(MK_MOD_VENC, MK_EN_NOT_SUPPORT));
    // The OR of both sides has its low bit set if either is odd: 1920x1081 is refused. JPEG
    // channels are not held to this rule.
    if (v.codec == MK_CODEC_H264 && (v.picWidth < 16 || v.picHeight < 16 || (v.picWidth | v.picHeight) & 1)) {
        return c.Done(kVencIllegal);
    }
    std::lock_guard<std::mutex> lock(Mutex());
    if (Venc().channels.count(chn)) return c.Done(MK_ERR_VENC_EXIST);
    auto ch = std::make_shared<VencChn>();
    ch->id = chn;
    ch->attr = *attr;
    // Fixed at creation; a later change of the settings does not touch this channel.
    ch->backend = CurrentSettings().venc;
    try {
        // The thread starts under the lock, so it cannot reach its loop before the channel is in
        // the map. If it cannot start, the map has not been changed and there is nothing to undo.
        ch->worker = std::thread(Worker, ch);
    } catch (const std::system_error&) {
        return c.Done(MK_ERR(MK_MOD_VENC, MK_EN_NOMEM));
    }
    Venc().channels[chn] = ch;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VENC_DestroyChn(int32_t chn) {
    Call c("RK_MPI_VENC_DestroyChn", chn);
    if (c.Injected()) return c.Result();
    // Declared outside the block so that the join below happens after the lock is released.
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        auto it = Venc().channels.find(chn);
        if (it == Venc().channels.end()) return c.Done(kVencUnexist);
        worker = CloseChannel(it->second.get());
        // The number is free from here on, even while the old worker finishes its last frame on
        // its own reference to the channel.
        Venc().channels.erase(it);
    }
    if (worker.joinable()) worker.join();
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VENC_GetChnAttr(int32_t chn, MkVencChnAttr* attr) {
    if (attr == nullptr) return kVencNull;
    return Locked("RK_MPI_VENC_GetChnAttr", chn, 0, [&] {
        auto ch = FindChannel(chn);
        if (!ch) return kVencUnexist;
        *attr = ch->attr;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VENC_StartRecvFrame(int32_t chn, const MkVencRecvParam* param) {
    return LockedWithRecord("RK_MPI_VENC_StartRecvFrame", chn, 0, param, kVencNull, [&] {
        auto ch = FindChannel(chn);
        if (!ch) return kVencUnexist;
        ch->receiving = true;
        // Zero or a negative count means no limit. Another start sets the allowance anew.
        ch->recvLeft = param->recvPicNum > 0 ? param->recvPicNum : -1;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VENC_StopRecvFrame(int32_t chn) {
    return Locked("RK_MPI_VENC_StopRecvFrame", chn, 0, [&] {
        auto ch = FindChannel(chn);
        if (!ch) return kVencUnexist;
        // Stops new frames; those already queued are still encoded, and their packs can still be
        // fetched.
        ch->receiving = false;
        // A SendFrame waiting for room wakes and returns with not permitted.
        Cv().notify_all();
        return MK_SUCCESS;
    });
}

// Unlike VencTakeFrame it can wait for room. The caller keeps its own reference to the block; the
// queue takes another.
int32_t RK_MPI_VENC_SendFrame(int32_t chn, const rkVIDEO_FRAME_INFO_S* frame, int32_t timeoutMs) {
    Call c("RK_MPI_VENC_SendFrame", chn);
    if (c.Injected()) return c.Result();
    if (frame == nullptr) return c.Done(kVencNull);
    std::unique_lock<std::mutex> lock(Mutex());
    std::shared_ptr<VencChn> ch = FindChannel(chn);
    if (!ch) return c.Done(kVencUnexist);
    if (!ch->receiving || ch->recvLeft == 0) return c.Done(kVencNotPerm);
    Block* b = FindBlock(frame->mbBlk);
    if (b == nullptr || b->refs <= 0 || frame->width == 0 || frame->height == 0 || frame->virWidth < frame->width ||
        frame->virHeight < frame->height) {
        return c.Done(kVencIllegal);
    }
    // Closing and stopping also end the wait, so the checks after it must tell the three cases
    // apart.
    auto room = [&] { return ch->closed || !ch->receiving || ch->input.size() < kInputDepth; };
    // A negative time-out waits without limit; 0 tests once and returns at once if the queue is
    // full.
    if (timeoutMs < 0) {
        Cv().wait(lock, room);
    } else if (!Cv().wait_for(lock, std::chrono::milliseconds(timeoutMs), room)) {
        return c.Done(MK_ERR_VENC_BUF_FULL);
    }
    if (ch->closed) return c.Done(kVencUnexist);
    if (!ch->receiving) return c.Done(kVencNotPerm);
    if (FindBlock(frame->mbBlk) != b || b->refs <= 0) return c.Done(kVencIllegal);  // released meanwhile
    Ref(b);
    // The frame's description is copied, so the caller's struct need not outlive the call.
    ch->input.push_back({b, *frame});
    ++ch->counters.received;
    if (ch->recvLeft > 0) --ch->recvLeft;
    Cv().notify_all();
    return c.Done(MK_SUCCESS);
}

// The caller supplies the pack array, of which one element is filled. Whether the channel is
// receiving does not matter: what it has made can be fetched after a stop.
int32_t RK_MPI_VENC_GetStream(int32_t chn, MkVencStream* stream, int32_t timeoutMs) {
    Call c("RK_MPI_VENC_GetStream", chn);
    if (c.Injected()) return c.Result();
    if (stream == nullptr || stream->pack == nullptr) return c.Done(kVencNull);
    std::unique_lock<std::mutex> lock(Mutex());
    std::shared_ptr<VencChn> ch = FindChannel(chn);
    if (!ch) return c.Done(kVencUnexist);
    auto ready = [&] { return ch->closed || !ch->output.empty(); };
    if (timeoutMs < 0) {
        Cv().wait(lock, ready);
    } else if (!Cv().wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return c.Done(MK_ERR_VENC_BUF_EMPTY);
    }
    if (ch->closed) return c.Done(kVencUnexist);
    const Pack p = ch->output.front();
    ch->output.pop_front();
    // The pack moves from output to packsOut, so the number of buffers in use stays the same;
    // ReleaseStream is what lets the worker go on.
    ++ch->packsOut;
    Venc().held[p.block] = chn;
    MkVencPack& out = stream->pack[0];
    std::memset(&out, 0, sizeof(out));
    out.mbBlk = p.block;
    out.len = p.len;
    out.pts = p.pts;
    out.dataType = p.type;
    out.frameEnd = 1;
    stream->packCount = 1;
    stream->seq = ch->seq++;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VENC_ReleaseStream(int32_t chn, MkVencStream* stream) {
    Call c("RK_MPI_VENC_ReleaseStream", chn);
    if (c.Injected()) return c.Result();
    if (stream == nullptr || stream->pack == nullptr) return c.Done(kVencNull);
    std::lock_guard<std::mutex> lock(Mutex());
    // The handle comes from the user and may be stale, so it is looked up among the blocks before
    // it is used as a key.
    Block* b = FindBlock(stream->pack[0].mbBlk);
    auto it = b ? Venc().held.find(b) : Venc().held.end();
    if (it == Venc().held.end() || it->second != chn) return c.Done(kVencIllegal);
    Venc().held.erase(it);
    // The channel may have been destroyed since; the reference below is dropped all the same.
    if (auto ch = FindChannel(chn)) --ch->packsOut;
    Unref(b);
    // A worker that waits for a free stream buffer can go on.
    Cv().notify_all();
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VENC_RequestIDR(int32_t chn, int32_t instant) {
    return Locked("RK_MPI_VENC_RequestIDR", chn, instant, [&] {
        auto ch = FindChannel(chn);
        if (!ch) return kVencUnexist;
        // Applies to the next frame the worker takes. Several requests before that frame have the
        // effect of one.
        ch->idrRequested = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VENC_SetChnParam(int32_t chn, const MkVencChnParam* param) {
    return LockedWithRecord("RK_MPI_VENC_SetChnParam", chn, 0, param, kVencNull, [&] {
        auto ch = FindChannel(chn);
        if (!ch) return kVencUnexist;
        // The target size matters for frame scaling alone, so it is not checked for other types.
        if (param->scaleType == MK_VENC_SCALE_FRAME && (param->scaleSize.width < 2 || param->scaleSize.height < 2)) {
            return kVencIllegal;
        }
        // Replaces the parameters as a whole; the worker reads them with the next frame.
        ch->param = *param;
        return MK_SUCCESS;
    });
}

// The attributes are recorded and the channel is checked; encoding does not change.
int32_t RK_MPI_VENC_SetChnBufWrapAttr(int32_t chn, const MkVencChnBufWrap* attr) {
    return LockedWithRecord("RK_MPI_VENC_SetChnBufWrapAttr", chn, 0, attr, kVencNull,
                            [&] { return FindChannel(chn) ? MK_SUCCESS : kVencUnexist; });
}

int32_t RK_MPI_VENC_GetJpegParam(int32_t chn, MkVencJpegParam* param) {
    if (param == nullptr) return kVencNull;
    return Locked("RK_MPI_VENC_GetJpegParam", chn, 0, [&] {
        int32_t code;
        if (MkVencJpegParam* p = JpegParam(chn, &code)) *param = *p;
        return code;
    });
}

int32_t RK_MPI_VENC_SetJpegParam(int32_t chn, const MkVencJpegParam* param) {
    return LockedWithRecord("RK_MPI_VENC_SetJpegParam", chn, 0, param, kVencNull, [&] {
        int32_t code;
        MkVencJpegParam* p = JpegParam(chn, &code);
        if (p == nullptr) return code;
        // The range keeps 0 out, which the worker reads as no factor set.
        if (param->qFactor < 1 || param->qFactor > 99) return kVencIllegal;
        *p = *param;
        return MK_SUCCESS;
    });
}

}  // extern "C"
