// The controller's screen road against the bare stream: one enciphered
// screen stream to the loopback test receiver, access units of 100 KiB and
// 1 MiB sent through Zelv::onVideoStreamArrived (the distributor's entry:
// gate, one read lock, the stream's send) and straight through
// Stream::sendVideo on the same stream, in the same run. The controller
// should cost no copy and no measurable time: the two rates within 2%.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/control/zelv.h"
#include "common/device_path.h"
#include "protocol/base/central_store.h"
#include "protocol/base/protocol_settings.h"
#include "support/receiver_data.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"

namespace {

constexpr uint32_t kPeerClientId = 0x123;
constexpr uint32_t kPeerStreamId = 77;
constexpr uint64_t kDeviceVideoNonce = 0x1111222233334444ull;
constexpr uint64_t kReceiverVideoNonce = 0x5555666677778888ull;
constexpr int kWidth = 1920, kHeight = 1080;

class NoStreamErrors : public VXP::Stream::Listener {
public:
    void onStreamError(VXP::Stream*, int status) override { std::fprintf(stderr, "stream error %d\n", status); }
};

// The controller with its stream registry reachable from here.
class BenchZelv : public Zelv {
public:
    VXP::StreamManager* streams() { return m_pStreamManager.get(); }
    int registerClient(const ClientRef& client) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return regClient(client);
    }
};

// One controller, one receiver, one open screen stream for the whole run.
struct Road {
    Road() {
        setenv(kivo::kDeviceRootEnv, root.path().c_str(), 1);
        const kivo_test::HandshakeSecrets secrets = kivo_test::PatternSecrets(0x21, 13, 0x6C, 5, 0x90, 7);
        setenv(VXP::ProtocolSettings::kEnvPath, kivo_test::WriteDeviceSettings(settingsDir, secrets).c_str(), 1);
        VXP::ProtocolSettings::Reload();
        VXP::CentralStore::SharedInstance()->set(VXP::kDeviceFinderBroadcastOpen, false, true);

        key.fill(0x3C);
        receiver.reset(new kivo_test::DataReceiver(secrets));
        kivo_test::EndpointScript script;
        script.cipher = kivo_test::DataCipher::kChaCha20;
        script.key = key;
        script.deviceSendNonce = kReceiverVideoNonce;
        script.deviceReceiveNonce = kDeviceVideoNonce;
        script.keepPayloads = false;
        receiver->setEndpoint(kivo_test::kTagVideo, script);
        if (!receiver->start()) std::abort();

        zelv.reset(new BenchZelv());
        zelv->setVCMode(true);  // no capture: the benchmark is the only producer
        if (zelv->init() != 0) std::abort();

        client = std::make_shared<VXP::Client>();
        VXP::StreamConfig config;
        VXP::Reset(&config);
        config.type = VXP::eStreamTypeScreen;
        config.videoCodec = VXP::eVideoCodecH264;
        config.encryptionType = 1;
        config.width = kWidth;
        config.height = kHeight;
        config.videoNonce = kDeviceVideoNonce;
        if (zelv->streams()->openStream(kPeerClientId, 1, key.data(), &config, &stream) != 0) std::abort();
        if (stream->open("127.0.0.1", receiver->port(), kPeerStreamId, kReceiverVideoNonce, 0, &errors, nullptr,
                         nullptr) != 0)
            std::abort();
        unit.assign(2 << 20, 0);
        // The video channel's handshake is done once a send is taken.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stream->sendVideo(0, true, kWidth, kHeight, unit.data(), 1024, 0) != 0) {
            if (std::chrono::steady_clock::now() > until) std::abort();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Registered as the client's screen stream: current, ready to send.
        client->setUserClientId(uint32_t(zelv->registerClient(client)));
        client->setUid("bench-receiver");
        zelv->onClientStreamOpened(client.get(), stream);
    }
    ~Road() {
        zelv->release();
        zelv.reset();
        receiver->stop();
    }

    kivo_test::TempDir root;
    kivo_test::TempDir settingsDir;
    std::array<uint8_t, 32> key{};
    std::unique_ptr<kivo_test::DataReceiver> receiver;
    std::unique_ptr<BenchZelv> zelv;
    Zelv::ClientRef client;
    VXP::Stream* stream = nullptr;
    NoStreamErrors errors;
    std::vector<char> unit;
};

Road& TheRoad() {
    static Road* road = new Road();  // kept to the end of the process
    return *road;
}

void BM_StreamSendVideo(benchmark::State& state) {
    Road& road = TheRoad();
    const int size = int(state.range(0));
    uint64_t t = 0;
    for (auto _ : state) {
        if (road.stream->sendVideo(++t, false, kWidth, kHeight, road.unit.data(), size, 0) != 0)
            state.SkipWithError("send refused");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void BM_ZelvScreenRoad(benchmark::State& state) {
    Road& road = TheRoad();
    const int size = int(state.range(0));
    VideoMeta meta;
    meta.width = kWidth;
    meta.height = kHeight;
    for (auto _ : state) {
        ++meta.timeStamp;
        road.zelv->onVideoStreamArrived(&meta, road.unit.data(), size);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// Both roads in one loop, one unit each in turn, each send timed on its own:
// the receiver's and the machine's drift fall on both alike. The counter
// zelv_over_stream is the ratio of the two mean send times.
void BM_PairedRoads(benchmark::State& state) {
    Road& road = TheRoad();
    const int size = int(state.range(0));
    VideoMeta meta;
    meta.width = kWidth;
    meta.height = kHeight;
    double streamNs = 0, zelvNs = 0;
    uint64_t t = 0;
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        if (road.stream->sendVideo(++t, false, kWidth, kHeight, road.unit.data(), size, 0) != 0)
            state.SkipWithError("send refused");
        const auto b = std::chrono::steady_clock::now();
        meta.timeStamp = ++t;
        road.zelv->onVideoStreamArrived(&meta, road.unit.data(), size);
        const auto c = std::chrono::steady_clock::now();
        streamNs += std::chrono::duration<double, std::nano>(b - a).count();
        zelvNs += std::chrono::duration<double, std::nano>(c - b).count();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size * 2);
    state.counters["stream_ns"] = streamNs / double(state.iterations());
    state.counters["zelv_ns"] = zelvNs / double(state.iterations());
    state.counters["zelv_over_stream"] = streamNs > 0 ? zelvNs / streamNs : 0;
}

BENCHMARK(BM_StreamSendVideo)->Arg(100 << 10)->Arg(1 << 20)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ZelvScreenRoad)->Arg(100 << 10)->Arg(1 << 20)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_PairedRoads)->Arg(100 << 10)->Arg(1 << 20)->UseRealTime()->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
