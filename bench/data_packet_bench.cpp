// Data packets on the hot path: DataPacketHandler::write and ::parse with
// ChaCha20, next to a bare Crypto++ ChaCha pass (re-synchronise + process)
// over the same number of bytes. After the run a table gives each framed
// path's median throughput as a fraction of the bare cipher's at the same
// size.
//
// Arg: payload size in bytes. The write path's delegate only counts bytes;
// the parse path reads packets prepared once with the matching nonces.
#include <benchmark/benchmark.h>
#include <cryptopp/chacha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "protocol/channels/data_packet_handler.h"

namespace {

using VXP::DataPacketHandler;
using VXP::DataPacketHeader;
using VXP::u8;

constexpr int kSizes[] = {50, 4096, 64 * 1024, 1024 * 1024};
// Bytes of prepared packets per parse batch, so that re-keying the
// decryptor between batches costs nothing measurable.
constexpr size_t kParseBatchBytes = 8u << 20;

const u8* Key() {
    static u8 key[32];
    static bool once = [] {
        for (int i = 0; i < 32; ++i) key[i] = static_cast<u8>(0x5A ^ (i * 11));
        return true;
    }();
    (void)once;
    return key;
}

const u8 kNonceZero[8] = {};

std::vector<char> Payload(size_t n) {
    std::vector<char> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 31 + 7);
    return p;
}

class Sink : public DataPacketHandler::Listener, public DataPacketHandler::Delegate {
public:
    int send(DataPacketHandler*, const char* data, int len) override {
        benchmark::DoNotOptimize(data);
        bytes += static_cast<uint64_t>(len);
        return len;
    }
    void onDataPacketHandlerProcessData(DataPacketHandler*, DataPacketHeader*, const char* data, int len) override {
        benchmark::DoNotOptimize(data);
        bytes += static_cast<uint64_t>(len);
        ++packets;
    }
    void onDataPacketHandlerError(DataPacketHandler*, int) override {}
    uint64_t bytes = 0;
    uint64_t packets = 0;
};

void BM_RawChaCha(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<char> in = Payload(n);
    std::vector<u8> out(n);
    CryptoPP::ChaCha::Encryption cipher;
    cipher.SetKeyWithIV(Key(), 32, kNonceZero, 8);
    uint64_t nonce = 0;
    for (auto _ : state) {
        u8 iv[8];
        for (int i = 0; i < 8; ++i) iv[i] = static_cast<u8>(nonce >> (8 * i));
        ++nonce;
        cipher.Resynchronize(iv, 8);
        cipher.ProcessData(out.data(), reinterpret_cast<const u8*>(in.data()), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_DataPacketWrite(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<char> payload = Payload(static_cast<size_t>(n));
    VXP::DataEncryptorChaCha20 encryptor;
    encryptor.init(Key(), kNonceZero);
    Sink sink;
    DataPacketHandler handler;
    if (handler.init(&sink, &sink, &encryptor, nullptr, n + 32) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        if (handler.write(0, 0x01, 1, payload.data(), n, 0) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_DataPacketParse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<char> payload = Payload(static_cast<size_t>(n));
    const size_t packetBytes = static_cast<size_t>(n) + 16;
    const size_t perBatch = std::max<size_t>(1, kParseBatchBytes / packetBytes);

    // Packets as the receiver would send them, written by the handler itself
    // into a capturing delegate.
    struct Capture : public Sink {
        int send(DataPacketHandler*, const char* data, int len) override {
            wire.insert(wire.end(), data, data + len);
            return len;
        }
        std::vector<char> wire;
    } capture;
    {
        VXP::DataEncryptorChaCha20 encryptor;
        encryptor.init(Key(), kNonceZero);
        DataPacketHandler writer;
        writer.init(&capture, &capture, &encryptor, nullptr, n + 32);
        capture.wire.reserve(perBatch * packetBytes);
        for (size_t i = 0; i < perBatch; ++i) writer.write(0, 0x01, i, payload.data(), n, 0);
    }

    VXP::DataDecryptorChaCha20 decryptor;
    decryptor.init(Key(), kNonceZero);
    Sink sink;
    DataPacketHandler handler;
    handler.init(&sink, &sink, nullptr, &decryptor, n + 32);
    size_t at = 0;
    for (auto _ : state) {
        if (at == capture.wire.size()) {
            // Back to the batch's first nonce.
            decryptor.release();
            decryptor.init(nullptr, kNonceZero);
            at = 0;
        }
        const int rc = handler.parse(capture.wire.data() + at, static_cast<int>(packetBytes));
        if (rc != static_cast<int>(packetBytes)) {
            state.SkipWithError("parse failed");
            break;
        }
        at += packetBytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// Repetitions and medians: the ratio compares runs made at different moments,
// so one noisy moment must not decide it.
void Sizes(benchmark::internal::Benchmark* b) {
    for (int s : kSizes) b->Arg(s);
    b->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_RawChaCha)->Apply(Sizes);
BENCHMARK(BM_DataPacketWrite)->Apply(Sizes);
BENCHMARK(BM_DataPacketParse)->Apply(Sizes);

// Console output as usual, plus the bytes per second of every run kept by
// benchmark and size for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            // "BM_Name/size" or "BM_Name/size_median".
            const std::string name = run.benchmark_name();
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            const int size = std::stoi(name.substr(slash + 1));
            auto& slot = rates[name.substr(0, slash)];
            if (median || !medians[name.substr(0, slash)].count(size)) slot[size] = it->second.value;
            if (median) medians[name.substr(0, slash)][size] = true;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::map<int, bool>> medians;
    std::map<std::string, std::map<int, double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& raw = reporter.rates["BM_RawChaCha"];
    std::printf("\n%-10s %14s %14s %14s %8s %8s\n", "size", "raw MB/s", "write MB/s", "parse MB/s", "write", "parse");
    for (int s : kSizes) {
        auto r = raw.find(s);
        if (r == raw.end() || r->second <= 0) continue;
        const double w = reporter.rates["BM_DataPacketWrite"][s];
        const double p = reporter.rates["BM_DataPacketParse"][s];
        std::printf("%-10d %14.1f %14.1f %14.1f %8.3f %8.3f\n", s, r->second / 1e6, w / 1e6, p / 1e6,
                    w / r->second, p / r->second);
    }
    benchmark::Shutdown();
    return 0;
}
