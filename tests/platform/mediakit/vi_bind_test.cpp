// Cameras of the stand-in as a multi-camera board uses them: channels named
// after their node, bound to processing groups of five channels each, with
// each camera's own chroma; and the records directory another process's
// test reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace mk = kivo::mediakit;

// The camera end of a binding must carry this same pipe number as the VI calls, or the bind would
// name another channel.
constexpr int kPipe = 8;
constexpr uint32_t kW = 320, kH = 192;

// Starts from zeroes, so fields not set here stay 0. An empty node leaves entityName empty, which
// is the case that needs an enabled device; a node longer than the field would be cut, since
// snprintf bounds the copy and terminates it.
MkViChnAttr Camera(const char* node, uint32_t w = kW, uint32_t h = kH, int32_t kitV4l2 = 0) {
    MkViChnAttr a = {};
    a.ispOpt.useKitV4l2 = kitV4l2;
    a.size = {w, h};
    a.pixelFormat = MK_FMT_YUV420SP;
    a.depth = 2;
    a.ispOpt.bufCount = 4;
    a.ispOpt.memoryType = MK_VI_MEMORY_MMAP;
    std::snprintf(a.ispOpt.entityName, sizeof(a.ispOpt.entityName), "%s", node);
    return a;
}

// The depth decides whether a caller may fetch frames: below, outputs of depth 2 hand them out and
// one of depth 0 answers NOT_PERM.
MkVpssChnAttr Output(uint32_t w, uint32_t h, uint32_t depth) {
    return {MK_VPSS_CHN_MODE_USER, w, h, MK_FMT_YUV420SP, {-1, -1}, depth, 0, 0, 0};
}

class BoundCameras : public ::testing::Test {
protected:
    // The reset comes first because the kit's state belongs to the process and would otherwise
    // carry over from an earlier test; the source and encoder settings follow it so that it cannot
    // undo them. The chosen encoder backend still counts frames and yields packs, which the second
    // test relies on.
    void SetUp() override {
        mk::Reset();
        mk::ViSource src;
        src.fps = 30;
        mk::SetViSource(src);
        mk::SetVencBackend(mk::VencBackend::kNull);
    }
    void TearDown() override { mk::Reset(); }  // also stops the pump
};

TEST_F(BoundCameras, AChannelNamingItsNodeNeedsNoDevice) {
    // Setting and enabling have separate codes because they fail for different reasons. A missing
    // device shows only on enable, after the attributes were accepted. The 8194 width is refused
    // on set, so enabling that channel finds no configuration and says NOT_CONFIG instead of
    // NOTREADY.
    const struct {
        const char* node;
        uint32_t w, h;
        int32_t kitV4l2;
        int32_t setCode, enableCode;
    } cases[] = {
        {"/dev/video3", kW, kH, 0, 0, 0},
        {"", kW, kH, 0, 0, MK_ERR(MK_MOD_VI, MK_EN_NOTREADY)},  // needs an enabled device
        // Through the kit's own V4L2 access (the bridge's input): the device too.
        {"/dev/video0", kW, kH, 1, 0, MK_ERR(MK_MOD_VI, MK_EN_NOTREADY)},
        {"/dev/video11", 8194, kH, 0, MK_ERR(MK_MOD_VI, MK_EN_ILLEGAL_PARAM), MK_ERR(MK_MOD_VI, MK_EN_NOT_CONFIG)},
    };
    // Each case gets a channel of its own, so a refused one cannot disturb the next. Channel 0 is
    // the one that ends up enabled.
    int chn = 0;
    for (const auto& c : cases) {
        const MkViChnAttr a = Camera(c.node, c.w, c.h, c.kitV4l2);
        EXPECT_EQ(c.setCode, RK_MPI_VI_SetChnAttr(kPipe, chn, &a)) << c.node;
        EXPECT_EQ(c.enableCode, RK_MPI_VI_EnableChn(kPipe, chn)) << c.node;
        ++chn;
    }
    // Getting a real frame shows that the enable code of 0 was more than an accepted call.
    rkVIDEO_FRAME_INFO_S f;
    ASSERT_EQ(0, RK_MPI_VI_GetChnFrame(kPipe, 0, &f, 2000));
    EXPECT_EQ(kW, f.width);
    EXPECT_EQ(0, RK_MPI_VI_ReleaseChnFrame(kPipe, 0, &f));
}

TEST_F(BoundCameras, BoundCamerasFeedEveryOutputWithTheirOwnPictures) {
    // The numbers are not adjacent, and each also serves as the group and encoder number. Camera 0
    // has chroma 128/128 and camera 2 has 152/104, so a group fed by the wrong camera is noticed.
    const int cams[] = {0, 2};
    // Outputs 2 and 4 can be read by the test, output 1 has the encoder's 704x576 size, and output
    // 3 keeps depth 0 for the refusal check.
    const MkVpssChnAttr outputs[5] = {Output(kW, kH, 0), Output(704, 576, 0), Output(kW, kH, 2),
                                      Output(160, 96, 0), Output(kW, kH, 2)};
    for (int s : cams) {
        // Node numbers differ from channel numbers, so the expected chroma follows the channel and
        // not the node.
        const MkViChnAttr a = Camera(s == 0 ? "/dev/video1" : "/dev/video3");
        ASSERT_EQ(0, RK_MPI_VI_SetChnAttr(kPipe, s, &a));
        ASSERT_EQ(0, RK_MPI_VI_EnableChn(kPipe, s));
        MkVpssGrpAttr g = {4096, 4096, MK_FMT_YUV420SP, {-1, -1}, 0};
        ASSERT_EQ(0, RK_MPI_VPSS_CreateGrp(s, &g));
        for (int c = 0; c < 5; ++c) {
            ASSERT_EQ(0, RK_MPI_VPSS_SetChnAttr(s, c, &outputs[c]));
            ASSERT_EQ(0, RK_MPI_VPSS_EnableChn(s, c));
        }
        ASSERT_EQ(0, RK_MPI_VPSS_StartGrp(s));
        MkVencChnAttr v = {};
        v.venc.codec = MK_CODEC_H264;
        v.venc.picWidth = v.venc.virWidth = 704;
        v.venc.picHeight = v.venc.virHeight = 576;
        v.venc.streamBufCount = 4;
        v.rc.mode = MK_RC_H264_CBR;
        v.rc.bitRate = 800;
        ASSERT_EQ(0, RK_MPI_VENC_CreateChn(s, &v));
        MkVencRecvParam recv = {-1};
        ASSERT_EQ(0, RK_MPI_VENC_StartRecvFrame(s, &recv));
        // A group is a sink through channel 0 and a source through the output's own channel, here
        // 1. The camera is bound last, so no picture enters the group before its encoder is
        // attached.
        const MkChn vi = {MK_MOD_VI, kPipe, s}, grp = {MK_MOD_VPSS, s, 0}, sub = {MK_MOD_VPSS, s, 1},
                    venc = {MK_MOD_VENC, 0, s};
        ASSERT_EQ(0, RK_MPI_SYS_Bind(&sub, &venc));
        ASSERT_EQ(0, RK_MPI_SYS_Bind(&vi, &grp));
    }
    // Nobody reads the cameras: the kit's pump carries their frames.
    for (int s : cams) {
        for (int c : {2, 4}) {
            // The first fetch has nothing to compare with; from the second on, the sequence must
            // grow strictly, so a repeated picture fails.
            uint64_t last = 0;
            for (int i = 0; i < 3; ++i) {
                rkVIDEO_FRAME_INFO_S f;
                ASSERT_EQ(0, RK_MPI_VPSS_GetChnFrame(s, c, &f, 5000)) << s << "/" << c;
                EXPECT_EQ(kW, f.width);
                EXPECT_EQ(kH, f.height);
                if (i > 0) {
                    EXPECT_GT(f.sequence, last) << "newer frames";
                }
                last = f.sequence;
                const auto* p = static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(f.mbBlk));
                // Chroma starts after virWidth * virHeight bytes, the padded size, not after width
                // * height. Its plane has half the rows, so height / 4 = 48 is the middle one of
                // 96, and width / 2 = 160 is even and so lands on a U byte with V right after it.
                const uint8_t* uv = p + static_cast<size_t>(f.virWidth) * f.virHeight;
                const size_t mid = static_cast<size_t>(f.height / 4) * f.virWidth + f.width / 2;
                EXPECT_EQ(128 + 12 * s, uv[mid]) << "U names camera " << s;
                EXPECT_EQ(128 - 12 * s, uv[mid + 1]) << "V names camera " << s;
                ASSERT_EQ(0, RK_MPI_VPSS_ReleaseChnFrame(s, c, &f));
            }
        }
        rkVIDEO_FRAME_INFO_S f;
        EXPECT_EQ(MK_ERR(MK_MOD_VPSS, MK_EN_NOT_PERM), RK_MPI_VPSS_GetChnFrame(s, 3, &f, 0)) << "depth 0";
        // Encoding runs on its own time, so the count is waited for instead of read once.
        ASSERT_TRUE(kivo_test::WaitUntil([&] { return mk::VencStats(s).encoded >= 3; })) << "sub stream of " << s;
    }
    for (int s : cams) {
        // The caller provides the pack storage, one entry here, and hands the stream back before
        // the pack goes out of scope.
        MkVencPack pack;
        MkVencStream stream = {&pack, 1, 0};
        ASSERT_EQ(0, RK_MPI_VENC_GetStream(s, &stream, 5000));
        EXPECT_EQ(0, RK_MPI_VENC_ReleaseStream(s, &stream));
    }

    // Unbound, camera 0 stops feeding its group; camera 2 goes on.
    const MkChn vi0 = {MK_MOD_VI, kPipe, 0}, grp0 = {MK_MOD_VPSS, 0, 0};
    ASSERT_EQ(0, RK_MPI_SYS_UnBind(&vi0, &grp0));
    // Pictures queued before the unbinding can still be waiting in output 2. They are drained
    // first, so that an empty answer later means that nothing new arrived.
    rkVIDEO_FRAME_INFO_S f;
    while (RK_MPI_VPSS_GetChnFrame(0, 2, &f, 0) == 0) RK_MPI_VPSS_ReleaseChnFrame(0, 2, &f);
    const uint64_t delivered = mk::ViStats(kPipe, 0).delivered;
    // Two fresh pictures from camera 2 give the pump time in which it would also have served
    // camera 0. Only then do the empty output and the unchanged delivery count prove that camera 0
    // has stopped.
    ASSERT_EQ(0, RK_MPI_VPSS_GetChnFrame(2, 2, &f, 5000));
    ASSERT_EQ(0, RK_MPI_VPSS_ReleaseChnFrame(2, 2, &f));
    ASSERT_EQ(0, RK_MPI_VPSS_GetChnFrame(2, 2, &f, 5000));
    ASSERT_EQ(0, RK_MPI_VPSS_ReleaseChnFrame(2, 2, &f));
    EXPECT_EQ(MK_ERR_VPSS_BUF_EMPTY, RK_MPI_VPSS_GetChnFrame(0, 2, &f, 0));
    EXPECT_EQ(delivered, mk::ViStats(kPipe, 0).delivered);
    EXPECT_EQ(0, mk::Leaks().vpssFrames);
}

// The variable takes effect at a reset, so it is set before one and cleared before the next. What
// is created between the two is recorded; region 3 comes after and must not appear.
TEST(MediaKitRecords, EveryKeptRecordAndBitmapGoesToTheDirectory) {
    kivo_test::TempDir dir;
    setenv("KIVO_MEDIAKIT_RECORDS", dir.path().c_str(), 1);
    mk::Reset();
    MkRgnAttr rgn = {MK_RGN_OVERLAY, MK_FMT_ABGR8888, {4, 2}, 0};
    ASSERT_EQ(0, RK_MPI_RGN_Create(1, &rgn));
    // The second region differs in width, so the records read back show their order: 4 first, then
    // 2.
    rgn.size = {2, 2};
    ASSERT_EQ(0, RK_MPI_RGN_Create(2, &rgn));
    const uint32_t first[8] = {1, 2, 3, 4, 5, 6, 7, 8}, second[4] = {0xA, 0xB, 0xC, 0xD};
    MkRgnBitmap a = {MK_FMT_ABGR8888, 4, 2, first}, b = {MK_FMT_ABGR8888, 2, 2, second};
    ASSERT_EQ(0, RK_MPI_RGN_SetBitMap(1, &a));
    ASSERT_EQ(0, RK_MPI_RGN_SetBitMap(2, &b));
    unsetenv("KIVO_MEDIAKIT_RECORDS");
    mk::Reset();
    ASSERT_EQ(0, RK_MPI_RGN_Create(3, &rgn)) << "after the reset nothing more is written";

    const std::string creates = dir.read("RK_MPI_RGN_Create.rec");
    ASSERT_EQ(2 * sizeof(MkRgnAttr), creates.size());
    MkRgnAttr back[2];
    // Copied out because the bytes of a string need not be aligned for the struct.
    std::memcpy(back, creates.data(), sizeof(back));
    EXPECT_EQ(4u, back[0].size.width);
    EXPECT_EQ(2u, back[1].size.width);
    EXPECT_EQ(2 * sizeof(MkRgnBitmap), dir.read("RK_MPI_RGN_SetBitMap.rec").size());
    const std::string pixels = dir.read("RK_MPI_RGN_SetBitMap.pixels");
    // The file holds bare pixels without headers: 8 * 4 = 32 bytes of the first bitmap, then 4 * 4
    // = 16 of the second.
    std::string want(reinterpret_cast<const char*>(first), sizeof(first));
    want.append(reinterpret_cast<const char*>(second), sizeof(second));
    EXPECT_EQ(want, pixels) << "the pixels of each bitmap, in order";
    // This test has no fixture to clean up after it, so it drops its regions itself.
    mk::Reset();
}

}  // namespace
