// The audio-rate shim over the media-kit stand-in: this program links the
// shim's test build ahead of libkivo_mediakit.so and makes the bridge capture
// engine's kit calls in the engine's order (set-up, a capture thread waiting
// for frames without a time-out, tear-down). The test has written 44100 into
// the rate file; halfway the program writes 48000, and the shim restarts the
// input under the running capture. It prints what the stand-in saw:
//
//   card=C data=D          the stand-in's attribute record, at set-up and after the restart
//   frames R/B             the rate and bytes of the frames captured in each half
//   ai CALL...             the stand-in's audio-input calls, in order
//   held=N                 frames still out after the tear-down
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"
#include "scenario_common.h"

namespace {

using resmp_scenario::Fail;

constexpr int kDev = 0;
constexpr int kChn = 0;
constexpr auto kBound = std::chrono::seconds(20);

// Frames the capture thread got: (delivery rate, bytes).
std::mutex gFramesMutex;
std::vector<std::pair<uint32_t, uint32_t>> gFrames;

size_t FrameCount() {
    std::lock_guard<std::mutex> lock(gFramesMutex);
    return gFrames.size();
}

template <class Pred>
void WaitFor(const char* what, Pred done) {
    const auto limit = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) Fail(std::string("timed out waiting for ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Check(const char* call, int32_t r) {
    if (r != 0) Fail(std::string(call) + " returned " + std::to_string(r));
}

void PrintAttr() {
    MkAioAttr a;
    if (!kivo::mediakit::LastRecord("RK_MPI_AI_SetPubAttr", &a)) Fail("no attribute record");
    std::printf("card=%u data=%u\n", a.soundCard.sampleRate, a.sampleRate);
}

void PrintFrames(size_t from, size_t to) {
    std::set<std::pair<uint32_t, uint32_t>> kinds;
    {
        std::lock_guard<std::mutex> lock(gFramesMutex);
        kinds.insert(gFrames.begin() + static_cast<long>(from), gFrames.begin() + static_cast<long>(to));
    }
    std::string line = "frames";
    for (const auto& k : kinds) line += " " + std::to_string(k.first) + "/" + std::to_string(k.second);
    std::printf("%s\n", line.c_str());
}

}  // namespace

int main() {
    resmp_scenario::CheckShimIsFirst();

    Check("RK_MPI_SYS_Init", RK_MPI_SYS_Init());
    const MkAioAttr attr = resmp_scenario::EngineAttr(48000, 48000);
    Check("RK_MPI_AI_SetPubAttr", RK_MPI_AI_SetPubAttr(kDev, &attr));
    Check("RK_MPI_AI_Enable", RK_MPI_AI_Enable(kDev));
    MkAiChnParam param{};
    param.usrFrameDepth = 4;
    Check("RK_MPI_AI_SetChnParam", RK_MPI_AI_SetChnParam(kDev, kChn, &param));
    Check("RK_MPI_AI_EnableChn", RK_MPI_AI_EnableChn(kDev, kChn));
    int32_t volume = 0;
    RK_MPI_AI_GetVolume(kDev, &volume);
    RK_MPI_AI_SetVolume(kDev, 100);
    RK_MPI_AI_GetVolume(kDev, &volume);
    PrintAttr();

    std::atomic<bool> running{true};
    std::thread capture([&] {
        while (running) {
            MkAudioFrame frame{};
            if (RK_MPI_AI_GetFrame(kDev, kChn, &frame, nullptr, -1) != 0) {
                // The channel is away while the shim restarts it.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (RK_MPI_MB_Handle2VirAddr(frame.mbBlk) != nullptr && frame.len != 0) {
                std::lock_guard<std::mutex> lock(gFramesMutex);
                gFrames.emplace_back(frame.sampleRate, frame.len);
            }
            RK_MPI_AI_ReleaseFrame(kDev, kChn, &frame, nullptr);
        }
    });

    WaitFor("frames", [] { return FrameCount() >= 3; });
    const size_t firstHalf = FrameCount();
    PrintFrames(0, firstHalf);

    resmp_scenario::WriteRate("48000");
    WaitFor("the restart", [] { return kivo::mediakit::CallLog("RK_MPI_AI_EnableChn").size() >= 2; });
    PrintAttr();
    const size_t restarted = FrameCount();
    WaitFor("frames after the restart", [&] { return FrameCount() >= restarted + 3; });
    PrintFrames(restarted, FrameCount());

    running = false;
    RK_MPI_AI_DisableChn(kDev, kChn);  // wakes the capture thread's wait
    capture.join();
    RK_MPI_AI_Disable(kDev);

    const std::set<std::string> audioInput = {"RK_MPI_AI_SetPubAttr", "RK_MPI_AI_Enable",     "RK_MPI_AI_Disable",
                                              "RK_MPI_AI_SetChnParam", "RK_MPI_AI_EnableChn", "RK_MPI_AI_DisableChn",
                                              "RK_MPI_AI_EnableReSmp"};
    std::string calls = "ai";
    for (const kivo::mediakit::CallRecord& c : kivo::mediakit::CallLog()) {
        if (audioInput.count(c.call) != 0) calls += " " + c.call.substr(std::string("RK_MPI_AI_").size());
    }
    std::printf("%s\n", calls.c_str());
    std::printf("held=%d\n", kivo::mediakit::Leaks().aiFrames);
    return 0;
}
