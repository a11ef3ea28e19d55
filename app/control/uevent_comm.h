#pragma once
// UEventComm: the facade's USB uevent link. It holds the five callbacks the
// facade binds, copies them into the monitor it creates (Init) and starts it
// (MonitorStart). The callbacks then run on the monitor's thread (uevent.h).
//
// Threads: one owner thread binds the callbacks and calls Init, MonitorStart
// and Uninit. Bind before Init: the monitor keeps the copies Init made.
#include <functional>
#include <memory>

#include "app/control/uevent.h"

class UEventComm {
public:
    std::function<void(bool)> PlayToWPS;
    std::function<void(bool)> PlayToPC;
    std::function<void(bool)> VCMicrophoneSetMute;
    std::function<void(bool)> SpeakerSetMute;
    std::function<void(int)> SpeakerSetVolume;

    UEventComm() = default;
    ~UEventComm();
    UEventComm(const UEventComm&) = delete;
    UEventComm& operator=(const UEventComm&) = delete;

    // Creates the monitor (a running one is stopped first) and hands it the
    // callbacks.
    void Init();
    // Starts the monitor, when Init made one.
    void MonitorStart();
    // Stops the monitor; Init and MonitorStart may follow.
    void Uninit();

    bool IsMonitorRunning() const { return mMonitor != nullptr && mMonitor->IsRunning(); }

private:
    std::unique_ptr<UEvent> mMonitor;
};
