// Start and stop of the gadget: the function list edited by the real sed,
// the gadget script's calls, the configuration file, the number parsers and
// the opening of the video node.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/command_runner.h"
#include "uvc_fixture.h"

namespace vykuvc_test {
namespace {

using Lines = std::vector<std::string>;

enum class Op { kInit, kUvcInit, kClose, kModeClose };
struct Step {
    Op op;
    uint8_t mode = 0, mic = 0;
    int res = 1;
};
Step InitStep(uint8_t mode, uint8_t mic, int res = 1) { return {Op::kInit, mode, mic, res}; }
Step ModeClose(uint8_t mode) { return {Op::kModeClose, mode, 0, 0}; }
const Step kUvcInit = {Op::kUvcInit};
const Step kClose = {Op::kClose};

struct ListCase {
    const char* name;
    const char* before;
    std::vector<Step> steps;
    Lines after;
    size_t scriptRuns;
};

class GadgetList : public UvcLibraryTest, public ::testing::WithParamInterface<ListCase> {
protected:
    void Run(const Step& s) {
        switch (s.op) {
        case Op::kInit: ASSERT_EQ(0, Init(s.mode, s.mic, s.res)); break;
        case Op::kUvcInit:
            ASSERT_EQ(0, vyk_uvc_init());
            ASSERT_TRUE(host_.WaitFor([] { return vyk_uvc_stat == 2; }));
            break;
        case Op::kClose: EXPECT_EQ(0, vyk_uvc_close()); break;
        case Op::kModeClose: EXPECT_EQ(0, vyk_usbg_close(s.mode)); break;
        }
    }
};

TEST_P(GadgetList, EditsTheListAsTheGadgetScriptReadsIt) {
    const ListCase& c = GetParam();
    Write("/tmp/.usb_config", c.before);
    for (const Step& s : c.steps) Run(s);
    EXPECT_EQ(c.after, ListLines());
    EXPECT_EQ(Lines(c.scriptRuns, "restart"), ScriptCalls());
}

const char* const kFresh = "usb_acm_en\nusb_adb_en\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, GadgetList,
    ::testing::Values(
        ListCase{"CameraAndAudio", kFresh, {InitStep(0, 0)},
                 {"#usb_acm_en", "#usb_adb_en", "usb_uac1_en", "usb_uvc_en", "uvc_res_mode=1"}, 1},
        ListCase{"CameraAndMicrophone", kFresh, {InitStep(0, 1)},
                 {"#usb_acm_en", "#usb_adb_en", "usb_uac1_mic_en", "usb_uvc_en", "uvc_res_mode=1"}, 1},
        ListCase{"CameraOnlyHasNoAudioWord", kFresh, {InitStep(1, 1)},
                 {"#usb_acm_en", "#usb_adb_en", "usb_uvc_en", "uvc_res_mode=1"}, 1},
        ListCase{"AudioOnlyHasNoCameraWord", kFresh, {InitStep(2, 1, 0)},
                 {"#usb_acm_en", "#usb_adb_en", "usb_uac1_mic_en", "uvc_res_mode=0"}, 1},
        ListCase{"CameraInitHasNeitherAudioNorResolution", kFresh, {kUvcInit}, {"#usb_acm_en", "#usb_adb_en", "usb_uvc_en"},
                 1},
        ListCase{"MicrophoneAfterPlainAudioKeepsBoth", kFresh, {InitStep(0, 0), ModeClose(0), InitStep(0, 1)},
                 {"##usb_acm_en", "##usb_adb_en", "usb_uac1_en", "usb_uac1_mic_en", "usb_uvc_en", "uvc_res_mode=1"}, 2},
        ListCase{"TwoEqualInitsLeaveOneLineOfEach", kFresh, {InitStep(0, 0), ModeClose(0), InitStep(0, 0)},
                 {"##usb_acm_en", "##usb_adb_en", "usb_uac1_en", "usb_uvc_en", "uvc_res_mode=1"}, 2},
        ListCase{"FullCloseRestoresTheList", kFresh, {InitStep(0, 1), kClose}, {"usb_acm_en", "usb_adb_en"}, 2},
        ListCase{"AWordDisabledBeforeStaysDisabled", "usb_acm_en\n#usb_adb_en\nusb_rndis_en\n", {InitStep(0, 1), kClose},
                 {"usb_acm_en", "#usb_adb_en", "usb_rndis_en"}, 2},
        ListCase{"ModeCloseDropsOnlyTheResolution", kFresh, {InitStep(0, 0), ModeClose(0)},
                 {"#usb_acm_en", "#usb_adb_en", "usb_uac1_en", "usb_uvc_en"}, 1}),
    [](const ::testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

class GadgetCommands : public UvcLibraryTest {
protected:
    void SetUp() override {
        UvcLibraryTest::SetUp();
        kivo::SetCommandHookForTesting([this](const kivo::CommandCall& call, int*, std::string*, std::string*) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call.argv);
            return false;  // run it
        });
    }
    void TearDown() override {
        UvcLibraryTest::TearDown();
        kivo::SetCommandHookForTesting(nullptr);
    }
    std::vector<std::vector<std::string>> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
};

TEST_F(GadgetCommands, InitAndCloseRunSedAndTheScriptAsArgumentVectorsInOrder) {
    ASSERT_EQ(0, Init(0, 1, 0));
    vyk_uvc_close();
    const std::string list = Path("/tmp/.usb_config"), script = Path("/etc/init.d/S40usbdevice.sh");
    auto sed = [&](const std::string& e) { return std::vector<std::string>{"sed", "-i", e, list}; };
    const std::vector<std::vector<std::string>> expected = {
        sed("s/usb_acm_en/#usb_acm_en/g"), sed("s/usb_adb_en/#usb_adb_en/g"), sed("/usb_uac1_mic_en/d"),
        sed("/usb_uvc_en/d"), sed("/^uvc_res_mode=/d"), {script, "restart"},
        // the full close
        sed("s/#usb_acm_en/usb_acm_en/g"), sed("s/#usb_adb_en/usb_adb_en/g"), sed("/usb_uvc_en/d"),
        sed("/usb_uac1_en/d"), sed("/usb_uac1_mic_en/d"), sed("/^uvc_res_mode=/d"), {script, "restart"}};
    EXPECT_EQ(expected, Calls());
    EXPECT_EQ((Lines{"restart", "restart"}), ScriptCalls());
    EXPECT_EQ(1, CountLogs("[uvc_app][vyk_usbg_init_res]:restart usb-gadget..."));
    EXPECT_EQ(1, CountLogs("[uvc_app][vyk_uvc_close]:recovery usb gadget configure..."));
}

TEST_F(GadgetCommands, AModeCloseOnlyDropsTheResolutionLineAndKeepsTheGadget) {
    ASSERT_EQ(0, Init(1, 0, 1));
    const size_t before = Calls().size();
    EXPECT_EQ(0, vyk_usbg_close(1));
    const std::vector<std::vector<std::string>> expected = {
        {"sed", "-i", "/^uvc_res_mode=/d", Path("/tmp/.usb_config")}};
    const std::vector<std::vector<std::string>> all = Calls();
    EXPECT_EQ(expected, std::vector<std::vector<std::string>>(all.begin() + static_cast<long>(before), all.end()));
    EXPECT_EQ(0, vyk_uvc_stat.load());
    EXPECT_EQ(0, host_.OpenDescriptors()) << "mode 1 stops the camera";
    EXPECT_EQ(1, CountLogs("disable virtual UVC camera"));
}

// ---- Configuration ---------------------------------------------------------

struct ConfigCase {
    const char* name;
    const char* file;
    std::atomic<int>* setting;
    int value;
    const char* log;     // expected line text, or ""
    const char* stdoutText;  // printed by the number parser, or ""
};

class Config : public UvcLibraryTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(Config, LinesSetTheirSettings) {
    const ConfigCase& c = GetParam();
    Write("/userdata/vykuvc_config", c.file);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, vyk_uvc_read_config());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.value, c.setting->load());
    if (*c.log != '\0') {
        EXPECT_EQ(1, CountLogs(c.log)) << c.log;
    } else {
        EXPECT_TRUE(Logs().empty()) << Logs().front().text;
    }
    EXPECT_EQ(c.stdoutText, printed);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Config,
    ::testing::Values(
        ConfigCase{"BlanksAroundEquals", "bulk = 1\n", &gBulk, 1, "[uvc_app][vyk_uvc_read_config]:== get bulk: 1", ""},
        ConfigCase{"NoBlanks", "bulk=1\n", &gBulk, 1, "== get bulk: 1", ""},
        ConfigCase{"NoEqualsSign", "bulk 1\n", &gBulk, 0,
                   "vykuvc_config line 1: cannot parse, skip (line=\"bulk 1\")", ""},
        ConfigCase{"InvalidCharacter", "bulk=1x\n", &gBulk, -1, "== get bulk: -1",
                   "Error: invalid character in string: x\n"},
        ConfigCase{"KeysAreCaseSensitive", "Bulk=1\n", &gBulk, 0, "", ""},
        ConfigCase{"CommentsAndEmptyLines", "#bulk=1\n\n\r\n", &gBulk, 0, "", ""},
        ConfigCase{"CrLf", "bulk=1\r\n", &gBulk, 1, "== get bulk: 1", ""},
        ConfigCase{"TrailingBlanks", "bulk=1 \t \n", &gBulk, 1, "== get bulk: 1", ""},
        ConfigCase{"LeadingBlanksAndEqualsRun", "  \tmult ==  2\n", &gMult, 2, "== get mult: 2", ""},
        ConfigCase{"LastLineWithoutEnd", "burst=3", &gBurst, 3, "== get burst: 3", ""},
        ConfigCase{"NoValue", "bufqueue =  \n", &gBufQueue, 4,
                   "vykuvc_config line 1: cannot parse, skip (line=\"bufqueue =  \")", ""},
        ConfigCase{"NoKey", "\n= 5\n", &gBufQueue, 4, "vykuvc_config line 2: cannot parse, skip (line=\"= 5\")", ""},
        ConfigCase{"VideoSleepIsLong", "videosleep=10000000\n", &gVideoSleep, 10000000, "== get videosleep: 10000000",
                   ""},
        ConfigCase{"VideoSleepTakesTheLow32Bits", "videosleep=4294967297\n", &gVideoSleep, 1,
                   "== get videosleep: 4294967297", ""},
        ConfigCase{"CoreIsLong", "core=6\n", &gCore, 6, "== get core: 6", ""},
        ConfigCase{"TouchDebugIsNotLogged", "touchdebug=1\n", &TouchDebug, 1, "", ""},
        ConfigCase{"ChannelBase", "venc_chn=12\n", &gVencChn, 12, "== get venc_chn: 12", ""},
        ConfigCase{"DefaultResolutionIsOnlyRead", "default_resolution=2\n", &default_resolution, 2,
                   "== get default_resolution: 2", ""}),
    [](const ::testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.name); });

TEST_F(UvcLibraryTest, ALongSettingKeepsAllItsBitsAndAMissingFileChangesNothing) {
    Write("/userdata/vykuvc_config", "toolong=12345678901\nbulk=1\n");
    ASSERT_EQ(0, vyk_uvc_read_config());
    EXPECT_EQ(12345678901L, gToolong.load());
    EXPECT_EQ(1, CountLogs("== get toolong: 12345678901"));
    std::remove(Path("/userdata/vykuvc_config").c_str());
    EXPECT_EQ(1, vyk_uvc_read_config());
    EXPECT_EQ(1, gBulk.load()) << "the settings keep their values";
    EXPECT_EQ(1, CountLogs("[uvc_app][vyk_uvc_read_config]:Cannot find /userdata/vykuvc_config file"));
}

struct NumberCase {
    const char* text;
    uint32_t asInt;
    uint64_t asLong;
    const char* printed;
};

TEST(UvcNumbers, DecimalDigitsOnlyWithoutOverflowCheck) {
    const NumberCase cases[] = {
        {"", 0, 0, ""},
        {"0", 0, 0, ""},
        {"42", 42, 42, ""},
        {"12a", 0xFFFFFFFFu, 0xFFFFFFFFu, "Error: invalid character in string: a\n"},
        {"-1", 0xFFFFFFFFu, 0xFFFFFFFFu, "Error: invalid character in string: -\n"},
        {" 1", 0xFFFFFFFFu, 0xFFFFFFFFu, "Error: invalid character in string:  \n"},
        {"4294967295", 0xFFFFFFFFu, 4294967295u, ""},
        {"4294967296", 0, 4294967296u, ""},  // wraps
        {"18446744073709551615", 4294967295u, 18446744073709551615u, ""},
    };
    for (const NumberCase& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(c.asInt, string_to_int(c.text)) << c.text;
        const std::string once = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.printed, once) << c.text;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(c.asLong, string_to_long(c.text)) << c.text;
        EXPECT_EQ(c.printed, ::testing::internal::GetCapturedStdout()) << c.text;
    }
}

// ---- Opening the node ------------------------------------------------------

struct OpenCase {
    const char* name;
    int refusals;
    uint32_t capabilities;
    bool queryFails;
    int result;
    int attempts;
    const char* log;
};

class NodeOpen : public UvcLibraryTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(NodeOpen, PollsTheNodeAHundredTimes) {
    const OpenCase& c = GetParam();
    host_.RefuseOpens(c.refusals);
    host_.SetCapabilities(c.capabilities);
    if (c.queryFails) host_.FailNext(VIDIOC_QUERYCAP, EIO, 1000);
    EXPECT_EQ(c.result, Init(1, 0, 1));
    EXPECT_EQ(c.attempts, host_.OpenAttempts());
    EXPECT_LE(1, CountLogs(c.log)) << c.log;
    if (c.result != 0) {
        EXPECT_EQ(1, vyk_uvc_stat.load()) << "a failed init stays initialising";
        EXPECT_EQ(0, host_.OpenDescriptors());
        EXPECT_EQ(1, CountLogs("[uvc_app][vyk_usbg_init_res]:UVC: /dev/video12 not ready after retries, give up"));
        v4l2_event e;
        EXPECT_EQ(0, vyk_uvc_events_query(&e)) << "state 1 is not closed";
    } else {
        EXPECT_EQ(1, host_.OpenDescriptors());
        EXPECT_EQ(1, CountLogs("uvc device is fake-uvc-host on bus gadget.0"));
    }
}

const uint32_t kOutput = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeOpen,
    ::testing::Values(
        OpenCase{"ReadyAfterThreeRefusals", 3, kOutput, false, 0, 4, "UVC: device open failed ("},
        OpenCase{"NeverReady", 1000, kOutput, false, 1, 100, "No such file or directory (2)."},
        OpenCase{"NotAnOutputDevice", 0, V4L2_CAP_VIDEO_CAPTURE, false, 1, 100, "is no video output device"},
        OpenCase{"CapabilitiesUnreadable", 0, kOutput, true, 1, 100, "UVC: unable to query uvc device: "}),
    [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

struct ImageCase {
    const char* name;
    size_t imageBytes;  // 0: no background picture
    uint32_t imgsize;
};

class BackgroundImage : public UvcLibraryTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(BackgroundImage, SeedsTheFrameSizeOfTheFirstNegotiation) {
    const ImageCase& c = GetParam();
    if (c.imageBytes != 0) Write("/usr/share/Kivo/bkscreen720.jpg", std::string(c.imageBytes, '\x5A'));
    Write("/userdata/vykuvc_config", "default_resolution=2\n");
    ASSERT_EQ(0, Init(0, 0, 1));
    ASSERT_NE(nullptr, udev);
    EXPECT_EQ(c.imgsize, udev->imgsize.load());
    EXPECT_EQ(1920u, udev->width) << "default_resolution never picks the size";
    EXPECT_EQ(0, default_resolution.load());
    uvc_streaming_control probe;
    const kivo_test::UvcResponse r = Streaming(UVC_GET_CUR, UVC_VS_PROBE_CONTROL);
    ASSERT_EQ(34u, r.bytes.size());
    std::memcpy(&probe, r.bytes.data(), sizeof(probe));
    EXPECT_EQ(c.imgsize, probe.dwMaxVideoFrameSize);
    if (c.imageBytes != 0) {
        EXPECT_EQ(c.imageBytes, g_bkImageSize);
        EXPECT_EQ(1, CountLogs("Load image size: " + std::to_string(c.imageBytes)));
    } else {
        EXPECT_EQ(0, CountLogs("Load image size"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BackgroundImage,
                         ::testing::Values(ImageCase{"WithPicture", 23456, 23456},
                                           ImageCase{"WithoutPicture", 0, 4147200}),
                         [](const ::testing::TestParamInfo<ImageCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vykuvc_test
