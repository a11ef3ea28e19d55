// One producer, one listener: throughput and push-to-DataReady latency of the
// distributor next to a bare mutex + condition-variable hand-off, and the heap
// allocations made while the distributor runs in its steady state (must be 0).
//
// Args: item size in bytes, window (items in flight at most; 1 measures the
// pure hand-off latency, 16 keeps the listener's queue busy).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "protocol/base/data_distributor.h"

namespace {

using VXP::DataDistributor;

constexpr uint64_t kSampleSlots = uint64_t{1} << 20;
uint32_t gLatencyNs[kSampleSlots];

uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Written over the first bytes of each item just before it is handed over.
struct Stamp {
    uint64_t pushedNs;
    uint64_t seq;
};

// Delivery side shared by both hand-offs.
struct Receiver {
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> dropped{0};
    uint64_t sink = 0;

    void receive(const uint8_t* buffer, int size) {
        const uint64_t now = NowNs();
        Stamp stamp;
        std::memcpy(&stamp, buffer, sizeof(stamp));
        sink += buffer[size - 1];
        gLatencyNs[stamp.seq & (kSampleSlots - 1)] = static_cast<uint32_t>(std::min<uint64_t>(now - stamp.pushedNs, UINT32_MAX));
        delivered.fetch_add(1, std::memory_order_release);
    }

    void waitForRoom(uint64_t seq, uint64_t window) const {
        while (seq - delivered.load(std::memory_order_acquire) >= window) std::this_thread::yield();
    }
    void waitForAll(uint64_t count) const {
        while (delivered.load(std::memory_order_acquire) < count) std::this_thread::yield();
    }
};

void ReportLatency(benchmark::State& state, uint64_t firstSeq, uint64_t endSeq) {
    const uint64_t n = std::min<uint64_t>(endSeq - firstSeq, kSampleSlots);
    std::vector<uint32_t> samples;
    samples.reserve(n);
    for (uint64_t seq = endSeq - n; seq < endSeq; ++seq) samples.push_back(gLatencyNs[seq & (kSampleSlots - 1)]);
    if (samples.empty()) return;
    auto at = [&](double q) {
        const size_t k = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
        std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
        return samples[k] / 1000.0;
    };
    state.counters["lat_p50_us"] = at(0.50);
    state.counters["lat_p99_us"] = at(0.99);
}

class BenchListener : public DataDistributor::Listener {
public:
    void onDataDistributorDataReady(DataDistributor*, DataDistributor::_Data* data, int) override {
        receiver.receive(data->buffer, data->size);
    }
    void onDataDistributorDataDiscarded(DataDistributor*, DataDistributor::_Data*) override {
        receiver.dropped.fetch_add(1, std::memory_order_relaxed);
    }
    Receiver receiver;
};

void BM_DataDistributor(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const uint64_t window = static_cast<uint64_t>(state.range(1));
    std::vector<uint8_t> source(static_cast<size_t>(size), 0x5a);

    DataDistributor distributor;
    DataDistributor::_Config config;  // the media pipeline's configuration
    if (distributor.init(&config) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    BenchListener listener;
    if (distributor.reg(&listener) != 0) {
        state.SkipWithError("reg failed");
        return;
    }
    uint64_t seq = 0;
    uint64_t acquireFailures = 0;
    auto produce = [&] {
        listener.receiver.waitForRoom(seq, window);
        DataDistributor::_Data* data = distributor.acquire(size, 0);
        if (data == nullptr) {
            ++acquireFailures;
            return;
        }
        std::memcpy(data->buffer, source.data(), static_cast<size_t>(size));
        const Stamp stamp{NowNs(), seq++};
        std::memcpy(data->buffer, &stamp, sizeof(stamp));
        data->size = size;
        distributor.push(data);
    };

    // Every pool record grows to the working size once; after that nothing
    // may allocate. Growing them all at once makes that independent of how
    // many records happened to be out together so far.
    std::vector<DataDistributor::_Data*> everyRecord;
    while (DataDistributor::_Data* data = distributor.acquire(size, 0)) everyRecord.push_back(data);
    for (DataDistributor::_Data* data : everyRecord) distributor.recycle(data);
    for (int i = 0; i < 2 * config.numOfQueues * config.queueCapacity; ++i) produce();
    listener.receiver.waitForAll(seq);
    const uint64_t firstSeq = seq;
    kivo_bench::StartCountingAllocations();
    for (auto _ : state) produce();
    listener.receiver.waitForAll(seq);
    const uint64_t allocations = kivo_bench::StopCountingAllocations();

    state.SetItemsProcessed(static_cast<int64_t>(seq - firstSeq));
    state.SetBytesProcessed(static_cast<int64_t>(seq - firstSeq) * size);
    ReportLatency(state, firstSeq, seq);
    state.counters["heap_allocs"] = static_cast<double>(allocations);
    state.counters["dropped"] = static_cast<double>(listener.receiver.dropped.load() + acquireFailures);
    benchmark::DoNotOptimize(listener.receiver.sink);
    distributor.release();
}

// The floor: a fixed ring of buffer indices under a mutex, one condition
// variable, the same copy and stamp per item.
void BM_MutexCvHandoff(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const uint64_t window = static_cast<uint64_t>(state.range(1));
    constexpr int kSlots = 32;  // more than any window, so no buffer is reused in flight
    std::vector<uint8_t> source(static_cast<size_t>(size), 0x5a);
    std::vector<std::vector<uint8_t>> buffers(kSlots, std::vector<uint8_t>(static_cast<size_t>(size)));

    std::mutex mutex;
    std::condition_variable ready;
    int ring[kSlots];
    int head = 0;
    int count = 0;
    bool stop = false;
    Receiver receiver;
    std::thread consumer([&] {
        for (;;) {
            int slot;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return count > 0 || stop; });
                if (count == 0) return;
                slot = ring[head];
                head = (head + 1) % kSlots;
                --count;
            }
            receiver.receive(buffers[static_cast<size_t>(slot)].data(), size);
        }
    });

    uint64_t seq = 0;
    auto produce = [&] {
        receiver.waitForRoom(seq, window);
        const int slot = static_cast<int>(seq % kSlots);
        uint8_t* buffer = buffers[static_cast<size_t>(slot)].data();
        std::memcpy(buffer, source.data(), static_cast<size_t>(size));
        const Stamp stamp{NowNs(), seq++};
        std::memcpy(buffer, &stamp, sizeof(stamp));
        {
            std::lock_guard<std::mutex> guard(mutex);
            ring[(head + count) % kSlots] = slot;
            ++count;
        }
        ready.notify_one();
    };

    for (int i = 0; i < 640; ++i) produce();
    receiver.waitForAll(seq);
    const uint64_t firstSeq = seq;
    for (auto _ : state) produce();
    receiver.waitForAll(seq);

    state.SetItemsProcessed(static_cast<int64_t>(seq - firstSeq));
    state.SetBytesProcessed(static_cast<int64_t>(seq - firstSeq) * size);
    ReportLatency(state, firstSeq, seq);
    benchmark::DoNotOptimize(receiver.sink);
    {
        std::lock_guard<std::mutex> guard(mutex);
        stop = true;
    }
    ready.notify_one();
    consumer.join();
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int size : {4 * 1024, 200 * 1024}) {
        for (int window : {1, 16}) b->Args({size, window});
    }
    b->ArgNames({"bytes", "window"})->UseRealTime();
}

BENCHMARK(BM_DataDistributor)->Apply(Sizes);
BENCHMARK(BM_MutexCvHandoff)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
