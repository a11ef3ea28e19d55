// The video producer path of the media queues with the real distributor and
// its one listener: what an access unit costs the encoder thread (acquire,
// copy, push) and how long it takes to reach the sink, for the unit sizes of
// a 1080p stream (30 KiB P-frames) and of a large key frame (1 MiB). Each size
// runs next to a bare memcpy of the same size and the bare mutex + condition
// variable hand-off, in the same run. heap_allocs_per_unit counts heap
// allocations once the pool has grown (expected 0).
//
// lat_p50_us / lat_p99_us run from the producer's call (its copy included:
// the stamp has to be in the unit before it is copied) to the sink; the
// baseline stamps after its copy. producer_ns_per_unit is what the encoder
// thread spends per unit. With the pool grown to 21 buffers they are reused
// in turn, so a 1 MiB unit is copied into a cold buffer, as in the
// baseline's ring of 32.
//
// Args: unit size in bytes, window (units in flight at most; 1 measures the
// pure push-to-delivery latency, 4 keeps the listener busy while its queue
// stays short of the low-water mark: a queue that drains through 4 or fills
// to 16 logs its warning line, and logging allocates).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "app/media/media_queues.h"
#include "common/syslog.h"
#include "handoff_baseline.h"

namespace {

using namespace kivo_bench;

class BenchSink : public MediaSink {
public:
    void onVideoStreamArrived(VideoMeta*, const void* data, int length) override {
        while (hold.load(std::memory_order_acquire)) std::this_thread::yield();
        receiver.receive(static_cast<const uint8_t*>(data), length);
    }
    void onAudioStreamArrived(AudioMeta*, const void*, int) override {}
    void onScreenThumbnailArrived(ThumbnailMeta*, const char*, int) override {}
    Receiver receiver;
    std::atomic<bool> hold{false};  // deliveries wait while set
};

void BM_VideoProducer(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const uint64_t window = static_cast<uint64_t>(state.range(1));
    // The queues log their set-up and every dropped unit; a drop is counted.
    std::atomic<uint64_t> drops{0};
    kivo::SetSyslogSinkForTesting([&](int, const std::string& line) {
        if (line.find("no any space") != std::string::npos || line.find("Discard") != std::string::npos) ++drops;
    });
    std::vector<uint8_t> unit(static_cast<size_t>(size), 0x5a);
    BenchSink sink;
    MediaQueues queues(&sink);
    queues.SetVideoFormat(1920, 1080, 30);

    uint64_t seq = 0;
    uint64_t producerNs = 0;
    auto produce = [&](uint64_t inFlight) {
        sink.receiver.waitForRoom(seq - drops.load(), inFlight);
        const Stamp stamp{NowNs(), seq++};
        std::memcpy(unit.data(), &stamp, sizeof(stamp));
        queues.VideoDataArrived(unit.data(), static_cast<unsigned int>(size));
        producerNs += NowNs() - stamp.pushedNs;
    };
    // Grow more pool buffers than the measured window can ever hold out: with
    // the first delivery held, a full listener queue (20) behind it.
    sink.hold.store(true);
    for (int i = 0; i < 21; ++i) produce(UINT64_MAX);
    sink.hold.store(false);
    for (int i = 0; i < 640; ++i) produce(window);
    sink.receiver.waitForAll(seq - drops.load());
    const uint64_t firstSeq = seq;
    producerNs = 0;
    kivo_bench::StartCountingAllocations();
    const uint64_t dropsBefore = drops.load();
    for (auto _ : state) produce(window);
    sink.receiver.waitForAll(seq - drops.load());
    const uint64_t allocations = kivo_bench::StopCountingAllocations();

    const uint64_t units = seq - firstSeq;
    state.SetItemsProcessed(static_cast<int64_t>(units));
    state.SetBytesProcessed(static_cast<int64_t>(units) * size);
    ReportLatency(state, firstSeq, seq);
    state.counters["producer_ns_per_unit"] = units ? static_cast<double>(producerNs) / units : 0;
    state.counters["heap_allocs_per_unit"] = units ? static_cast<double>(allocations) / units : 0;
    state.counters["dropped"] = static_cast<double>(drops.load() - dropsBefore);
    benchmark::DoNotOptimize(sink.receiver.sink);
    queues.Release();
    kivo::SetSyslogSinkForTesting(nullptr);
}

// The copy alone, cache-warm as the producer's is.
void BM_Memcpy(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> from(size, 0x5a), to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

constexpr int kSizes[] = {30 * 1024, 1024 * 1024};

void Windows(benchmark::internal::Benchmark* b) {
    for (int size : kSizes) {
        for (int window : {1, 4}) b->Args({size, window});
    }
    b->ArgNames({"bytes", "window"})->UseRealTime();
}

void CopySizes(benchmark::internal::Benchmark* b) {
    for (int size : kSizes) b->Arg(size);
    b->ArgName("bytes");
}

BENCHMARK(BM_VideoProducer)->Apply(Windows);
BENCHMARK(BM_Memcpy)->Apply(CopySizes);
BENCHMARK(BM_MutexCvHandoff)->Apply(Windows);

}  // namespace

BENCHMARK_MAIN();
