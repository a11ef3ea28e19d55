// The whole pipeline for a set time: a SourceEngine subclass over the kit
// stand-in at 1080p, VI at 30 or 60 frames per second, the null H.264 back
// end or x264. One run per configuration (the benchmark's one iteration),
// after a warm-up in which the queue pools grow; every figure is a ratio
// taken in the steady window:
//
//   fps_ratio             units reaching the subclass per second / 30
//   lat_p50/p95/p99_periods  capture (the frame's time stamp on the kit's
//                         clock, from the unit's SEI) to arrival at the
//                         subclass, over the 33.3 ms frame period
//   allocs_per_frame      heap allocations of the pipeline's own code per
//                         unit (expected 0): counted on the pipeline's
//                         threads outside the kit's calls. The capture
//                         pump's two statistics lines every 5 s allocate
//                         (two each), 4 in 150 frames: 0.027; without them 0
//   kit_allocs_per_frame  those of the stand-in (inside its calls and on its
//                         own threads), for comparison
//   pipeline_cpu_share    CPU of the pipeline's threads (capture, dispatch,
//                         encoder pull, audio capture, the video and audio
//                         deliveries) outside the kit's calls, as a share
//                         of one core
//   kit_cpu_in_pipeline   CPU the kit's calls spend on those threads (the
//                         synthetic frames are drawn inside GetChnFrame)
//   kit_threads_cpu_share CPU of the kit's own threads: with x264, its
//                         encoding of the same frames
//
// The kit calls the pipeline makes are interposed here (the stand-in's
// symbols are interposable) to mark where the kit begins and ends. There is
// no sub-device in the benchmark's device root: the source watcher reports
// its open error and does not run.
// Args: VI frames per second, back end (0 null, 1 x264), seconds measured.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "app/media/source_engine.h"
#include "common/device_path.h"
#include "common/syslog.h"
#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/media_readback.h"

namespace {

namespace mk = kivo::mediakit;

constexpr int kTargetFps = 30;
constexpr double kPeriodUs = 1e6 / kTargetFps;
constexpr int kWarmUpMs = 1500;
constexpr size_t kMaxSamples = 1 << 16;

thread_local bool tPipeline = false;  // a thread of ours: it called the kit or took a delivery
thread_local int tInKit = 0;
std::atomic<uint64_t> gKitCpuOnPipelineNs{0};

bool CountAsPipeline() { return tPipeline && tInKit == 0; }

uint64_t ThreadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Marks a kit call on the calling thread and adds its CPU time.
class KitCall {
public:
    KitCall() : mOuter(tInKit++ == 0) {
        tPipeline = true;
        if (mOuter) mStart = ThreadCpuNs();
    }
    ~KitCall() {
        if (mOuter) gKitCpuOnPipelineNs.fetch_add(ThreadCpuNs() - mStart, std::memory_order_relaxed);
        --tInKit;
    }

private:
    bool mOuter;
    uint64_t mStart = 0;
};

template <class Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The kit calls of the steady state, wrapped.
#define KIVO_KIT_WRAP(ret, name, params, args)                        \
    extern "C" ret name params {                                      \
        static const auto real = Real<ret(*) params>(#name);          \
        KitCall call;                                                 \
        return real args;                                             \
    }
KIVO_KIT_WRAP(int32_t, RK_MPI_VI_GetChnFrame, (int32_t p, int32_t c, rkVIDEO_FRAME_INFO_S* f, int32_t t), (p, c, f, t))
KIVO_KIT_WRAP(int32_t, RK_MPI_VI_ReleaseChnFrame, (int32_t p, int32_t c, const rkVIDEO_FRAME_INFO_S* f), (p, c, f))
KIVO_KIT_WRAP(int32_t, RK_MPI_VENC_SendFrame, (int32_t c, const rkVIDEO_FRAME_INFO_S* f, int32_t t), (c, f, t))
KIVO_KIT_WRAP(int32_t, RK_MPI_VENC_GetStream, (int32_t c, MkVencStream* s, int32_t t), (c, s, t))
KIVO_KIT_WRAP(int32_t, RK_MPI_VENC_ReleaseStream, (int32_t c, MkVencStream* s), (c, s))
KIVO_KIT_WRAP(int32_t, RK_MPI_VENC_RequestIDR, (int32_t c, int32_t i), (c, i))
KIVO_KIT_WRAP(void*, RK_MPI_MB_Handle2VirAddr, (MB_BLK b), (b))
KIVO_KIT_WRAP(int32_t, RK_MPI_AI_GetFrame, (int32_t d, int32_t c, MkAudioFrame* f, MkAecFrame* a, int32_t t),
              (d, c, f, a, t))
KIVO_KIT_WRAP(int32_t, RK_MPI_AI_ReleaseFrame, (int32_t d, int32_t c, const MkAudioFrame* f, const MkAecFrame* a),
              (d, c, f, a))
KIVO_KIT_WRAP(int32_t, RK_MPI_SYS_GetCurPTS, (uint64_t * pts), (pts))
#undef KIVO_KIT_WRAP

namespace {

class BenchEngine : public SourceEngine {
public:
    BenchEngine() : mLatencyUs(kMaxSamples) {}
    ~BenchEngine() { Shutdown(); }

    void onVideoStreamArrived(VideoMeta*, const void* data, int length) override {
        tPipeline = true;
        const uint64_t now = mk::NowUs();
        NoteThread(&mVideoTid);
        mUnits.fetch_add(1, std::memory_order_relaxed);
        if (!mMeasuring.load(std::memory_order_acquire)) return;
        uint64_t captured = 0;
        if (kivo_test::SeiSequence(data, static_cast<size_t>(length), &captured) < 0 || captured > now) return;
        const size_t at = mSamples.fetch_add(1, std::memory_order_relaxed);
        if (at < mLatencyUs.size()) mLatencyUs[at] = static_cast<uint32_t>(std::min<uint64_t>(now - captured, UINT32_MAX));
    }
    void onAudioStreamArrived(AudioMeta*, const void*, int) override {
        tPipeline = true;
        NoteThread(&mAudioTid);
        mPackets.fetch_add(1, std::memory_order_relaxed);
    }
    void onScreenThumbnailArrived(ThumbnailMeta*, const char*, int) override {}
    void onSourceEngineEventNotify(int) override {}
    void onResolutionChanged(int, int) override {}

    void Measure(bool on) { mMeasuring.store(on, std::memory_order_release); }
    uint64_t Units() const { return mUnits.load(); }
    uint64_t Packets() const { return mPackets.load(); }
    std::vector<uint32_t> Latencies() const {
        const size_t n = std::min(mSamples.load(), mLatencyUs.size());
        return std::vector<uint32_t>(mLatencyUs.begin(), mLatencyUs.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::set<int> DeliveryThreads() const { return {mVideoTid.load(), mAudioTid.load()}; }

private:
    static void NoteThread(std::atomic<int>* slot) {
        if (slot->load(std::memory_order_relaxed) == 0) slot->store(static_cast<int>(syscall(SYS_gettid)));
    }

    std::atomic<bool> mMeasuring{false};
    std::atomic<uint64_t> mUnits{0}, mPackets{0};
    std::atomic<size_t> mSamples{0};
    std::vector<uint32_t> mLatencyUs;  // sized once, before any delivery
    std::atomic<int> mVideoTid{0}, mAudioTid{0};
};

// CPU nanoseconds of each thread of the process, with its name.
struct ThreadCpu {
    std::string name;
    uint64_t ns = 0;
};

std::map<int, ThreadCpu> ReadThreads() {
    std::map<int, ThreadCpu> threads;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return threads;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int tid = std::atoi(e->d_name);
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        ThreadCpu t;
        std::ifstream(base + "/comm") >> t.name;
        std::ifstream stat(base + "/schedstat");  // first field: time on the CPU, ns
        if (!(stat >> t.ns)) t.ns = 0;
        threads[tid] = t;
    }
    closedir(dir);
    return threads;
}

const std::set<std::string> kPipelineNames = {"ScrCapture", "ScrDispatch", "H264Pull", "AudioCapture"};

struct CpuSplit {
    uint64_t pipeline = 0, kitThreads = 0;
};

CpuSplit Split(const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after,
               const std::set<int>& deliveries) {
    CpuSplit s;
    const int self = static_cast<int>(syscall(SYS_gettid));
    for (const auto& kv : after) {
        if (kv.first == self) continue;
        const auto b = before.find(kv.first);
        const uint64_t used = kv.second.ns - (b != before.end() ? b->second.ns : 0);
        if (kPipelineNames.count(kv.second.name) || deliveries.count(kv.first)) {
            s.pipeline += used;
        } else if (kv.second.name.rfind("SE", 0) != 0 && kv.second.name != "SrcListen") {
            s.kitThreads += used;  // threads the stand-in started (and idle queue threads)
        }
    }
    return s;
}

double Quantile(std::vector<uint32_t> v, double q) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

void BM_Pipeline(benchmark::State& state) {
    const int viFps = static_cast<int>(state.range(0));
    const bool x264 = state.range(1) != 0;
    const int windowMs = static_cast<int>(state.range(2)) * 1000;
    for (auto _ : state) {
        mk::Reset();
        mk::ViSource vi;
        vi.fps = viFps;
        mk::SetViSource(vi);
        mk::SetVencBackend(x264 ? mk::VencBackend::kX264 : mk::VencBackend::kNull);
        auto engine = std::make_unique<BenchEngine>();
        engine->SetResolution(1920, 1080);
        engine->SetFramePerSecond(kTargetFps);
        if (engine->Init() != 0 || engine->StartSource(0) != 0) {
            state.SkipWithError("the engine did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWarmUpMs));

        const auto cpu0 = ReadThreads();
        const uint64_t units0 = engine->Units(), packets0 = engine->Packets(), kitCpu0 = gKitCpuOnPipelineNs.load();
        const auto t0 = std::chrono::steady_clock::now();
        engine->Measure(true);
        kivo_bench::StartCountingAllocations();
        std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
        const uint64_t allocs = kivo_bench::StopCountingAllocations();
        const uint64_t otherAllocs = kivo_bench::OtherAllocations();
        engine->Measure(false);
        const auto t1 = std::chrono::steady_clock::now();
        const uint64_t units = engine->Units() - units0, packets = engine->Packets() - packets0;
        const uint64_t kitCpu = gKitCpuOnPipelineNs.load() - kitCpu0;
        const auto cpu1 = ReadThreads();
        const std::set<int> deliveries = engine->DeliveryThreads();
        const std::vector<uint32_t> latencies = engine->Latencies();
        engine.reset();

        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(seconds);
        const CpuSplit split = Split(cpu0, cpu1, deliveries);
        const double wallNs = seconds * 1e9;
        state.counters["fps_ratio"] = static_cast<double>(units) / seconds / kTargetFps;
        state.counters["audio_pps"] = static_cast<double>(packets) / seconds;
        state.counters["lat_p50_periods"] = Quantile(latencies, 0.50) / kPeriodUs;
        state.counters["lat_p95_periods"] = Quantile(latencies, 0.95) / kPeriodUs;
        state.counters["lat_p99_periods"] = Quantile(latencies, 0.99) / kPeriodUs;
        state.counters["allocs_per_frame"] = units ? static_cast<double>(allocs) / static_cast<double>(units) : 0;
        state.counters["kit_allocs_per_frame"] = units ? static_cast<double>(otherAllocs) / static_cast<double>(units) : 0;
        state.counters["pipeline_cpu_share"] =
            (static_cast<double>(split.pipeline) - static_cast<double>(kitCpu)) / wallNs;
        state.counters["kit_cpu_in_pipeline"] = static_cast<double>(kitCpu) / wallNs;
        state.counters["kit_threads_cpu_share"] = static_cast<double>(split.kitThreads) / wallNs;
    }
}
BENCHMARK(BM_Pipeline)
    ->ArgNames({"vi_fps", "x264", "seconds"})
    ->Args({30, 0, 5})
    ->Args({60, 0, 5})
    ->Args({30, 1, 5})
    ->Args({60, 1, 5})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A private device root (no device nodes, no configuration files) and no
    // system log: the engines' lines go nowhere.
    char root[] = "/tmp/kivo-bench-XXXXXX";
    if (mkdtemp(root) != nullptr) setenv(kivo::kDeviceRootEnv, root, 1);
    kivo::SetSyslogSinkForTesting([](int, const std::string&) {});
    kivo_bench::SetAllocationFilter(CountAsPipeline);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rmdir(root);
    return 0;
}
