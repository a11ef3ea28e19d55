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
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "handoff_baseline.h"
#include "protocol/base/data_distributor.h"

namespace {

using VXP::DataDistributor;
using namespace kivo_bench;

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
