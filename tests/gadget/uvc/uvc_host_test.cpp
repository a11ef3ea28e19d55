// The listener against the scripted host: control answers and the kept
// request-error code, streaming requests, probe and commit, the resolution
// callback, the start of streaming (bulk at commit, isochronous at STREAMON),
// STREAMOFF, pacing, and the close.
#include <gtest/gtest.h>

#include <linux/usb/ch9.h>

#include <chrono>
#include <cstring>

#include "uvc_fixture.h"

namespace vykuvc_test {
namespace {

using kivo_test::UvcResponse;
using Bytes = std::vector<uint8_t>;
constexpr int kStall = kivo_test::FakeUvcHost::kStall;

// A short answer or a stall leaves the block zeroed, so the callers' field checks fail on zeros
// instead of reading past the received bytes.
uvc_streaming_control AsBlock(const UvcResponse& r) {
    uvc_streaming_control b;
    std::memset(&b, 0, sizeof(b));
    EXPECT_EQ(34, r.length);
    if (r.bytes.size() == sizeof(b)) std::memcpy(&b, r.bytes.data(), sizeof(b));
    return b;
}

// One request with its expected answer, and the code that the error control must report right
// after it.
struct ControlCase {
    uint8_t entity, selector, request;
    uint16_t wLength;
    int length;  // kStall or the bytes answered
    Bytes bytes;
    uint8_t keptError;
};

// The query before the table has to come first: it expects an empty answer, while after each row
// the same query expects one byte. The rows also show that a success puts the code back to 0x00
// after a stall.
TEST_F(UvcLibraryTest, ControlRequestsAnswerByTheTableAndKeepTheirErrorCode) {
    ASSERT_EQ(0, Init());
    const UvcResponse first = Control(UVC_GET_CUR, 0, UVC_VC_REQUEST_ERROR_CODE_CONTROL, 1);
    EXPECT_EQ(0, first.length) << "no error code is kept before the first control request";

    // A known control asked for something it does not support keeps 0x07, and a control that does
    // not exist keeps 0x06. An unknown entity such as 3 also gives 0x06. For lengths, 0x0102 is
    // cut to its low byte, 2, and 200 is capped at the 60 bytes of the data area.
    const ControlCase cases[] = {
        {1, UVC_CT_AE_MODE_CONTROL, UVC_SET_CUR, 1, 1, {0x01}, 0x00},
        {1, UVC_CT_AE_MODE_CONTROL, UVC_GET_CUR, 1, 1, {0x02}, 0x00},
        {1, UVC_CT_AE_MODE_CONTROL, UVC_GET_DEF, 1, 1, {0x02}, 0x00},
        {1, UVC_CT_AE_MODE_CONTROL, UVC_GET_RES, 1, 1, {0x02}, 0x00},
        {1, UVC_CT_AE_MODE_CONTROL, UVC_GET_INFO, 1, 1, {0x03}, 0x00},
        {1, UVC_CT_AE_MODE_CONTROL, UVC_GET_MAX, 1, kStall, {}, 0x07},
        {1, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, UVC_GET_CUR, 4, kStall, {}, 0x06},
        {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_SET_CUR, 2, 2, {0x00, 0x00}, 0x00},
        {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_SET_CUR, 0x0102, 2, {0x00, 0x00}, 0x00},  // low 8 bits of wLength
        {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_SET_CUR, 200, 60, Bytes(60, 0), 0x00},     // never past the data area
        {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_MIN, 2, 2, {0x00, 0x00}, 0x00},
        {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_MAX, 2, 2, {0xFF, 0x00}, 0x00},
        {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_CUR, 2, 2, {0x00, 0x00}, 0x00},
        {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_DEF, 2, 2, {0x7F, 0x00}, 0x00},
        {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_RES, 2, 2, {0x01, 0x00}, 0x00},
        {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_INFO, 1, 1, {0x03}, 0x00},
        {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_LEN, 2, kStall, {}, 0x07},
        {2, UVC_PU_CONTRAST_CONTROL, UVC_GET_CUR, 2, kStall, {}, 0x06},
        {3, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_CUR, 2, kStall, {}, 0x06},
        {0, UVC_VC_VIDEO_POWER_MODE_CONTROL, UVC_GET_CUR, 1, kStall, {}, 0x06},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "entity " << int(c.entity) << " cs " << int(c.selector) << " req 0x"
                                        << std::hex << int(c.request) << " wLength " << std::dec << c.wLength);
        const UvcResponse r = Control(c.request, c.entity, c.selector, c.wLength);
        EXPECT_EQ(c.length, r.length);
        // A stall carries no data, so there are no bytes to compare.
        if (c.length != kStall) {
            EXPECT_EQ(c.bytes, r.bytes);
        }
        // Asked before the next row, whose own result would replace the kept code.
        const UvcResponse code = Control(UVC_GET_CUR, 0, UVC_VC_REQUEST_ERROR_CODE_CONTROL, 1);
        EXPECT_EQ(1, code.length);
        EXPECT_EQ(Bytes{c.keptError}, code.bytes);
    }
    // The first argument is the lower bound: at least one line for GET_CUR (81) on brightness (cs
    // 02) of entity 2.
    EXPECT_LE(1, CountLogs("control request (req 81 cs 02 id 02)"));
}

// The middle rows each differ from a valid class request in one respect: the interface number, the
// type or the recipient. The last row has all three right and fails on its selector, which is
// neither probe nor commit.
TEST_F(UvcLibraryTest, RequestsOutsideTheTwoInterfacesStall) {
    ASSERT_EQ(0, Init());
    struct Case {
        const char* what;
        uint8_t type, request;
        uint16_t value, index;
    } const cases[] = {
        {"standard GET_DESCRIPTOR", USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE, USB_REQ_GET_DESCRIPTOR, 0x0100, 0},
        {"class request to interface 2", 0xA1, UVC_GET_CUR, 0x0100, 2},
        {"vendor request", USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_INTERFACE, UVC_GET_CUR, 0x0100, 1},
        {"class request to an endpoint", USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_ENDPOINT, UVC_GET_CUR, 0x0100, 1},
        {"streaming selector 3", 0xA1, UVC_GET_CUR, UVC_VS_STILL_PROBE_CONTROL << 8, 1},
    };
    for (const Case& c : cases) EXPECT_TRUE(Ask(c.type, c.request, c.value, c.index, 34).stall()) << c.what;
    // One row has the standard type, so exactly one such line is expected; the vendor row must not
    // be logged as standard.
    EXPECT_EQ(1, CountLogs("standard request"));
}

// The expected frame list for a resMode: how many frames it has, given as its last index, and the
// width of the first.
struct ListCase {
    int resMode;
    uint8_t lastFrame;
    uint32_t firstWidth;
};

class StreamingRequests : public UvcLibraryTest, public ::testing::WithParamInterface<ListCase> {};

// No SET_CUR is sent here, so both blocks still hold what the init gave them and the probe and
// commit selectors must answer alike.
TEST_P(StreamingRequests, AnswerTheDefaultBlocksOfTheFrameList) {
    const ListCase& c = GetParam();
    ASSERT_EQ(0, Init(1, 0, c.resMode));
    EXPECT_EQ(c.firstWidth, udev->width);
    for (uint8_t cs : {UVC_VS_PROBE_CONTROL, UVC_VS_COMMIT_CONTROL}) {
        const UvcResponse len = Streaming(UVC_GET_LEN, cs, 2);
        EXPECT_EQ(2, len.length);
        EXPECT_EQ((Bytes{0x22, 0x00}), len.bytes) << "34, little-endian";
        const UvcResponse info = Streaming(UVC_GET_INFO, cs, 1);
        EXPECT_EQ((Bytes{0x03}), info.bytes);
        EXPECT_EQ(Bytes(34, 0), Streaming(UVC_GET_RES, cs).bytes);
        // Unlike the control interface, which stalls a request it does not support, streaming
        // answers an unknown one with 34 zero bytes.
        EXPECT_EQ(Bytes(34, 0), Streaming(0x88, cs).bytes) << "an unknown request";
        for (uint8_t req : {UVC_GET_MIN, UVC_GET_DEF, UVC_GET_MAX}) {
            const uvc_streaming_control b = AsBlock(Streaming(req, cs));
            EXPECT_EQ(1, b.bmHint);
            EXPECT_EQ(1, b.bFormatIndex);
            // GET_MAX names the last frame of the list, 2 for the full one and 1 for the reduced
            // one; minimum and default both name frame 1.
            EXPECT_EQ(req == UVC_GET_MAX ? c.lastFrame : 1, b.bFrameIndex);
            // Frame intervals count in units of 100 ns, so 333333 is about 30 frames a second.
            EXPECT_EQ(333333u, b.dwFrameInterval);
            // This is 1920 * 1080 * 2, and it holds for the reduced list too, although that list
            // starts at width 1280.
            EXPECT_EQ(4147200u, b.dwMaxVideoFrameSize) << "no picture: the largest image";
            EXPECT_EQ(2048u, b.dwMaxPayloadTransferSize) << "isochronous: (0+1)(0+1)1024, at least 2048";
            EXPECT_EQ(48000000u, b.dwClockFrequency);
            EXPECT_EQ(3, b.bmFramingInfo);
            EXPECT_EQ(1, b.bPreferedVersion);
            EXPECT_EQ(0, b.bMinVersion);
            EXPECT_EQ(1, b.bMaxVersion);
        }
    }
}

// The parameter names become part of the test names, where letters and digits are allowed but
// spaces are not.
INSTANTIATE_TEST_SUITE_P(Lists, StreamingRequests,
                         ::testing::Values(ListCase{1, 2, 1920}, ListCase{0, 1, 1280}),
                         [](const ::testing::TestParamInfo<ListCase>& i) {
                             return i.param.resMode ? std::string("Full") : std::string("Reduced");
                         });

// The configuration file is written before each Init, with a close between them, so that the
// second start takes up the new settings.
TEST_F(UvcLibraryTest, BulkAndIsochronousPayloadSizesFollowTheSettings) {
    Write("/userdata/vykuvc_config", "bulk=1\n");
    ASSERT_EQ(0, Init());
    EXPECT_EQ(512, udev->maxpkt);
    // In bulk mode one payload may carry a whole image, so this equals the largest image size,
    // 1920 * 1080 * 2.
    EXPECT_EQ(4147200u, AsBlock(Streaming(UVC_GET_CUR, UVC_VS_PROBE_CONTROL)).dwMaxPayloadTransferSize);
    EXPECT_EQ(4147200u, AsBlock(Streaming(UVC_GET_DEF, UVC_VS_COMMIT_CONTROL)).dwMaxPayloadTransferSize);
    Close();
    Write("/userdata/vykuvc_config", "bulk=0\nmult=2\nburst=3\n");
    ASSERT_EQ(0, Init());
    EXPECT_EQ(1024, udev->maxpkt);
    // Both settings count from zero: mult 2 and burst 3 give (2+1) * (3+1) * 1024 = 12288, well
    // above the 2048 minimum.
    EXPECT_EQ(3u * 4 * 1024, AsBlock(Streaming(UVC_GET_CUR, UVC_VS_COMMIT_CONTROL)).dwMaxPayloadTransferSize);
}

// What the host asks for, and what the probe block must hold afterwards.
struct ProbeCase {
    uint8_t frameIndex;
    uint32_t interval;
    uint8_t expectIndex;
    uint32_t expectInterval;
};

TEST_F(UvcLibraryTest, AProbeIsClampedToTheFrameListAndItsIntervals) {
    ASSERT_EQ(0, Init(1, 0, 1));
    // An index outside the list goes to the nearest end: 0 becomes 1 and 9 becomes 2. An interval
    // moves up to the next one the frame offers, so 350000 becomes 400000 and 666667 becomes
    // 1000000. Past the longest it falls back to that one, as 3000000 becomes 2000000, and 0 gives
    // the shortest, 333333.
    const ProbeCase cases[] = {
        {0, 333333, 1, 333333},   {9, 333333, 2, 333333},   {1, 400000, 1, 400000}, {1, 350000, 1, 400000},
        {1, 3000000, 1, 2000000}, {2, 0, 2, 333333},        {2, 666667, 2, 1000000},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << int(c.frameIndex) << " interval " << c.interval);
        uvc_streaming_control asked = Block(c.frameIndex, c.interval);
        asked.bFormatIndex = 7;  // not looked at
        ASSERT_TRUE(SetStreaming(UVC_VS_PROBE_CONTROL, asked));
        const uvc_streaming_control got = AsBlock(Streaming(UVC_GET_CUR, UVC_VS_PROBE_CONTROL));
        EXPECT_EQ(1, got.bFormatIndex);
        EXPECT_EQ(c.expectIndex, got.bFrameIndex);
        EXPECT_EQ(c.expectInterval, got.dwFrameInterval);
        // The image size follows the clamped index, not the one asked for: index 9 ends as frame
        // 2, giving 1280 * 720 * 2 = 1843200.
        const uint32_t w = c.expectIndex == 1 ? 1920 : 1280, h = c.expectIndex == 1 ? 1080 : 720;
        EXPECT_EQ(w * h * 2, got.dwMaxVideoFrameSize);
        EXPECT_EQ(48000000u, got.dwClockFrequency) << "fields the host sent as 0 keep their values";
        EXPECT_EQ(1, got.bmHint);
    }
    EXPECT_TRUE(host_.Formats().empty()) << "a probe sets no format";
    // Probe and commit are separate blocks, so none of the probes above may show up here.
    const uvc_streaming_control commit = AsBlock(Streaming(UVC_GET_CUR, UVC_VS_COMMIT_CONTROL));
    EXPECT_EQ(1, commit.bFrameIndex) << "the commit block keeps its default";
    EXPECT_EQ(4147200u, commit.dwMaxVideoFrameSize);
    // A DATA stage after a request that was not SET_CUR is not for a control.
    const uvc_streaming_control stray = Block(2, 333333);
    // The last request was a GET_CUR, so no control is waiting for data. The sync afterwards makes
    // sure the listener has reached this stage before the log is counted.
    host_.Data(&stray, sizeof(stray));
    Sync();
    EXPECT_EQ(1, CountLogs("setting unknown control 0, length = 34"));
}

// The expected fps is compared when a callback is registered; without one it is unused.
struct CommitCase {
    const char* name;
    bool callback;
    uint32_t interval;
    uint32_t fps;
};

class Commit : public UvcLibraryTest, public ::testing::WithParamInterface<CommitCase> {};

// Filled by the callback and read by the test, possibly on different threads, hence the mutex.
struct Seen {
    std::mutex mutex;
    std::vector<vyk_uvc_resolution_info> infos;
    std::vector<void*> users;
};

// Copies the structure, so the test does not rely on the pointer staying valid after the call. The
// user pointer is kept to prove that it arrives unchanged.
void Record(const vyk_uvc_resolution_info* info, void* user) {
    Seen* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->infos.push_back(*info);
    seen->users.push_back(user);
}

TEST_P(Commit, SetsTheFormatAndTellsTheMainProgram) {
    const CommitCase& c = GetParam();
    Seen seen;
    // Registered before the commit, since the commit is what calls it and also what decides
    // whether the stream is source-driven.
    if (c.callback) vyk_uvc_register_resolution_cb(Record, &seen);
    ASSERT_EQ(0, Init(1, 0, 1));
    // Returns after a sync behind the DATA stage, so the format, the callback and the log lines
    // below are complete without further waiting.
    ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(2, c.interval)));
    const std::vector<v4l2_format> formats = host_.Formats();
    ASSERT_EQ(1u, formats.size());
    EXPECT_EQ(static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_OUTPUT), formats[0].type);
    EXPECT_EQ(1280u, formats[0].fmt.pix.width);
    EXPECT_EQ(720u, formats[0].fmt.pix.height);
    EXPECT_EQ(static_cast<uint32_t>(V4L2_PIX_FMT_MJPEG), formats[0].fmt.pix.pixelformat);
    EXPECT_EQ(static_cast<uint32_t>(V4L2_FIELD_NONE), formats[0].fmt.pix.field);
    // The driver is asked for 1280 * 720 * 4 bytes, twice the 1843200 that the probe test expects
    // as the frame size for this resolution.
    EXPECT_EQ(3686400u, formats[0].fmt.pix.sizeimage);
    EXPECT_EQ(1280u, udev->target_width.load());
    EXPECT_EQ(720u, udev->target_height.load());
    EXPECT_EQ(c.callback ? 1 : 0, udev->source_driven.load());
    EXPECT_EQ(1, CountLogs("UVC: Setting format to: MJPG 1280x720"));
    EXPECT_EQ(1, CountLogs("COMMIT: target_out=1280x720, source detect deferred to first enqueue"));
    std::lock_guard<std::mutex> lock(seen.mutex);
    if (!c.callback) {
        EXPECT_TRUE(seen.infos.empty());
        return;
    }
    ASSERT_EQ(1u, seen.infos.size());
    const vyk_uvc_resolution_info& info = seen.infos[0];
    EXPECT_EQ(1u, info.kind);
    EXPECT_EQ(1280u, info.width);
    EXPECT_EQ(720u, info.height);
    // The interval is turned into whole frames per second: 10000000 / 333333 gives 30 and 10000000
    // / 666666 gives 15, without the fraction.
    EXPECT_EQ(c.fps, info.fps);
    // Compares the four bytes in memory order and leaves out the string's terminator.
    EXPECT_EQ(0, std::memcmp(&info.fourcc, "MJPG", 4));
    for (uint32_t r : info.reserved) EXPECT_EQ(0u, r);
    EXPECT_EQ(static_cast<void*>(&seen), seen.users[0]);
    EXPECT_EQ(1, CountLogs("COMMIT: notify APP resolution 1280x720@" + std::to_string(c.fps) + "fps (source-driven)"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Commit,
                         ::testing::Values(CommitCase{"WithCallbackAt30", true, 333333, 30},
                                           CommitCase{"WithCallbackAt15", true, 666666, 15},
                                           CommitCase{"WithoutCallback", false, 333333, 0}),
                         [](const ::testing::TestParamInfo<CommitCase>& i) { return std::string(i.param.name); });

// The failure is armed after Init and hits the next format call, which the commit makes. The host
// must learn of it through a stall on the DATA stage.
TEST_F(UvcLibraryTest, ACommitTheNodeRefusesIsStalled) {
    ASSERT_EQ(0, Init());
    host_.FailNext(VIDIOC_S_FMT, EINVAL);
    EXPECT_FALSE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(2, 333333)));
    // The newest response belongs to the sync inside SetStreaming, so the stalled DATA stage is
    // second from the end.
    EXPECT_TRUE(host_.Responses()[host_.Responses().size() - 2].stall()) << "the DATA stage, before the sync";
    EXPECT_EQ(1, CountLogs("UVC: Unable to set format Invalid argument (22)."));
    // The refused commit has still updated the block: it holds the requested frame 2, not the
    // default 1.
    EXPECT_EQ(2, AsBlock(Streaming(UVC_GET_CUR, UVC_VS_COMMIT_CONTROL)).bFrameIndex) << "the block keeps its values";
}

TEST_F(UvcLibraryTest, IsochronousStreamingStartsAtStreamOnWithEveryBufferQueuedEmpty) {
    ASSERT_EQ(0, Init());
    // Must come before the start. With a host that takes buffers, the pump would refill and
    // requeue them, and the totals below would run past 4.
    host_.SetWritable(false);  // the host takes nothing yet: the queued buffers stay as queued
    ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(2, 333333)));
    EXPECT_FALSE(host_.Streaming()) << "isochronous waits for STREAMON";
    EXPECT_EQ(0, host_.Requests(VIDIOC_REQBUFS));
    host_.StreamOn();
    ASSERT_TRUE(host_.WaitFor([&] { return host_.Streaming(); }));
    EXPECT_EQ(4u, host_.BufferCount());
    EXPECT_EQ(4, host_.MappedBuffers());
    // The host's view and the library's own flag are waited for separately, as one may change
    // before the other.
    ASSERT_TRUE(host_.WaitFor([&] { return udev->streaming == 1; }));
    EXPECT_EQ(4u, host_.QueuedTotal());
    EXPECT_EQ(4u, host_.EmptyQueued()) << "no frame yet: empty payloads";
    EXPECT_EQ(4u, udev->qbuf_count);
    // The image size is 1280 * 720 * 2 = 1843200, and each buffer has twice that, the same 3686400
    // that the commit requests.
    EXPECT_EQ(1, CountLogs("UVC: 4 mmap buffers allocated, size=3686400 each (dev->imgsize=1843200)"));
}

// No wait is needed after the commit, as SetStreaming returns once the listener has handled it.
// The bufqueue setting replaces the 4 buffers seen without it.
TEST_F(UvcLibraryTest, BulkStreamingStartsAtCommitAndIgnoresStreamOn) {
    Write("/userdata/vykuvc_config", "bulk=1\nbufqueue=3\n");
    ASSERT_EQ(0, Init());
    ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(2, 333333)));
    EXPECT_TRUE(host_.Streaming());
    EXPECT_EQ(3u, host_.BufferCount());
    host_.StreamOn();
    Sync();
    // A second start would have requested buffers again, so a count of 1 shows there was none; the
    // log line below shows that the event did arrive.
    EXPECT_EQ(1, host_.Requests(VIDIOC_REQBUFS)) << "STREAMON does nothing in bulk mode";
    EXPECT_EQ(1, CountLogs("=== UVC_EVENT_STREAMON ==="));
}

// Two ways to fail: the driver grants fewer buffers than needed, or refuses the request outright.
// Each start is followed by a sync, because a failed start leaves no state to wait for. The second
// attempt also shows that the first failure does not block later ones.
TEST_F(UvcLibraryTest, BuffersTheDriverCannotGiveStopTheStart) {
    ASSERT_EQ(0, Init());
    host_.SetBufferGrant(1);
    host_.StreamOn();
    Sync();
    EXPECT_EQ(1, CountLogs("UVC: Insufficient buffer memory."));
    EXPECT_EQ(0, udev->streaming.load());
    host_.FailNext(VIDIOC_REQBUFS, EINVAL);
    host_.StreamOn();
    Sync();
    EXPECT_EQ(1, CountLogs("UVC: does not support memory mapping"));
    EXPECT_EQ(0, udev->streaming.load());
}

// The callback is registered so that the commit makes the stream source-driven and the stop has
// something to clear.
TEST_F(UvcLibraryTest, StreamOffReturnsToPassThroughAndFreesTheBuffers) {
    Seen seen;
    vyk_uvc_register_resolution_cb(Record, &seen);
    ASSERT_EQ(0, Init());
    ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(2, 333333)));
    host_.StreamOn();
    ASSERT_TRUE(host_.WaitFor([&] { return host_.Streaming(); }));
    // No picture is pushed here, so these are set by hand; without nonzero values the checks for 0
    // after the stop would prove nothing.
    udev->source_width = 1920;  // as a stream's first picture leaves them
    udev->source_height = 1080;
    udev->scaled = 1;
    host_.StreamOff();
    Sync();
    EXPECT_FALSE(host_.Streaming());
    EXPECT_EQ(0, host_.MappedBuffers());
    EXPECT_EQ(0u, host_.BufferCount()) << "REQBUFS 0 frees the driver's buffers";
    EXPECT_EQ(0, udev->streaming.load());
    EXPECT_EQ(0, udev->buffers_queued);
    EXPECT_EQ(0u, udev->source_width.load());
    EXPECT_EQ(0u, udev->source_height.load());
    EXPECT_EQ(0, udev->frame_ready.load());
    EXPECT_EQ(0, udev->scaled.load());
    EXPECT_EQ(0, udev->source_driven.load());
    // The mapped buffers are gone, but the configured number stays, and the restart at the end
    // depends on it.
    EXPECT_EQ(4u, udev->buffer_count) << "kept for the next start";
    EXPECT_EQ(1, CountLogs("UVC: Stopping video stream."));
    EXPECT_LE(1, CountLogs("transcode_set_target: 0x0 \u2192 0x0 (mode=PASSTHROUGH)"));
    host_.StreamOn();  // and it starts again
    ASSERT_TRUE(host_.WaitFor([&] { return host_.Streaming(); }));
}

// Turns counted over the time they took: at most one per period.
void ExpectPaced(const kivo_test::FakeUvcHost& host, const std::function<uint64_t()>& turns, int64_t periodMs) {
    const uint64_t first = turns();
    const auto start = std::chrono::steady_clock::now();
    // Six more turns are enough to measure. The long limit, stretched by kSlack, keeps a slow
    // machine from failing, because just the lower bound on time is tested.
    ASSERT_TRUE(host.WaitFor([&] { return turns() >= first + 6; }, 20000 * kSlack));
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Read after the clock, so it may include a turn that the elapsed time does not cover.
    const uint64_t n = turns() - first;
    // Two turns are forgiven, for one that falls right after the start and one counted late. Six
    // turns at 33 ms therefore need at least (6 - 2) * 33 = 132 ms.
    EXPECT_GE(elapsed, static_cast<int64_t>(n - 2) * periodMs) << n << " turns in " << elapsed << " ms";
}

// The library's flag stays 1 although the node never started, so the pump keeps trying to dequeue.
// Those attempts are what is counted, and they must keep to the frame period too.
TEST_F(UvcLibraryTest, AFailedStreamOnDoesNotSpinThePinnedCpu) {
    ASSERT_EQ(0, Init());
    host_.FailNext(VIDIOC_STREAMON, EIO);
    host_.StreamOn();
    ASSERT_TRUE(WaitLog("UVC: Unable to start streaming Input/output error (5)."));
    EXPECT_EQ(1, udev->streaming.load()) << "the start still counts";
    EXPECT_FALSE(host_.Streaming());
    ExpectPaced(host_, [&] { return static_cast<uint64_t>(host_.Requests(VIDIOC_DQBUF)); }, 33);
}

// On a hung-up descriptor poll returns at once, so its own timeout gives no pause. Counting the
// poll calls shows that the loop waits by other means, at least 20 ms a turn.
TEST_F(UvcLibraryTest, AHungUpNodeIsWaitedOnNotSpunOn) {
    ASSERT_EQ(0, Init());
    host_.SetHangUp(true);
    ExpectPaced(host_, [&] { return static_cast<uint64_t>(host_.Requests(kivo_test::FakeUvcHost::kPoll)); }, 20);
    host_.SetHangUp(false);
    Sync();  // and it still answers
}

TEST_F(UvcLibraryTest, BuffersGoOutAboutThirtyTimesASecondOrAtTheFixedPause) {
    ASSERT_EQ(0, Init());
    host_.StreamOn();
    ASSERT_TRUE(host_.WaitFor([&] { return host_.Streaming(); }));
    // At 30 frames a second the period is 33.3 ms, rounded down here so that correct pacing
    // passes.
    ExpectPaced(host_, [&] { return host_.QueuedTotal(); }, 33);
    gVideoSleep = 80000000;  // 80 ms, whatever the fill took
    // The pause was changed while the stream runs, so this also shows that the pump picks up the
    // new value without a restart.
    ExpectPaced(host_, [&] { return host_.QueuedTotal(); }, 80);
}

TEST(UvcPacing, ThePauseIsTheRestOfThePeriodAcrossASecondBoundary) {
    // The times bound the work already done in the period, and the pause is 33333333 ns less that
    // work, but not below 0. From 5.999 s to 6.001 s is 2 ms, which leaves 31333333; comparing
    // nanoseconds alone would give a negative span. A positive videoSleep replaces the result,
    // even when the work took 40 ms.
    struct Case {
        timespec t1, t2;
        int videoSleep;
        int64_t pause;
    } const cases[] = {
        {{5, 999000000}, {6, 1000000}, 0, 31333333},  // 2 ms across the boundary
        {{5, 100}, {5, 100}, 0, 33333333},
        {{5, 0}, {5, 33333333}, 0, 0},
        {{5, 0}, {5, 40000000}, 0, 0},
        {{7, 999999999}, {8, 0}, 0, 33333332},
        {{5, 999000000}, {6, 1000000}, 10000000, 10000000},  // the fixed pause
        {{5, 0}, {5, 40000000}, 10000000, 10000000},
        {{5, 0}, {5, 1000000}, -7, 32333333},  // not positive: the period
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.pause, vykuvc::PumpPauseNs(c.t1, c.t2, c.videoSleep))
            << c.t1.tv_sec << "." << c.t1.tv_nsec << " -> " << c.t2.tv_sec << "." << c.t2.tv_nsec;
    }
}

// The query reports the latest event, not a list, so connect and disconnect are checked through
// the log. After the close the same query has to return 1.
TEST_F(UvcLibraryTest, EventsAreKeptForTheQueryUntilTheClose) {
    ASSERT_EQ(0, Init());
    host_.Connect();
    host_.Disconnect();
    Sync();
    v4l2_event e;
    ASSERT_EQ(0, vyk_uvc_events_query(&e));
    EXPECT_EQ(static_cast<uint32_t>(UVC_EVENT_SETUP), e.type) << "the sync request was the last";
    EXPECT_EQ(1, CountLogs("=== UVC_EVENT_CONNECT ==="));
    EXPECT_EQ(1, CountLogs("UVC: Possible USB shutdown requested from Host, seen via UVC_EVENT_DISCONNECT"));
    // The range from first to last holds six event types, so a count of six means that none was
    // left out.
    EXPECT_EQ(6, [&] {
        int n = 0;
        for (unsigned t = UVC_EVENT_FIRST; t <= UVC_EVENT_LAST; ++t) n += host_.Subscribed(t) ? 1 : 0;
        return n;
    }());
    Close();
    EXPECT_EQ(1, vyk_uvc_events_query(&e));
    EXPECT_EQ(1, CountLogs("[uvc_app][vyk_uvc_events_query]:can't detected uvc device!"));
}

TEST_F(UvcLibraryTest, CloseWhileStreamingStopsTheListenerBeforeTheBuffersGo) {
    ASSERT_EQ(0, Init());
    host_.StreamOn();
    // More than 8 queued means that the default 4 buffers have gone round at least twice, so the
    // close lands in the middle of real work.
    ASSERT_TRUE(host_.WaitFor([&] { return host_.QueuedTotal() > 8; }));  // the pump is busy
    // Called directly, not through Close, so that the status checked next is the result of this
    // one call.
    vyk_uvc_close();
    EXPECT_EQ(0, vyk_uvc_stat.load());
    EXPECT_FALSE(host_.Streaming());
    // Nothing may stay mapped or open, or the node would remain in use after the close.
    EXPECT_EQ(0, host_.MappedBuffers());
    EXPECT_EQ(0, host_.OpenDescriptors());
    EXPECT_EQ(1, CountLogs("disable virtual UVC camera"));
    EXPECT_EQ(1, CountLogs("transcode_deinit done"));
    // A frame pushed after the close is turned away with 1 and must not touch the released
    // buffers.
    EXPECT_EQ(1, vyk_uvc_enqueue_frame("x", 1));
}

}  // namespace
}  // namespace vykuvc_test
