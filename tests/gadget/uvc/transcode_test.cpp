// The rescale pipeline over the media-kit stand-in: the chain it builds and
// reuses, the ids it skips, the failures that disable it, the throttled
// per-image failures, and the frame slots.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/test_jpeg.h"
#include "uvc_fixture.h"

namespace vykuvc_test {
namespace {

namespace mk = kivo::mediakit;
using Bytes = std::vector<uint8_t>;

// Fixture for the rescale tests. Channel ids and JPEG quality are settings that outlive a test, so
// TearDown puts back 32, 64, 8 and 95, the values that the expected log lines of other tests
// contain.
class Transcode : public UvcLibraryTest {
protected:
    void TearDown() override {
        // The worker is stopped first, so it no longer runs while the settings change and the base
        // fixture is taken down.
        transcode_deinit();
        transcode_set_chn_ids(32, 64, 8);
        transcode_set_jpeg_qfactor(95);
        UvcLibraryTest::TearDown();
    }

    // Submits until the worker has taken the image (a busy slot refuses).
    void Submit(const Bytes& jpeg) {
        // A failed assertion here ends only this helper, not the calling test.
        ASSERT_TRUE(host_.WaitFor([&] { return transcode_submit_frame(jpeg.data(), jpeg.size()) == 0; }));
    }

    // Submits until out_slot holds an image of w x h.
    Bytes WaitOutput(const Bytes& jpeg, uint32_t w, uint32_t h) {
        // 1920 * 1080 * 2 = 4147200 bytes, room for the largest picture these tests ask for.
        Bytes out(4147200);
        uint64_t length = 0;
        uint32_t ow = 0, oh = 0;
        const bool ok = host_.WaitFor(
            [&] {
                // The result is ignored on purpose: a refused image is simply offered again on the
                // next round of the wait.
                transcode_submit_frame(jpeg.data(), jpeg.size());
                // The size is compared as well, so an image of another size left in the slot does
                // not end the wait.
                return transcode_peek_output(out.data(), out.size(), &length, &ow, &oh) == 0 && ow == w && oh == h;
            },
            30000 * kSlack);
        EXPECT_TRUE(ok) << "no " << w << "x" << h << " output";
        // After a timeout the result is empty rather than a buffer of zeros.
        out.resize(ok ? length : 0);
        return out;
    }

    size_t Calls(const char* call) { return mk::CallLog(call).size(); }

    // Creates `count` decoder channels, groups and encoder channels from the
    // given ids on, as another user of the kit would; false when an id was
    // not free.
    static bool TakeIds(int vdec, int vpss, int venc, int vdecCount, int vpssCount, int vencCount) {
        const MkVdecChnAttr dec = {MK_CODEC_JPEG, MK_VDEC_MODE_FRAME, 64, 64, 0, 0, 0};
        const MkVpssGrpAttr grp = {64, 64, 0, {-1, -1}, 0};
        MkVencChnAttr enc = {};
        enc.venc.codec = MK_CODEC_MJPEG;
        bool free = true;
        // The create call stands before the && so that it runs even after an earlier id failed;
        // with the operands swapped, the first failure would skip all later creations.
        for (int i = 0; i < vdecCount; ++i) free = RK_MPI_VDEC_CreateChn(vdec + i, &dec) == 0 && free;
        for (int i = 0; i < vpssCount; ++i) free = RK_MPI_VPSS_CreateGrp(vpss + i, &grp) == 0 && free;
        for (int i = 0; i < vencCount; ++i) free = RK_MPI_VENC_CreateChn(venc + i, &enc) == 0 && free;
        return free;
    }
};

TEST_F(Transcode, ScalesThroughTheKitAndReusesTheChainUntilTheSizesChange) {
    ASSERT_EQ(0, transcode_init(1920, 1080));
    EXPECT_EQ(1, transcode_is_available());
    EXPECT_EQ(0, transcode_set_target(1920, 1080, 1280, 720));
    const Bytes in = kivo_test::MakeTestJpeg(1920, 1080);
    const Bytes out = WaitOutput(in, 1280, 720);
    const kivo_test::DecodedJpeg picture = kivo_test::DecodeTestJpeg(out.data(), out.size());
    ASSERT_TRUE(picture.ok) << "out_slot holds a JPEG";
    EXPECT_EQ(1280, picture.width);
    EXPECT_EQ(720, picture.height);
    EXPECT_EQ(1, CountLogs("transcode: rkpipe_build OK (VDEC=32 VPSS=64 VENC=8 1920x1080->1280x720 q=95)"));
    MkVencChnAttr venc;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VENC_CreateChn", &venc));
    EXPECT_EQ(MK_CODEC_MJPEG, venc.venc.codec);
    // The stream buffer gets two bytes for each output pixel: 1280 * 720 * 2 = 1843200.
    EXPECT_EQ(1280u * 720 * 2, venc.venc.streamBufSize);
    EXPECT_EQ(static_cast<int32_t>(MK_RC_MJPEG_FIXQP), venc.rc.mode);
    EXPECT_EQ(95u, venc.rc.qFactor);
    // The bind must lead from decoder channel 32 to group 64. Both ends are compared byte by byte
    // with what the kit was given.
    const MkChn vdecEnd = {MK_MOD_VDEC, 0, 32}, vpssEnd = {MK_MOD_VPSS, 64, 0};
    MkChn bind[2];
    ASSERT_TRUE(mk::LastRecord("RK_MPI_SYS_Bind", &bind));
    EXPECT_EQ(0, std::memcmp(&vdecEnd, &bind[0], sizeof(MkChn)));
    EXPECT_EQ(0, std::memcmp(&vpssEnd, &bind[1], sizeof(MkChn)));

    // The same target again: nothing is rebuilt, images keep flowing.
    const size_t sends = Calls("RK_MPI_VDEC_SendStream");
    EXPECT_EQ(0, transcode_set_target(1920, 1080, 1280, 720));
    Submit(in);
    // The worker runs on its own thread, so creations are counted only once a further image has
    // reached the decoder; a count taken straight after the call could miss a late rebuild.
    ASSERT_TRUE(host_.WaitFor([&] { return Calls("RK_MPI_VDEC_SendStream") > sends; }));
    EXPECT_EQ(1u, Calls("RK_MPI_VDEC_CreateChn"));
    EXPECT_EQ(1, CountLogs("rkpipe_build OK"));

    // Equal sizes: back to pass-through, every kit object gone.
    EXPECT_EQ(0, transcode_set_target(1920, 1080, 1920, 1080));
    // The objects are destroyed by the worker after the call has returned, so the counts below are
    // valid only once this line is logged.
    ASSERT_TRUE(WaitLog("transcode: rkpipe_teardown done"));
    EXPECT_EQ(1u, Calls("RK_MPI_VDEC_DestroyChn"));
    EXPECT_EQ(1u, Calls("RK_MPI_VPSS_DestroyGrp"));
    EXPECT_EQ(1u, Calls("RK_MPI_VENC_DestroyChn"));
    EXPECT_EQ(1u, Calls("RK_MPI_SYS_UnBind"));
    const mk::Outstanding leaks = mk::Leaks();
    EXPECT_EQ(0, leaks.blocks) << "the input block is freed";
    EXPECT_EQ(0, leaks.streams);
    EXPECT_EQ(0, leaks.vpssFrames);
}

TEST_F(Transcode, UpscalingBuildsAnEncoderOfTheLargerSize) {
    // 100 lies just outside the accepted range and leaves the quality as it was; 99 is the highest
    // value taken. It must be set before the build, which hands it to the encoder.
    transcode_set_jpeg_qfactor(100);
    EXPECT_EQ(1, CountLogs("transcode_set_jpeg_qfactor: 100 out of range [1,99], ignored"));
    transcode_set_jpeg_qfactor(99);
    EXPECT_EQ(1, CountLogs("transcode jpeg qfactor: 99"));
    ASSERT_EQ(0, transcode_init(1280, 720));
    ASSERT_EQ(0, transcode_set_target(1280, 720, 1920, 1080));
    const Bytes out = WaitOutput(kivo_test::MakeTestJpeg(1280, 720), 1920, 1080);
    EXPECT_EQ(1920, kivo_test::DecodeTestJpeg(out.data(), out.size()).width);
    MkVencChnAttr venc;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VENC_CreateChn", &venc));
    EXPECT_EQ(1920u, venc.venc.picWidth);
    // The quality reaches the encoder in two places, the rate control attributes here and the JPEG
    // parameters below, and both must agree.
    EXPECT_EQ(99u, venc.rc.qFactor);
    MkVencJpegParam jpeg;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VENC_SetJpegParam", &jpeg));
    EXPECT_EQ(99u, jpeg.qFactor);
    MkVpssChnAttr vpss;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VPSS_SetChnAttr", &vpss));
    EXPECT_EQ(1920u, vpss.width);
    // An ASSERT, because the next line indexes the first entry of the log.
    ASSERT_EQ(1u, mk::CallLog("RK_MPI_VPSS_SetVProcDev").size());
    EXPECT_EQ(MK_VPSS_VPROC_RGA, mk::CallLog("RK_MPI_VPSS_SetVProcDev")[0].b) << "scaled on the RGA unit";
}

TEST_F(Transcode, ModesAndRepeatedInitsChangeOnlyWhatTheyMay) {
    ASSERT_EQ(0, transcode_init(1920, 1080));
    // A second init reports success but keeps the running state: the input stays 1920x1080, not
    // 640x480.
    EXPECT_EQ(0, transcode_init(640, 480));
    EXPECT_EQ(1, CountLogs("transcode_init: already running, skip duplicate init (in=640x480, current in=1920x1080)"));
    // Mode 2 carries no sizes and is refused with -1, as is the unknown mode 5.
    EXPECT_EQ(-1, transcode_set_mode(2));
    EXPECT_EQ(1, CountLogs("transcode_set_mode(SCALE): use transcode_set_target instead"));
    EXPECT_EQ(-1, transcode_set_mode(5));
    transcode_set_input_resolution(1600, 900);
    EXPECT_EQ(1, CountLogs("transcode_set_input_resolution: 1600x900 (applied on next rebuild)"));
    // Mode 1 asks for 1280x720 output and takes the input size set just before. That call alone
    // rebuilds nothing, so it has to come first to show up in the chain.
    EXPECT_EQ(0, transcode_set_mode(1));
    ASSERT_TRUE(WaitLog("rkpipe_build OK (VDEC=32 VPSS=64 VENC=8 1600x900->1280x720"));
    EXPECT_EQ(1u, Calls("RK_MPI_VDEC_CreateChn")) << "modes 2 and 5 asked for nothing";
}

// How many ids of each kind are occupied before the build, and the log line and outcome that must
// follow.
struct BusyCase {
    const char* name;
    int vdecTaken, vpssTaken, vencTaken;  // ids taken from the base on
    const char* log;
    bool builds;
};

class BusyIds : public Transcode, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyIds, AreSkippedUpToSixteen) {
    const BusyCase& c = GetParam();
    // The ids are taken before the target is set, as setting it lets the worker start building.
    ASSERT_TRUE(TakeIds(40, 70, 20, c.vdecTaken, c.vpssTaken, c.vencTaken));
    transcode_set_chn_ids(40, 70, 20);
    EXPECT_EQ(1, CountLogs("transcode chn base: VDEC=40 VPSS=70 VENC=20"));
    ASSERT_EQ(0, transcode_init(1920, 1080));
    ASSERT_EQ(0, transcode_set_target(1920, 1080, 1280, 720));
    // Both outcomes end in a log line of the worker; waiting for it makes the availability check
    // below meaningful.
    ASSERT_TRUE(WaitLog(c.builds ? "rkpipe_build OK" : "transcode disabled")) << c.name;
    EXPECT_EQ(1, CountLogs(c.log)) << c.log;
    EXPECT_EQ(c.builds ? 1 : 0, transcode_is_available());
}

// With decoder ids 40 and 41 taken, 42 is used; with encoder ids 20 to 22 taken, 23 is used. With
// 16 taken, 20 to 35 are all busy and the build gives up. The texts may be parts of a line, so the
// group case stops before the sizes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusyIds,
    ::testing::Values(
        BusyCase{"DecoderBusy", 2, 0, 0, "transcode: VDEC chn=41 busy, trying 42", true},
        BusyCase{"GroupBusy", 0, 1, 0, "transcode: rkpipe_build OK (VDEC=40 VPSS=71 VENC=20", true},
        BusyCase{"EncoderBusy", 0, 0, 3, "transcode: VENC chn=23 created (1280x720 MJPEG q=95)", true},
        BusyCase{"EncoderIdsExhausted", 0, 0, 16, "transcode: VENC all 16 chn ids exhausted from base 20", false}),
    [](const ::testing::TestParamInfo<BusyCase>& i) { return std::string(i.param.name); });

// The kit call made to fail, the code it returns, and the log line naming that step.
struct FailCase {
    const char* call;
    int32_t code;
    const char* log;
};

class BuildFailure : public Transcode, public ::testing::WithParamInterface<FailCase> {};

TEST_P(BuildFailure, DisablesScalingAndLeavesNothingBehind) {
    const FailCase& c = GetParam();
    // The failure is armed before the target is set, so the first build already meets it.
    mk::InjectResult(c.call, c.code, mk::kAlways);
    ASSERT_EQ(0, transcode_init(1920, 1080));
    ASSERT_EQ(0, transcode_set_target(1920, 1080, 1280, 720));
    ASSERT_TRUE(WaitLog("transcode_worker: rkpipe_build failed; transcode disabled")) << c.call;
    EXPECT_EQ(1, CountLogs(c.log)) << c.log;
    EXPECT_EQ(1, CountLogs("transcode: rkpipe_build failed"));
    EXPECT_EQ(0, transcode_is_available());
    // Once a build has failed, a target that needs scaling is refused at once and no new build is
    // tried, hence the count of 1 above.
    EXPECT_EQ(-1, transcode_set_target(1920, 1080, 1280, 720));
    EXPECT_EQ(1, CountLogs("transcode_set_target(1920x1080\u21921280x720): unavailable; keep current"));
    EXPECT_EQ(0, transcode_set_target(1280, 720, 1280, 720)) << "pass-through can always be asked";
    // Needed before TakeIds, which makes the same create calls and would run into the injected
    // failure itself.
    mk::InjectResult(c.call, 0, 0);  // disarmed: every id the build took is free again
    // Creating the default ids again works only if the failed build destroyed whatever it had
    // created before the failing step.
    EXPECT_TRUE(TakeIds(32, 64, 8, 1, 1, 1));
    EXPECT_EQ(0, mk::Leaks().blocks);
    // Without this the next init would find the module running, skip its work and leave scaling
    // disabled.
    transcode_deinit();
    ASSERT_EQ(0, transcode_init(1920, 1080));
    EXPECT_EQ(1, transcode_is_available()) << "until the next init";
}

// The cases follow the build from the decoder to the input block, so later ones have more to undo.
// The codes exceed the range of int32_t, hence the casts; the logs print them as unsigned hex. The
// input block of 4147200 bytes is 1920 * 1080 * 2.
INSTANTIATE_TEST_SUITE_P(
    Calls, BuildFailure,
    ::testing::Values(
        FailCase{"RK_MPI_VDEC_CreateChn", static_cast<int32_t>(0xA0058003),
                 "transcode: RK_MPI_VDEC_CreateChn(32) failed: 0xa0058003"},
        FailCase{"RK_MPI_VPSS_CreateGrp", static_cast<int32_t>(0xA0068003),
                 "transcode: RK_MPI_VPSS_CreateGrp(64) failed: 0xa0068003"},
        FailCase{"RK_MPI_VPSS_SetVProcDev", static_cast<int32_t>(0xA0068008),
                 "transcode: VPSS_SetVProcDev(RGA) on grp=64 failed: 0xa0068008"},
        FailCase{"RK_MPI_VPSS_StartGrp", static_cast<int32_t>(0xA0068010),
                 "transcode: VPSS_StartGrp grp=64 failed: 0xa0068010"},
        FailCase{"RK_MPI_VENC_CreateChn", static_cast<int32_t>(0xA004800C),
                 "transcode: RK_MPI_VENC_CreateChn(8) failed: 0xa004800c"},
        FailCase{"RK_MPI_VENC_StartRecvFrame", static_cast<int32_t>(0xA0048009),
                 "transcode: VENC_StartRecvFrame chn=8 failed"},
        FailCase{"RK_MPI_SYS_Bind", static_cast<int32_t>(0xA0028012), "transcode: bind VDEC(32) -> VPSS(64) failed"},
        FailCase{"RK_MPI_SYS_MmzAlloc", static_cast<int32_t>(0xA002800C),
                 "transcode: input MB MmzAlloc(4147200) failed"}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.call); });

TEST_F(Transcode, PerImageFailuresAreLoggedFiveTimesThenEveryThirtySecond) {
    ASSERT_EQ(0, transcode_init(1920, 1080));
    ASSERT_EQ(0, transcode_set_target(1920, 1080, 1280, 720));
    // The chain must stand before sends are made to fail, so that only images fail and not the
    // build.
    ASSERT_TRUE(WaitLog("rkpipe_build OK"));
    const int32_t code = static_cast<int32_t>(0xA0058012);
    mk::InjectResult("RK_MPI_VDEC_SendStream", code, mk::kAlways);
    const Bytes in = kivo_test::MakeTestJpeg(64, 32);
    for (size_t i = 1; i <= 34; ++i) {
        Submit(in);
        // Waiting for each send before the next image makes image i the i-th failure, so the
        // counter runs from 0 to 33.
        ASSERT_TRUE(host_.WaitFor([&] { return Calls("RK_MPI_VDEC_SendStream") >= i; })) << i;
    }
    // A send is recorded before its failure is logged, so the logs are counted only after the
    // worker has ended.
    transcode_deinit();  // the last image is through
    const std::string all = "transcode: VDEC_SendStream failed: 0xa0058012 (fail_cnt=";
    // Counts 0 to 4 give the long line with the input size, count 32 a short one, and 5 to 31 and
    // 33 nothing: 5 + 1 = 6.
    EXPECT_EQ(6, CountLogs(all)) << "five long lines and the 33rd";
    for (int n = 0; n <= 4; ++n) {
        EXPECT_EQ(1, CountLogs(all + std::to_string(n) + ", in_size=" + std::to_string(in.size()) + ")")) << n;
    }
    EXPECT_EQ(1, CountLogs(all + "32)"));
    EXPECT_EQ(0, CountLogs(all + "5")) << "the sixth is silent";
    uint64_t length = 1;
    Bytes out(100);
    EXPECT_EQ(-22, transcode_peek_output(nullptr, 0, &length, nullptr, nullptr));
    EXPECT_EQ(-1, transcode_peek_output(out.data(), out.size(), &length, nullptr, nullptr)) << "stopped: nothing";
    // The length was 1 before; a peek that finds nothing sets it to 0, so a caller cannot mistake
    // an old length for an image.
    EXPECT_EQ(0u, length);
}

// Results used throughout: 0 for success, -22 for bad arguments, -1 for nothing to give, -2 for an
// output that is too small and -16 for a slot whose mutex is held.
TEST(FrameSlot, IsAOneImageMailboxThatNeverWaitsToWrite) {
    frame_slot slot, other;
    ASSERT_EQ(0, frame_slot_init(&slot, 2000));
    const Bytes image(2000, 0x5C), small(10, 0x11);
    Bytes out(4000);
    uint64_t length = 7;
    uint32_t w = 0, h = 0, seq = 0;
    struct Case {
        const char* what;
        int result;
    };
    // The calls run while this table is built, in order, on a slot that is still empty. The peek
    // after the loop then shows that no refused write left an image behind.
    const Case cases[] = {
        {"null slot", frame_slot_try_write(nullptr, image.data(), 1, 1, 1)},
        {"null data", frame_slot_try_write(&slot, nullptr, 1, 1, 1)},
        {"zero length", frame_slot_try_write(&slot, image.data(), 0, 1, 1)},
        {"over capacity", frame_slot_try_write(&slot, image.data(), 2001, 1, 1)},
        {"zero capacity", frame_slot_init(&other, 0)},
        {"peek null output", frame_slot_peek(&slot, nullptr, 10, &length, nullptr, nullptr)},
    };
    for (const Case& c : cases) EXPECT_EQ(-22, c.result) << c.what;
    EXPECT_EQ(-1, frame_slot_peek(&slot, out.data(), out.size(), &length, &w, &h)) << "empty";
    EXPECT_EQ(0u, length);

    // 2000 bytes are exactly the capacity, which is still accepted; 2001 above was not.
    EXPECT_EQ(0, frame_slot_try_write(&slot, image.data(), image.size(), 640, 360));
    EXPECT_EQ(-2, frame_slot_peek(&slot, out.data(), 1000, &length, &w, &h)) << "larger than the output";
    EXPECT_EQ(0u, length);
    // Reading does not take the image out: the same one is delivered after the failed peek, and
    // again by the wait below.
    EXPECT_EQ(0, frame_slot_peek(&slot, out.data(), out.size(), &length, &w, &h));
    EXPECT_EQ(2000u, length);
    EXPECT_EQ(640u, w);
    EXPECT_EQ(360u, h);
    EXPECT_EQ(0, std::memcmp(out.data(), image.data(), image.size()));
    // The caller passes the last sequence number it has seen. The first write made it 1, which
    // differs from 0, so this returns at once.
    EXPECT_EQ(0, frame_slot_wait_new(&slot, 0, out.data(), out.size(), &length, nullptr, nullptr, &seq));
    EXPECT_EQ(1u, seq);
    EXPECT_EQ(-2, frame_slot_wait_new(&slot, 0, out.data(), 100, &length, nullptr, nullptr, &seq));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(1u, seq) << "reported even when it does not fit";

    pthread_mutex_lock(&slot.mutex);  // a reader copying out
    // The mutex is held by this very thread, so a write that waited for it would hang the test
    // here.
    EXPECT_EQ(-16, frame_slot_try_write(&slot, small.data(), small.size(), 1, 1));
    pthread_mutex_unlock(&slot.mutex);

    std::thread waiter([&] {
        uint64_t got = 0;
        uint32_t s = 0;
        // Having seen 1, the waiter sleeps until the second write makes it 2. If that write comes
        // first, the number already differs and there is no wait.
        EXPECT_EQ(0, frame_slot_wait_new(&slot, 1, out.data(), out.size(), &got, &w, &h, &s));
        EXPECT_EQ(10u, got);
        EXPECT_EQ(2u, s);
    });
    int written;
    while ((written = frame_slot_try_write(&slot, small.data(), small.size(), 4, 2)) == -16) {
        std::this_thread::yield();  // the waiter holds the mutex until it waits
    }
    EXPECT_EQ(0, written);
    waiter.join();
    // The waiter fills w through its reference, so it is read only after the join.
    EXPECT_EQ(4u, w);

    pthread_mutex_lock(&slot.mutex);  // the first step of a destroy
    slot.stop = 1;
    pthread_mutex_unlock(&slot.mutex);
    // Number 2 is current, so without stop this call would sleep with nobody left to write.
    EXPECT_EQ(-1, frame_slot_wait_new(&slot, 2, out.data(), out.size(), &length, nullptr, nullptr, nullptr));
    frame_slot_destroy(&slot);
    // The cleared pointer and capacity mark the slot as destroyed.
    EXPECT_EQ(nullptr, slot.buf);
    EXPECT_EQ(0u, slot.capacity);
    frame_slot_destroy(&slot);  // twice, and a null slot: nothing happens
    frame_slot_destroy(nullptr);
}

}  // namespace
}  // namespace vykuvc_test
