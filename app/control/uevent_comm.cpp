/*
 * Passes the bound callbacks, start and stop on to one monitor, created by the first Init and
 * reused by later ones.
 */
#include "app/control/uevent_comm.h"

#include <cstdio>

UEventComm::~UEventComm() { Uninit(); }

void UEventComm::Init() {
    if (mMonitor == nullptr) {
        mMonitor = std::make_unique<UEvent>();
    } else {
        mMonitor->uevent_monitor_stop();  // its callbacks are about to change
    }
    mMonitor->PlayToWPS = PlayToWPS;
    mMonitor->PlayToPC = PlayToPC;
    mMonitor->VCMicrophoneSetMute = VCMicrophoneSetMute;
    mMonitor->SpeakerSetMute = SpeakerSetMute;
    mMonitor->SpeakerSetVolume = SpeakerSetVolume;
}

void UEventComm::MonitorStart() {
    std::printf("MonitorStart\n");
    if (mMonitor != nullptr) mMonitor->uevent_monitor_start();
}

void UEventComm::Uninit() {
    // The monitor object is kept, so MonitorStart can run it again with the same callbacks.
    if (mMonitor != nullptr) mMonitor->uevent_monitor_stop();
}
