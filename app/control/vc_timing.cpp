#include "app/control/vc_timing.h"

#include <chrono>
#include <thread>

std::atomic<int> VCDeviceTiming::sGadgetPauseMs{kDefaultGadgetPauseMs};
std::atomic<int> VCDeviceTiming::sRetryMs{kDefaultRetryMs};
std::atomic<int> VCDeviceTiming::sMTRWatchPollMs{kDefaultMTRWatchPollMs};
std::atomic<int> VCDeviceTiming::sAutoPlayPollMs{kDefaultAutoPlayPollMs};
std::atomic<int> VCDeviceTiming::sAutoPlayFirstPauseMs{kDefaultAutoPlayFirstPauseMs};
std::atomic<int> VCDeviceTiming::sAutoPlaySpeakerPauseMs{kDefaultAutoPlaySpeakerPauseMs};

void VCDeviceTiming::Reset() {
    sGadgetPauseMs = kDefaultGadgetPauseMs;
    sRetryMs = kDefaultRetryMs;
    sMTRWatchPollMs = kDefaultMTRWatchPollMs;
    sAutoPlayPollMs = kDefaultAutoPlayPollMs;
    sAutoPlayFirstPauseMs = kDefaultAutoPlayFirstPauseMs;
    sAutoPlaySpeakerPauseMs = kDefaultAutoPlaySpeakerPauseMs;
}

std::atomic<int> FacadeWorkerTiming::sValuePauseMs{kDefaultValuePauseMs};
std::atomic<int> FacadeWorkerTiming::sSpeakerPauseMs{kDefaultSpeakerPauseMs};

void FacadeWorkerTiming::Reset() {
    sValuePauseMs = kDefaultValuePauseMs;
    sSpeakerPauseMs = kDefaultSpeakerPauseMs;
}

void PauseMs(int ms) {
    // sleep_for resumes after signals by itself.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
