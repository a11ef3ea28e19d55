// Overhead of the media-kit stand-in's own paths, so the encoder and queue
// benchmarks built on it can subtract it: a frame through the null back end
// (SendFrame, encode, GetStream, ReleaseStream) and a VI frame made and
// released at 1080p.
#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"

namespace {

namespace mk = kivo::mediakit;

void OpenVi(uint32_t w, uint32_t h) {
    mk::ViSource src;
    src.fps = 100000;  // never the limit
    mk::SetViSource(src);
    MkViDevAttr dev = {};
    RK_MPI_VI_SetDevAttr(8, &dev);
    RK_MPI_VI_EnableDev(8);
    MkViChnAttr chn = {};
    chn.size = {w, h};
    chn.pixelFormat = MK_FMT_YUV420SP;
    chn.depth = 4;
    chn.ispOpt.bufCount = 4;
    RK_MPI_VI_SetChnAttr(8, 0, &chn);
    RK_MPI_VI_EnableChn(8, 0);
}

void BM_NullVencRoundTrip(benchmark::State& state) {
    mk::Reset();
    mk::SetVencBackend(mk::VencBackend::kNull);
    OpenVi(320, 192);
    MkVencChnAttr a = {};
    a.venc.codec = MK_CODEC_H264;
    a.venc.picWidth = a.venc.virWidth = 320;
    a.venc.picHeight = a.venc.virHeight = 192;
    a.venc.streamBufCount = 5;
    a.rc.gop = 30;
    RK_MPI_VENC_CreateChn(0, &a);
    MkVencRecvParam recv = {-1};
    RK_MPI_VENC_StartRecvFrame(0, &recv);
    rkVIDEO_FRAME_INFO_S f;
    RK_MPI_VI_GetChnFrame(8, 0, &f, 1000);
    for (auto _ : state) {
        RK_MPI_VENC_SendFrame(0, &f, -1);
        MkVencPack pack;
        MkVencStream stream = {&pack, 1, 0};
        if (RK_MPI_VENC_GetStream(0, &stream, -1) != 0) state.SkipWithError("no stream");
        benchmark::DoNotOptimize(RK_MPI_MB_Handle2VirAddr(pack.mbBlk));
        RK_MPI_VENC_ReleaseStream(0, &stream);
    }
    RK_MPI_VI_ReleaseChnFrame(8, 0, &f);
    mk::Reset();
}
BENCHMARK(BM_NullVencRoundTrip)->UseRealTime();

void BM_ViFrame1080p(benchmark::State& state) {
    mk::Reset();
    OpenVi(1920, 1080);
    for (auto _ : state) {
        rkVIDEO_FRAME_INFO_S f;
        if (RK_MPI_VI_GetChnFrame(8, 0, &f, 1000) != 0) state.SkipWithError("no frame");
        RK_MPI_VI_ReleaseChnFrame(8, 0, &f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 1080 * 3 / 2);
    mk::Reset();
}
BENCHMARK(BM_ViFrame1080p)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
