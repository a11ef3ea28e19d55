// The stand-in's overlay regions and display: regions burnt into encoded
// pictures (read back with libjpeg), the codes of wrong orders, and a
// display that records what each channel was given and shows.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/test_jpeg.h"

namespace {

namespace mk = kivo::mediakit;

// The encoder channel the Regions fixture opens and the size of its picture. The test of wrong
// orders also uses the numbers next to it: kVenc + 1 is created there with a larger width, and
// kVenc + 2 is left uncreated on purpose.
constexpr int kVenc = 5;
constexpr uint32_t kW = 64, kH = 64;

int32_t RgnErr(int en) { return MK_ERR(MK_MOD_RGN, en); }
int32_t VoErr(int en) { return MK_ERR(MK_MOD_VO, en); }

// One call and the code it has to return, 0 for success. The call is held as a function, so
// building the table runs nothing; a step acts only when RunSteps reaches it and finds the state
// the earlier steps left.
struct Step {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
};

// Runs the steps in table order. A wrong code is recorded but doesn't stop the run, so one failed
// step can make later ones fail as well; look at the first failure first.
void RunSteps(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        // Both sides are cast alike, which doesn't change what counts as equal but prints a code
        // with its top bit set as a positive number.
        EXPECT_EQ(static_cast<uint32_t>(s.code), static_cast<uint32_t>(s.call())) << s.what;
    }
}

// Gives each test a freshly reset kit, a JPEG channel that is already receiving, and one grey
// frame to draw regions on. Regions themselves are left to the tests.
class Regions : public ::testing::Test {
protected:
    void SetUp() override {
        mk::Reset();
        MkVencChnAttr a = {};
        a.venc.codec = MK_CODEC_JPEG;
        // The virtual size equals the picture size, so rows have no padding and the frame block
        // needs no more than the plain picture's bytes.
        a.venc.picWidth = a.venc.virWidth = kW;
        a.venc.picHeight = a.venc.virHeight = kH;
        a.venc.streamBufCount = 2;
        a.rc.mode = MK_RC_MJPEG_FIXQP;
        // A high quality factor keeps the compression loss small against the tolerance in
        // ExpectColour.
        a.rc.qFactor = 95;
        ASSERT_EQ(0, RK_MPI_VENC_CreateChn(kVenc, &a));
        // One start has to serve each frame of a test: the blending test encodes twice without
        // starting again.
        MkVencRecvParam recv = {-1};
        ASSERT_EQ(0, RK_MPI_VENC_StartRecvFrame(kVenc, &recv));
        // 4:2:0 semi-planar: 64 * 64 = 4096 bytes of luma and half as many of chroma, 6144 in all.
        ASSERT_EQ(0, RK_MPI_SYS_MmzAlloc(&frame_, nullptr, nullptr, kW * kH * 3 / 2));
        auto* p = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(frame_));
        // 128 is neutral for chroma, so one fill value makes both planes grey. Read as
        // limited-range luma it comes to (128 - 16) * 255 / 219, about 130 in RGB, which is the
        // grey the blending test expects.
        std::memset(p, 128, kW * kH * 3 / 2);  // flat grey
    }
    void TearDown() override {
        // googletest calls TearDown even when an ASSERT ended SetUp early, so the handle may still
        // be invalid here. The block goes back before Reset clears the kit that handed it out.
        if (frame_ != MB_INVALID_HANDLE) RK_MPI_MMZ_Free(frame_);
        mk::Reset();
    }

    // The ASSERT leaves this helper only; the test that called it carries on.
    void Create(int handle, int32_t format, uint32_t w, uint32_t h) {
        MkRgnAttr a = {MK_RGN_OVERLAY, format, {w, h}, 0};
        ASSERT_EQ(0, RK_MPI_RGN_Create(handle, &a));
    }

    // Returns the code instead of asserting, so the caller decides what it expects. The two 128
    // values are the same for each attach, and the blending test still wants full red from a pixel
    // of alpha 0xFF, so they must not dim the pixels' own alpha.
    int32_t Attach(int handle, int32_t x, int32_t y, int32_t show = 1) {
        const MkChn chn = {MK_MOD_VENC, 0, kVenc};
        MkRgnChnAttr a = {show, MK_RGN_OVERLAY, x, y, 128, 128, 0};
        return RK_MPI_RGN_AttachToChn(handle, &chn, &a);
    }

    // The grey frame through the encoder, decoded by libjpeg.
    kivo_test::DecodedJpeg Encode() {
        rkVIDEO_FRAME_INFO_S f = {};
        f.mbBlk = frame_;
        f.width = f.virWidth = kW;
        f.height = f.virHeight = kH;
        f.pixelFormat = MK_FMT_YUV420SP;
        EXPECT_EQ(0, RK_MPI_VENC_SendFrame(kVenc, &f, 1000));
        MkVencPack pack;
        // The caller supplies the storage for the pack; GetStream fills in its block, offset and
        // length.
        MkVencStream stream = {&pack, 1, 0};
        kivo_test::DecodedJpeg out;
        // A function that returns a value can't use ASSERT, hence the recorded failure and the
        // early return. ExpectColour looks at ok before it reads a pixel.
        if (RK_MPI_VENC_GetStream(kVenc, &stream, 10000) != 0) {
            ADD_FAILURE() << "no JPEG";
            return out;
        }
        const auto* p = static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(pack.mbBlk)) + pack.offset;
        // Decoding comes before the release because p points into the encoder's block, which is
        // the test's to read only until ReleaseStream. The decoded picture has its own pixels and
        // can be returned.
        out = kivo_test::DecodeTestJpeg(p, pack.len);
        EXPECT_EQ(0, RK_MPI_VENC_ReleaseStream(kVenc, &stream));
        EXPECT_TRUE(out.ok);
        return out;
    }

    MB_BLK frame_ = MB_INVALID_HANDLE;
};

struct Rgb {
    int r, g, b;
};

// Three bytes per pixel and no padding between rows: in the 64 wide picture, (12, 20) starts at
// (20 * 64 + 12) * 3 = 3876. There is no range check, so x and y must lie inside the picture.
Rgb At(const kivo_test::DecodedJpeg& j, int x, int y) {
    const size_t at = (static_cast<size_t>(y) * j.width + x) * 3;
    return {j.rgb[at], j.rgb[at + 1], j.rgb[at + 2]};
}

// The tolerance of 40 absorbs JPEG loss and colour conversion, yet is narrower than the smallest
// gap the blending test relies on: 65 for half-covered grey against 130 for bare grey.
void ExpectColour(const kivo_test::DecodedJpeg& j, int x, int y, Rgb want, const char* what) {
    ASSERT_TRUE(j.ok);
    const Rgb got = At(j, x, y);
    EXPECT_NEAR(want.r, got.r, 40) << what;
    EXPECT_NEAR(want.g, got.g, 40) << what;
    EXPECT_NEAR(want.b, got.b, 40) << what;
}

TEST_F(Regions, OverlaysAreBlendedIntoTheEncodedPictureInTheirOwnByteOrder) {
    // Region 0 (bytes R, G, B, A), 16 x 16 at (8, 8): red, blue, half-black
    // and transparent quarters.
    Create(0, MK_FMT_ABGR8888, 16, 16);
    std::vector<uint32_t> quarters(16 * 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // On a little-endian machine the lowest byte comes first in memory, so 0xFF0000FF is R
            // 255, G 0, B 0, A 255. The last word is white with alpha 0: if alpha were ignored,
            // that quarter would turn white instead of staying grey.
            const uint32_t kinds[4] = {0xFF0000FFu, 0xFFFF0000u, 0x80000000u, 0x00FFFFFFu};
            // Picks the quarter by integer division: x = 4, y = 12 gives 1 * 2 + 0 = 2, the
            // half-transparent black. With the region attached at (8, 8) that pixel lands at (12,
            // 20) in the picture.
            quarters[y * 16 + x] = kinds[(y / 8) * 2 + x / 8];
        }
    }
    MkRgnBitmap bmp0 = {MK_FMT_ABGR8888, 16, 16, quarters.data()};
    ASSERT_EQ(0, RK_MPI_RGN_SetBitMap(0, &bmp0));
    ASSERT_EQ(0, Attach(0, 8, 8));
    // Region 1 (A, R, G, B words), 8 x 8 at (40, 40): the same word reads red here.
    Create(1, MK_FMT_ARGB8888, 8, 8);
    std::vector<uint32_t> red(64, 0xFFFF0000u);
    MkRgnBitmap bmp1 = {MK_FMT_ARGB8888, 8, 8, red.data()};
    ASSERT_EQ(0, RK_MPI_RGN_SetBitMap(1, &bmp1));
    ASSERT_EQ(0, Attach(1, 40, 40));
    std::fill(quarters.begin(), quarters.end(), 0u);  // the kit keeps its own copy

    const Rgb grey = {130, 130, 130};
    kivo_test::DecodedJpeg j = Encode();
    // The sample points lie four pixels inside their quarter, away from the edges where subsampled
    // chroma and JPEG blocks mix neighbouring colours.
    ExpectColour(j, 12, 12, {255, 0, 0}, "red quarter");
    ExpectColour(j, 20, 12, {0, 0, 255}, "blue quarter");
    // Alpha 0x80 is 128 of 255, so 130 * (255 - 128) / 255 leaves about 65 of the grey.
    ExpectColour(j, 12, 20, {65, 65, 65}, "half-transparent black over grey");
    ExpectColour(j, 20, 20, grey, "transparent quarter");
    ExpectColour(j, 44, 44, {255, 0, 0}, "the other byte order's red");
    ExpectColour(j, 30, 50, grey, "outside every region");

    // Detached it is gone; attached hidden it stays off the picture.
    const MkChn chn = {MK_MOD_VENC, 0, kVenc};
    // Detaching ends the link to the channel but keeps the region and its bitmap; region 1 is
    // attached again below without a new SetBitMap.
    ASSERT_EQ(0, RK_MPI_RGN_DetachFromChn(0, &chn));
    ASSERT_EQ(0, RK_MPI_RGN_DetachFromChn(1, &chn));
    ASSERT_EQ(0, Attach(1, 40, 40, 0));
    j = Encode();
    ExpectColour(j, 12, 12, grey, "detached");
    ExpectColour(j, 44, 44, grey, "hidden");

    const mk::RgnRegion r = mk::RgnState(0);
    EXPECT_TRUE(r.exists);
    EXPECT_EQ(16u, r.bitmapWidth);
    // Still the red word, although the caller's vector was zeroed after SetBitMap: the region
    // reads from its own copy.
    EXPECT_EQ(0xFF0000FFu, r.pixels.at(0));
    EXPECT_TRUE(r.attachments.empty());
    // A hidden region still counts as attached; only its show flag is 0.
    ASSERT_EQ(1u, mk::RgnState(1).attachments.size());
    EXPECT_EQ(kVenc, mk::RgnState(1).attachments[0].chn.chnId);
    EXPECT_EQ(0, mk::RgnState(1).attachments[0].attr.show);
}

TEST_F(Regions, WrongRegionsAndOrdersGiveCodes) {
    // A 96 x 48 picture leaves an 80 x 32 canvas exactly 16 pixels of room each way: 16 + 80 = 96
    // and 16 + 32 = 48. So place 16 must be accepted and 17 refused, while the fixture's 64 wide
    // channel can't hold the canvas at all.
    MkVencChnAttr wide = {};
    wide.venc.codec = MK_CODEC_JPEG;
    wide.venc.picWidth = wide.venc.virWidth = 96;
    wide.venc.picHeight = wide.venc.virHeight = 48;
    ASSERT_EQ(0, RK_MPI_VENC_CreateChn(kVenc + 1, &wide));
    std::vector<uint32_t> pixels(80 * 32, 0xFF00FFFFu);
    const MkRgnAttr argb = {MK_RGN_OVERLAY, MK_FMT_ARGB8888, {80, 32}, 0};
    const MkRgnAttr nv12 = {MK_RGN_OVERLAY, MK_FMT_YUV420SP, {80, 32}, 0};
    // Differs from argb only in its type, so the refusal can have no other cause.
    const MkRgnAttr cover = {1, MK_FMT_ARGB8888, {80, 32}, 0};
    const MkRgnAttr huge = {MK_RGN_OVERLAY, MK_FMT_ARGB8888, {8192, 32}, 0};
    const MkRgnBitmap fits = {MK_FMT_ARGB8888, 80, 32, pixels.data()};
    // Claims 81 * 32 = 2592 pixels while the vector holds 2560, so the width has to be refused
    // before any pixel is read.
    const MkRgnBitmap wider = {MK_FMT_ARGB8888, 81, 32, pixels.data()};
    const MkRgnBitmap otherOrder = {MK_FMT_ABGR8888, 80, 32, pixels.data()};
    const MkRgnBitmap noData = {MK_FMT_ARGB8888, 80, 32, nullptr};
    const MkChn small = {MK_MOD_VENC, 0, kVenc}, big = {MK_MOD_VENC, 0, kVenc + 1},
                unknown = {MK_MOD_VENC, 0, kVenc + 2}, vpss = {MK_MOD_VPSS, 0, 0};
    // Uses handle 100 throughout, the one region the table creates, and changes only the target
    // and the place.
    auto attach = [](const MkChn& chn, int32_t x, int32_t y) {
        MkRgnChnAttr a = {1, MK_RGN_OVERLAY, x, y, 128, 128, 0};
        return RK_MPI_RGN_AttachToChn(100, &chn, &a);
    };
    // The order of the rows matters. Handle 100 must still be free when "create" runs, which also
    // shows that the refused creates left nothing behind. In the same way, "detach never attached"
    // follows the refused attaches and shows that none of them took hold. A region must be
    // detached before it can be destroyed.
    RunSteps({
        {"format the kit does not overlay", [&] { return RK_MPI_RGN_Create(100, &nv12); }, RgnErr(MK_EN_NOT_SUPPORT)},
        {"not an overlay", [&] { return RK_MPI_RGN_Create(100, &cover); }, RgnErr(MK_EN_NOT_SUPPORT)},
        {"canvas too large", [&] { return RK_MPI_RGN_Create(100, &huge); }, RgnErr(MK_EN_ILLEGAL_PARAM)},
        {"handle out of range", [&] { return RK_MPI_RGN_Create(-1, &argb); }, RgnErr(MK_EN_ILLEGAL_PARAM)},
        {"no record", [&] { return RK_MPI_RGN_Create(100, nullptr); }, RgnErr(MK_EN_NULL_PTR)},
        {"bitmap before create", [&] { return RK_MPI_RGN_SetBitMap(100, &fits); }, RgnErr(MK_EN_UNEXIST)},
        {"create", [&] { return RK_MPI_RGN_Create(100, &argb); }, 0},
        {"create twice", [&] { return RK_MPI_RGN_Create(100, &argb); }, RgnErr(MK_EN_EXIST)},
        {"bitmap wider than the canvas", [&] { return RK_MPI_RGN_SetBitMap(100, &wider); },
         RgnErr(MK_EN_ILLEGAL_PARAM)},
        {"bitmap of another byte order", [&] { return RK_MPI_RGN_SetBitMap(100, &otherOrder); },
         RgnErr(MK_EN_ILLEGAL_PARAM)},
        {"bitmap without pixels", [&] { return RK_MPI_RGN_SetBitMap(100, &noData); }, RgnErr(MK_EN_NULL_PTR)},
        {"bitmap", [&] { return RK_MPI_RGN_SetBitMap(100, &fits); }, 0},
        {"attach to VPSS", [&] { return attach(vpss, 0, 0); }, RgnErr(MK_EN_NOT_SUPPORT)},
        {"attach to a channel never made", [&] { return attach(unknown, 0, 0); }, RgnErr(MK_EN_INVALID_CHNID)},
        {"canvas wider than the picture", [&] { return attach(small, 0, 0); }, RgnErr(MK_EN_ILLEGAL_PARAM)},
        {"canvas one past the right edge", [&] { return attach(big, 17, 0); }, RgnErr(MK_EN_ILLEGAL_PARAM)},
        {"canvas one past the bottom", [&] { return attach(big, 0, 17); }, RgnErr(MK_EN_ILLEGAL_PARAM)},
        {"negative place", [&] { return attach(big, -2, 0); }, RgnErr(MK_EN_ILLEGAL_PARAM)},
        {"detach never attached", [&] { return RK_MPI_RGN_DetachFromChn(100, &big); }, RgnErr(MK_EN_ILLEGAL_PARAM)},
        {"attach where the canvas just fits", [&] { return attach(big, 16, 16); }, 0},
        {"attach to the same channel twice", [&] { return attach(big, 0, 0); }, RgnErr(MK_EN_EXIST)},
        {"destroy while attached", [&] { return RK_MPI_RGN_Destroy(100); }, RgnErr(MK_EN_NOT_PERM)},
        {"detach", [&] { return RK_MPI_RGN_DetachFromChn(100, &big); }, 0},
        {"destroy", [&] { return RK_MPI_RGN_Destroy(100); }, 0},
        {"destroy twice", [&] { return RK_MPI_RGN_Destroy(100); }, RgnErr(MK_EN_UNEXIST)},
    });
    EXPECT_EQ(0, mk::Leaks().regions);
    // Left undestroyed on purpose so that the count has something to show; the Reset in TearDown
    // clears it.
    ASSERT_EQ(0, RK_MPI_RGN_Create(7, &argb));
    EXPECT_EQ(1, mk::Leaks().regions) << "a region not destroyed is counted";
}

// ---- VO ----------------------------------------------------------------------

constexpr int kLayer = 0, kDev = 0;

// Fields not named here stay zero. The window is opaque, and its place and size are in layer
// coordinates.
MkVoChnAttr Window(int32_t x, int32_t y, uint32_t w, uint32_t h, int32_t rotation = MK_VO_ROTATION_0) {
    MkVoChnAttr a = {};
    a.rect = {x, y, w, h};
    a.fgAlpha = 255;
    a.rotation = rotation;
    return a;
}

// Only resets the kit. The display isn't opened in SetUp because the test of the order needs to
// start from a closed one; other tests call Open.
class Display : public ::testing::Test {
protected:
    void SetUp() override { mk::Reset(); }
    void TearDown() override { mk::Reset(); }

    // Brings the display up in the order the kit enforces: bind, public attributes, device, layer
    // attributes, layer. The layer has to be bound before it takes attributes, and its device
    // enabled before the layer can be. Channels are left to the test.
    void Open(uint32_t w, uint32_t h) {
        ASSERT_EQ(0, RK_MPI_VO_BindLayer(kLayer, kDev, MK_VO_LAYER_MODE_VIDEO));
        const MkVoPubAttr pub = {0, MK_VO_INTF_MIPI, MK_VO_OUTPUT_USER};
        ASSERT_EQ(0, RK_MPI_VO_SetPubAttr(kDev, &pub));
        ASSERT_EQ(0, RK_MPI_VO_Enable(kDev));
        const MkVoLayerAttr layer = {{0, 0, w, h}, {w, h}, 30, MK_FMT_YUV420SP, 3};
        ASSERT_EQ(0, RK_MPI_VO_SetLayerAttr(kLayer, &layer));
        ASSERT_EQ(0, RK_MPI_VO_EnableLayer(kLayer));
    }
};

TEST_F(Display, TheOrderADisplayNeedsIsChecked) {
    const MkVoPubAttr pub = {0, MK_VO_INTF_MIPI, MK_VO_OUTPUT_USER};
    const MkVoLayerAttr layer = {{0, 0, 1080, 1920}, {1080, 1920}, 30, MK_FMT_YUV420SP, 3};
    const MkVoLayerAttr empty = {{0, 0, 0, 0}, {0, 0}, 30, MK_FMT_YUV420SP, 3};
    const MkVoChnAttr top = Window(0, 0, 1080, 960, MK_VO_ROTATION_270);
    // Ends at 960 + 960 = 1920, exactly the layer's height, so it fits. The next two windows are
    // one pixel too far: 961 + 960 = 1921 down, and 1 + 1080 = 1081 across.
    const MkVoChnAttr bottom = Window(0, 960, 1080, 960, MK_VO_ROTATION_270);
    const MkVoChnAttr tooLow = Window(0, 961, 1080, 960);
    const MkVoChnAttr tooWide = Window(1, 0, 1080, 960);
    // The window itself fits easily, so only the rotation can be what is refused.
    const MkVoChnAttr badRotation = Window(0, 0, 100, 100, 4);
    MkVoChnAttr out = {};
    // The codes follow a pattern: something never set gives NOT_CONFIG, a layer or device that is
    // still off gives NOTREADY, and a change to something in use gives NOT_PERM. Shutting down
    // goes the opposite way to opening: channel, layer, device, then the bind. Channel 1 has
    // attributes but was never enabled, so it doesn't keep the layer from being disabled.
    RunSteps({
        {"layer attributes before the bind", [&] { return RK_MPI_VO_SetLayerAttr(kLayer, &layer); },
         VoErr(MK_EN_NOT_CONFIG)},
        {"device without public attributes", [] { return RK_MPI_VO_Enable(kDev); }, VoErr(MK_EN_NOT_CONFIG)},
        {"bind", [] { return RK_MPI_VO_BindLayer(kLayer, kDev, MK_VO_LAYER_MODE_VIDEO); }, 0},
        {"bind twice", [] { return RK_MPI_VO_BindLayer(kLayer, kDev, MK_VO_LAYER_MODE_VIDEO); }, VoErr(MK_EN_EXIST)},
        {"layer without attributes", [] { return RK_MPI_VO_EnableLayer(kLayer); }, VoErr(MK_EN_NOT_CONFIG)},
        {"empty layer", [&] { return RK_MPI_VO_SetLayerAttr(kLayer, &empty); }, VoErr(MK_EN_ILLEGAL_PARAM)},
        {"layer attributes", [&] { return RK_MPI_VO_SetLayerAttr(kLayer, &layer); }, 0},
        {"splice mode 7", [] { return RK_MPI_VO_SetLayerSpliceMode(kLayer, 7); }, VoErr(MK_EN_ILLEGAL_PARAM)},
        {"splice mode on", [] { return RK_MPI_VO_SetLayerSpliceMode(kLayer, MK_VO_SPLICE_ON); }, 0},
        {"layer on a disabled device", [] { return RK_MPI_VO_EnableLayer(kLayer); }, VoErr(MK_EN_NOTREADY)},
        {"public attributes", [&] { return RK_MPI_VO_SetPubAttr(kDev, &pub); }, 0},
        {"device", [] { return RK_MPI_VO_Enable(kDev); }, 0},
        {"public attributes of an enabled device", [&] { return RK_MPI_VO_SetPubAttr(kDev, &pub); },
         VoErr(MK_EN_NOT_PERM)},
        {"channel before its layer", [&] { return RK_MPI_VO_SetChnAttr(kLayer, 0, &top); }, VoErr(MK_EN_NOTREADY)},
        {"layer", [] { return RK_MPI_VO_EnableLayer(kLayer); }, 0},
        {"splice mode of an enabled layer", [] { return RK_MPI_VO_SetLayerSpliceMode(kLayer, MK_VO_SPLICE_OFF); },
         VoErr(MK_EN_NOT_PERM)},
        {"channel attributes never set", [&] { return RK_MPI_VO_GetChnAttr(kLayer, 0, &out); },
         VoErr(MK_EN_NOT_CONFIG)},
        {"enable a channel never set", [] { return RK_MPI_VO_EnableChn(kLayer, 0); }, VoErr(MK_EN_NOT_CONFIG)},
        {"window past the bottom", [&] { return RK_MPI_VO_SetChnAttr(kLayer, 1, &tooLow); },
         VoErr(MK_EN_ILLEGAL_PARAM)},
        {"window past the right edge", [&] { return RK_MPI_VO_SetChnAttr(kLayer, 1, &tooWide); },
         VoErr(MK_EN_ILLEGAL_PARAM)},
        {"rotation 4", [&] { return RK_MPI_VO_SetChnAttr(kLayer, 1, &badRotation); }, VoErr(MK_EN_ILLEGAL_PARAM)},
        {"channel 64", [&] { return RK_MPI_VO_SetChnAttr(kLayer, 64, &top); }, VoErr(MK_EN_INVALID_CHNID)},
        {"top window", [&] { return RK_MPI_VO_SetChnAttr(kLayer, 0, &top); }, 0},
        {"bottom window", [&] { return RK_MPI_VO_SetChnAttr(kLayer, 1, &bottom); }, 0},
        {"show before enable", [] { return RK_MPI_VO_ShowChn(kLayer, 0); }, VoErr(MK_EN_UNEXIST)},
        {"enable 0", [] { return RK_MPI_VO_EnableChn(kLayer, 0); }, 0},
        {"enable 0 twice", [] { return RK_MPI_VO_EnableChn(kLayer, 0); }, VoErr(MK_EN_EXIST)},
        {"resume a running composer", [] { return RK_MPI_VO_ResumeComposer(kLayer); }, VoErr(MK_EN_NOT_PERM)},
        {"disable the layer under an enabled channel", [] { return RK_MPI_VO_DisableLayer(kLayer); },
         VoErr(MK_EN_NOT_PERM)},
        {"disable the device under an enabled layer", [] { return RK_MPI_VO_Disable(kDev); }, VoErr(MK_EN_NOT_PERM)},
        {"unbind an enabled layer", [] { return RK_MPI_VO_UnBindLayer(kLayer, kDev); }, VoErr(MK_EN_NOT_PERM)},
        {"disable 0", [] { return RK_MPI_VO_DisableChn(kLayer, 0); }, 0},
        {"disable 1 never enabled", [] { return RK_MPI_VO_DisableChn(kLayer, 1); }, VoErr(MK_EN_UNEXIST)},
        {"layer off", [] { return RK_MPI_VO_DisableLayer(kLayer); }, 0},
        {"pause a disabled layer", [] { return RK_MPI_VO_PauseComposer(kLayer); }, VoErr(MK_EN_NOTREADY)},
        {"device off", [] { return RK_MPI_VO_Disable(kDev); }, 0},
        {"unbind from another device", [] { return RK_MPI_VO_UnBindLayer(kLayer, kDev + 1); }, VoErr(MK_EN_UNEXIST)},
        {"unbind", [] { return RK_MPI_VO_UnBindLayer(kLayer, kDev); }, 0},
        {"close", [] { return RK_MPI_VO_Close(); }, 0},
    });
    EXPECT_FALSE(mk::VoLayerState(kLayer).bound);
    // Channel 1 is the one to ask about: the table set its attributes and has no step that takes
    // them back on their own.
    EXPECT_FALSE(mk::VoChannelState(kLayer, 1).configured) << "closed: nothing kept";
}

TEST_F(Display, ChannelsKeepTheirAttributesAndCountTheFramesTheyShow) {
    Open(1080, 1920);
    const MkVoChnAttr top = Window(0, 0, 1080, 960, MK_VO_ROTATION_270);
    ASSERT_EQ(0, RK_MPI_VO_SetChnAttr(kLayer, 0, &top));
    ASSERT_EQ(0, RK_MPI_VO_EnableChn(kLayer, 0));
    MkVoChnAttr got = {};
    ASSERT_EQ(0, RK_MPI_VO_GetChnAttr(kLayer, 0, &got));
    // Compares the whole record byte by byte, so fields that Window left at zero must come back as
    // zero too.
    EXPECT_EQ(0, std::memcmp(&top, &got, sizeof(got)));
    const mk::VoLayer layer = mk::VoLayerState(kLayer);
    EXPECT_TRUE(layer.deviceEnabled);
    EXPECT_EQ(static_cast<uint32_t>(MK_VO_INTF_MIPI), layer.pubAttr.intfType);
    EXPECT_EQ(1920u, layer.attr.imageSize.height);

    // A JPEG decoded, scaled by a group and bound to channels 0 and 1 (1 never set up).
    MkVdecChnAttr dec = {MK_CODEC_JPEG, MK_VDEC_MODE_FRAME, 320, 240, 1 << 20, 3, MK_FMT_YUV420SP};
    ASSERT_EQ(0, RK_MPI_VDEC_CreateChn(0, &dec));
    ASSERT_EQ(0, RK_MPI_VDEC_StartRecvStream(0));
    MkVpssGrpAttr g = {4096, 4096, MK_FMT_YUV420SP, {-1, -1}, 0};
    ASSERT_EQ(0, RK_MPI_VPSS_CreateGrp(0, &g));
    for (int c = 0; c < 2; ++c) {
        // The first 0 after the frame rates is the depth: no frames are kept for the user, and
        // they leave the group only through the binds.
        MkVpssChnAttr a = {MK_VPSS_CHN_MODE_USER, 1080, 960, MK_FMT_YUV420SP, {-1, -1}, 0, 0, 0, 0};
        ASSERT_EQ(0, RK_MPI_VPSS_SetChnAttr(0, c, &a));
        ASSERT_EQ(0, RK_MPI_VPSS_EnableChn(0, c));
    }
    ASSERT_EQ(0, RK_MPI_VPSS_StartGrp(0));
    // grp and out0 hold the same numbers. As the target of a bind the record means the group's
    // input, as the source it means output channel 0.
    const MkChn vdec = {MK_MOD_VDEC, 0, 0}, grp = {MK_MOD_VPSS, 0, 0}, out0 = {MK_MOD_VPSS, 0, 0},
                out1 = {MK_MOD_VPSS, 0, 1}, vo0 = {MK_MOD_VO, kLayer, 0}, vo1 = {MK_MOD_VO, kLayer, 1};
    ASSERT_EQ(0, RK_MPI_SYS_Bind(&vdec, &grp));
    ASSERT_EQ(0, RK_MPI_SYS_Bind(&out0, &vo0));
    // This bind succeeds although channel 1 of the layer has no attributes and isn't enabled; its
    // frames are then counted as dropped.
    ASSERT_EQ(0, RK_MPI_SYS_Bind(&out1, &vo1));
    const std::vector<uint8_t> jpeg = kivo_test::MakeTestJpeg(320, 240);
    MB_BLK blk = MB_INVALID_HANDLE;
    ASSERT_EQ(0, RK_MPI_SYS_MmzAlloc(&blk, nullptr, nullptr, static_cast<uint32_t>(jpeg.size())));
    std::memcpy(RK_MPI_MB_Handle2VirAddr(blk), jpeg.data(), jpeg.size());
    // Sends the same block each time, so one call puts one more frame on its way to both display
    // channels.
    auto send = [&] {
        MkVdecStream s = {blk, static_cast<uint32_t>(jpeg.size()), 0, 0, 1, 1};
        ASSERT_EQ(0, RK_MPI_VDEC_SendStream(0, &s, 1000));
    };
    // The counts are running totals, not per step. Each step sends one frame, so shown plus
    // dropped equals the number of steps so far: "composer paused" is the fourth, 2 + 2.
    struct Expect {
        const char* what;
        std::function<void()> change;
        uint64_t shown0, dropped0;
    } steps[] = {
        {"shown", [] {}, 1, 0},
        {"hidden", [] { ASSERT_EQ(0, RK_MPI_VO_HideChn(kLayer, 0)); }, 1, 1},
        {"shown again", [] { ASSERT_EQ(0, RK_MPI_VO_ShowChn(kLayer, 0)); }, 2, 1},
        {"composer paused", [] { ASSERT_EQ(0, RK_MPI_VO_PauseComposer(kLayer)); }, 2, 2},
        {"composer resumed", [] { ASSERT_EQ(0, RK_MPI_VO_ResumeComposer(kLayer)); }, 3, 2},
        {"channel disabled", [] { ASSERT_EQ(0, RK_MPI_VO_DisableChn(kLayer, 0)); }, 3, 3},
    };
    uint64_t dropped1 = 0;
    for (const Expect& s : steps) {
        s.change();
        // The counters are read straight after this, with no wait, so the frame must have gone
        // through decoder, group and display by the time SendStream returns.
        send();
        const mk::VoChannel c0 = mk::VoChannelState(kLayer, 0);
        EXPECT_EQ(s.shown0, c0.framesShown) << s.what;
        EXPECT_EQ(s.dropped0, c0.framesDropped) << s.what;
        const mk::VoChannel c1 = mk::VoChannelState(kLayer, 1);
        EXPECT_EQ(0u, c1.framesShown) << "a channel never enabled shows nothing: " << s.what;
        EXPECT_EQ(++dropped1, c1.framesDropped) << s.what;
    }
    // Counts the pauses made; resuming doesn't take one back.
    EXPECT_EQ(1, mk::VoLayerState(kLayer).pauses);
    // The fixture doesn't know this block, so the test frees it. Channels, group and binds are
    // left to Reset.
    RK_MPI_MMZ_Free(blk);
}

}  // namespace
