// The library's threads at once, as on the device (and under TSan): the
// listener answering and pumping, intake pushing from two threads, the
// rescale worker, and the touch consumer fed by a painter, while the host
// probes, stops and restarts the stream.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/test_jpeg.h"
#include "uvc_fixture.h"

namespace vykuvc_test {
namespace {

TEST_F(UvcLibraryTest, ListenerIntakeRescaleAndTouchRunTogether) {
    signal(SIGPIPE, SIG_IGN);
    int hid[2];
    ASSERT_EQ(0, pipe(hid));
    ASSERT_EQ(0, Init(0, 1, 1));
    ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(2, 333333)));
    host_.StreamOn();
    ASSERT_TRUE(host_.WaitFor([&] { return udev->streaming == 1; }));

    const std::vector<uint8_t> large = kivo_test::MakeTestJpeg(1920, 1080), small = kivo_test::MakeTestJpeg(1280, 720);
    std::atomic<bool> run{true};
    std::atomic<int> reports{0};
    auto pusher = [&](const std::vector<uint8_t>& jpeg) {
        while (run) {
            vyk_uvc_enqueue_frame(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    std::thread first(pusher, std::cref(large));
    std::thread second(pusher, std::cref(small));
    std::thread painter([&] {
        for (uint8_t i = 0; run; ++i) {
            hidg_multi_touch_paint(hid[1], i % 3, 2, 0, 0.25, 0.5);
            hidg_multi_touch_paint(hid[1], i % 3, 2, 1, 0.75, 0.5);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::thread reader([&] {
        uint8_t report[52];
        while (run || reports == 0) {
            struct pollfd p = {hid[0], POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (read(hid[0], report, sizeof(report)) == static_cast<ssize_t>(sizeof(report)) && report[51] == 2) {
                ++reports;
            }
        }
    });

    auto sentNonEmpty = [&](uint64_t after) {
        return host_.WaitFor(
            [&] {
                for (const kivo_test::UvcPayload& p : host_.Payloads()) {
                    if (!p.bytes.empty() && p.number > after) return true;
                }
                return false;
            },
            30000 * kSlack);
    };
    EXPECT_TRUE(sentNonEmpty(0));
    for (int round = 0; round < 3; ++round) {
        Streaming(UVC_GET_CUR, UVC_VS_PROBE_CONTROL);
        Control(UVC_GET_CUR, 2, UVC_PU_BRIGHTNESS_CONTROL);
        host_.StreamOff();
        ASSERT_TRUE(SetStreaming(UVC_VS_COMMIT_CONTROL, Block(round % 2 ? 1 : 2, 333333)));
        const uint64_t queued = host_.QueuedTotal();
        host_.StreamOn();
        EXPECT_TRUE(sentNonEmpty(queued)) << "round " << round;
    }
    EXPECT_TRUE(host_.WaitFor([&] { return reports > 3; }));
    run = false;
    first.join();
    second.join();
    painter.join();
    reader.join();
    Close();
    // The touch consumer lives for the process and may still be writing the
    // reports it has queued: the write end stays open, the read end's close
    // only makes those writes fail.
    close(hid[0]);
    EXPECT_EQ(0, host_.MappedBuffers());
}

}  // namespace
}  // namespace vykuvc_test
