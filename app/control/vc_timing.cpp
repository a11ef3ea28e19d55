/*
 * Defines the atomics behind the shortenable pauses, each starting at its default, with a Reset()
 * per struct that puts them back.
 */
#include "app/control/vc_timing.h"

std::atomic<int> VCDeviceTiming::sGadgetPauseMs{kDefaultGadgetPauseMs};
std::atomic<int> VCDeviceTiming::sRetryMs{kDefaultRetryMs};
std::atomic<int> VCDeviceTiming::sMTRWatchPollMs{kDefaultMTRWatchPollMs};
std::atomic<int> VCDeviceTiming::sAutoPlayPollMs{kDefaultAutoPlayPollMs};

// Each store is atomic by itself but the four together are not, so a running worker can see a mix.
void VCDeviceTiming::Reset() {
    sGadgetPauseMs = kDefaultGadgetPauseMs;
    sRetryMs = kDefaultRetryMs;
    sMTRWatchPollMs = kDefaultMTRWatchPollMs;
    sAutoPlayPollMs = kDefaultAutoPlayPollMs;
}

std::atomic<int> FacadeWorkerTiming::sValuePauseMs{kDefaultValuePauseMs};
std::atomic<int> FacadeWorkerTiming::sSpeakerPauseMs{kDefaultSpeakerPauseMs};

void FacadeWorkerTiming::Reset() {
    sValuePauseMs = kDefaultValuePauseMs;
    sSpeakerPauseMs = kDefaultSpeakerPauseMs;
}
