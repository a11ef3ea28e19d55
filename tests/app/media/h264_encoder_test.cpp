// The encoder on the media-kit stand-in: channel attributes read back from
// the kit's records, its life cycle and failure paths from the call log, and
// real H.264 behind the capture pump checked by ffprobe.
#include "app/media/h264_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/media/screen_capture_engine.h"
#include "common/command_runner.h"
#include "platform/mediakit/mediakit_control.h"
#include "protocol/base/sync.h"
#include "support/h264_nal.h"
#include "support/syslog_lines.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace mk = kivo::mediakit;
using namespace std::chrono;
using kivo_test::WaitUntil;
using kivo_test::NalTypes;

#ifdef KIVO_UNDER_EMULATOR
constexpr int kFirstUnits = 3;  // x264 at 1080p is slow when emulated
// Rate of the simulated capture source only; StartPump still configures the capture and the
// encoder for 30.
constexpr int kViFps = 10;
#else
constexpr int kFirstUnits = 10;
constexpr int kViFps = 30;
#endif

// What GetStream returns while no unit is ready. The literal does not fit a signed 32-bit integer,
// hence the cast; as int32_t the code is negative.
constexpr int32_t kNoStreamYet = static_cast<int32_t>(0xA004800Eu);

// Access units as the callback got them.
class Units {
public:
    // The lambda keeps a pointer to this object, so the Units must live for as long as the encoder
    // may still call it.
    H264Encoder::EncodedDataCallback Callback() {
        return [this](unsigned char* data, unsigned int length) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The bytes are copied with their explicit length: H.264 data may contain zero bytes,
            // and the pointer is not kept beyond the call.
            units_.emplace_back(reinterpret_cast<const char*>(data), length);
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return units_.size();
    }
    std::vector<std::string> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy made under the lock, so the caller can walk it while further units
        // arrive.
        return units_;
    }

private:
    // Guards units_, which the encoder's pull thread appends to while the test thread counts and
    // copies.
    std::mutex mutex_;
    std::vector<std::string> units_;
};

// Base of the encoder tests, which judge the encoder from outside: by the attributes and calls the
// kit recorded and by the syslog lines in log_. The kit, the thread hook and the pause are shared
// by the whole process, so SetUp gives each test a known start and TearDown clears kit and hook
// again.
class H264EncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        mk::Reset();
        // This backend still delivers units for pumped frames, but without real H.264 in them. A
        // test that looks at the bytes switches to kX264 before it initialises the encoder.
        mk::SetVencBackend(mk::VencBackend::kNull);
        // A static member, so it applies to each encoder in the process; a small value keeps the
        // many Uninit calls short.
        H264Encoder::sStopPauseMs = 5;
    }
    void TearDown() override {
        // Cleared here as well as in the test that sets it: a failed ASSERT leaves the test early,
        // and a hook left in place would refuse the threads of later tests.
        VXP::ThreadLauncher::setHookForTesting(nullptr);
        H264Encoder::Reset();
        ScreenCaptureEngine::Reset();
        mk::Reset();
    }

    kivo_test::SyslogLines log_;
};

TEST_F(H264EncoderTest, ChannelAttributesBySizeAndRate) {
    const struct {
        int width, height, fps;
        // The level follows the macroblocks per second, with sizes rounded up to 16: 1920x1080 is
        // 120 x 68 = 8160, times 30 gives 244,800 and level 41. The limit of 245,760 still belongs
        // to 41, while 2064x1024 at 30 gives 129 x 64 x 30 = 247,680 and level 42. The buffer size
        // is the larger of 4194304 and 2 x w x h: 2 x 1920 x 1080 = 4,147,200 stays at the
        // minimum, 2 x 1920 x 2160 = 8,294,400 does not.
        uint32_t level, bufSize, bufCount;
        // The size as the log prints it, in whole MiB rounded down: 8,294,400 bytes are 7.9 MiB
        // and appear as 7MB.
        const char* bufWord;
    } cases[] = {
        {1280, 720, 30, 41, 4194304, 5, "4MB"},     // 2 x w x h is below the minimum
        {1920, 1080, 30, 41, 4194304, 5, "4MB"},    // 244,800 macroblocks per second
        {1920, 1080, 60, 42, 4194304, 5, "4MB"},    // 489,600
        {2048, 1024, 30, 41, 4194304, 5, "4MB"},    // exactly 245,760
        {2064, 1024, 30, 42, 4227072, 5, "4MB"},    // one macroblock column more
        {1920, 2160, 30, 42, 8294400, 3, "7MB"},    // the height alone asks for 3 buffers
        {3840, 2160, 30, 51, 16588800, 3, "15MB"},  // 972,000
        {3840, 2160, 60, 52, 16588800, 3, "15MB"},
    };
    for (const auto& c : cases) {
        // Lines of earlier rows are dropped, so the messages found below come from this encoder.
        log_.Clear();
        H264Encoder encoder;
        encoder.SetEncodePars(c.width, c.height, c.fps);
        ASSERT_TRUE(encoder.Init()) << c.width << "x" << c.height;
        MkVencChnAttr a;
        ASSERT_TRUE(mk::LastRecord("RK_MPI_VENC_CreateChn", &a));
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps);
        EXPECT_EQ(MK_CODEC_H264, a.venc.codec) << what;
        EXPECT_EQ(MK_FMT_YUV420SP, a.venc.pixelFormat);
        // One check for two fields: the sum of these unsigned values is 0 when both were left at
        // zero.
        EXPECT_EQ(0u, a.venc.maxPicWidth + a.venc.maxPicHeight);
        EXPECT_EQ(0, a.venc.mirror);
        EXPECT_EQ(static_cast<uint32_t>(c.width), a.venc.picWidth) << what;
        EXPECT_EQ(static_cast<uint32_t>(c.height), a.venc.picHeight) << what;
        // The virtual size equals the picture size, so the encoder is told to expect rows without
        // padding, also for 1080 lines.
        EXPECT_EQ(static_cast<uint32_t>(c.width), a.venc.virWidth) << what;
        EXPECT_EQ(static_cast<uint32_t>(c.height), a.venc.virHeight) << what;
        EXPECT_EQ(c.bufSize, a.venc.streamBufSize) << what;
        EXPECT_EQ(c.bufCount, a.venc.streamBufCount) << what;
        EXPECT_EQ(c.level, a.venc.h264Level) << what;
        EXPECT_EQ(static_cast<uint32_t>(MK_H264_PROFILE_HIGH), a.venc.profile);
        EXPECT_EQ(1, a.venc.byFrame);
        EXPECT_EQ(MK_RC_H264_FIXQP, a.rc.mode);
        EXPECT_EQ(28u, a.rc.iQp);
        EXPECT_EQ(32u, a.rc.pQp);
        EXPECT_EQ(30u, a.rc.bQp);
        EXPECT_EQ(2048u, a.rc.gop);
        // The source rate is expected to be 30 in each row, the 60 fps ones included; only the
        // destination rate follows the fps parameter.
        EXPECT_EQ(30u, a.rc.srcFrameRateNum);
        EXPECT_EQ(1u, a.rc.srcFrameRateDen);
        EXPECT_EQ(static_cast<uint32_t>(c.fps), a.rc.dstFrameRateNum) << what;
        EXPECT_EQ(1u, a.rc.dstFrameRateDen);
        // With fixed quantisers there is no bit rate to aim for, so both fields stay zero.
        EXPECT_EQ(0u, a.rc.bitRate + a.rc.qFactor);
        MkVencRecvParam recv;
        ASSERT_TRUE(mk::LastRecord("RK_MPI_VENC_StartRecvFrame", &recv));
        EXPECT_EQ(-1, recv.recvPicNum) << "without a picture limit";
        std::ostringstream ok;
        ok << "[H264Encoder] H.264 Encoder Parameter OK (FIXQP I=28/P=32/B=30, Res=" << c.width << "x" << c.height
           << ", FPS=" << c.fps << ", Level=" << c.level << ", BufSize=" << c.bufWord << ", StreamBufCnt=" << c.bufCount
           << ")";
        EXPECT_TRUE(log_.Has(ok.str())) << ok.str();
        EXPECT_TRUE(log_.Has("[H264Encoder] H264Encoder Init OK \u2014 waiting for VPSS->VENC bind"));
        // Gives the channel back before the next row. Creating a channel that already exists
        // fails, and the next Init would fail with it.
        encoder.Uninit();
    }
}

TEST_F(H264EncoderTest, ParametersWithAZeroAreKeptAndInvalidOnesRefuseInit) {
    H264Encoder encoder;
    encoder.SetEncodePars(1280, 720, 30);
    // One zero discards the whole call, the usable width of 1920 included, so the Init below still
    // works with 1280x720 at 30.
    encoder.SetEncodePars(1920, 0, 30);
    EXPECT_TRUE(log_.Has("Set Encoder Resolution: Width 1920 Height 0 FPS 30"));
    EXPECT_TRUE(log_.Has("The Encoder Resolution is not Invalid"));
    ASSERT_TRUE(encoder.Init());
    MkVencChnAttr a;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_VENC_CreateChn", &a));
    EXPECT_EQ(1280u, a.venc.picWidth) << "the earlier values stayed";
    EXPECT_EQ(720u, a.venc.picHeight);
    encoder.Uninit();

    // Removes the CreateChn of the first Init, so the empty log further down proves that the
    // refused Init never got as far as the kit.
    mk::ClearCallLog();
    encoder.SetEncodePars(-1280, 720, 30);  // not zero: stored, then refused by Init
    EXPECT_FALSE(encoder.Init());
    EXPECT_TRUE(log_.Has("Invalid encode params: res=-1280x720, fps=30"));
    EXPECT_TRUE(log_.Has("InitH264Params failed"));
    EXPECT_TRUE(mk::CallLog("RK_MPI_VENC_CreateChn").empty());
    EXPECT_FALSE(encoder.IsInitial());
}

TEST_F(H264EncoderTest, InitAndUninitTwice) {
    H264Encoder encoder;
    encoder.SetEncodePars(320, 192, 30);
    ASSERT_TRUE(encoder.Init());
    // Two polls show that the pull thread is running before the second Init is tried.
    ASSERT_TRUE(WaitUntil([] { return mk::CallLog("RK_MPI_VENC_GetStream").size() >= 2; }));
    // Both counts are taken before the refused Init and compared after it: an Init on a live
    // encoder must not touch the channel.
    const size_t calls = mk::CallLog("RK_MPI_VENC_CreateChn").size() + mk::CallLog("RK_MPI_VENC_StartRecvFrame").size();
    EXPECT_FALSE(encoder.Init()) << "refused while initialised";
    EXPECT_TRUE(log_.Has("[H264Encoder] Already initialized (call Uninit first to reconfigure)"));
    EXPECT_EQ(calls, mk::CallLog("RK_MPI_VENC_CreateChn").size() + mk::CallLog("RK_MPI_VENC_StartRecvFrame").size());
    EXPECT_TRUE(encoder.IsInitial());
    // Leaves time for a second pull thread, had one been started, to show up in the call log under
    // another thread id.
    std::this_thread::sleep_for(milliseconds(100));
    const auto polls = mk::CallLog("RK_MPI_VENC_GetStream");
    for (const auto& p : polls) EXPECT_EQ(polls.front().tid, p.tid) << "one pull thread";
    for (const auto& p : polls) EXPECT_EQ(kNoStreamYet, p.result);

    encoder.Uninit();
    EXPECT_FALSE(encoder.IsInitial());
    for (const char* line : {"Start Uninit", "ExtraceEncodedFrame End", "Uninit Over"}) EXPECT_TRUE(log_.Has(line)) << line;
    const auto all = mk::CallLog();
    // Position of the first record of a call in the log, or the length of the log when there is
    // none. Comparing two positions compares the order of the calls.
    const auto at = [&](const char* call) {
        return std::find_if(all.begin(), all.end(), [&](const mk::CallRecord& r) { return r.call == call; }) - all.begin();
    };
    EXPECT_LT(at("RK_MPI_VENC_StopRecvFrame"), at("RK_MPI_VENC_DestroyChn"));
    const auto lastPoll = mk::CallLog("RK_MPI_VENC_GetStream").back();
    // The last poll has to end before the destroy begins; otherwise the pull thread could still be
    // inside GetStream on a channel that is going away.
    EXPECT_LE(lastPoll.endUs, mk::CallLog("RK_MPI_VENC_DestroyChn").back().startUs) << "joined before the destroy";

    // Log lines and kit calls are both counted, so a repeated Uninit may neither report nor call
    // anything.
    const size_t lines = log_.Lines().size(), kitCalls = mk::CallLog().size();
    encoder.Uninit();
    EXPECT_EQ(lines, log_.Lines().size()) << "the second Uninit does nothing";
    EXPECT_EQ(kitCalls, mk::CallLog().size());
    ASSERT_TRUE(encoder.Init()) << "and the encoder can start over";
}

// Hook for ThreadLauncher: the answer false makes it refuse to start the thread.
bool RefuseThreads() { return false; }

TEST_F(H264EncoderTest, AFailureAfterTheChannelWasCreatedDestroysIt) {
    const struct {
        const char* what;
        // Run just before Init. Each one lets CreateChn succeed and makes a later step of Init
        // fail, so the encoder holds a channel that it must give back.
        void (*arm)();
        const char* line;
    } cases[] = {
        {"receiving refused",
         [] { mk::InjectResult("RK_MPI_VENC_StartRecvFrame", static_cast<int32_t>(0xA0048009u)); },
         "RK_MPI_VENC_StartRecvFrame Failed! ret=0xA0048009 because No permission"},
        {"no pull thread", [] { VXP::ThreadLauncher::setHookForTesting(RefuseThreads); },
         "ExtraceEncodedFrame thread could not start"},
    };
    for (const auto& c : cases) {
        // Starts the log afresh, so that exactly one DestroyChn is expected per case and record 0
        // belongs to this encoder.
        mk::ClearCallLog();
        H264Encoder encoder;
        encoder.SetEncodePars(320, 192, 30);
        c.arm();
        EXPECT_FALSE(encoder.Init()) << c.what;
        // Has to be gone before the second Init below, which needs its pull thread. The injected
        // kit result needs no such step, since the failed call has used it up.
        VXP::ThreadLauncher::setHookForTesting(nullptr);
        EXPECT_TRUE(log_.Has(c.line)) << c.what;
        EXPECT_FALSE(encoder.IsInitial());
        ASSERT_EQ(1u, mk::CallLog("RK_MPI_VENC_DestroyChn").size()) << c.what;
        EXPECT_EQ(0, mk::CallLog("RK_MPI_VENC_DestroyChn")[0].result);
        // The restart path: the next Init creates the channel anew.
        EXPECT_TRUE(encoder.Init()) << c.what;
        EXPECT_EQ(0, mk::CallLog("RK_MPI_VENC_CreateChn").back().result);
        encoder.Uninit();
    }

    // A channel that was never ours is not destroyed.
    MkVencChnAttr other = {};
    other.venc.codec = MK_CODEC_H264;
    other.venc.picWidth = other.venc.virWidth = 64;
    other.venc.picHeight = other.venc.virHeight = 64;
    // Takes channel 0, the one the encoder uses, from outside. The encoder's own CreateChn then
    // meets a channel that already exists.
    ASSERT_EQ(0, RK_MPI_VENC_CreateChn(0, &other));
    mk::ClearCallLog();
    // No SetEncodePars here: Init gets as far as CreateChn, so the encoder's default parameters
    // pass its own check.
    H264Encoder encoder;
    EXPECT_FALSE(encoder.Init());
    EXPECT_TRUE(log_.Has("RK_MPI_VENC_CreateChn Failed! ret=0xa0048004 because The Device is already exists"));
    EXPECT_TRUE(mk::CallLog("RK_MPI_VENC_DestroyChn").empty());
}

TEST_F(H264EncoderTest, NoStreamYetIsSilentAndOtherCodesAreLoggedEachTime) {
    H264Encoder encoder;
    encoder.SetEncodePars(320, 192, 30);
    ASSERT_TRUE(encoder.Init());
    // Counts the polls that returned a given code; each comparison adds 0 or 1.
    const auto count = [](int32_t code) {
        size_t n = 0;
        for (const auto& r : mk::CallLog("RK_MPI_VENC_GetStream")) n += r.result == code;
        return n;
    };
    // Five results are injected but eight awaited, so the count also takes in polls that the idle
    // channel answered itself with the same code.
    mk::InjectResult("RK_MPI_VENC_GetStream", kNoStreamYet, 5);
    ASSERT_TRUE(WaitUntil([&] { return count(kNoStreamYet) >= 8; }));
    constexpr int32_t kNullPtr = static_cast<int32_t>(0xA0048006u);
    mk::InjectResult("RK_MPI_VENC_GetStream", kNullPtr, 3);
    ASSERT_TRUE(WaitUntil([&] { return count(kNullPtr) == 3; }));
    // Taken after the three errors. Three more quiet polls on top of it show that the errors did
    // not end the pull thread.
    const size_t polls = count(kNoStreamYet);
    ASSERT_TRUE(WaitUntil([&] { return count(kNoStreamYet) >= polls + 3; })) << "the thread polls on";
    encoder.Uninit();
    // Three identical failures give three lines, so repeats are not merged. The shorter text in
    // the next check matches a failure with any code; its count of three as well means that the
    // quiet polls logged nothing.
    EXPECT_EQ(3u, log_.Count("[H264Encoder] RK_MPI_VENC_GetStream failed: 0xa0048006 because Null pointer"));
    EXPECT_EQ(3u, log_.Count("RK_MPI_VENC_GetStream failed")) << "no stream yet is not a failure";
}

TEST_F(H264EncoderTest, KeyFrameRequests) {
    H264Encoder encoder;
    EXPECT_FALSE(encoder.RequestKeyFrame()) << "no channel yet";
    EXPECT_TRUE(log_.Has("RK_MPI_VENC_RequestIDR Failed! ret=0xA0048005 because The Device does not exist"));
    encoder.SetEncodePars(320, 192, 30);
    ASSERT_TRUE(encoder.Init());
    EXPECT_TRUE(encoder.RequestKeyFrame());
    // The line is written for the refused request too, so it records the attempt and not its
    // success.
    EXPECT_EQ(2u, log_.Count("[H264Encoder] Request a Key Frame"));
    const auto requests = mk::CallLog("RK_MPI_VENC_RequestIDR");
    // The request without a channel reached the kit as well and is record 0; the checks below look
    // at record 1, the one made after Init.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(0, requests[1].a) << "channel 0";
    EXPECT_EQ(0, requests[1].b) << "not instant";
    // The channel exists this time, so the failure comes from the call itself and must still be
    // returned to the caller.
    mk::InjectResult("RK_MPI_VENC_RequestIDR", static_cast<int32_t>(0xA0048012u));
    EXPECT_FALSE(encoder.RequestKeyFrame());
    EXPECT_TRUE(log_.Has("RK_MPI_VENC_RequestIDR Failed! ret=0xA0048012 because VENC is busy"));
}

// Puts the screen capture in front of the encoder. Frames run from the simulated source through
// capture_ into channel 0, and the encoder's pull thread hands the finished units to the callback,
// or to the log when none is bound.
class PumpedEncoder : public H264EncoderTest {
protected:
    void StartPump(int width, int height) {
        mk::ViSource source;
        source.fps = kViFps;
        // Set before capture_.Init, so that the capture starts out with this source.
        mk::SetViSource(source);
        capture_.SetCapturePars(width, height, 30);
        ASSERT_TRUE(capture_.Init());
        encoder_.SetEncodePars(width, height, 30);
        ASSERT_TRUE(encoder_.Init());
        // Started last, so that the first frame already finds a channel that receives.
        capture_.Start();
    }
    // Stops the pump and waits until every submitted frame came out.
    void Drain(Units* units) {
        // The pump stops first. While frames still came in, the received count would keep moving
        // and the comparison below could miss its moment.
        capture_.Stop();
        ASSERT_TRUE(WaitUntil([&] {
            const mk::VencCounters v = mk::VencStats(0);
            // The kit counts each unit, the callback only those that came after it was bound.
            // Units can therefore be passed only when the callback was bound before the pump
            // started; otherwise the argument has to be null.
            return v.encoded == v.received && (units == nullptr || units->Count() == v.encoded);
        }));
    }
    void TearDown() override {
        // The capture goes first so that no frame is sent to a channel being destroyed; the base
        // class resets the kit once both are down. For the encoder, a second Uninit after the
        // test's own does nothing.
        capture_.Uninit();
        encoder_.Uninit();
        H264EncoderTest::TearDown();
    }

    ScreenCaptureEngine capture_;
    H264Encoder encoder_;
};

TEST_F(PumpedEncoder, WithoutACallbackEveryUnitIsLoggedAndReleased) {
    StartPump(320, 192);
    ASSERT_TRUE(log_.WaitFor("[H264Encoder] The Binding Function is nullptr", 8));
    // More units than the channel's five stream buffers: each was given back.
    EXPECT_GE(mk::VencStats(0).encoded, 8u);
    // A callback bound while the pull thread runs takes the next units.
    Units units;
    encoder_.BindEncodedDataCallback(units.Callback());
    ASSERT_TRUE(WaitUntil([&] { return units.Count() >= 3; }));
    // Null, because the units from before the bind went to the log and the two counts can never
    // match.
    Drain(nullptr);
    encoder_.Uninit();
    // Read after Uninit, when the pull thread has ended and no unit can still be on its way back
    // to the kit.
    EXPECT_EQ(0, mk::Leaks().streams);
    EXPECT_EQ(0, mk::Leaks().viFrames);
}

// 1080p30 through x264, read back by ffprobe.
TEST_F(PumpedEncoder, HighProfileLevel41WithKeyFramesWhereAsked) {
    // Replaces the backend chosen in SetUp and has to come before StartPump, which creates the
    // channel.
    mk::SetVencBackend(mk::VencBackend::kX264);
    Units units;
    // Bound before the pump starts, so unit 0 is the first frame and positions in the list match
    // frame numbers in the ffprobe output.
    encoder_.BindEncodedDataCallback(units.Callback());
    StartPump(1920, 1080);
    ASSERT_TRUE(WaitUntil([&] { return units.Count() >= kFirstUnits; }, 120000));
    Drain(&units);
    // Also the index of the next unit: with 12 units out, number 12 is the one that has to be a
    // key frame.
    const size_t first = units.Count();
    // Nothing in flight: the next unit is the one the request applies to.
    ASSERT_TRUE(encoder_.RequestKeyFrame());
    capture_.Start();
    // Two more units: the requested key frame and at least one after it, which shows that the
    // request holds for a single frame.
    ASSERT_TRUE(WaitUntil([&] { return units.Count() >= first + 2; }, 120000));
    Drain(&units);
    encoder_.Uninit();
    EXPECT_EQ(0, mk::Leaks().streams);

    const std::vector<std::string> all = units.All();
    std::string file;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::vector<int> nals = NalTypes(all[i]);
        // Also keeps the reads of nals[0] and nals[1] below inside the list.
        ASSERT_GE(nals.size(), 2u) << i;
        // In H.264, type 1 is a slice of an ordinary picture and type 5 one of an IDR picture; 7
        // is the SPS and 8 the PPS. The search skips whatever precedes the first slice.
        const auto slice = std::find_if(nals.begin(), nals.end(), [](int t) { return t == 1 || t == 5; });
        ASSERT_NE(nals.end(), slice) << i;
        // Only the first unit and the requested one may be key frames. The channel's gop is 2048,
        // far longer than this short run is meant to be, so no periodic key frame is expected.
        const bool key = i == 0 || i == first;
        if (key) {
            EXPECT_EQ(7, nals[0]) << "unit " << i << " starts with the SPS";
            EXPECT_EQ(8, nals[1]) << "unit " << i << ", then the PPS";
            EXPECT_EQ(5, *slice) << "unit " << i << ", then an IDR slice";
        } else {
            EXPECT_EQ(1, *slice) << "unit " << i;
            EXPECT_EQ(nals.end(), std::find(nals.begin(), nals.end(), 7)) << "unit " << i;
        }
        // Units placed one after another form the raw stream that ffprobe reads with -f h264.
        file += all[i];
    }
    kivo_test::TempDir dir;
    dir.write("screen.h264", file);
    std::string out;
    // -count_frames makes ffprobe decode the stream, which fills nb_read_frames. The compact
    // format without section names but with keys gives one line per frame that starts with
    // key_frame=.
    ASSERT_EQ(0, kivo::RunCommand({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                   "stream=profile,level,width,height,nb_read_frames", "-show_entries",
                                   "frame=key_frame", "-of", "compact=p=0:nk=0", dir.file("screen.h264")},
                                  kivo::CommandOptions(), &out));
    EXPECT_NE(std::string::npos, out.find("profile=High")) << out;
    EXPECT_NE(std::string::npos, out.find("level=41")) << out;
    EXPECT_NE(std::string::npos, out.find("width=1920|height=1080")) << out;
    EXPECT_NE(std::string::npos, out.find("nb_read_frames=" + std::to_string(all.size()))) << out;
    std::vector<int> keys;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The prefix is ten characters long, so index 10 is the digit 0 or 1 behind it.
        if (line.rfind("key_frame=", 0) == 0) keys.push_back(line[10] - '0');
    }
    // Sizes first: the loop below compares by index and would not notice missing frames at the
    // end.
    ASSERT_EQ(all.size(), keys.size()) << out;
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(i == 0 || i == first ? 1 : 0, keys[i]) << "frame " << i;
}

}  // namespace
