// One 1920x1080 JPEG through the gadget's intake and one buffer fill (what
// each conference frame costs: the frame buffer cleared and copied, the copy
// into the rescale input, the copy into the video buffer) next to a bare
// memcpy of the same bytes in the same run. Reports the time ratio and the
// heap allocations per frame (the goal is 0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "gadget/uvc/uvc_internal.h"
#include "support/test_jpeg.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_IntakeAndFillAgainstMemcpy(benchmark::State& state) {
    uvc_app_log_level = 1;
    const std::vector<uint8_t> jpeg = kivo_test::MakeTestJpeg(1920, 1080, 95);
    const uint32_t size = static_cast<uint32_t>(jpeg.size());
    std::vector<uint8_t> buffer(vykuvc::kMaxImage), plain(vykuvc::kMaxImage);

    // A streaming device record as the listener leaves it, without a node.
    auto* dev = new vyk_uvc_device();
    dev->imgdata = new uint8_t[vykuvc::kMaxImage]();
    vyk_uvc_buffer vb;
    std::memset(&vb, 0, sizeof(vb));
    vb.start = buffer.data();
    vb.length = buffer.size();
    dev->buffers = &vb;
    dev->buffer_count = 1;
    dev->width = 1920;
    dev->height = 1080;
    dev->target_width = 1920;
    dev->target_height = 1080;
    dev->streaming = 1;
    udev = dev;
    vyk_uvc_stat = 2;
    transcode_init(1920, 1080);  // pass-through: the image still goes to the rescale input
    vyk_uvc_enqueue_frame(jpeg.data(), size);  // the stream's first image: bypass

    v4l2_buffer buf;
    std::memset(&buf, 0, sizeof(buf));
    Clock::duration intake{}, copy{};
    kivo_bench::StartCountingAllocations();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        vyk_uvc_enqueue_frame(jpeg.data(), size);
        {
            std::lock_guard<std::mutex> lock(vykuvc::FrameMutex());
            uvc_video_fill_buffer(dev, &buf);
        }
        benchmark::DoNotOptimize(buffer.data());
        const auto t1 = Clock::now();
        std::memcpy(plain.data(), jpeg.data(), size);
        benchmark::DoNotOptimize(plain.data());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        intake += t1 - t0;
        copy += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const uint64_t allocations = kivo_bench::StopCountingAllocations();
    if (buf.bytesused != size) state.SkipWithError("the buffer did not get the image");
    const double n = static_cast<double>(state.iterations());
    state.counters["jpeg_bytes"] = size;
    state.counters["memcpy_ns"] = std::chrono::duration<double, std::nano>(copy).count() / n;
    state.counters["ratio"] = static_cast<double>(intake.count()) / static_cast<double>(copy.count());
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);

    transcode_deinit();
    vyk_uvc_stat = 0;
    dev->streaming = 0;
    dev->buffers = nullptr;
}
BENCHMARK(BM_IntakeAndFillAgainstMemcpy)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
