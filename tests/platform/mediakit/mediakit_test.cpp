// The media-kit stand-in as its users see it: codes, records, pacing, leaks,
// real H.264 read back by ffprobe/ffmpeg, JPEG by libjpeg, PCM by sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/command_runner.h"
#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/h264_nal.h"
#include "support/kit_leaks.h"
#include "support/media_readback.h"
#include "support/temp_dir.h"

namespace {

namespace mk = kivo::mediakit;

constexpr int kDev = 8;
// Multiples of 16, so 20 by 12 macroblocks cover the picture without cropping. An NV12 frame is
// 320 * 192 * 3 / 2 = 92160 bytes.
constexpr int kW = 320, kH = 192;

#ifdef KIVO_UNDER_EMULATOR
// Lengthens the waits for encoded units and, when above 1, slows the source of the x264 test. The
// lower bounds on elapsed time need no scaling, since a slow machine only makes them easier to
// meet.
constexpr int kSlack = 4;  // emulated code runs several times slower
#else
constexpr int kSlack = 1;
#endif

// fps 0 keeps the source as it is (the environment's).
void OpenVi(int fps, int w = kW, int h = kH, uint32_t buffers = 4) {
    if (fps > 0) {
        // Replaces the whole source by a default one with this rate. A test that wants another
        // mode must therefore set it after OpenVi, as the file test does.
        mk::ViSource src;
        src.fps = fps;
        mk::SetViSource(src);
    }
    MkViDevAttr dev = {};
    // An ASSERT_ in a helper leaves only the helper. The calling test goes on and meets the
    // missing device or channel at its own next call.
    ASSERT_EQ(0, RK_MPI_VI_SetDevAttr(kDev, &dev));
    ASSERT_EQ(0, RK_MPI_VI_EnableDev(kDev));
    MkViChnAttr chn = {};
    chn.size = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    chn.pixelFormat = MK_FMT_YUV420SP;
    // The number of frames that can be held at once. With the default of 4, a caller that keeps
    // four gets no fifth until it releases one.
    chn.depth = buffers;
    chn.ispOpt.bufCount = buffers;
    ASSERT_EQ(0, RK_MPI_VI_SetChnAttr(kDev, 0, &chn));
    ASSERT_EQ(0, RK_MPI_VI_EnableChn(kDev, 0));
}

MkVencChnAttr H264Attr(int w, int h, uint32_t buffers = 5) {
    MkVencChnAttr a = {};
    a.venc.codec = MK_CODEC_H264;
    a.venc.pixelFormat = MK_FMT_YUV420SP;
    a.venc.picWidth = a.venc.virWidth = static_cast<uint32_t>(w);
    a.venc.picHeight = a.venc.virHeight = static_cast<uint32_t>(h);
    a.venc.streamBufSize = 4194304;
    // The number of packs that can be out or waiting before the encoder stalls; the buffer-full
    // test passes 2.
    a.venc.streamBufCount = buffers;
    a.venc.profile = MK_H264_PROFILE_HIGH;
    // Level 3.1 in H.264's notation of ten times the level, which ffprobe prints back as level=31.
    a.venc.h264Level = 31;
    a.venc.byFrame = 1;
    a.rc.mode = MK_RC_H264_FIXQP;
    // Far longer than any run here (60 frames at most), so an IDR comes only at the start or on
    // request, and the tests can say exactly which frames are key frames.
    a.rc.gop = 2048;
    a.rc.iQp = 28;
    a.rc.pQp = 32;
    a.rc.bQp = 30;
    a.rc.srcFrameRateNum = a.rc.dstFrameRateNum = 30;
    a.rc.srcFrameRateDen = a.rc.dstFrameRateDen = 1;
    return a;
}

void OpenVenc(int chn, const MkVencChnAttr& attr) {
    ASSERT_EQ(0, RK_MPI_VENC_CreateChn(chn, &attr));
    MkVencRecvParam recv = {-1};
    ASSERT_EQ(0, RK_MPI_VENC_StartRecvFrame(chn, &recv));
}

// One pack's bytes, released at once.
std::string TakeUnit(int chn, int timeoutMs, int32_t* type = nullptr) {
    MkVencPack pack;
    // The caller provides the storage for the pack, and the stream only points to it, so both must
    // live until the release.
    MkVencStream stream = {&pack, 1, 0};
    const int32_t r = RK_MPI_VENC_GetStream(chn, &stream, timeoutMs);
    // An ASSERT_ cannot be used in a function that returns a value. The failure is recorded
    // without stopping, and the caller gets an empty string.
    if (r != 0) {
        ADD_FAILURE() << "GetStream 0x" << std::hex << static_cast<uint32_t>(r);
        return "";
    }
    const auto* p = static_cast<const char*>(RK_MPI_MB_Handle2VirAddr(pack.mbBlk));
    // Copied before the release, after which the encoder may write into the buffer again. The data
    // starts at the pack's offset, not at the block's address.
    std::string unit(p + pack.offset, pack.len);
    if (type) *type = pack.dataType;
    EXPECT_EQ(0, RK_MPI_VENC_ReleaseStream(chn, &stream));
    return unit;
}

using kivo_test::DecodeCounter;
using kivo_test::DecodeJpeg;
using kivo_test::DecodedJpeg;
using kivo_test::NalTypes;
using kivo_test::SeiSequence;

class MediaKit : public ::testing::Test {
protected:
    // The kit's state belongs to the process, not to the fixture. Resetting on both sides keeps a
    // test that stopped halfway from leaving channels or injections to the next one.
    void SetUp() override { mk::Reset(); }
    void TearDown() override { mk::Reset(); }

    void ExpectNoLeaks() { kivo_test::ExpectNoKitLeaks(); }
};

TEST_F(MediaKit, InjectedCodesComeBackExactlyForTheirCount) {
    const struct {
        const char* call;
        std::function<int32_t()> invoke;
        int32_t code;
        int count;
    } cases[] = {
        {"RK_MPI_SYS_Init", [] { return RK_MPI_SYS_Init(); }, static_cast<int32_t>(0xA0028010u), 2},
        {"RK_MPI_VI_GetDevAttr", [] { MkViDevAttr a; return RK_MPI_VI_GetDevAttr(kDev, &a); },
         static_cast<int32_t>(0xA0088003u), 1},
        {"RK_MPI_VENC_RequestIDR", [] { return RK_MPI_VENC_RequestIDR(0, 0); }, static_cast<int32_t>(0xA0048012u), 3},
        {"RK_MPI_AI_Enable", [] { return RK_MPI_AI_Enable(0); }, static_cast<int32_t>(0xA00A8041u), 1},
        {"RK_MPI_VPSS_StartGrp", [] { return RK_MPI_VPSS_StartGrp(0); }, 7, 2},
    };
    for (const auto& c : cases) {
        // Taken before arming, whatever it is: nothing is set up here, so a call may well fail by
        // itself. The same result must return once the injections are used up.
        const int32_t normal = c.invoke();
        mk::InjectResult(c.call, c.code, c.count);
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(c.code, c.invoke()) << c.call << " call " << i;
        EXPECT_EQ(normal, c.invoke()) << c.call << " after its injections";
    }
    // kAlways has no count to run down, so the code stays until another injection for the same
    // call replaces it; a count of 0 disarms it.
    mk::InjectResult("RK_MPI_SYS_Init", -5, mk::kAlways);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(-5, RK_MPI_SYS_Init());
    mk::InjectResult("RK_MPI_SYS_Init", 0, 0);  // disarmed
    EXPECT_EQ(0, RK_MPI_SYS_Init());
    // The log records every call with its result, the injected ones too.
    const auto log = mk::CallLog("RK_MPI_VENC_RequestIDR");
    // One normal call, three injected and one normal again make five. Entry 1 is thus the first
    // injected one.
    ASSERT_EQ(5u, log.size());
    EXPECT_EQ(static_cast<int32_t>(0xA0048012u), log[1].result);
    EXPECT_LE(log[0].startUs, log[0].endUs);
}

TEST_F(MediaKit, IdsTakenAndThingsNeverSetUpGiveCodesNotCrashes) {
    // Channel 3 stays open, so that the release and send cases below fail for their unknown stream
    // or block and not for a missing channel.
    OpenVenc(3, H264Attr(kW, kH));
    MkVencChnAttr attr = H264Attr(kW, kH);
    EXPECT_EQ(static_cast<int32_t>(0xA0048004u), RK_MPI_VENC_CreateChn(3, &attr));
    MkVpssGrpAttr grp = {};
    ASSERT_EQ(0, RK_MPI_VPSS_CreateGrp(64, &grp));
    EXPECT_EQ(static_cast<int32_t>(0xA0068004u), RK_MPI_VPSS_CreateGrp(64, &grp));

    rkVIDEO_FRAME_INFO_S bogus = {};
    // A readable address that is no block, like stackByte below. The kit has to look a handle up
    // among its own blocks before using it.
    bogus.mbBlk = &bogus;  // not a block of the kit
    int stackByte = 0;
    MkVencPack pack = {};
    pack.mbBlk = &stackByte;
    MkVencStream stream = {&pack, 1, 0};
    MkAudioFrame af = {};
    af.mbBlk = &stackByte;
    const MkChn a = {MK_MOD_VI, kDev, 0}, b = {MK_MOD_VPSS, 0, 0};
    const struct {
        const char* what;
        std::function<int32_t()> invoke;
    } cases[] = {
        {"VI release unknown frame", [&] { return RK_MPI_VI_ReleaseChnFrame(kDev, 0, &bogus); }},
        {"VI disable channel never enabled", [] { return RK_MPI_VI_DisableChn(kDev, 1); }},
        {"VI disable device never enabled", [] { return RK_MPI_VI_DisableDev(2); }},
        {"VI frame of disabled channel", [&] { return RK_MPI_VI_GetChnFrame(kDev, 0, &bogus, 0); }},
        {"VENC destroy unknown", [] { return RK_MPI_VENC_DestroyChn(9); }},
        {"VENC release unknown stream", [&] { return RK_MPI_VENC_ReleaseStream(3, &stream); }},
        {"VENC send unknown block", [&] { return RK_MPI_VENC_SendFrame(3, &bogus, 0); }},
        {"MB release unknown", [&] { return RK_MPI_MB_ReleaseMB(&stackByte); }},
        {"MB destroy unknown pool", [] { return RK_MPI_MB_DestroyPool(77); }},
        {"AI release unknown frame", [&] { return RK_MPI_AI_ReleaseFrame(0, 0, &af, nullptr); }},
        {"AI disable never enabled", [] { return RK_MPI_AI_Disable(0); }},
        {"AO send on disabled device", [&] { return RK_MPI_AO_SendFrame(0, 0, &af, 0); }},
        {"VPSS destroy unknown", [] { return RK_MPI_VPSS_DestroyGrp(5); }},
        {"SYS unbind never bound", [&] { return RK_MPI_SYS_UnBind(&a, &b); }},
    };
    // Only a non-zero result is asked for, not a particular code.
    for (const auto& c : cases) EXPECT_NE(0, c.invoke()) << c.what;
    EXPECT_EQ(nullptr, RK_MPI_MB_Handle2VirAddr(&stackByte));
    EXPECT_EQ(0, RK_MPI_VENC_DestroyChn(3));
    ExpectNoLeaks();
}

TEST_F(MediaKit, ViDeviceStaysConfiguredAndEnabledAcrossDisable) {
    MkViDevAttr attr = {};
    EXPECT_EQ(static_cast<int32_t>(0xA0088007u), RK_MPI_VI_GetDevAttr(kDev, &attr));
    // This call answers 0 for an enabled device, so anything else means not enabled.
    EXPECT_NE(0, RK_MPI_VI_GetDevIsEnable(kDev));
    OpenVi(30);
    EXPECT_EQ(0, RK_MPI_VI_DisableChn(kDev, 0));
    EXPECT_EQ(0, RK_MPI_VI_DisableDev(kDev));
    EXPECT_EQ(0, RK_MPI_VI_GetDevAttr(kDev, &attr));
    // Disabling succeeds and yet the device still reads as enabled with its attributes kept. Code
    // that opens the device again must cope with finding it so.
    EXPECT_EQ(0, RK_MPI_VI_GetDevIsEnable(kDev));
    MkViDevBindPipe bind = {8, {8}};
    EXPECT_EQ(0, RK_MPI_VI_SetDevBindPipe(kDev, &bind));
    MkViDevBindPipe seen = {};
    // LastRecord copies out the structure passed to the latest call of that name, so the variable
    // must have that call's own type.
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VI_SetDevBindPipe", &seen));
    EXPECT_EQ(8u, seen.pipeCount);
    EXPECT_EQ(8, seen.pipeIds[0]);
    EXPECT_EQ(0, RK_MPI_SYS_Exit());
    EXPECT_EQ(0, RK_MPI_VI_GetDevIsEnable(kDev)) << "SYS_Exit only records";
}

TEST_F(MediaKit, ViFramesArePacedCountedAndDrawnWithTheirCounter) {
    // Before the channel opens: a frame is stamped with the time it fell due,
    // which a late-scheduled test may read only after that time.
    uint64_t before = mk::NowUs();
    OpenVi(100);
    std::vector<rkVIDEO_FRAME_INFO_S> frames(4);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(0, RK_MPI_VI_GetChnFrame(kDev, 0, &frames[i], 1000));
        const auto* luma = static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(frames[i].mbBlk));
        ASSERT_NE(nullptr, luma);
        // The drawn counter is compared with the low 16 bits of the sequence number. Rows are
        // virWidth apart, which may be more than the visible width.
        EXPECT_EQ(frames[i].sequence & 0xFFFF, DecodeCounter(luma, kW, kH, static_cast<int>(frames[i].virWidth)));
        EXPECT_GE(frames[i].pts, before);
        EXPECT_LE(frames[i].pts, mk::NowUs());
        if (i > 0) {
            EXPECT_GT(frames[i].pts, frames[i - 1].pts);
        }
    }
    EXPECT_EQ(kW, static_cast<int>(frames[0].width));
    EXPECT_EQ(4, mk::Leaks().viFrames);
    // All four capture buffers are held: nothing more comes, what is made is dropped.
    rkVIDEO_FRAME_INFO_S more;
    // Sixty milliseconds at 100 frames a second cover about six due frames. None finds a free
    // buffer, so the wait times out and the drop count rises.
    EXPECT_EQ(static_cast<int32_t>(0xA008800Eu), RK_MPI_VI_GetChnFrame(kDev, 0, &more, 60));
    EXPECT_GE(mk::ViStats(kDev, 0).dropped, 1u);
    for (auto& f : frames) EXPECT_EQ(0, RK_MPI_VI_ReleaseChnFrame(kDev, 0, &f));
    EXPECT_NE(0, RK_MPI_VI_ReleaseChnFrame(kDev, 0, &frames[0])) << "a second release";
    ASSERT_EQ(0, RK_MPI_VI_GetChnFrame(kDev, 0, &more, 1000));
    // The numbering runs on through the dropped frames and does not start again after the
    // releases.
    EXPECT_GT(more.sequence, frames[3].sequence);
    EXPECT_EQ(0, RK_MPI_VI_ReleaseChnFrame(kDev, 0, &more));

    // A timetable of 10 ms: 30 frames take about 300 ms.
    before = mk::NowUs();
    rkVIDEO_FRAME_INFO_S f;
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(0, RK_MPI_VI_GetChnFrame(kDev, 0, &f, 1000));
        ASSERT_EQ(0, RK_MPI_VI_ReleaseChnFrame(kDev, 0, &f));
    }
    // The bound is below 300 ms because a frame may already be due when the clock is read.
    EXPECT_GE(mk::NowUs() - before, 250000u);
    ExpectNoLeaks();
}

TEST_F(MediaKit, ViWithoutAMatchingSignalTimesOut) {
    const struct {
        const char* what;
        mk::ViSource source;
    } cases[] = {
        {"no signal", [] { mk::ViSource s; s.mode = mk::ViMode::kNoSignal; return s; }()},
        {"other size", [] { mk::ViSource s; s.signalWidth = 1920; s.signalHeight = 1080; return s; }()},
        {"stall", [] { mk::ViSource s; s.mode = mk::ViMode::kStall; s.stallMs = 150; return s; }()},
    };
    OpenVi(100);
    for (const auto& c : cases) {
        // The source changes under an open channel. A frame left from the earlier source must not
        // be handed out, or the call would return 0 instead of timing out.
        mk::SetViSource(c.source);
        rkVIDEO_FRAME_INFO_S f;
        const uint64_t start = mk::NowUs();
        EXPECT_EQ(static_cast<int32_t>(0xA008800Eu), RK_MPI_VI_GetChnFrame(kDev, 0, &f, 50)) << c.what;
        const uint64_t took = mk::NowUs() - start;
        // The stall of 150 ms outlasts the 50 ms time-out, because it blocks the call itself. The
        // other two sources let the call return at its time-out. Each bound leaves a few
        // milliseconds for clock rounding.
        EXPECT_GE(took, c.source.mode == mk::ViMode::kStall ? 140000u : 45000u) << c.what;
    }
    mk::SetViSource(mk::ViSource());
    rkVIDEO_FRAME_INFO_S f;
    ASSERT_EQ(0, RK_MPI_VI_GetChnFrame(kDev, 0, &f, 1000)) << "signal back";
    EXPECT_EQ(0, RK_MPI_VI_ReleaseChnFrame(kDev, 0, &f));
}

TEST_F(MediaKit, ViFileModeLoopsTheFramesOfAFile) {
    kivo_test::TempDir dir;
    std::string bytes;
    // Three NV12 frames, each filled with one value: 40, 90 and 140. The last does not fit a
    // signed char, but reads back as 140 through uint8_t.
    for (int k = 0; k < 3; ++k) bytes += std::string(kW * kH * 3 / 2, static_cast<char>(40 + 50 * k));
    dir.write("loop.nv12", bytes);
    OpenVi(100);
    mk::ViSource src;
    src.mode = mk::ViMode::kFile;
    src.fps = 100;
    src.file = dir.file("loop.nv12");
    mk::SetViSource(src);
    for (int i = 0; i < 5; ++i) {
        rkVIDEO_FRAME_INFO_S f;
        ASSERT_EQ(0, RK_MPI_VI_GetChnFrame(kDev, 0, &f, 1000));
        const auto* p = static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(f.mbBlk));
        // The value follows the sequence number and not i, so a dropped frame does no harm:
        // sequence 4 gives 4 % 3 = 1 and so 90. The byte read is the first of row 96, halfway down
        // the luma plane.
        EXPECT_EQ(40 + 50 * (f.sequence % 3), p[kW * kH / 2]);
        EXPECT_EQ(0, RK_MPI_VI_ReleaseChnFrame(kDev, 0, &f));
    }
}

TEST_F(MediaKit, NullVencMakesOnePackPerFrameWithIdrsWhereAsked) {
    // Chosen before the channel is created, so that no unit comes from the default encoder.
    mk::SetVencBackend(mk::VencBackend::kNull);
    OpenVi(200);
    OpenVenc(0, H264Attr(kW, kH));
    std::vector<uint64_t> sequences;
    for (int i = 0; i < 6; ++i) {
        rkVIDEO_FRAME_INFO_S f;
        ASSERT_EQ(0, RK_MPI_VI_GetChnFrame(kDev, 0, &f, 1000));
        // The request goes in before the frame is sent, so it is this very frame that becomes the
        // IDR.
        if (i == 4) {
            ASSERT_EQ(0, RK_MPI_VENC_RequestIDR(0, 0));
        }
        ASSERT_EQ(0, RK_MPI_VENC_SendFrame(0, &f, 100));
        ASSERT_EQ(0, RK_MPI_VI_ReleaseChnFrame(kDev, 0, &f));  // the encoder keeps its own reference
        sequences.push_back(f.sequence);
        int32_t type = 0;
        const std::string au = TakeUnit(0, 1000, &type);
        const bool idr = i == 0 || i == 4;
        EXPECT_EQ(idr ? MK_VENC_PACK_IDR : MK_VENC_PACK_P, type) << i;
        // NAL types: 7 is the SPS, 8 the PPS, 6 the SEI, 5 an IDR slice and 1 an ordinary slice.
        // An IDR carries its parameter sets, so decoding can start there.
        EXPECT_EQ(idr ? std::vector<int>({7, 8, 6, 5}) : std::vector<int>({6, 1}), NalTypes(au)) << i;
        uint64_t captured = 0;
        // The SEI carries the frame's sequence number and capture time, which ties each unit to
        // the frame it was made from.
        EXPECT_EQ(static_cast<int64_t>(f.sequence), SeiSequence(au, &captured)) << i;
        EXPECT_EQ(f.pts, captured) << i;
    }
    MkVencPack pack;
    MkVencStream stream = {&pack, 1, 0};
    // Six frames gave six units and all were taken, so another wait must time out.
    EXPECT_EQ(static_cast<int32_t>(0xA004800Eu), RK_MPI_VENC_GetStream(0, &stream, 20));
    EXPECT_EQ(6u, mk::VencStats(0).encoded);
    EXPECT_EQ(2u, mk::VencStats(0).idr);
    EXPECT_EQ(0, RK_MPI_VENC_StopRecvFrame(0));
    EXPECT_EQ(0, RK_MPI_VENC_DestroyChn(0));
    EXPECT_EQ(0, RK_MPI_VI_DisableChn(kDev, 0));
    ExpectNoLeaks();
}

TEST_F(MediaKit, VencStallsWithAllStreamBuffersOutAndReportsBufferFull) {
    mk::SetVencBackend(mk::VencBackend::kNull);
    // Eight capture buffers, because the encoder keeps references to the frames in its queue; with
    // too few, capture would run dry before the encoder refuses anything.
    OpenVi(200, kW, kH, 8);
    OpenVenc(1, H264Attr(kW, kH, 2));
    // Sized at once and never grown, since the streams keep pointers to its elements.
    std::vector<MkVencPack> packs(2);
    std::vector<MkVencStream> streams;
    int32_t last = 0;
    int accepted = 0;
    for (int i = 0; i < 6 && last == 0; ++i) {
        rkVIDEO_FRAME_INFO_S f;
        ASSERT_EQ(0, RK_MPI_VI_GetChnFrame(kDev, 0, &f, 1000));
        last = RK_MPI_VENC_SendFrame(1, &f, 300);
        if (last == 0) ++accepted;
        // Released after a refusal too: a frame that was not taken is still the caller's, and an
        // accepted one has the encoder's own reference.
        ASSERT_EQ(0, RK_MPI_VI_ReleaseChnFrame(kDev, 0, &f));
    }
    // Two packs made (both buffers), two frames queued, the fifth refused.
    EXPECT_EQ(static_cast<int32_t>(0xA004800Fu), last);
    EXPECT_EQ(4, accepted);
    for (auto& p : packs) {
        streams.push_back({&p, 1, 0});
        ASSERT_EQ(0, RK_MPI_VENC_GetStream(1, &streams.back(), 1000));
    }
    EXPECT_EQ(2, mk::Leaks().streams);
    EXPECT_EQ(2u, mk::VencStats(1).encoded) << "no third pack while both buffers are out";
    // Giving both buffers back lets the two queued frames be encoded. The next two units are
    // those, which brings the count to 4.
    for (auto& s : streams) EXPECT_EQ(0, RK_MPI_VENC_ReleaseStream(1, &s));
    TakeUnit(1, 1000);
    TakeUnit(1, 1000);
    EXPECT_EQ(4u, mk::VencStats(1).encoded);
    EXPECT_EQ(0, RK_MPI_VENC_DestroyChn(1));
    EXPECT_EQ(0, RK_MPI_VI_DisableChn(kDev, 0));
    ExpectNoLeaks();
}

TEST_F(MediaKit, GetStreamWakesOnANewPack) {
    mk::SetVencBackend(mk::VencBackend::kNull);
    OpenVi(200);
    OpenVenc(0, H264Attr(kW, kH));
    // The delay lets the main thread block in GetStream first, so the pack has to wake a waiting
    // caller and is not simply found ready.
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        rkVIDEO_FRAME_INFO_S f;
        ASSERT_EQ(0, RK_MPI_VI_GetChnFrame(kDev, 0, &f, 1000));
        EXPECT_EQ(0, RK_MPI_VENC_SendFrame(0, &f, 100));
        EXPECT_EQ(0, RK_MPI_VI_ReleaseChnFrame(kDev, 0, &f));
    });
    // The wait has no limit, so only the arrival of a pack can end it with data.
    EXPECT_FALSE(TakeUnit(0, -1).empty());
    sender.join();
    // Destroying the channel releases a caller blocked without limit.
    std::thread waiter([] {
        MkVencPack pack;
        MkVencStream stream = {&pack, 1, 0};
        EXPECT_NE(0, RK_MPI_VENC_GetStream(0, &stream, -1));
    });
    // Gives the waiter time to block before the channel goes. The join comes after the
    // destruction, since nothing else would end that wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, RK_MPI_VENC_DestroyChn(0));
    waiter.join();
}

// 60 frames through x264, read back by tools that are not ours.
TEST_F(MediaKit, X264UnitsAreHighProfileH264WithTheCountersDrawn) {
    kivo_test::TempDir dir;
    constexpr int kFrames = 60, kIdrAt = 30;
    // Slow enough for x264 (emulated too) to keep up: no frame is dropped.
    OpenVenc(0, H264Attr(kW, kH));
    // Opened after the encoder, because frames fall due from the moment the channel is enabled,
    // and those missed while the encoder starts would be dropped.
    OpenVi(kSlack > 1 ? 10 : 30, kW, kH, 8);  // eight frames of slack for a busy machine
    std::string file;
    std::vector<int> types;
    for (int i = 0; i < kFrames; ++i) {
        rkVIDEO_FRAME_INFO_S f;
        ASSERT_EQ(0, RK_MPI_VI_GetChnFrame(kDev, 0, &f, 1000));
        // Dropped frames use up numbers as well, so a gap shows here at once.
        ASSERT_EQ(static_cast<uint64_t>(i), f.sequence) << "a frame was dropped";
        if (i == kIdrAt) {
            ASSERT_EQ(0, RK_MPI_VENC_RequestIDR(0, 0));
        }
        ASSERT_EQ(0, RK_MPI_VENC_SendFrame(0, &f, -1));
        ASSERT_EQ(0, RK_MPI_VI_ReleaseChnFrame(kDev, 0, &f));
        int32_t type = 0;
        const std::string au = TakeUnit(0, 5000 * kSlack, &type);
        types.push_back(type);
        EXPECT_EQ(static_cast<int64_t>(f.sequence), SeiSequence(au));
        const std::vector<int> nals = NalTypes(au);
        // The first slice, ordinary or IDR. The searches below stop at it and return it when they
        // find nothing, so parameter sets behind the slice do not count.
        const auto slice = std::find_if(nals.begin(), nals.end(), [](int t) { return t == 1 || t == 5; });
        const bool parameterSets = std::find(nals.begin(), slice, 7) != slice && std::find(nals.begin(), slice, 8) != slice;
        EXPECT_EQ(type == MK_VENC_PACK_IDR, parameterSets) << "SPS and PPS ahead of each IDR only, frame " << i;
        // The test against begin() avoids stepping before the first element; -1 matches no NAL
        // type, so a unit that starts with its slice fails.
        EXPECT_EQ(6, slice == nals.begin() ? -1 : *(slice - 1)) << "our SEI right before the slice, frame " << i;
        if (i == 0) {
            // PPS: ids 0 and 0 (one bit each), then entropy_coding_mode_flag.
            const size_t pps = au.find(std::string("\x00\x00\x01\x68", 4));
            ASSERT_NE(std::string::npos, pps);
            // The byte after the NAL header 0x68. Its bits 0x80 and 0x40 are the two ids, and 0x20
            // is the flag.
            EXPECT_NE(0, static_cast<uint8_t>(au[pps + 4]) & 0x20) << "CABAC";
        }
        file += au;
    }
    EXPECT_EQ(0, RK_MPI_VENC_DestroyChn(0));
    EXPECT_EQ(0, RK_MPI_VI_DisableChn(kDev, 0));
    ExpectNoLeaks();
    // The units carry their own start codes, so joined end to end they already form a raw H.264
    // stream that the tools can read.
    dir.write("out.h264", file);

    std::string out;
    ASSERT_EQ(0, kivo::RunCommand({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                   "stream=profile,level,width,height,nb_read_frames", "-show_entries",
                                   "frame=key_frame,pict_type", "-of", "compact=p=0:nk=0", dir.file("out.h264")},
                                  kivo::CommandOptions(), &out));
    EXPECT_NE(std::string::npos, out.find("profile=High")) << out;
    EXPECT_NE(std::string::npos, out.find("level=31")) << out;
    EXPECT_NE(std::string::npos, out.find("nb_read_frames=60")) << out;
    std::vector<std::string> frames;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == '|') line.pop_back();  // empty side-data fields
        // The output also has a line for the stream itself, which does not begin this way and is
        // left out of the count.
        if (line.rfind("key_frame=", 0) == 0) frames.push_back(line);
    }
    ASSERT_EQ(static_cast<size_t>(kFrames), frames.size()) << out;
    for (int i = 0; i < kFrames; ++i) {
        const bool key = i == 0 || i == kIdrAt;
        EXPECT_EQ(key ? "key_frame=1|pict_type=I" : "key_frame=0|pict_type=P", frames[i]) << i;
        EXPECT_EQ(key ? MK_VENC_PACK_IDR : MK_VENC_PACK_P, types[i]) << i;
    }

    std::string raw;
    kivo::CommandOptions options;
    // Room for one frame more than expected. With a limit of exactly 60 frames, a surplus frame
    // could be cut off and the size would still look right.
    options.outputLimit = static_cast<size_t>(kW) * kH * (kFrames + 1);
    ASSERT_EQ(0, kivo::RunCommand({"ffmpeg", "-v", "error", "-f", "h264", "-i", dir.file("out.h264"), "-f", "rawvideo",
                                   "-pix_fmt", "gray", "-"},
                                  options, &raw, nullptr));
    // Only the luma plane is asked for, so each frame is 320 * 192 = 61440 bytes with no padding
    // between rows.
    ASSERT_EQ(static_cast<size_t>(kW) * kH * kFrames, raw.size());
    for (int i = 0; i < kFrames; ++i) {
        const auto* luma = reinterpret_cast<const uint8_t*>(raw.data()) + static_cast<size_t>(i) * kW * kH;
        // Counter i in decoded frame i shows that no picture was lost, repeated or put out of
        // order, and that it survived the lossy coding.
        EXPECT_EQ(static_cast<uint32_t>(i), DecodeCounter(luma, kW, kH, kW)) << "decoded frame " << i;
    }
}

TEST_F(MediaKit, JpegChannelScalesAndUsesItsQuality) {
    OpenVi(200);
    MkVencChnAttr a = {};
    a.venc.codec = MK_CODEC_JPEG;
    a.venc.picWidth = a.venc.virWidth = kW;
    a.venc.picHeight = a.venc.virHeight = kH;
    a.venc.streamBufSize = kW * kH * 3 / 2;
    // A single stream buffer: each picture must be released before the next can be made, which
    // TakeUnit does.
    a.venc.streamBufCount = 1;
    OpenVenc(1, a);
    // The table's first entry is 16 and the division rounds. Quality 77 gives 16 * 46 = 736, so 7;
    // quality 95 gives 160, so 2; quality 30 gives 5000 / 30 = 166 and 2656, so 27.
    const struct {
        uint32_t scaleW, scaleH, quality;
        int width, height, quant;  // libjpeg's table for the quality: 16 * (200 - 2q) / 100 or 5000 / q
    } cases[] = {{160, 90, 77, 160, 90, 7}, {0, 0, 95, kW, kH, 2}, {64, 48, 30, 64, 48, 27}};
    for (const auto& c : cases) {
        MkVencChnParam p = {};
        // A width of 0 in the table means no scaling, and the picture then comes out at the
        // channel's own size. The parameters change on a running channel and must apply to the
        // very next frame.
        p.scaleType = c.scaleW ? MK_VENC_SCALE_FRAME : MK_VENC_SCALE_NONE;
        p.scaleSize = {c.scaleW, c.scaleH};
        ASSERT_EQ(0, RK_MPI_VENC_SetChnParam(1, &p));
        MkVencJpegParam q = {c.quality};
        ASSERT_EQ(0, RK_MPI_VENC_SetJpegParam(1, &q));
        rkVIDEO_FRAME_INFO_S f;
        ASSERT_EQ(0, RK_MPI_VI_GetChnFrame(kDev, 0, &f, 1000));
        ASSERT_EQ(0, RK_MPI_VENC_SendFrame(1, &f, 1000));
        ASSERT_EQ(0, RK_MPI_VI_ReleaseChnFrame(kDev, 0, &f));
        int32_t type = 0;
        const DecodedJpeg d = DecodeJpeg(TakeUnit(1, 5000 * kSlack, &type));
        EXPECT_EQ(MK_VENC_PACK_JPEG, type);
        EXPECT_EQ(c.width, d.width);
        EXPECT_EQ(c.height, d.height);
        EXPECT_EQ(c.quant, d.firstLumaQuant) << "quality " << c.quality;
    }
    // Quality 100 lies outside the accepted range and has to be refused, not clamped.
    MkVencJpegParam bad = {100};
    EXPECT_NE(0, RK_MPI_VENC_SetJpegParam(1, &bad));
    EXPECT_EQ(0, RK_MPI_VENC_DestroyChn(1));
    ExpectNoLeaks();
}

// One frame lasts samples / rate seconds: 160 at 16000 Hz is 10 ms. With one channel of 16 bits it
// holds twice as many bytes as samples.
MkAioAttr AudioAttr(const char* card, uint32_t rate, uint32_t samples) {
    MkAioAttr a = {};
    a.soundCard = {1, rate, MK_AUDIO_BIT_WIDTH_16};
    a.sampleRate = rate;
    a.bitWidth = MK_AUDIO_BIT_WIDTH_16;
    a.soundMode = MK_AUDIO_SOUND_MODE_MONO;
    a.frameNum = 4;
    a.ptNumPerFrm = samples;
    a.chnCnt = 1;
    // snprintf cuts a name too long for the field and still terminates it.
    std::snprintf(a.cardName, sizeof(a.cardName), "%s", card);
    return a;
}

TEST_F(MediaKit, AiRampIsContinuousAndPacedInRealTime) {
    mk::AiSource ramp;
    ramp.kind = mk::AiKind::kRamp;
    // The source is tied to the card by name alone, and must be there before the device is
    // enabled, which fails for a card it does not know.
    mk::SetAiSource("test:ramp", ramp);
    const MkAioAttr attr = AudioAttr("test:ramp", 16000, 160);  // 10 ms frames
    ASSERT_EQ(0, RK_MPI_AI_SetPubAttr(1, &attr));
    ASSERT_EQ(0, RK_MPI_AI_Enable(1));
    MkAiChnParam param = {30, 0, {}};  // 300 ms of slack for a busy machine
    ASSERT_EQ(0, RK_MPI_AI_SetChnParam(1, 0, &param));
    ASSERT_EQ(0, RK_MPI_AI_EnableChn(1, 0));
    const uint64_t start = mk::NowUs();
    int expected = 0;
    uint64_t lastStamp = 0;
    for (int i = 0; i < 20; ++i) {
        MkAudioFrame f;
        ASSERT_EQ(0, RK_MPI_AI_GetFrame(1, 0, &f, nullptr, -1));
        ASSERT_EQ(320u, f.len);
        const auto* s = static_cast<const int16_t*>(RK_MPI_MB_Handle2VirAddr(f.mbBlk));
        // expected runs on across the frames, so a sample lost or repeated at a frame's edge fails
        // too. Twenty frames reach 3199, well inside 16 bits.
        for (int k = 0; k < 160; ++k, ++expected) ASSERT_EQ(static_cast<int16_t>(expected), s[k]) << i << ":" << k;
        if (i > 0) {
            // Exactly one frame apart and not just about so: the stamps follow the timetable, not
            // the moment of the read.
            EXPECT_EQ(10000u, f.timeStamp - lastStamp);
        }
        lastStamp = f.timeStamp;
        EXPECT_EQ(0, RK_MPI_AI_ReleaseFrame(1, 0, &f, nullptr));
    }
    // Twenty frames of 10 ms make 200 ms, less one frame of tolerance.
    EXPECT_GE(mk::NowUs() - start, 190000u);
    // A blocked reader without limit returns when the channel is disabled.
    std::thread reader([] {
        MkAudioFrame f;
        // Frames may still arrive before the channel is disabled. Each is released, or the leak
        // check at the end would count it; the first error ends the loop.
        for (;;) {
            if (RK_MPI_AI_GetFrame(1, 0, &f, nullptr, -1) != 0) break;
            RK_MPI_AI_ReleaseFrame(1, 0, &f, nullptr);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(0, RK_MPI_AI_DisableChn(1, 0));
    reader.join();
    EXPECT_EQ(0, RK_MPI_AI_Disable(1));
    ExpectNoLeaks();

    const MkAioAttr unknown = AudioAttr("default:CARD=Nothing", 48000, 480);
    ASSERT_EQ(0, RK_MPI_AI_SetPubAttr(2, &unknown));
    // The attributes are accepted for any name; the card is looked for only when the device is
    // enabled.
    EXPECT_EQ(static_cast<int32_t>(0xA00A8003u), RK_MPI_AI_Enable(2));
}

TEST_F(MediaKit, AoKeepsWhatItIsSentAndWritesAWav) {
    kivo_test::TempDir dir;
    const MkAioAttr attr = AudioAttr("default:CARD=UAC1Gadget", 48000, 1024);
    ASSERT_EQ(0, RK_MPI_AO_SetPubAttr(0, &attr));
    ASSERT_EQ(0, RK_MPI_AO_Enable(0));
    MkAoChnParam cp = {};
    ASSERT_EQ(0, RK_MPI_AO_SetChnParams(0, 0, &cp));
    ASSERT_EQ(0, RK_MPI_AO_EnableChn(0, 0));
    std::string sent;
    for (int i = 0; i < 8; ++i) {
        // 1024 mono samples of 2 bytes. Each packet has its own non-zero value, so a lost, swapped
        // or silent one shows in the comparison.
        std::string packet(2048, static_cast<char>(i + 1));
        // The block wraps the packet's memory without copying it and has no free callback, so the
        // packet must outlive the block.
        MkExtBufConfig ext = {&packet[0], packet.size(), -1, nullptr, nullptr};
        MB_BLK blk = MB_INVALID_HANDLE;
        ASSERT_EQ(0, RK_MPI_SYS_CreateMB(&blk, &ext));
        MkAudioFrame f = {};
        f.mbBlk = blk;
        f.len = static_cast<uint32_t>(packet.size());
        f.bitWidth = MK_AUDIO_BIT_WIDTH_16;
        f.sampleRate = 48000;
        ASSERT_EQ(0, RK_MPI_AO_SendFrame(0, 0, &f, -1));
        // Released right after sending, and the packet itself goes at the end of this turn. What
        // AoBytes returns later must therefore be the device's own copy.
        EXPECT_EQ(0, RK_MPI_MB_ReleaseMB(blk));
        sent += packet;
    }
    EXPECT_EQ(sent, mk::AoBytes(0));
    ASSERT_TRUE(mk::WriteAoWav(0, dir.file("out.wav")));
    const std::string wav = dir.read("out.wav");
    // A plain PCM WAV header is 44 bytes: 12 for RIFF and WAVE, 24 for the format chunk and 8 for
    // the head of the data chunk.
    ASSERT_EQ(44 + sent.size(), wav.size());
    EXPECT_EQ("RIFF", wav.substr(0, 4));
    EXPECT_EQ("WAVEfmt ", wav.substr(8, 8));
    EXPECT_EQ(sent, wav.substr(44));
    EXPECT_EQ(0, RK_MPI_AO_DisableChn(0, 0));
    EXPECT_EQ(0, RK_MPI_AO_Disable(0));
    ExpectNoLeaks();
}

TEST_F(MediaKit, PoolsAndBlocksAreCountedUntilReleased) {
    MkMbPoolConfig cfg = {4096, 2, 0, 0};
    const MB_POOL pool = RK_MPI_MB_CreatePool(&cfg);
    ASSERT_NE(MB_INVALID_POOLID, pool);
    // The second request is smaller than the pool's block size but still uses up a whole block,
    // which empties this pool of two.
    MB_BLK a = RK_MPI_MB_GetMB(pool, 4096, 0), b = RK_MPI_MB_GetMB(pool, 100, 0);
    ASSERT_NE(MB_INVALID_HANDLE, a);
    ASSERT_NE(MB_INVALID_HANDLE, b);
    EXPECT_EQ(MB_INVALID_HANDLE, RK_MPI_MB_GetMB(pool, 100, 0)) << "pool empty";
    EXPECT_EQ(MB_INVALID_HANDLE, RK_MPI_MB_GetMB(pool, 4097, 0)) << "too large";
    EXPECT_EQ(2, mk::Leaks().poolBuffers);
    EXPECT_EQ(4096u, RK_MPI_MB_GetSize(a));
    EXPECT_EQ(0, RK_MPI_MB_ReleaseMB(a));
    EXPECT_NE(0, RK_MPI_MB_ReleaseMB(a)) << "released twice";
    EXPECT_EQ(0, RK_MPI_MB_DestroyPool(pool));
    EXPECT_EQ(1, mk::Leaks().poolBuffers) << "the block out stays valid after its pool";
    EXPECT_NE(nullptr, RK_MPI_MB_Handle2VirAddr(b));
    EXPECT_EQ(0, RK_MPI_MB_ReleaseMB(b));

    // Static, so that the lambda can use it without a capture and still convert to a plain
    // function pointer.
    static int freed = 0;
    char bytes[64];
    MkExtBufConfig ext = {bytes, sizeof(bytes), -1, [](void* p) { freed += *static_cast<int*>(p); }, &freed};
    // The callback adds the value it is pointed to, which is freed itself. One run makes 1 + 1 =
    // 2, two runs would make 4, and none would leave 1.
    freed = 1;
    MB_BLK e = MB_INVALID_HANDLE;
    ASSERT_EQ(0, RK_MPI_SYS_CreateMB(&e, &ext));
    EXPECT_EQ(static_cast<void*>(bytes), RK_MPI_MB_Handle2VirAddr(e)) << "no copy";
    MB_BLK m = MB_INVALID_HANDLE;
    ASSERT_EQ(0, RK_MPI_SYS_MmzAlloc(&m, nullptr, nullptr, 4147200));
    // The wrapped block and the allocated one; blocks from pools are counted apart, in
    // poolBuffers.
    EXPECT_EQ(2, mk::Leaks().blocks);
    EXPECT_EQ(0, RK_MPI_MB_ReleaseMB(e));
    EXPECT_EQ(2, freed) << "the free callback ran once";
    EXPECT_EQ(0, RK_MPI_MMZ_Free(m));
    ExpectNoLeaks();
}

TEST_F(MediaKit, BindsAndVpssOnlyRecordAndKeepState) {
    const MkChn vi = {MK_MOD_VI, kDev, 0}, vpss = {MK_MOD_VPSS, 0, 0};
    EXPECT_EQ(0, RK_MPI_SYS_Bind(&vi, &vpss));
    EXPECT_NE(0, RK_MPI_SYS_Bind(&vi, &vpss)) << "bound already";
    // A bind is recorded as two channels, the source first and the destination second.
    MkChn pair[2];
    ASSERT_TRUE(mk::LastRecord("RK_MPI_SYS_Bind", &pair));
    EXPECT_EQ(MK_MOD_VPSS, pair[1].modId);
    EXPECT_EQ(0, RK_MPI_SYS_UnBind(&vi, &vpss));
    MkVpssGrpAttr grp = {1920, 1080, 0, {-1, -1}, 0};
    ASSERT_EQ(0, RK_MPI_VPSS_CreateGrp(0, &grp));
    EXPECT_NE(0, RK_MPI_VPSS_EnableChn(0, 0)) << "no attributes yet";
    MkVpssChnAttr chn = {MK_VPSS_CHN_MODE_AUTO, 1920, 1080, 0, {-1, -1}, 0, 0, 0, 0};
    EXPECT_EQ(0, RK_MPI_VPSS_SetChnAttr(0, 0, &chn));
    EXPECT_EQ(0, RK_MPI_VPSS_EnableChn(0, 0));
    EXPECT_EQ(0, RK_MPI_VPSS_StartGrp(0));
    EXPECT_NE(0, RK_MPI_VPSS_DestroyGrp(0)) << "started";
    // A group has to be stopped before it can be destroyed, so this order matters.
    EXPECT_EQ(0, RK_MPI_VPSS_StopGrp(0));
    EXPECT_EQ(0, RK_MPI_VPSS_DisableChn(0, 0));
    EXPECT_EQ(0, RK_MPI_VPSS_DestroyGrp(0));
}

TEST_F(MediaKit, EnvironmentDrivesAWholeProgram) {
    kivo_test::TempDir dir;
    // Each entry is a call, a code and an optional count after the star. Without a count the code
    // comes back on every call, as SYS_Init shows below.
    setenv("KIVO_MEDIAKIT_INJECT", "RK_MPI_VENC_CreateChn=0xA0048012*2,RK_MPI_SYS_Init=-3", 1);
    // Milliseconds and then a count: the first RequestIDR takes 60 ms longer and still returns its
    // normal result.
    setenv("KIVO_MEDIAKIT_STALL", "RK_MPI_VENC_RequestIDR=60*1", 1);
    setenv("KIVO_MEDIAKIT_VI_MODE", "nosignal", 1);
    setenv("KIVO_MEDIAKIT_CALL_LOG", dir.file("calls.log").c_str(), 1);
    // Reset is what reads the environment, so it must come after the variables are set.
    mk::Reset();
    MkVencChnAttr attr = H264Attr(kW, kH);
    EXPECT_EQ(static_cast<int32_t>(0xA0048012u), RK_MPI_VENC_CreateChn(0, &attr));
    EXPECT_EQ(static_cast<int32_t>(0xA0048012u), RK_MPI_VENC_CreateChn(0, &attr));
    // Succeeds on the same id, which shows that the two injected failures created no channel.
    EXPECT_EQ(0, RK_MPI_VENC_CreateChn(0, &attr));
    EXPECT_EQ(-3, RK_MPI_SYS_Init());
    EXPECT_EQ(-3, RK_MPI_SYS_Init());
    const uint64_t start = mk::NowUs();
    EXPECT_EQ(0, RK_MPI_VENC_RequestIDR(0, 0));
    EXPECT_GE(mk::NowUs() - start, 55000u);
    // A rate of 0 leaves the source alone; any other would replace the no-signal mode set by the
    // environment.
    OpenVi(0);
    rkVIDEO_FRAME_INFO_S f;
    EXPECT_EQ(static_cast<int32_t>(0xA008800Eu), RK_MPI_VI_GetChnFrame(kDev, 0, &f, 20));
    EXPECT_EQ(0, RK_MPI_VENC_DestroyChn(0));
    // Read while the kit is still in use, so the lines must already be in the file. Each holds the
    // call, its two ids and the result.
    const std::string log = dir.read("calls.log");
    EXPECT_NE(std::string::npos, log.find("RK_MPI_VENC_CreateChn 0 0 -> 0xA0048012")) << log;
    EXPECT_NE(std::string::npos, log.find("RK_MPI_VI_GetChnFrame 8 0 -> 0xA008800E")) << log;
    // The variables outlive the test, and the next Reset would read them again. They must go
    // before the last one here, which then gives a kit without injections.
    for (const char* v : {"KIVO_MEDIAKIT_INJECT", "KIVO_MEDIAKIT_STALL", "KIVO_MEDIAKIT_VI_MODE", "KIVO_MEDIAKIT_CALL_LOG"}) {
        unsetenv(v);
    }
    mk::Reset();
    EXPECT_EQ(0, RK_MPI_SYS_Init());
}

}  // namespace
