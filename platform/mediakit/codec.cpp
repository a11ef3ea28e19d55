// H.264 through x264, a null H.264 back end and JPEG through libjpeg.
#include "platform/mediakit/codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
#include <x264.h>
}
#include <libyuv.h>

#include "platform/mediakit/core.h"

namespace kivo {
namespace mediakit {

// Turns NV12 frames into H.264 units or JPEG images behind one Encode call. MakeCodec chooses the
// class from the channel's codec and the back end. The H.264 codecs ask for key frames by their
// own count or on request and put an SEI with the frame's sequence and pts before the slice, so a
// reader can match a unit to its source frame; they append to out, while JPEG replaces it.
// Counters, the x264 encoder and scratch buffers live in the codec object without a lock, so calls
// on one object must not overlap.
const uint8_t kSeiUuid[16] = {0x6B, 0x69, 0x76, 0x6F, 0x2D, 0x6D, 0x6B, 0x2D,
                              0x66, 0x72, 0x61, 0x6D, 0x65, 0x2D, 0x69, 0x64};  // "kivo-mk-frame-id"

namespace internal {
namespace {

void PutBe64(std::vector<uint8_t>* v, uint64_t x) {
    for (int i = 7; i >= 0; --i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Start code, then the RBSP with emulation prevention.
void AppendNal(std::vector<uint8_t>* out, const std::vector<uint8_t>& rbsp) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    out->insert(out->end(), kStart, kStart + 4);
    int zeros = 0;
    for (size_t i = 0; i < rbsp.size(); ++i) {
        const uint8_t b = rbsp[i];
        // Two zeros followed by a byte up to 3 could be misread as a start code, so a 3 goes
        // between: 00 00 01 becomes 00 00 03 01. Small sequence numbers are mostly zeros, so this
        // happens in the SEI; a reader has to take these 3s out before it reads the numbers.
        if (i > 0 && zeros >= 2 && b <= 3) {
            out->push_back(3);
            zeros = 0;
        }
        out->push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

// The four-byte start code is tried first, so that the zero in front belongs to the match. Types 1
// and 5 are slices: 0x65 & 0x1F is 5, while 0x67 gives 7 and is passed over.
bool IsSliceStart(const uint8_t* p, size_t left, size_t* startCodeLen) {
    size_t sc = 0;
    if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) sc = 4;
    else if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) sc = 3;
    if (sc == 0 || left <= sc) return false;
    const int type = p[sc] & 0x1F;
    *startCodeLen = sc;
    return type == 1 || type == 5;
}

// Parameter sets stay first; the SEI goes right before the first slice.
void InsertSeiBeforeSlice(const uint8_t* au, size_t len, uint64_t seq, uint64_t pts, std::vector<uint8_t>* out) {
    // Stays 0 when no slice is found; the SEI then leads the unit.
    size_t at = 0;
    for (size_t i = 0; i < len; ++i) {
        size_t sc = 0;
        if (IsSliceStart(au + i, len - i, &sc)) {
            at = i;
            break;
        }
    }
    out->insert(out->end(), au, au + at);
    AppendSei(out, seq, pts);
    out->insert(out->end(), au + at, au + len);
}

class X264Codec : public Codec {
public:
    explicit X264Codec(const MkVencChnAttr& attr) : mAttr(attr) {}
    ~X264Codec() override {
        if (mEncoder != nullptr) x264_encoder_close(mEncoder);
    }

    bool Encode(const EncodeInput& in, std::vector<uint8_t>* out, int32_t* packType) override {
        if (in.width != mAttr.venc.picWidth || in.height != mAttr.venc.picHeight) {
            Warn("VENC frame %ux%u does not fit the channel's %ux%u", in.width, in.height, mAttr.venc.picWidth,
                 mAttr.venc.picHeight);
            return false;
        }
        if (mEncoder == nullptr && !Open()) return false;
        x264_picture_t pic, picOut;
        x264_picture_init(&pic);
        pic.img.i_csp = X264_CSP_NV12;
        pic.img.i_plane = 2;
        pic.img.plane[0] = const_cast<uint8_t*>(in.y);
        pic.img.plane[1] = const_cast<uint8_t*>(in.uv);
        pic.img.i_stride[0] = static_cast<int>(in.stride);
        pic.img.i_stride[1] = static_cast<int>(in.stride);
        pic.i_pts = mFrames++;
        // mFrames has been raised already, so 1 means the first frame. mSinceIdr counts the IDR
        // itself: with a GOP of 30 and frame 0 an IDR, it reaches 30 after frame 29, and frame 30
        // is the next IDR.
        const bool idr = in.forceIdr || mFrames == 1 || (mGop > 0 && mSinceIdr >= mGop);
        pic.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
        // x264 takes the QP plus one and reads 0 as its own choice, so QP 32 is passed as 33.
        if (mFixedQp) pic.i_qpplus1 = static_cast<int>((idr ? mAttr.rc.iQp : mAttr.rc.pQp)) + 1;
        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        const int size = x264_encoder_encode(mEncoder, &nals, &nalCount, &pic, &picOut);
        // With no B-frames and no lookahead each picture has to give its unit at once, so no
        // output is a failure.
        if (size <= 0 || nalCount <= 0) {
            Warn("x264 gave no unit (%d)", size);
            return false;
        }
        mSinceIdr = picOut.b_keyframe ? 1 : mSinceIdr + 1;
        // x264 lays the units of one frame out back to back.
        InsertSeiBeforeSlice(nals[0].p_payload, static_cast<size_t>(size), in.sequence, in.pts, out);
        *packType = picOut.b_keyframe ? MK_VENC_PACK_IDR : MK_VENC_PACK_P;
        return true;
    }

private:
    bool Open() {
        x264_param_t p;
        if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
        const MkVencAttr& v = mAttr.venc;
        const MkVencRcAttr& rc = mAttr.rc;
        p.i_width = static_cast<int>(v.picWidth);
        p.i_height = static_cast<int>(v.picHeight);
        p.i_csp = X264_CSP_NV12;
        // Frame threads, lookahead and B-frames would hold pictures back, and Encode needs the
        // output of the picture it has just passed in.
        p.i_threads = 1;
        p.b_sliced_threads = 0;
        p.i_sync_lookahead = 0;
        p.rc.i_lookahead = 0;
        p.i_bframe = 0;
        // Start codes rather than length prefixes; IsSliceStart searches for them.
        p.b_annexb = 1;
        p.b_repeat_headers = 1;
        p.i_log_level = X264_LOG_ERROR;
        p.i_scenecut_threshold = 0;
        p.b_vfr_input = 0;
        p.i_fps_num = rc.dstFrameRateNum ? rc.dstFrameRateNum : 30;
        p.i_fps_den = rc.dstFrameRateDen ? rc.dstFrameRateDen : 1;
        mGop = rc.gop ? rc.gop : 30;
        // Our own IDR decisions: x264 must not place key frames by itself.
        p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        p.i_keyint_min = 1;
        if (v.h264Level != 0) p.i_level_idc = static_cast<int>(v.h264Level);
        const char* profile = "high";
        if (v.profile == MK_H264_PROFILE_BASELINE) profile = "baseline";
        else if (v.profile == MK_H264_PROFILE_MAIN) profile = "main";
        // The ultrafast preset turns CABAC and the 8x8 transform off; they come back where the
        // profile permits them, CABAC for all but baseline and 8x8 for high. Profile 0 counts as
        // high.
        if (v.profile != MK_H264_PROFILE_BASELINE) {
            p.b_cabac = 1;
        }
        if (v.profile == MK_H264_PROFILE_HIGH || v.profile == 0) p.analyse.b_transform_8x8 = 1;
        mFixedQp = rc.mode == MK_RC_H264_FIXQP || rc.mode == 0;
        if (mFixedQp) {
            p.rc.i_rc_method = X264_RC_CQP;
            p.rc.i_qp_constant = static_cast<int>(rc.pQp ? rc.pQp : 32);
            // Fills the gaps for Encode, which reads both values: pQp 28 with iQp 0 gives 28 for
            // both, and two zeros give 32.
            if (mAttr.rc.iQp == 0) mAttr.rc.iQp = static_cast<uint32_t>(p.rc.i_qp_constant);
            if (mAttr.rc.pQp == 0) mAttr.rc.pQp = static_cast<uint32_t>(p.rc.i_qp_constant);
        } else {
            p.rc.i_rc_method = X264_RC_ABR;
            p.rc.i_bitrate = static_cast<int>(rc.bitRate ? rc.bitRate : 2000);
            p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
            // A buffer of one second at the peak rate: 2000 kbit at 2000 kbit/s.
            p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
        }
        if (x264_param_apply_profile(&p, profile) < 0) return false;
        mEncoder = x264_encoder_open(&p);
        if (mEncoder == nullptr) Warn("x264_encoder_open failed for %dx%d", p.i_width, p.i_height);
        return mEncoder != nullptr;
    }

    MkVencChnAttr mAttr;
    x264_t* mEncoder = nullptr;
    int64_t mFrames = 0;
    uint32_t mGop = 0;
    uint32_t mSinceIdr = 0;
    bool mFixedQp = true;
};

// Fixed, well-formed units without picture content: an IDR (with parameter
// sets) on the first frame, on request and every GOP, else a non-IDR slice.
class NullCodec : public Codec {
public:
    explicit NullCodec(const MkVencChnAttr& attr) : mGop(attr.rc.gop ? attr.rc.gop : 30) {}

    bool Encode(const EncodeInput& in, std::vector<uint8_t>* out, int32_t* packType) override {
        // Same GOP count as in X264Codec, but tested before mFrames is raised, so here 0 means the
        // first frame.
        const bool idr = in.forceIdr || mFrames == 0 || mSinceIdr >= mGop;
        ++mFrames;
        mSinceIdr = idr ? 1 : mSinceIdr + 1;
        if (idr) {
            AppendNal(out, {0x67, 0x64, 0x00, 0x29, 0xAC, 0x2B, 0x40, 0x3C, 0x01, 0x13, 0xF2, 0xE0});
            AppendNal(out, {0x68, 0xEE, 0x3C, 0xB0});
        }
        AppendSei(out, in.sequence, in.pts);
        std::vector<uint8_t> slice = {static_cast<uint8_t>(idr ? 0x65 : 0x41), 0x88, 0x84};
        PutBe64(&slice, in.sequence);
        slice.push_back(0x80);
        AppendNal(out, slice);
        *packType = idr ? MK_VENC_PACK_IDR : MK_VENC_PACK_P;
        return true;
    }

private:
    uint32_t mGop;
    uint64_t mFrames = 0;
    uint32_t mSinceIdr = 0;
};

struct JpegError {
    // Must stay the first member: libjpeg hands back a pointer to mgr, and JpegErrorExit casts it
    // to JpegError.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg's own error_exit ends the process, and a replacement may not return to the library, so
// this jumps back to the setjmp in Compress.
void JpegErrorExit(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

class JpegCodec : public Codec {
public:
    explicit JpegCodec(const MkVencChnAttr& attr) : mAttr(attr) {}

    bool Encode(const EncodeInput& in, std::vector<uint8_t>* out, int32_t* packType) override {
        uint32_t w = in.scaleWidth ? in.scaleWidth : in.width;
        uint32_t h = in.scaleHeight ? in.scaleHeight : in.height;
        // The size asked for with the frame wins, then the channel's if both sides are set, then
        // the frame's own.
        if (in.scaleWidth == 0 && mAttr.venc.picWidth && mAttr.venc.picHeight) {
            w = mAttr.venc.picWidth;
            h = mAttr.venc.picHeight;
        }
        // NV12 shares a chroma pair among 2x2 pixels, so both sides are made even: 641x481 gives
        // 640x480.
        w &= ~1u;
        h &= ~1u;
        if (w == 0 || h == 0) return false;
        const uint8_t* y = in.y;
        const uint8_t* uv = in.uv;
        int ystride = static_cast<int>(in.stride), uvstride = static_cast<int>(in.stride);
        if (w != in.width || h != in.height) {
            // Y first and then half as much UV: 640x480 needs 307200 + 153600 = 460800 bytes. The
            // buffer is kept for later frames.
            mScaled.resize(static_cast<size_t>(w) * h * 3 / 2);
            if (libyuv::NV12Scale(in.y, ystride, in.uv, uvstride, static_cast<int>(in.width),
                                  static_cast<int>(in.height), mScaled.data(), static_cast<int>(w),
                                  mScaled.data() + static_cast<size_t>(w) * h, static_cast<int>(w),
                                  static_cast<int>(w), static_cast<int>(h), libyuv::kFilterBox) != 0) {
                return false;
            }
            y = mScaled.data();
            uv = mScaled.data() + static_cast<size_t>(w) * h;
            ystride = uvstride = static_cast<int>(w);
        }
        mRgb.resize(static_cast<size_t>(w) * h * 3);
        // RAW is R, G, B in memory order.
        if (libyuv::NV12ToRAW(y, ystride, uv, uvstride, mRgb.data(), static_cast<int>(w) * 3, static_cast<int>(w),
                              static_cast<int>(h)) != 0) {
            return false;
        }
        const int quality = static_cast<int>(in.jpegQuality ? in.jpegQuality : 75);
        if (!Compress(w, h, quality, out)) return false;
        *packType = MK_VENC_PACK_JPEG;
        return true;
    }

private:
    // Encodes mRgb, which Encode has filled with h rows of w * 3 bytes. An error inside libjpeg
    // comes back through setjmp and gives false, with out untouched.
    bool Compress(uint32_t w, uint32_t h, int quality, std::vector<uint8_t>* out) {
        jpeg_compress_struct cinfo;
        JpegError err;
        unsigned char* mem = nullptr;
        unsigned long memSize = 0;
        cinfo.err = jpeg_std_error(&err.mgr);
        err.mgr.error_exit = JpegErrorExit;
        if (setjmp(err.jump)) {
            jpeg_destroy_compress(&cinfo);
            std::free(mem);
            return false;
        }
        jpeg_create_compress(&cinfo);
        jpeg_mem_dest(&cinfo, &mem, &memSize);
        cinfo.image_width = w;
        cinfo.image_height = h;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = mRgb.data() + static_cast<size_t>(cinfo.next_scanline) * w * 3;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        // mem and memSize are final only after jpeg_finish_compress. The buffer comes from malloc
        // inside libjpeg and the destroy call does not release it, so it is freed here once
        // copied.
        out->assign(mem, mem + memSize);
        std::free(mem);
        return true;
    }

    MkVencChnAttr mAttr;
    std::vector<uint8_t> mScaled;
    std::vector<uint8_t> mRgb;
};

}  // namespace

void AppendSei(std::vector<uint8_t>* out, uint64_t sequence, uint64_t pts) {
    // The 32 is 16 bytes of UUID and two numbers of 8, counted before AppendNal adds its 3s.
    std::vector<uint8_t> rbsp = {0x06, 0x05, 32};  // SEI, user data unregistered, 32 bytes
    rbsp.insert(rbsp.end(), kSeiUuid, kSeiUuid + 16);
    PutBe64(&rbsp, sequence);
    PutBe64(&rbsp, pts);
    rbsp.push_back(0x80);
    AppendNal(out, rbsp);
}

// The back end matters to H.264 alone. A codec not listed here gives null, which the caller has to
// check.
std::unique_ptr<Codec> MakeCodec(const MkVencChnAttr& attr, VencBackend backend) {
    switch (attr.venc.codec) {
    case MK_CODEC_H264:
        if (backend == VencBackend::kNull) return std::unique_ptr<Codec>(new NullCodec(attr));
        return std::unique_ptr<Codec>(new X264Codec(attr));
    case MK_CODEC_JPEG:
    case MK_CODEC_MJPEG: return std::unique_ptr<Codec>(new JpegCodec(attr));
    default: return nullptr;
    }
}

}  // namespace internal
}  // namespace mediakit
}  // namespace kivo
