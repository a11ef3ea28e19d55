// Still images: JPEG made by our encoder and read by libjpeg and by a marker
// walk of our own, NV12 to ARGB against the BT.601 formulas, the RGA scaler
// on the stand-in, and the kit path of the JPEG encoder with its pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/media/jpeg_encoder.h"
#include "app/media/rga_scaler.h"
#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/media_readback.h"
#include "support/syslog_lines.h"
#include "support/wait.h"

namespace {

namespace mk = kivo::mediakit;
using kivo_test::DecodeJpeg;

// Every full-size picture here is 1920 * 1080 * 3 / 2 = 3110400 bytes of NV12, the number the
// encoder logs as its Get Size in the kit test.
constexpr int kW = 1920, kH = 1080;

struct Yuv {
    int y, u, v;
};

struct Rgb {
    int r, g, b;
};

// BT.601, limited range, as a reference independent of libyuv.
Rgb Reference(const Yuv& c) {
    // Limited range puts black at luma 16 and neutral chroma at 128, hence the offsets. {81, 90,
    // 240} gives y = 75.66, u = -38, v = 112, so r = 254.4, g = -0.5 and b = -1.0, which end as
    // {254, 0, 0}.
    const double y = 1.164 * (c.y - 16), u = c.u - 128, v = c.v - 128;
    // Clamping comes before rounding, so values just outside the range, which saturated colours
    // produce, land on 0 or 255 instead of wrapping when compared with bytes.
    auto clamp = [](double x) { return static_cast<int>(std::lround(x < 0 ? 0 : x > 255 ? 255 : x)); };
    return {clamp(y + 1.596 * v), clamp(y - 0.813 * v - 0.391 * u), clamp(y + 2.018 * u)};
}

// A source-size NV12 picture whose left half has one colour and the right half another.
std::vector<uint8_t> SplitPicture(int w, int h, const Yuv& left, const Yuv& right) {
    // A full luma plane is followed by a half-height plane of interleaved chroma, both with a
    // stride of w. Both sizes must be even for the planes to fill the buffer exactly.
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x < w / 2 ? left.y : right.y);
    }
    uint8_t* uv = p.data() + static_cast<size_t>(w) * h;
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            // 2 * x is the luma column this chroma pair covers, so both planes change colour at
            // the same place. At w = 1920, pair 479 covers column 958 and is left, pair 480 covers
            // 960 and is right.
            const Yuv& c = 2 * x < w / 2 ? left : right;
            uv[static_cast<size_t>(y) * w + 2 * x] = static_cast<uint8_t>(c.u);
            uv[static_cast<size_t>(y) * w + 2 * x + 1] = static_cast<uint8_t>(c.v);
        }
    }
    return p;
}

// The markers of a JPEG up to its scan, walked by their lengths.
struct Markers {
    std::vector<int> codes;
    // Stays -1 when no such table is met, which can't be mistaken for a real entry.
    int firstDqtEntry = -1;  // entry 0 of table 0, 8-bit precision
};

// Input without a leading FF D8 gives an empty result, and a segment that doesn't start with FF
// ends the walk. Callers therefore see a damaged header as missing codes, not as an error.
Markers Walk(const std::string& j) {
    Markers m;
    if (j.size() < 4 || static_cast<uint8_t>(j[0]) != 0xFF || static_cast<uint8_t>(j[1]) != 0xD8) return m;
    size_t i = 2;
    while (i + 4 <= j.size() && static_cast<uint8_t>(j[i]) == 0xFF) {
        const int code = static_cast<uint8_t>(j[i + 1]);
        // The length is big-endian and counts its own two bytes but not the two of the marker,
        // which is why the step below adds 2. One 8-bit table has length 67 (2 + 1 + 64), so the
        // next marker is 69 bytes on.
        const size_t len = static_cast<size_t>(static_cast<uint8_t>(j[i + 2])) << 8 | static_cast<uint8_t>(j[i + 3]);
        m.codes.push_back(code);
        if (code == 0xDB && m.firstDqtEntry < 0 && i + 5 < j.size() && static_cast<uint8_t>(j[i + 4]) == 0x00) {
            m.firstDqtEntry = static_cast<uint8_t>(j[i + 5]);  // Pq 0, Tq 0, then the 64 entries
        }
        // Entropy-coded data follows the scan header and carries no length, so the walk can't step
        // over it. The scan's own code has already been recorded by then.
        if (code == 0xDA) break;
        i += 2 + len;
    }
    return m;
}

// Kit and encoder keep state outside the objects under test, so each test starts with a reset kit
// and leaves both reset. Encoders are locals of the test bodies and are gone before TearDown runs.
class StillImage : public ::testing::Test {
protected:
    void SetUp() override { mk::Reset(); }
    void TearDown() override {
        JPEGEncoder::Reset();
        mk::Reset();
    }
    kivo_test::SyslogLines log_;
};

TEST_F(StillImage, ATwoByTwoJpegIsBaselineAtQualityEighty) {
    JPEGEncoder encoder;
    // B, G, R, A in memory: one solid colour, so chroma subsampling keeps it.
    const Rgb colour = {200, 40, 90};
    std::vector<uint8_t> argb;
    for (int i = 0; i < 4; ++i) {
        argb.insert(argb.end(), {static_cast<uint8_t>(colour.b), static_cast<uint8_t>(colour.g),
                                 static_cast<uint8_t>(colour.r), 255});
    }
    unsigned char* jpeg = nullptr;
    int size = -1;
    ASSERT_TRUE(encoder.EncodeToJpeg(&jpeg, argb.data(), &size, 2, 2));
    ASSERT_NE(nullptr, jpeg);
    ASSERT_GT(size, 0);
    // The bytes are copied so that the buffer can be released before the first assertion that
    // might leave the test. It is released with free, unlike the ARGB buffer of NV12ToARGB, which
    // takes delete[].
    const std::string bytes(reinterpret_cast<const char*>(jpeg), static_cast<size_t>(size));
    std::free(jpeg);

    const Markers m = Walk(bytes);
    EXPECT_NE(m.codes.end(), std::find(m.codes.begin(), m.codes.end(), 0xC0)) << "a SOF0 (baseline) frame";
    // 0xC1 is extended sequential and 0xC2 progressive; 0xC9 and 0xCA are their arithmetic-coded
    // counterparts. A decoder limited to baseline can read none of them.
    for (int progressive : {0xC1, 0xC2, 0xC9, 0xCA}) {
        EXPECT_EQ(m.codes.end(), std::find(m.codes.begin(), m.codes.end(), progressive)) << progressive;
    }
    // libjpeg turns quality 80 into a scale of 200 - 2 * 80 = 40 percent. Its integer arithmetic
    // gives (16 * 40 + 50) / 100 = 6, although 6.4 and the added half might suggest otherwise.
    EXPECT_EQ(6, m.firstDqtEntry) << "16 at quality 80: 16 * 40 / 100, rounded";
    const kivo_test::DecodedJpeg d = DecodeJpeg(bytes, true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(2, d.width);
    EXPECT_EQ(2, d.height);
    EXPECT_EQ(3, d.components);
    // The same entry as seen by libjpeg, so an error in the marker walk would show up as a
    // disagreement.
    EXPECT_EQ(6, d.firstLumaQuant);
    // The tolerance of 6 allows for quantisation and for the trip through YCbCr and back. Decoded
    // pixels are R, G, B with three bytes each, while the input was B, G, R, A.
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(colour.r, d.pixels[3 * i], 6) << i;
        EXPECT_NEAR(colour.g, d.pixels[3 * i + 1], 6) << i;
        EXPECT_NEAR(colour.b, d.pixels[3 * i + 2], 6) << i;
    }
}

// libjpeg's default error handler ends the process, so merely reaching the checks after a refused
// size is part of what is tested.
TEST_F(StillImage, ALibjpegErrorIsAFalseResultNotAnExit) {
    JPEGEncoder encoder;
    // 64 bytes hold the 4x4 picture encoded at the end but nowhere near a row of 70000 pixels.
    // That case depends on the refusal coming before any pixel is read.
    std::vector<uint8_t> argb(16 * 4, 0x80);
    const struct {
        const char* what;
        unsigned width, height;
        bool withData;
        const char* line;  // libjpeg's own message, when it is the one refusing
    } cases[] = {
        {"no columns", 0, 2, true, "[JPEGEncoder] libjpeg: Empty JPEG image"},
        {"too wide for JPEG", 70000, 1, true, "[JPEGEncoder] libjpeg: Maximum supported image dimension"},
        {"no picture", 2, 2, false, nullptr},
    };
    for (const auto& c : cases) {
        // Pointer and size start with values a failed call must overwrite; starting from null and
        // 0 would hide an encoder that leaves its outputs alone. The pointer is never freed, as it
        // doesn't come from the heap.
        unsigned char* jpeg = reinterpret_cast<unsigned char*>(&argb);  // must be cleared
        int size = 123;
        EXPECT_FALSE(encoder.EncodeToJpeg(&jpeg, c.withData ? argb.data() : nullptr, &size, c.width, c.height))
            << c.what;
        EXPECT_EQ(nullptr, jpeg) << c.what;
        EXPECT_EQ(0, size) << c.what;
        if (c.line != nullptr) {
            EXPECT_TRUE(log_.Has(c.line)) << c.what;
        }
    }
    // The encoder is still usable afterwards.
    unsigned char* jpeg = nullptr;
    int size = 0;
    ASSERT_TRUE(encoder.EncodeToJpeg(&jpeg, argb.data(), &size, 4, 4));
    EXPECT_TRUE(DecodeJpeg(std::string(reinterpret_cast<const char*>(jpeg), static_cast<size_t>(size))).ok);
    std::free(jpeg);
}

TEST_F(StillImage, Nv12ToArgbAtTheSourceSizeAndScaled) {
    // Black, white, red, green and blue in limited-range YUV. The last three drive the formulas to
    // their clamps, where a wrong matrix or swapped chroma shows most clearly.
    const Yuv colours[] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}};
    JPEGEncoder encoder;  // source 1920x1080
    const struct {
        unsigned width, height;
    } sizes[] = {{kW, kH}, {160, 90}};
    // Neighbouring entries form the two halves, so five colours make four pictures and the loop
    // stops one short of the end.
    for (size_t k = 0; k + 1 < sizeof(colours) / sizeof(colours[0]); ++k) {
        const Yuv& left = colours[k];
        const Yuv& right = colours[k + 1];
        std::vector<uint8_t> nv12 = SplitPicture(kW, kH, left, right);
        for (const auto& s : sizes) {
            unsigned char* argb = nullptr;
            ASSERT_TRUE(encoder.NV12ToARGB(nv12.data(), nv12.data() + static_cast<size_t>(kW) * kH, &argb, s.width,
                                           s.height));
            ASSERT_NE(nullptr, argb);
            // Away from the split, every pixel is its half's colour.
            for (unsigned y = 0; y < s.height; y += s.height / 6) {
                // The columns touch both edges and come within two pixels of the split without
                // sitting on it, since scaling may blend the colours there. At a width of 160 they
                // are 0, 40, 78, 82 and 159.
                for (unsigned x : {0u, s.width / 4, s.width / 2 - 2, s.width / 2 + 2, s.width - 1}) {
                    const Rgb want = Reference(x < s.width / 2 ? left : right);
                    // Rows are expected to be packed at s.width * 4 bytes, with no padding even in
                    // the scaled picture.
                    const uint8_t* p = argb + (static_cast<size_t>(y) * s.width + x) * 4;
                    const std::string at = std::to_string(s.width) + "x" + std::to_string(s.height) + " colour " +
                                           std::to_string(k) + " at " + std::to_string(x) + "," + std::to_string(y);
                    EXPECT_NEAR(want.b, p[0], 3) << at;
                    EXPECT_NEAR(want.g, p[1], 3) << at;
                    EXPECT_NEAR(want.r, p[2], 3) << at;
                    EXPECT_EQ(255, p[3]) << at;
                }
            }
            delete[] argb;
        }
    }
    // With either plane missing the call must fail before allocating, so argb is still null after
    // both. The 16-byte plane would be far too small for a real conversion.
    unsigned char* argb = nullptr;
    std::vector<uint8_t> plane(16);
    EXPECT_FALSE(encoder.NV12ToARGB(nullptr, plane.data(), &argb, 160, 90));
    EXPECT_FALSE(encoder.NV12ToARGB(plane.data(), nullptr, &argb, 160, 90));
    EXPECT_EQ(nullptr, argb);
}

TEST_F(StillImage, JpegParameters) {
    JPEGEncoder encoder;
    const struct {
        int width, height;
        bool ok;
    } cases[] = {{0, 90, false}, {1, 1, true}, {160, 90, true}, {160, 0, false}, {-1, 90, false}};
    for (const auto& c : cases) {
        // Without clearing, the message of an earlier refusal would still be found and the check
        // on accepted sizes would fail.
        log_.Clear();
        EXPECT_EQ(c.ok, encoder.InitJPEGParams(c.width, c.height)) << c.width << "x" << c.height;
        EXPECT_EQ(!c.ok, log_.Has("[JPEGEncoder] InitJPEGParams Failed by error resolution")) << c.width;
        if (c.ok) {
            EXPECT_EQ(c.width, encoder.JpegWidth());
            EXPECT_EQ(c.height, encoder.JpegHeight());
        }
    }
    // The last accepted case is 160x90. The refused 160x0 would leave a width of 160 either way,
    // so it is -1x90 that proves the point.
    EXPECT_EQ(160, encoder.JpegWidth()) << "a refused size leaves the last one";
}

TEST_F(StillImage, RgaScalerLifeAndPixels) {
    RgaScaler scaler;
    std::vector<uint8_t> src = SplitPicture(kW, kH, {30, 100, 160}, {220, 150, 60});
    EXPECT_EQ(nullptr, scaler.Scale(src.data(), kW, kH)) << "before Init";

    // The scaler reports to stderr, not to the syslog, so log_ can't see its messages. Comparing
    // the whole text also shows that nothing else was printed.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(scaler.Init(0, 90));
    EXPECT_FALSE(scaler.Init(160, -1));
    EXPECT_EQ("[RgaScaler] Init: bad dst 0x90\n[RgaScaler] Init: bad dst 160x-1\n", testing::internal::GetCapturedStderr());
    EXPECT_FALSE(scaler.IsInitial());

    ASSERT_TRUE(scaler.Init(160, 90));
    // The second Init succeeds without resizing. The plane offsets below and the 160x90 in the
    // failure message both depend on the first size staying.
    EXPECT_TRUE(scaler.Init(320, 180)) << "initialised already: the size stays";
    // The result is not freed here, and it is read only before the next Scale or Uninit call.
    const auto* out = static_cast<const uint8_t*>(scaler.Scale(src.data(), kW, kH));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(out) % 64);
    // The box filter may round a solid area by one.
    for (int y = 0; y < 90; y += 10) {
        EXPECT_NEAR(30, out[y * 160 + 10], 1) << y;
        EXPECT_NEAR(220, out[y * 160 + 150], 1) << y;
    }
    // Chroma begins right after 160 * 90 = 14400 luma bytes. Bytes 10 and 11 are the U and V above
    // luma columns 10 and 11, in the left half; 150 and 151 lie in the right half.
    const uint8_t* uv = out + 160 * 90;
    EXPECT_NEAR(100, uv[10], 1);
    EXPECT_NEAR(160, uv[11], 1);
    EXPECT_NEAR(150, uv[150], 1);
    EXPECT_NEAR(60, uv[151], 1);

    EXPECT_EQ(nullptr, scaler.Scale(nullptr, kW, kH));
    EXPECT_EQ(nullptr, scaler.Scale(src.data(), 0, kH));
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, scaler.Scale(src.data(), kW - 1, kH)) << "the engine refuses an odd width";
    EXPECT_EQ("[RgaScaler] c_RkRgaBlit 1919x1080 -> 160x90 failed -22\n", testing::internal::GetCapturedStderr());
    scaler.Uninit();
    EXPECT_EQ(nullptr, scaler.Scale(src.data(), kW, kH)) << "after Uninit";
    scaler.Uninit();
}

// ---- The kit path (encoder channel 1) ----------------------------------------

class HardwareJpeg : public StillImage {
protected:
    void SetUp() override {
        StillImage::SetUp();
        // The wait limit is a static member, so it applies to every encoder in the test. A
        // generous value keeps a slow machine from turning a late image into a failure.
        JPEGEncoder::sEncodeWaitMs = 20000;
        ASSERT_EQ(0, RK_MPI_SYS_MmzAlloc(&frame_, nullptr, nullptr, kW * kH * 3 / 2));
        std::memset(RK_MPI_MB_Handle2VirAddr(frame_), 0x60, kW * kH * 3 / 2);
    }
    void TearDown() override {
        // The frame goes back while the kit that allocated it is still set up; the base class
        // resets the kit afterwards.
        RK_MPI_MMZ_Free(frame_);
        StillImage::TearDown();
    }
    MB_BLK frame_ = MB_INVALID_HANDLE;
};

TEST_F(HardwareJpeg, ChannelOneAndItsPool) {
    JPEGEncoder encoder;
    ASSERT_TRUE(encoder.Init());
    EXPECT_TRUE(encoder.IsInitial());
    for (const char* line : {"[JPEGEncoder] MB Pool is Initialized", "[JPEGEncoder] JPEG Parameter is Initialized"}) {
        EXPECT_TRUE(log_.Has(line)) << line;
    }
    MkVencChnAttr attr;
    // LastRecord fills in the structure passed to the latest call of that name, so these checks
    // see what the kit was given, not what the encoder believes it set.
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VENC_CreateChn", &attr));
    EXPECT_EQ(1, mk::CallLog("RK_MPI_VENC_CreateChn").back().a);
    EXPECT_EQ(MK_CODEC_JPEG, attr.venc.codec);
    EXPECT_EQ(static_cast<uint32_t>(kW * kH * 3 / 2), attr.venc.streamBufSize);
    EXPECT_EQ(static_cast<uint32_t>(kW), attr.venc.picWidth);
    EXPECT_EQ(static_cast<uint32_t>(kH), attr.venc.virHeight);
    EXPECT_EQ(1u, attr.venc.streamBufCount);
    MkVencChnParam param;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VENC_SetChnParam", &param));
    EXPECT_EQ(MK_VENC_SCALE_FRAME, param.scaleType);
    EXPECT_EQ(160u, param.scaleSize.width);
    EXPECT_EQ(90u, param.scaleSize.height);
    EXPECT_EQ(25, param.frameRate.srcFrameRate);
    EXPECT_EQ(10, param.frameRate.dstFrameRate);
    MkVencJpegParam quality;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VENC_SetJpegParam", &quality));
    EXPECT_EQ(77u, quality.qFactor);
    MkMbPoolConfig pool;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_MB_CreatePool", &pool));
    EXPECT_EQ(2u, pool.blkCnt);
    // The height is rounded up to a multiple of 16, making 3133440 bytes per buffer, slightly more
    // than the 3110400 of a 1080p frame.
    EXPECT_EQ(uint64_t{1920} * 1088 * 3 / 2, pool.blkSize) << "the kit's 1080p picture size";

    ASSERT_TRUE(encoder.Encode(frame_));
    EXPECT_TRUE(log_.Has("[JPEGEncoder] Get Size 3110400"));
    EXPECT_TRUE(log_.Has("[JPEGEncoder] Compress the NV12 to JPEG is Successfully"));
    EXPECT_EQ(1u, mk::VencStats(1).encoded);
    // A successful encode must hand back both the pool buffer and the stream it received, or the
    // pool would run dry after two pictures.
    EXPECT_EQ(0, mk::Leaks().poolBuffers);
    EXPECT_EQ(0, mk::Leaks().streams);

    encoder.Uninit();
    EXPECT_FALSE(encoder.IsInitial());
    EXPECT_TRUE(log_.Has("[JPEGEncoder] Destroy the MB Pool"));
    EXPECT_TRUE(log_.Has("[JPEGEncoder] Uninit Over"));
    EXPECT_EQ(0, mk::CallLog("RK_MPI_VENC_DestroyChn").back().result);
    EXPECT_FALSE(encoder.Encode(frame_)) << "no pool any more";
    EXPECT_TRUE(log_.Has("[JPEGEncoder] The Input MB is nullptr or MB Pool didn't initialize"));
}

TEST_F(HardwareJpeg, EveryFailedEncodeGivesItsPoolBufferBack) {
    JPEGEncoder encoder;
    ASSERT_TRUE(encoder.Init());
    MB_BLK big = MB_INVALID_HANDLE;
    ASSERT_EQ(0, RK_MPI_SYS_MmzAlloc(&big, nullptr, nullptr, 3840 * 2160 * 3 / 2));
    // The address of a plain int serves as a non-null handle for which the kit has no memory, so
    // it gets past a null check and fails at the address lookup.
    int notABlock = 0;
    // The pool has two buffers, so if the refused frames kept theirs, the third case could no
    // longer reach GetStream. The 4K block is 12441600 bytes against a pool buffer of 3133440 and
    // must be refused before the copy.
    const struct {
        const char* what;
        const char* inject;
        MB_BLK input;
        const char* line;
    } cases[] = {
        {"refused frame", "RK_MPI_VENC_SendFrame", frame_, "RK_MPI_VENC_SendFrame failed: 0xa004800f because Buffer full"},
        {"refused frame again", "RK_MPI_VENC_SendFrame", frame_, "RK_MPI_VENC_SendFrame failed"},
        {"no image", "RK_MPI_VENC_GetStream", frame_, "RK_MPI_VENC_GetStream failed: 0xa004800f because Buffer full"},
        {"no address", nullptr, &notABlock, "[JPEGEncoder] nullptr Input"},
        {"larger than a pool buffer", nullptr, big, "[JPEGEncoder] Target Size 3133440 Source Size 12441600"},
    };
    for (const auto& c : cases) {
        log_.Clear();
        // An injected result must be used up by one call: the "no image" case needs SendFrame to
        // work again, and so do the encodes after the loop.
        if (c.inject != nullptr) mk::InjectResult(c.inject, MK_ERR_VENC_BUF_FULL);
        EXPECT_FALSE(encoder.Encode(c.input)) << c.what;
        EXPECT_TRUE(log_.Has(c.line)) << c.what;
        // A frame the kit took it holds until it is encoded.
        EXPECT_TRUE(kivo_test::WaitUntil([] { return mk::Leaks().poolBuffers == 0; })) << c.what;
    }
    // Both pool buffers are free: two encodes in a row still work.
    log_.Clear();
    EXPECT_TRUE(encoder.Encode(frame_));
    EXPECT_TRUE(encoder.Encode(frame_));
    EXPECT_FALSE(log_.Has("The BM Pool didn't have more space"));
    RK_MPI_MMZ_Free(big);
    encoder.Uninit();
    EXPECT_EQ(0, mk::Leaks().poolBuffers);
    EXPECT_EQ(0, mk::Leaks().streams);
}

TEST_F(HardwareJpeg, SetUpFailures) {
    const struct {
        const char* what;
        const char* call;
        const char* line;
    } cases[] = {
        {"no system", "RK_MPI_SYS_Init", "[JPEGEncoder] Fail to RK_MPI_SYS_Init because"},
        {"no channel", "RK_MPI_VENC_CreateChn", "[JPEGEncoder] RK_MPI_VENC_CreateChn Failed! Ret = 0xa0048012"},
        {"no pool", "RK_MPI_MB_CreatePool", "[JPEGEncoder] Create pool failed"},
    };
    for (const auto& c : cases) {
        // Each case starts from a reset kit so that the call counts below belong to it alone. The
        // frame is allocated again after the reset, and TearDown frees the last one.
        mk::Reset();
        ASSERT_EQ(0, RK_MPI_SYS_MmzAlloc(&frame_, nullptr, nullptr, kW * kH * 3 / 2));
        log_.Clear();
        // CreatePool returns a pool id, so its failure is the invalid id and not an error code.
        // Comparing through std::string compares the text, not the addresses of two literals.
        mk::InjectResult(c.call, c.call == std::string("RK_MPI_MB_CreatePool") ? MB_INVALID_POOLID
                                                                               : static_cast<int32_t>(0xA0048012u));
        JPEGEncoder encoder;
        const bool ok = encoder.Init();
        EXPECT_TRUE(log_.Has(c.line)) << c.what;
        if (c.call == std::string("RK_MPI_SYS_Init")) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(1u, mk::CallLog("RK_MPI_SYS_Exit").size());
        } else if (c.call == std::string("RK_MPI_VENC_CreateChn")) {
            EXPECT_FALSE(ok) << "nothing to receive on";
            // Init carries on after the failed CreateChn and gives up only when receiving can't
            // start on the missing channel. The pool exists by then, which is why its destruction
            // is checked next.
            EXPECT_TRUE(log_.Has("RK_MPI_VENC_StartRecvFrame Failed! ret = 0xa0048005"));
            ASSERT_EQ(1u, mk::CallLog("RK_MPI_MB_DestroyPool").size()) << "the pool does not stay behind";
            EXPECT_EQ(0, mk::CallLog("RK_MPI_MB_DestroyPool")[0].result);
            EXPECT_TRUE(encoder.Init()) << "and a second Init starts over";
            encoder.Uninit();
        } else {
            // A missing pool doesn't fail Init, so a true result does not promise that Encode will
            // work.
            EXPECT_TRUE(ok) << "the channel runs; only Encode has no pool";
            EXPECT_FALSE(encoder.Encode(frame_));
            EXPECT_TRUE(log_.Has("The Input MB is nullptr or MB Pool didn't initialize"));
            encoder.Uninit();
        }
    }
}

}  // namespace
