// VDEC of the media-kit stand-in: JPEG (and MJPEG) channels in frame mode.
// SendStream decodes the packet with libjpeg on the caller's thread, outside
// the kit's lock, converts it to NV12 and hands the picture to the channel's
// binds (a VPSS group scales it, a VENC channel encodes it). A packet that is
// not a JPEG, or larger than the channel, is counted and makes no picture,
// as the hardware drops a broken frame.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

extern "C" {
#include <jpeglib.h>
}
#include <libyuv.h>

#include "platform/mediakit/core.h"

using namespace kivo::mediakit;
using namespace kivo::mediakit::internal;

namespace {

// Channel numbers run from 0 to 63.
constexpr int kMaxChn = 64;
constexpr int32_t kVdecNull = MK_ERR(MK_MOD_VDEC, MK_EN_NULL_PTR);
constexpr int32_t kVdecIllegal = MK_ERR(MK_MOD_VDEC, MK_EN_ILLEGAL_PARAM);
constexpr int32_t kVdecUnexist = MK_ERR(MK_MOD_VDEC, MK_EN_UNEXIST);

// The counters live and die with the channel, so creating the number again starts them from zero.
struct VdecChn {
    MkVdecChnAttr attr{};
    bool receiving = false;
    VdecCounters counters;
};

struct VdecState {
    std::map<int, VdecChn> channels;
    MkVdecModParam mod{};
};

VdecState& Vdec() {
    static auto* v = new VdecState();
    return *v;
}

// Call with the lock held. The pointer is good until the channel is erased, so SendStream looks
// the channel up again after its unlocked decode.
VdecChn* FindChannel(int chn) {
    auto it = Vdec().channels.find(chn);
    return it == Vdec().channels.end() ? nullptr : &it->second;
}

// libjpeg knows just the mgr part. It has to stay the first member, because JpegErrorExit casts
// that pointer back to the whole struct to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. The jump
// goes back to the setjmp in DecodeBgra.
void JpegErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
// Silences warnings and traces. A stream that libjpeg can repair with a warning still counts as
// decoded.
void JpegQuiet(j_common_ptr, int) {}

// The decoded picture as libyuv's ARGB (bytes B, G, R, A), or false.
bool DecodeBgra(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, std::vector<uint8_t>* bgra,
                uint32_t* w, uint32_t* h) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegErrorExit;
    err.mgr.emit_message = JpegQuiet;
    // A libjpeg error further down lands here with 1. longjmp runs no destructors, so no object
    // that needs one may live in this function; the output vector belongs to the caller. After a
    // failure the outputs may be partly filled and must not be used.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // libjpeg reads from data directly, without a copy, so the bytes must stay valid until the
    // decode ends. SendStream holds a reference to the block for this.
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    // The size is checked from the header alone, before the output buffer is allocated.
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width < 2 || cinfo.image_height < 2 ||
        cinfo.image_width > maxW || cinfo.image_height > maxH) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // Must stand after jpeg_read_header, which sets its own default, and before the start. The
    // format has four bytes a pixel, in the order libyuv calls ARGB.
    cinfo.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&cinfo);
    *w = cinfo.output_width;
    *h = cinfo.output_height;
    bgra->resize(static_cast<size_t>(*w) * *h * 4);
    // jpeg_read_scanlines advances output_scanline, so the row pointer is worked out anew on each
    // turn.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = bgra->data() + static_cast<size_t>(cinfo.output_scanline) * *w * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

namespace kivo {
namespace mediakit {

VdecCounters VdecStats(int chn) {
    std::lock_guard<std::mutex> lock(Mutex());
    VdecChn* ch = FindChannel(chn);
    return ch ? ch->counters : VdecCounters();
}

namespace internal {
// Takes no lock itself. A SendStream that is decoding meanwhile has its own reference to the input
// and will find its channel gone.
void ResetVdec() {
    Vdec().channels.clear();
    Vdec().mod = MkVdecModParam();
}
}  // namespace internal
}  // namespace mediakit
}  // namespace kivo

extern "C" {

int32_t RK_MPI_VDEC_SetModParam(const MkVdecModParam* param) {
    return LockedWithRecord("RK_MPI_VDEC_SetModParam", 0, 0, param, kVdecNull, [&] {
        Vdec().mod = *param;
        return MK_SUCCESS;
    });
}

// The picture size given here is an upper limit: smaller JPEGs are decoded at their own size. A
// new channel takes no packets until StartRecvStream.
int32_t RK_MPI_VDEC_CreateChn(int32_t chn, const MkVdecChnAttr* attr) {
    return LockedWithRecord("RK_MPI_VDEC_CreateChn", chn, 0, attr, kVdecNull, [&] {
        if (chn < 0 || chn >= kMaxChn) return MK_ERR(MK_MOD_VDEC, MK_EN_INVALID_CHNID);
        if (attr->codec != MK_CODEC_JPEG && attr->codec != MK_CODEC_MJPEG) {
            return MK_ERR(MK_MOD_VDEC, MK_EN_NOT_SUPPORT);
        }
        if (attr->picWidth < 2 || attr->picHeight < 2) return kVdecIllegal;
        if (FindChannel(chn)) return MK_ERR_VDEC_EXIST;
        Vdec().channels[chn].attr = *attr;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VDEC_DestroyChn(int32_t chn) {
    return Locked("RK_MPI_VDEC_DestroyChn", chn, 0, [&] {
        VdecChn* ch = FindChannel(chn);
        if (ch == nullptr) return kVdecUnexist;
        // The channel must be stopped first. Destroy does not wait for a decode under way.
        if (ch->receiving) return MK_ERR(MK_MOD_VDEC, MK_EN_NOT_PERM);
        Vdec().channels.erase(chn);
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VDEC_StartRecvStream(int32_t chn) {
    return Locked("RK_MPI_VDEC_StartRecvStream", chn, 0, [&] {
        VdecChn* ch = FindChannel(chn);
        if (ch == nullptr) return kVdecUnexist;
        ch->receiving = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VDEC_StopRecvStream(int32_t chn) {
    return Locked("RK_MPI_VDEC_StopRecvStream", chn, 0, [&] {
        VdecChn* ch = FindChannel(chn);
        // Stopping a channel that is not receiving gives the same code as an unknown one, while
        // starting twice succeeds.
        if (ch == nullptr || !ch->receiving) return kVdecUnexist;
        // Refuses further packets. A decode already running still delivers its picture, as
        // SendStream does not look at this flag again.
        ch->receiving = false;
        return MK_SUCCESS;
    });
}

// Works in three steps: check and take a reference under the lock, decode without it, then convert
// and deliver under it again. A packet that fails to decode still returns success; the failed
// counter tells.
int32_t RK_MPI_VDEC_SendStream(int32_t chn, const MkVdecStream* stream, int32_t timeoutMs) {
    (void)timeoutMs;  // decoding is done inside the call: nothing waits for room
    Call c("RK_MPI_VDEC_SendStream", chn);
    if (c.Injected()) return c.Result();
    if (stream == nullptr) return c.Done(kVdecNull);
    c.Record(stream, sizeof(*stream));
    Block* in = nullptr;
    uint32_t maxW = 0, maxH = 0;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        VdecChn* ch = FindChannel(chn);
        if (ch == nullptr) return c.Done(kVdecUnexist);
        if (!ch->receiving) return c.Done(MK_ERR(MK_MOD_VDEC, MK_EN_NOT_PERM));
        in = FindBlock(stream->mbBlk);
        // The decoder reads len bytes from the start of the block, so a length beyond the block
        // must stop here.
        if (in == nullptr || in->refs <= 0 || stream->len == 0 || stream->len > in->size) return c.Done(kVdecIllegal);
        ++ch->counters.received;
        // The limits are copied because the channel may be gone by the time the decoder needs
        // them.
        maxW = ch->attr.picWidth;
        maxH = ch->attr.picHeight;
        Ref(in);  // the bytes stay while we read them unlocked
    }
    std::vector<uint8_t> bgra;
    uint32_t w = 0, h = 0;
    const bool decoded = DecodeBgra(in->data, stream->len, maxW, maxH, &bgra, &w, &h);
    std::lock_guard<std::mutex> lock(Mutex());
    // Comes before the returns below, so each of them has given back the reference taken above.
    Unref(in);
    VdecChn* ch = FindChannel(chn);
    if (ch == nullptr) return c.Done(MK_SUCCESS);  // destroyed meanwhile: the picture is lost
    if (!decoded) {
        ++ch->counters.failed;
        return c.Done(MK_SUCCESS);
    }
    // The stride is rounded up to 16 and the rows to an even number: 1366x767 becomes 1376x768,
    // and the block 1376 * 768 * 3 / 2 = 1585152 bytes.
    const uint32_t vw = (w + 15) & ~15u, vh = (h + 1) & ~1u;
    Block* out = NewBlock(BlockKind::kKitFrame, static_cast<uint64_t>(vw) * vh * 3 / 2);
    // The chroma plane starts after vh full strides, at the place the info below implies. The real
    // w and h are converted; the padding is not written here.
    libyuv::ARGBToNV12(bgra.data(), static_cast<int>(w) * 4, out->data, static_cast<int>(vw),
                       out->data + static_cast<size_t>(vw) * vh, static_cast<int>(vw), static_cast<int>(w),
                       static_cast<int>(h));
    rkVIDEO_FRAME_INFO_S info;
    std::memset(&info, 0, sizeof(info));
    info.mbBlk = out;
    info.width = w;
    info.height = h;
    info.virWidth = vw;
    info.virHeight = vh;
    info.pixelFormat = MK_FMT_YUV420SP;
    info.pts = stream->pts;
    // Counts decoded pictures from 0, so a failed packet leaves no gap in the sequence.
    info.sequence = ch->counters.decoded++;
    DeliverBoundFrame({MK_MOD_VDEC, 0, chn}, out, info);
    // Our own reference ends here; a bind that keeps the picture must have taken one during the
    // delivery.
    Unref(out);
    return c.Done(MK_SUCCESS);
}

}  // extern "C"
