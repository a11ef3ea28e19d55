// The stand-in's JPEG decoder, VPSS scaling and the binds that carry frames
// (VDEC -> VPSS -> VENC): pictures checked with libjpeg and against the
// test picture's ramp, codes checked by value.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/test_jpeg.h"

namespace {

namespace mk = kivo::mediakit;
using Bytes = std::vector<uint8_t>;

// Three different numbers, so an id handed to the wrong module doesn't match anything the tests
// opened there.
constexpr int kVdec = 3, kGrp = 5, kVenc = 7;

// The helpers build the chain from its front: OpenDecoder makes the channel and the input block,
// OpenGroup binds the group to that channel, and Send needs both the channel and the block.
class VdecVpss : public ::testing::Test {
protected:
    void SetUp() override { mk::Reset(); }
    void TearDown() override {
        if (block_ != MB_INVALID_HANDLE) RK_MPI_MMZ_Free(block_);
        mk::Reset();
    }

    void OpenDecoder(uint32_t w, uint32_t h) {
        MkVdecChnAttr a = {MK_CODEC_JPEG, MK_VDEC_MODE_FRAME, w, h, 4147200, 3, MK_FMT_YUV420SP};
        ASSERT_EQ(0, RK_MPI_VDEC_CreateChn(kVdec, &a));
        ASSERT_EQ(0, RK_MPI_VDEC_StartRecvStream(kVdec));
        // Holds the compressed data for Send, which copies without comparing sizes: a test JPEG
        // must stay within these 4147200 bytes, 1920 * 1080 * 2.
        ASSERT_EQ(0, RK_MPI_SYS_MmzAlloc(&block_, nullptr, nullptr, 4147200));
    }

    // Channels are numbered by their place in the list, from 0. They are set and enabled before
    // the group starts, and the bind comes last, so no frame can arrive at a half-built group.
    void OpenGroup(std::initializer_list<MkVpssChnAttr> channels) {
        MkVpssGrpAttr g = {1920, 1080, MK_FMT_YUV420SP, {-1, -1}, 0};
        ASSERT_EQ(0, RK_MPI_VPSS_CreateGrp(kGrp, &g));
        ASSERT_EQ(0, RK_MPI_VPSS_SetVProcDev(kGrp, MK_VPSS_VPROC_RGA));
        int chn = 0;
        for (const MkVpssChnAttr& c : channels) {
            ASSERT_EQ(0, RK_MPI_VPSS_SetChnAttr(kGrp, chn, &c));
            ASSERT_EQ(0, RK_MPI_VPSS_EnableChn(kGrp, chn));
            ++chn;
        }
        ASSERT_EQ(0, RK_MPI_VPSS_StartGrp(kGrp));
        // The ids sit in different fields: a decoder is named by its channel, a group by the
        // middle field.
        const MkChn src = {MK_MOD_VDEC, 0, kVdec}, dst = {MK_MOD_VPSS, kGrp, 0};
        ASSERT_EQ(0, RK_MPI_SYS_Bind(&src, &dst));
    }

    // Overwrites the one input block on each call and returns the decoder's code. The 1234 is the
    // timestamp that the scaling test looks for on the frames that come out.
    int32_t Send(const Bytes& jpeg) {
        std::memcpy(RK_MPI_MB_Handle2VirAddr(block_), jpeg.data(), jpeg.size());
        MkVdecStream s = {block_, static_cast<uint32_t>(jpeg.size()), 1234, 0, 1, 1};
        return RK_MPI_VDEC_SendStream(kVdec, &s, 200);
    }

    MB_BLK block_ = MB_INVALID_HANDLE;
};

int32_t VpssErrNotPerm() { return MK_ERR(MK_MOD_VPSS, MK_EN_NOT_PERM); }

// depth is how many finished frames a channel holds for GetChnFrame; with 0 the caller can't fetch
// any.
MkVpssChnAttr Channel(uint32_t w, uint32_t h, uint32_t depth) {
    return {MK_VPSS_CHN_MODE_USER, w, h, MK_FMT_YUV420SP, {-1, -1}, depth, 0, 0, 0};
}

// BT.601 limited-range luma of the ramp at a relative place.
int RampLuma(double fx, double fy) {
    uint8_t rgb[3];
    kivo_test::TestJpegColour(fx, fy, rgb);
    // Adding 128 before the division by 256 rounds to nearest. Black gives 16; white gives 16 +
    // (220 * 255 + 128) / 256 = 235.
    return 16 + (66 * rgb[0] + 129 * rgb[1] + 25 * rgb[2] + 128) / 256;
}

TEST_F(VdecVpss, AJpegIsDecodedAndScaledForEachChannel) {
    OpenDecoder(640, 480);
    OpenGroup({Channel(320, 240, 2), Channel(0, 0, 1)});  // 0 x 0: the input's size
    ASSERT_EQ(0, Send(kivo_test::MakeTestJpeg(640, 480)));
    struct Want {
        int chn;
        uint32_t w, h;
    };
    // Both channels are fed by the single send above, each at its own size.
    for (const Want& want : {Want{0, 320, 240}, Want{1, 640, 480}}) {
        rkVIDEO_FRAME_INFO_S f;
        ASSERT_EQ(0, RK_MPI_VPSS_GetChnFrame(kGrp, want.chn, &f, 1000)) << want.chn;
        EXPECT_EQ(want.w, f.width);
        EXPECT_EQ(want.h, f.height);
        EXPECT_EQ(MK_FMT_YUV420SP, f.pixelFormat);
        EXPECT_EQ(1234u, f.pts);
        EXPECT_GE(f.virWidth, f.width);
        const auto* y = static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(f.mbBlk));
        ASSERT_NE(nullptr, y);
        for (double p : {0.2, 0.5, 0.8}) {
            // Rows are virWidth apart, which may be more than width. For p = 0.5 in the 320 x 240
            // frame this is row 120, column 160.
            const size_t at = static_cast<size_t>(p * f.height) * f.virWidth + static_cast<size_t>(p * f.width);
            EXPECT_NEAR(RampLuma(p, p), y[at], 12) << "channel " << want.chn << " at " << p;
        }
        // One frame is out at this moment; the release below brings the count back to 0 before the
        // next channel is read.
        EXPECT_EQ(1, mk::Leaks().vpssFrames);
        EXPECT_EQ(0, RK_MPI_VPSS_ReleaseChnFrame(kGrp, want.chn, &f));
        EXPECT_NE(0, RK_MPI_VPSS_ReleaseChnFrame(kGrp, want.chn, &f)) << "released twice";
    }
    rkVIDEO_FRAME_INFO_S f;
    // Channel 0 could hold two frames but was sent one, so it is empty now, both without waiting
    // and after a 30 ms wait.
    EXPECT_EQ(MK_ERR_VPSS_BUF_EMPTY, RK_MPI_VPSS_GetChnFrame(kGrp, 0, &f, 0));
    EXPECT_EQ(MK_ERR_VPSS_BUF_EMPTY, RK_MPI_VPSS_GetChnFrame(kGrp, 0, &f, 30));
    EXPECT_EQ(1u, mk::VdecStats(kVdec).decoded);
    EXPECT_EQ(0, mk::Leaks().vpssFrames);
}

TEST_F(VdecVpss, ADepthKeepsOnlyTheNewestFrames) {
    OpenDecoder(640, 480);
    OpenGroup({Channel(64, 48, 1)});
    // The inputs are 64, 96 and 128 wide, each scaled to 64 x 48. Nobody fetches in between, so
    // with a depth of 1 each new frame pushes out the one before.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, Send(kivo_test::MakeTestJpeg(64 + 32 * i, 48)));
    rkVIDEO_FRAME_INFO_S f;
    ASSERT_EQ(0, RK_MPI_VPSS_GetChnFrame(kGrp, 0, &f, 0));
    // Sequence numbers start at 0, so the third frame carries 2.
    EXPECT_EQ(2u, f.sequence) << "the third picture";
    EXPECT_EQ(0, RK_MPI_VPSS_ReleaseChnFrame(kGrp, 0, &f));
    EXPECT_EQ(MK_ERR_VPSS_BUF_EMPTY, RK_MPI_VPSS_GetChnFrame(kGrp, 0, &f, 0));
}

TEST_F(VdecVpss, AGroupBoundToAnEncoderMakesJpegsOfTheChannelSize) {
    OpenDecoder(1920, 1080);
    OpenGroup({Channel(1280, 720, 0)});
    MkVencChnAttr a = {};
    a.venc.codec = MK_CODEC_MJPEG;
    a.venc.picWidth = a.venc.virWidth = 1280;
    a.venc.picHeight = a.venc.virHeight = 720;
    a.venc.streamBufCount = 2;
    a.rc.mode = MK_RC_MJPEG_FIXQP;
    a.rc.qFactor = 90;
    ASSERT_EQ(0, RK_MPI_VENC_CreateChn(kVenc, &a));
    MkVencRecvParam recv = {-1};
    ASSERT_EQ(0, RK_MPI_VENC_StartRecvFrame(kVenc, &recv));
    const MkChn src = {MK_MOD_VPSS, kGrp, 0}, dst = {MK_MOD_VENC, 0, kVenc};
    ASSERT_EQ(0, RK_MPI_SYS_Bind(&src, &dst));
    ASSERT_EQ(0, Send(kivo_test::MakeTestJpeg(1920, 1080)));
    rkVIDEO_FRAME_INFO_S f;
    // The code is NOT_PERM rather than BUF_EMPTY: waiting longer would never bring a frame.
    EXPECT_EQ(VpssErrNotPerm(), RK_MPI_VPSS_GetChnFrame(kGrp, 0, &f, 0)) << "depth 0 keeps nothing for the user";
    MkVencPack pack;
    MkVencStream stream = {&pack, 1, 0};
    ASSERT_EQ(0, RK_MPI_VENC_GetStream(kVenc, &stream, 10000));
    const auto* p = static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(pack.mbBlk)) + pack.offset;
    const kivo_test::DecodedJpeg out = kivo_test::DecodeTestJpeg(p, pack.len);
    EXPECT_EQ(0, RK_MPI_VENC_ReleaseStream(kVenc, &stream));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(1280, out.width);
    EXPECT_EQ(720, out.height);
    uint8_t want[3];
    kivo_test::TestJpegColour(0.5, 0.5, want);
    // The centre pixel, row 360 and column 640, three bytes each. The ramp is defined by relative
    // place, so its colour at (0.5, 0.5) holds at any scale.
    const size_t at = (static_cast<size_t>(360) * 1280 + 640) * 3;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(want[k], out.rgb[at + k], 20) << k;
    EXPECT_EQ(1u, mk::VencStats(kVenc).received);
}

TEST_F(VdecVpss, BrokenPacketsAndWrongCallsGiveCodesNotPictures) {
    OpenDecoder(640, 480);
    OpenGroup({Channel(320, 240, 1)});
    rkVIDEO_FRAME_INFO_S f;
    EXPECT_EQ(0, Send(Bytes(1000, 0x42))) << "the send succeeds; the picture is lost";
    EXPECT_EQ(0, Send(kivo_test::MakeTestJpeg(800, 480))) << "wider than the channel";
    // Bad data and a picture of 800 in a 640 wide channel are both counted here; the send's own
    // code doesn't tell of either.
    EXPECT_EQ(2u, mk::VdecStats(kVdec).failed);
    EXPECT_EQ(MK_ERR_VPSS_BUF_EMPTY, RK_MPI_VPSS_GetChnFrame(kGrp, 0, &f, 0));

    MkVdecChnAttr a = {MK_CODEC_JPEG, MK_VDEC_MODE_FRAME, 64, 64, 0, 0, 0};
    EXPECT_EQ(MK_ERR_VDEC_EXIST, RK_MPI_VDEC_CreateChn(kVdec, &a));
    MkVdecChnAttr h264 = {MK_CODEC_H264, MK_VDEC_MODE_FRAME, 64, 64, 0, 0, 0};
    // Uses a free channel number, so the codec is the only thing to refuse.
    EXPECT_EQ(MK_ERR(MK_MOD_VDEC, MK_EN_NOT_SUPPORT), RK_MPI_VDEC_CreateChn(kVdec + 1, &h264));
    EXPECT_EQ(MK_ERR(MK_MOD_VDEC, MK_EN_NOT_PERM), RK_MPI_VDEC_DestroyChn(kVdec)) << "still receiving";
    // A real address that no allocation returned; the kit must recognise that it isn't one of its
    // blocks.
    MkVdecStream bad = {reinterpret_cast<MB_BLK>(&a), 10, 0, 0, 1, 1};
    EXPECT_EQ(MK_ERR(MK_MOD_VDEC, MK_EN_ILLEGAL_PARAM), RK_MPI_VDEC_SendStream(kVdec, &bad, 0)) << "not a block";
    EXPECT_EQ(MK_ERR(MK_MOD_VPSS, MK_EN_UNEXIST), RK_MPI_VPSS_SetVProcDev(kGrp + 1, MK_VPSS_VPROC_RGA));
    EXPECT_EQ(MK_ERR(MK_MOD_VPSS, MK_EN_ILLEGAL_PARAM), RK_MPI_VPSS_SetVProcDev(kGrp, 9));
    EXPECT_EQ(MK_ERR(MK_MOD_VPSS, MK_EN_NOT_PERM), RK_MPI_VPSS_SetVProcDev(kGrp, MK_VPSS_VPROC_GPU)) << "started";
    EXPECT_EQ(MK_ERR(MK_MOD_VPSS, MK_EN_UNEXIST), RK_MPI_VPSS_GetChnFrame(kGrp, 3, &f, 0));
    // Receiving has to stop before the channel can be destroyed; the same call was refused above.
    ASSERT_EQ(0, RK_MPI_VDEC_StopRecvStream(kVdec));
    EXPECT_EQ(MK_ERR(MK_MOD_VDEC, MK_EN_NOT_PERM), Send(kivo_test::MakeTestJpeg(64, 64)));
    EXPECT_EQ(0, RK_MPI_VDEC_DestroyChn(kVdec));

    // The forced code applies to one call. Without it, this empty channel would answer BUF_EMPTY.
    mk::InjectResult("RK_MPI_VPSS_GetChnFrame", MK_ERR(MK_MOD_VPSS, MK_EN_BUSY), 1);
    EXPECT_EQ(MK_ERR(MK_MOD_VPSS, MK_EN_BUSY), RK_MPI_VPSS_GetChnFrame(kGrp, 0, &f, 0));
    const std::vector<mk::CallRecord> log = mk::CallLog("RK_MPI_VDEC_SendStream");
    // Refused calls are logged as well: two lost pictures, the false block, and the send after the
    // stop.
    ASSERT_EQ(4u, log.size());
    EXPECT_EQ(kVdec, log[0].a);
}

}  // namespace
