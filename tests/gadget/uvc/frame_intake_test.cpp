// Frame intake: the start-of-frame reader, the results of
// vyk_uvc_enqueue_frame, the first image of a stream (bypass or rescale) and
// source-driven mode, all seen in the scripted host's buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "support/test_jpeg.h"
#include "uvc_fixture.h"

namespace vykuvc_test {
namespace {

using Bytes = std::vector<uint8_t>;

// SOI, then the given segments.
Bytes Jpeg(std::initializer_list<Bytes> parts) {
    Bytes out = {0xFF, 0xD8};
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Segment(uint8_t marker, const Bytes& body) {
    const size_t len = body.size() + 2;
    Bytes s = {0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xFF)};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}
Bytes Sof(uint8_t marker, uint16_t w, uint16_t h) {
    return Segment(marker, {8, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), static_cast<uint8_t>(w >> 8),
                            static_cast<uint8_t>(w), 3, 1, 0x22, 0});
}

struct SofCase {
    const char* name;
    Bytes data;
    int result;
    uint16_t w, h;
};

TEST(JpegParseSof, FindsTheFrameSizeOrFails) {
    const Bytes app0 = Segment(0xE0, {'J', 'F', 'I', 'F', 0});
    const SofCase cases[] = {
        {"baseline", Jpeg({app0, Sof(0xC0, 1920, 1080)}), 0, 1920, 1080},
        {"extended", Jpeg({Sof(0xC1, 640, 480)}), 0, 640, 480},
        {"progressive", Jpeg({app0, Sof(0xC2, 1280, 720)}), 0, 1280, 720},
        {"after a fill run", Jpeg({app0, {0xFF, 0xFF, 0xFF}, Sof(0xC0, 800, 600)}), 0, 800, 600},
        {"restart markers carry no length", Jpeg({{0xFF, 0xD0, 0xFF, 0xD7, 0xFF, 0x01}, Sof(0xC0, 2, 3)}), 0, 2, 3},
        {"arithmetic SOF is not looked for", Jpeg({Sof(0xC9, 9, 9)}), -1, 0, 0},
        {"scan before any frame", Jpeg({app0, Segment(0xDA, {1, 1, 0, 0, 0x3F, 0}), Sof(0xC0, 4, 4)}), -1, 0, 0},
        {"segment length below 2", Jpeg({{0xFF, 0xE0, 0x00, 0x01}, Sof(0xC0, 4, 4)}), -1, 0, 0},
        {"segment past the end", Jpeg({{0xFF, 0xE0, 0x00, 0x40, 1, 2, 3}}), -1, 0, 0},
        {"frame header too short", Jpeg({Segment(0xC0, {8, 0, 4, 0})}), -1, 0, 0},
        {"no SOI", Bytes{0xFF, 0xD9, 0xFF, 0xC0, 0, 11, 8, 0, 4, 0, 4, 1, 1, 0x11, 0}, -1, 0, 0},
        {"too short", Bytes{0xFF, 0xD8, 0xFF}, -1, 0, 0},
        {"ends in a fill run", Jpeg({{0xFF, 0xFF, 0xFF}}), -1, 0, 0},
        {"a byte that is no marker", Jpeg({{0x12, 0x34}, Sof(0xC0, 4, 4)}), -1, 0, 0},
        {"ends before the length", Jpeg({{0xFF, 0xE0, 0x00}}), -1, 0, 0},
    };
    for (const SofCase& c : cases) {
        uint16_t w = 0, h = 0;
        EXPECT_EQ(c.result, jpeg_parse_sof(c.data.data(), c.data.size(), &w, &h)) << c.name;
        EXPECT_EQ(c.w, w) << c.name;
        EXPECT_EQ(c.h, h) << c.name;
    }
    EXPECT_EQ(-1, jpeg_parse_sof(nullptr, 100, nullptr, nullptr));
    const Bytes real = kivo_test::MakeTestJpeg(96, 40);
    uint16_t w = 0, h = 0;
    EXPECT_EQ(0, jpeg_parse_sof(real.data(), real.size(), &w, &h)) << "a libjpeg picture";
    EXPECT_EQ(96, w);
    EXPECT_EQ(40, h);
}

TEST_F(UvcLibraryTest, EnqueueChecksItsArgumentsAndTheLibraryState) {
    const Bytes jpeg = kivo_test::MakeTestJpeg(1280, 720);
    EXPECT_EQ(1, vyk_uvc_enqueue_frame(jpeg.data(), static_cast<uint32_t>(jpeg.size()))) << "before init";
    ASSERT_EQ(0, Init());
    const Bytes big(4147201, 0xAB);
    struct Case {
        const void* data;
        uint32_t size;
        int result;
    } const cases[] = {
        {nullptr, 10, 2}, {jpeg.data(), 0, 2}, {big.data(), 4147201, 2}, {big.data(), 4147200, 0},
        {jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, vyk_uvc_enqueue_frame(c.data, c.size)) << c.size;
    EXPECT_EQ(0, udev->frame_ready.load()) << "not streaming: nothing is kept";
    EXPECT_EQ(4147200u, udev->imgsize.load());

    ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(2, 333333)));
    host_.StreamOn();
    ASSERT_TRUE(host_.WaitFor([&] { return udev->streaming == 1; }));
    // Intake only tries the frame lock, so a push met by a fill is passed by:
    // push again until one is taken.
    ASSERT_TRUE(host_.WaitFor([&] {
        EXPECT_EQ(0, vyk_uvc_enqueue_frame(big.data(), 4147200)) << "the largest image is taken";
        return udev->frame_ready == 1;
    }));
    EXPECT_EQ(4147200u, udev->imgsize.load());
    Close();
    EXPECT_EQ(1, vyk_uvc_enqueue_frame(jpeg.data(), static_cast<uint32_t>(jpeg.size()))) << "after close";
}

struct FirstImageCase {
    const char* name;
    uint8_t committedFrame;  // 1: 1920x1080, 2: 1280x720
    int width, height;
    int scaled;
    uint32_t sourceWidth, sourceHeight;
    const char* log;
};

class FirstImage : public UvcLibraryTest, public ::testing::WithParamInterface<FirstImageCase> {};

TEST_P(FirstImage, DecidesBetweenBypassAndRescaleOncePerStream) {
    const FirstImageCase& c = GetParam();
    ASSERT_EQ(0, Init());
    ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(c.committedFrame, 333333)));
    host_.StreamOn();
    ASSERT_TRUE(host_.WaitFor([&] { return udev->streaming == 1; }));
    const Bytes jpeg = kivo_test::MakeTestJpeg(c.width, c.height);
    // A push met by a fill is passed by; push until the first is taken.
    ASSERT_TRUE(host_.WaitFor([&] {
        EXPECT_EQ(0, vyk_uvc_enqueue_frame(jpeg.data(), static_cast<uint32_t>(jpeg.size())));
        return CountLogs(c.log) >= 1;
    })) << c.log;
    EXPECT_EQ(1, CountLogs(c.log)) << "decided once per stream";
    EXPECT_EQ(c.scaled, udev->scaled.load());
    EXPECT_EQ(c.sourceWidth, udev->source_width.load());
    EXPECT_EQ(c.sourceHeight, udev->source_height.load());
    const uint32_t tw = udev->target_width, th = udev->target_height;
    if (!c.scaled) {
        EXPECT_TRUE(PushUntilSent(jpeg)) << "the pushed JPEG goes out as it is";
        return;
    }
    // Rescaled: the host gets JPEGs of the committed size, the ramp kept.
    kivo_test::DecodedJpeg out;
    ASSERT_TRUE(host_.WaitFor(
        [&] {
            vyk_uvc_enqueue_frame(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
            for (const kivo_test::UvcPayload& p : host_.Payloads()) {
                if (p.bytes.empty()) continue;
                out = kivo_test::DecodeTestJpeg(p.bytes.data(), p.bytes.size());
                if (out.ok) return true;
            }
            return false;
        },
        30000 * kSlack));
    EXPECT_EQ(static_cast<int>(tw), out.width);
    EXPECT_EQ(static_cast<int>(th), out.height);
    for (double f : {0.25, 0.5, 0.75}) {
        uint8_t want[3];
        kivo_test::TestJpegColour(f, f, want);
        const size_t at = (static_cast<size_t>(f * out.height) * out.width + static_cast<size_t>(f * out.width)) * 3;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(want[k], out.rgb[at + k], 24) << "at " << f << " channel " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstImage,
    ::testing::Values(
        FirstImageCase{"SameSizeBypasses", 2, 1280, 720, 0, 1280, 720, "source=1280x720 == target \u2192 bypass"},
        FirstImageCase{"LargerIsDownscaled", 2, 1920, 1080, 1, 1920, 1080,
                       "source=1920x1080 \u2192 target=1280x720 \u2192 downscale via transcode"},
        FirstImageCase{"SmallerIsUpscaled", 1, 1280, 720, 1, 1280, 720,
                       "source=1280x720 \u2192 target=1920x1080 \u2192 upscale via transcode"},
        FirstImageCase{"TooTallCountsAsTheCommittedSize", 2, 1920, 1200, 0, 1280, 720,
                       "assume source==target=1280x720 \u2192 bypass"}),
    [](const ::testing::TestParamInfo<FirstImageCase>& i) { return std::string(i.param.name); });

TEST_F(UvcLibraryTest, EveryStreamStartsEmptyAndDecidesByItsOwnFirstImage) {
    ASSERT_EQ(0, Init());
    ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(1, 333333)));
    host_.StreamOn();
    ASSERT_TRUE(host_.WaitFor([&] { return host_.QueuedTotal() >= 8; }));
    const kivo_test::FakeUvcHost::QueueCounts before = host_.Queued();
    EXPECT_EQ(before.total, before.empty) << "before the first image";
    const Bytes full = kivo_test::MakeTestJpeg(1920, 1080);
    ASSERT_TRUE(PushUntilSent(full));
    EXPECT_EQ(0, udev->scaled.load());

    host_.StreamOff();
    ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(2, 333333)));
    const kivo_test::FakeUvcHost::QueueCounts off = host_.Queued();
    host_.StreamOn();
    ASSERT_TRUE(host_.WaitFor([&] { return host_.QueuedTotal() >= off.total + 8; }));
    const kivo_test::FakeUvcHost::QueueCounts on = host_.Queued();
    EXPECT_EQ(on.total - off.total, on.empty - off.empty) << "the old image is not sent again";
    const Bytes small = kivo_test::MakeTestJpeg(1280, 720);
    ASSERT_TRUE(PushUntilSent(small));
    EXPECT_EQ(1280u, udev->source_width.load());
    EXPECT_EQ(2, CountLogs("== target \u2192 bypass"));
}

TEST_F(UvcLibraryTest, UserPointerBuffersCarryTheFramesToo) {
    ASSERT_EQ(0, Init());
    ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(2, 333333)));
    udev->io_method = 1;  // no start sequence selects it; the record is the caller's to change
    host_.StreamOn();
    ASSERT_TRUE(host_.WaitFor([&] { return udev->streaming == 1; }));
    EXPECT_EQ(1, CountLogs("..UVC: 4 buffers allocated. size(1843200)"));
    EXPECT_EQ(0, host_.MappedBuffers()) << "nothing is mapped";
    const Bytes jpeg = kivo_test::MakeTestJpeg(1280, 720);
    ASSERT_TRUE(PushUntilSent(jpeg));
    host_.StreamOff();
    Sync();
    EXPECT_EQ(nullptr, udev->buffers) << "the blocks are freed";
    EXPECT_EQ(0u, host_.BufferCount());
}

struct Seen {
    std::atomic<int> calls{0};
};

TEST_F(UvcLibraryTest, SourceDrivenTakesOnlyTheCommittedSize) {
    Seen seen;
    vyk_uvc_register_resolution_cb([](const vyk_uvc_resolution_info*, void* u) { ++static_cast<Seen*>(u)->calls; },
                                   &seen);
    EXPECT_EQ(1, CountLogs("resolution callback registered"));
    ASSERT_EQ(0, Init());
    ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(2, 333333)));
    EXPECT_EQ(1, seen.calls.load());
    host_.StreamOn();
    ASSERT_TRUE(host_.WaitFor([&] { return udev->streaming == 1; }));

    const Bytes large = kivo_test::MakeTestJpeg(1920, 1080), fitting = kivo_test::MakeTestJpeg(1280, 720);
    const uint32_t before = vykuvc::SourceDrivenDropsForTesting();
    int expectedWarnings = 0;
    for (uint32_t i = 1; i <= 60; ++i) {
        EXPECT_EQ(0, vyk_uvc_enqueue_frame(large.data(), static_cast<uint32_t>(large.size())));
        const uint32_t n = before + i;
        if (n == 1 || n % 30 == 0) ++expectedWarnings;
    }
    const Bytes notJpeg(1000, 0x11);
    vyk_uvc_enqueue_frame(notJpeg.data(), static_cast<uint32_t>(notJpeg.size()));
    EXPECT_EQ(before + 61, vykuvc::SourceDrivenDropsForTesting());
    EXPECT_EQ(expectedWarnings, CountLogs("source-driven: drop frame sof=1920x1080 target=1280x720 dropped="));
    if (before == 0) {
        EXPECT_EQ(1, CountLogs("dropped=1"));
        EXPECT_EQ(1, CountLogs("dropped=30"));
        EXPECT_EQ(1, CountLogs("dropped=60"));
    }
    EXPECT_EQ(0, udev->frame_ready.load()) << "nothing of another size is kept";

    const uint32_t frames = gFrameCount;
    ASSERT_TRUE(PushUntilSent(fitting));
    EXPECT_LT(frames, gFrameCount);
    EXPECT_EQ(0, udev->scaled.load()) << "source-driven frames are never rescaled";
}

}  // namespace
}  // namespace vykuvc_test
