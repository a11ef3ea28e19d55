#pragma once
// The pieces every hand-off benchmark shares: a time stamp written into each
// item, the receiving side that turns it into latency samples, the latency
// counters, and the floor to compare against (a bare mutex + condition
// variable hand-off doing the same copy and stamp per item).
//
// Args of BM_MutexCvHandoff: item size in bytes, window (items in flight at
// most; 1 measures the pure hand-off latency).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo_bench {

constexpr uint64_t kSampleSlots = uint64_t{1} << 20;
inline uint32_t gLatencyNs[kSampleSlots];

inline uint64_t NowNs() {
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

inline void ReportLatency(benchmark::State& state, uint64_t firstSeq, uint64_t endSeq) {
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

// The floor: a fixed ring of buffer indices under a mutex, one condition
// variable, the same copy and stamp per item.
inline void BM_MutexCvHandoff(benchmark::State& state) {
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
    uint64_t producerNs = 0;  // the copy and the hand-over, as the producer pays them
    auto produce = [&] {
        receiver.waitForRoom(seq, window);
        const uint64_t start = NowNs();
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
        producerNs += NowNs() - start;
    };

    for (int i = 0; i < 640; ++i) produce();
    receiver.waitForAll(seq);
    const uint64_t firstSeq = seq;
    producerNs = 0;
    for (auto _ : state) produce();
    receiver.waitForAll(seq);

    state.SetItemsProcessed(static_cast<int64_t>(seq - firstSeq));
    state.SetBytesProcessed(static_cast<int64_t>(seq - firstSeq) * size);
    ReportLatency(state, firstSeq, seq);
    if (seq > firstSeq) state.counters["producer_ns_per_unit"] = static_cast<double>(producerNs) / (seq - firstSeq);
    benchmark::DoNotOptimize(receiver.sink);
    {
        std::lock_guard<std::mutex> guard(mutex);
        stop = true;
    }
    ready.notify_one();
    consumer.join();
}

}  // namespace kivo_bench
