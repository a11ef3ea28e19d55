// Conference device bring-up: the offer and room-system handlers, the
// bring-up workers, automatic conferencing, the station model and the UVC
// resolution worker.
#include "app/control/vc_device.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/control/kivo_app.h"
#include "app/control/state_report.h"
#include "app/control/vc_device_table.h"
#include "app/control/vc_timing.h"
#include "protocol/base/sync.h"

namespace {

// These numbers are what SendDBusEvent sends out, so changing one changes what the receivers see.
enum DeviceState {
    kStateNoVCDevice = 9,
    kStateHaveVCDevice = 10,
    kStateVCConnectSuccess = 11,
    kStateInitialVirtualVCDevice = 13,
    kStateVirtualVCReady = 14,
    kStateVCConnectStarting = 15,
};

constexpr int kAutoPlayPauseMs = 100;
constexpr int kAutoPlaySpeakerPauseMs = 500;

// The offers that build devices; any other is an unknown case.
struct Offer {
    bool camera;
    bool microphone;
    bool speaker;
    int caseNumber;
    const char* worker;
    void (*body)();
};

// Matched on all three flags exactly. Camera with speaker, microphone alone and speaker alone have
// no row and end as "Unknown Case".
const Offer kOffers[] = {
    {true, true, true, 1, "ThreadInitVCDevice", ThreadInitVCDevice},
    {true, true, false, 2, "ThreadInitVCDevice", ThreadInitVCDevice},
    {false, true, true, 3, "ThreadInitACDevice", ThreadInitACDevice},
    {true, false, false, 4, "ThreadInitOnlyVideoDevice", ThreadInitOnlyVideoDevice},
};

// Remembers the offer the devices are built for; VCAvailable compares later offers with it while a
// stream is open. Both callers hold the bring-up claim when they write.
void WriteVCState(bool camera, bool microphone, bool speaker) {
    gKivo.gVCState[0] = camera ? 1 : 0;
    gKivo.gVCState[1] = microphone ? 1 : 0;
    gKivo.gVCState[2] = speaker ? 1 : 0;
    gKivo.gVCState[3] = 1;
}

// The handler that wins this starts the one bring-up; the worker clears it.
bool ClaimBringUp() {
    bool expected = false;
    // Test and set are one atomic step, so of two handlers arriving together just one gets true.
    // The winner must start a worker or clear the flag itself.
    return gKivo.IsVCDeviceInitializing.compare_exchange_strong(expected, true);
}

// Steps 1 to 8 of a bring-up; the handler has claimed it.
void BringUp(const char* title, GadgetSet set) {
    m_objLogger.SetLogMessage("%s", title);
    gKivo.IsVCDeviceInitializing = true;
    SendDBusEvent(__func__, __LINE__, kStateInitialVirtualVCDevice);
    while (!gKivo.IsVexaroIniaial.load()) Wait(VCDeviceTiming::sRetryMs.load());
    // The touch output is closed while the gadget is rebuilt under it.
    if (KivoFacade* facade = Facade()) facade->UninitTouchEvent();
    InitGadget(Vykuvc(), set, IsModel714(), m_objLogger);  // the result is not looked at
    Wait(VCDeviceTiming::sGadgetPauseMs.load());
    // An audio-only gadget has no camera whose size could be requested.
    if (set != GadgetSet::kAudioOnly) StartUvcResolutionWorkerOnce();
    // Must be set before IsVCDeviceInitializing is cleared below. A handler that wins the claim
    // right after the clearing then finds the devices built and backs off; in the other order it
    // could start a second bring-up.
    gKivo.IsVCDeviceInitialed = true;
    if (KivoFacade* facade = Facade()) facade->ReInitTouchEvent();
    gKivo.IsVCDeviceInitializing = false;
    SendDBusEvent(__func__, __LINE__, kStateHaveVCDevice);
    // Runs on the bring-up worker after the claim is released, so further offers are not turned
    // away as "Building" meanwhile.
    VCAutoPlayCheck();
}

// ---------------------------------------------------------------------------
// Station model

struct Station {
    // Guards the string, which one thread may replace while a worker searches it.
    std::mutex g_station_info_mtx;
    std::string g_station_model;
};
Station& gStation = *new Station;  // never destroyed: workers read it at exit

// ---------------------------------------------------------------------------
// UVC resolution worker

struct UvcResolution {
    std::mutex g_uvc_res_mtx;
    std::condition_variable g_uvc_res_cv;
    uint32_t g_uvc_res_want_w = 0;  // under the mutex, as the pending flag
    uint32_t g_uvc_res_want_h = 0;
    // Although atomic, it is changed only under the mutex, so the worker cannot miss a request
    // between testing it and going to sleep.
    std::atomic<bool> g_uvc_res_pending{false};
    std::atomic<bool> g_uvc_res_worker_run{false};
    std::atomic<bool> started{false};  // the once-flag
    std::thread g_uvc_res_worker;
};
// Never destroyed: an exit that skips StopUvcResolutionWorker must not
// destroy a joinable thread.
UvcResolution& gRes = *new UvcResolution;

// The camera size the resolution worker takes as already applied at its start, for a 714 model and
// for the others. The second pair is also the upper limit for the others.
constexpr uint32_t kWide714 = 1920, kHigh714 = 1080;
constexpr uint32_t kWide = 1280, kHigh = 720;

}  // namespace

// ---------------------------------------------------------------------------
// Facade callbacks

void VCAvailable(bool camera, bool microphone, bool speaker, bool occupied) {
    m_objLogger.SetLogMessage("VCAvailable %d %d %d %d", camera, microphone, speaker, occupied);
    // The four refusals from here on change no shared state: a refused offer does not update the
    // occupied flag or use up the first-offer flag.
    if (gKivo.IsVCFunctionDisable.load()) {
        m_objLogger.SetLogMessage("VC Function is Disable");
        return;
    }
    if (gKivo.curMTRState.load() != 0) {
        m_objLogger.SetLogMessage("MTR mode is ON, return directly");
        return;
    }
    if (gKivo.commandLine.IsBYODAutoPresent) {
        m_objLogger.SetLogMessage("The AUTO Presentation of BYOD is Unsupport VC Feature");
        return;
    }
    if (gKivo.IsVCDeviceInitializing.load()) {
        m_objLogger.SetLogMessage("The Virtual Device is Building.");
        return;
    }
    gKivo.IsBYOMOccupied = occupied;
    gKivo.IsWPSSupportVC = (camera || microphone) ? true : speaker;
    const bool nothing = !camera && !microphone && !speaker;
    // The exchange comes first in the condition, so the first accepted offer uses up the flag
    // whether or not it is empty. Only when that first offer is empty is automatic play ruled out
    // in VCAutoPlayCheck.
    if (gKivo.IsFirstTimeGotVCEvent.exchange(false) && nothing) gKivo.IsInterruptVCAutoPlay = true;

    if (gKivo.IsVCStreamOpened.load()) {
        m_objLogger.SetLogMessage("Compare the previous and current state");
        // Compares with the offer recorded at bring-up: built for 1 1 1, a new 1 1 1 changes
        // nothing, while 1 1 0 shuts the streams down.
        if (gKivo.gVCState[0] == (camera ? 1 : 0) && gKivo.gVCState[1] == (microphone ? 1 : 0) &&
            gKivo.gVCState[2] == (speaker ? 1 : 0)) {
            m_objLogger.SetLogMessage("The VC is running. Please retry");
            return;
        }
        m_objLogger.SetLogMessage("The Device State is Change. Disable the VC Feature");
        // Set before the streams are stopped, so an offer arriving meanwhile is refused by the
        // first test above.
        gKivo.IsVCFunctionDisable = true;
        if (KivoFacade* facade = Facade()) {
            facade->StopAllVCStream();
            facade->CloseAllVCStream();
        }
        SendDBusEvent(__func__, __LINE__, kStateNoVCDevice);
        return;
    }
    if (nothing) {
        m_objLogger.SetLogMessage("The VC Device is invalid or unavailable");
        SendDBusEvent(__func__, __LINE__, kStateNoVCDevice);
        return;
    }
    // Built devices are reported as ready even when this offer differs from the recorded one; the
    // comparison above applies only while a stream is open.
    if (gKivo.IsVCDeviceInitialed.load()) {
        SendDBusEvent(__func__, __LINE__, kStateVirtualVCReady);
        m_objLogger.SetLogMessage("The Virtual Device of VC is built");
        return;
    }
    for (const Offer& offer : kOffers) {
        if (offer.camera != camera || offer.microphone != microphone || offer.speaker != speaker) continue;
        // The test of this flag near the top only reads it, so two handlers can both pass it. The
        // claim decides between them.
        if (!ClaimBringUp()) {
            m_objLogger.SetLogMessage("The Virtual Device is Building.");
            return;
        }
        if (gKivo.IsVCDeviceInitialed.load()) {  // a bring-up finished since the test above
            // No worker will start to clear the claim, so it is released here; otherwise every
            // later offer would be refused as "Building".
            gKivo.IsVCDeviceInitializing = false;
            SendDBusEvent(__func__, __LINE__, kStateVirtualVCReady);
            m_objLogger.SetLogMessage("The Virtual Device of VC is built");
            return;
        }
        m_objLogger.SetLogMessage("Start up the Virtual device of VC by Case %d", offer.caseNumber);
        // Written once the claim is held and before the worker starts, so the record belongs to
        // the bring-up that follows.
        WriteVCState(camera, microphone, speaker);
        StartWorker(offer.worker, offer.body);
        return;
    }
    m_objLogger.SetLogMessage("Unknown Case");
}

void MTRStateChange(unsigned state) {
    // The cast matches %ld, which takes a long.
    m_objLogger.SetLogMessage("MTRStateChange %ld", static_cast<long>(state));
    if (gKivo.commandLine.IsBYODAutoPresent) {
        m_objLogger.SetLogMessage("This version is not support the VC feature");
        return;
    }
    switch (state) {
        case 1: {
            // Only a change from 0 goes on to build. A call while the state is 2 or 3 still puts
            // it back to 1 before returning.
            if (gKivo.curMTRState.exchange(1) != 0) return;
            if (gKivo.IsVCStreamOpened.load() || gKivo.IsVCDeviceInitialed.load()) {
                m_objLogger.SetLogMessage("The Virtual device is built");
                return;
            }
            if (!ClaimBringUp()) {
                m_objLogger.SetLogMessage("The Virtual Device is Building.");
                return;
            }
            // The same second test as in VCAvailable, for a bring-up that finished before the
            // claim was won. No state is reported here.
            if (gKivo.IsVCDeviceInitialed.load()) {
                gKivo.IsVCDeviceInitializing = false;
                m_objLogger.SetLogMessage("The Virtual device is built");
                return;
            }
            m_objLogger.SetLogMessage("Start up the Virtual device of VC by Case 1");
            gKivo.IsWPSSupportVC = true;
            // A room system gets the full set whatever was offered before, so the record becomes 1
            // 1 1.
            WriteVCState(true, true, true);
            StartWorker("ThreadInitVCDevice", ThreadInitVCDevice);
            return;
        }
        case 2:
            // Stored before the watcher starts: a 3 left from an earlier stream would make
            // ThreadWait2MTRRunning finish at once.
            gKivo.curMTRState = 2;
            // Reported from a worker so that this callback does not wait for the dbus-send run.
            StartWorker("ThreadSendDBusEvent", [] { ThreadSendDBusEvent(kStateVCConnectStarting); });
            StartWorker("ThreadWait2MTRRunning", ThreadWait2MTRRunning);
            return;
        case 3:
            m_objLogger.SetLogMessage("There may be received the first video data");
            // This value is what ends the wait in ThreadWait2MTRRunning.
            gKivo.curMTRState = 3;
            StartWorker("ThreadSendDBusEvent", [] { ThreadSendDBusEvent(kStateVCConnectSuccess); });
            return;
        default:
            return;
    }
}

// A null model becomes empty text, as a std::string must not be built from null.
void StationInformation(const char*, const char* model) { SetStationModel(model != nullptr ? model : ""); }

// ---------------------------------------------------------------------------
// Workers

void ThreadInitVCDevice() { BringUp("Initial Video Conference1 Device", GadgetSet::kCameraAndAudio); }
void ThreadInitOnlyVideoDevice() { BringUp("Initial Video Conference2 Device", GadgetSet::kCameraOnly); }
void ThreadInitACDevice() { BringUp("Initial Audio Conference Device", GadgetSet::kAudioOnly); }

// Starts automatic play only when no room system is active, the option is on, the devices are not
// occupied and nothing has interrupted it. Called from BringUp, the devices are already built, so
// the waiting loop is passed at once.
void VCAutoPlayCheck() {
    m_objLogger.SetLogMessage("Check the Auto Presentation mechanism of BYOM ");
    if (gKivo.curMTRState.load() != 0) {
        m_objLogger.SetLogMessage("The Auto Presentation of BYOM is not Trigger for MTR");
        return;
    }
    if (!gKivo.commandLine.IsBYOMAutoPresent) {
        m_objLogger.SetLogMessage("The Auto Presentation of BYOM is not Trigger");
        return;
    }
    if (gKivo.IsBYOMOccupied.load()) {
        m_objLogger.SetLogMessage("The VC feature of WPS is Occupied by someone");
        return;
    }
    if (gKivo.IsInterruptVCAutoPlay.load()) {
        m_objLogger.SetLogMessage("Interrupt the AutoPlay");
        return;
    }
    // The interrupt flag is never cleared: once it is set, waiting on could
    // only last forever.
    while (!gKivo.IsVCDeviceInitialed.load()) {
        if (gKivo.IsVCFunctionInterrupt.load()) break;
        Wait(VCDeviceTiming::sAutoPlayPollMs.load());
    }
    // Tested again because the loop can end for either reason, and does not look at the flag at
    // all when the devices were already built.
    if (gKivo.IsVCFunctionInterrupt.load()) {
        m_objLogger.SetLogMessage("Interrupt the AutoPlay");
        return;
    }
    StartWorker("ThreadVCAutoPlay", ThreadVCAutoPlay);
}

// Opens the camera side first and the speaker 500 ms later. The facade is fetched again after each
// pause, since it may be absent at either point.
void ThreadVCAutoPlay() {
    m_objLogger.SetLogMessage("ThreadVCAutoPlay");
    Wait(kAutoPlayPauseMs);
    if (KivoFacade* facade = Facade()) facade->OpenAndStartVCStream();
    Wait(kAutoPlaySpeakerPauseMs);
    if (KivoFacade* facade = Facade()) facade->OpenAndStartSpeakerStream();
}

void ThreadWait2MTRRunning() {
    m_objLogger.SetLogMessage("Waiting for VC stream");
    // Gives up after kMTRWatchRounds polls. Only state 3 counts as success; any other change of
    // state lets the watch run on, and at its end the streams are stopped.
    for (int round = 0; round < VCDeviceTiming::kMTRWatchRounds; ++round) {
        if (gKivo.curMTRState.load() == 3) {
            m_objLogger.SetLogMessage("The VC Stream is coming");
            return;
        }
        Wait(VCDeviceTiming::sMTRWatchPollMs.load());
    }
    m_objLogger.SetLogMessage("The VC Stream is not coming and then stop the VC Stream");
    if (KivoFacade* facade = Facade()) facade->StopAllVCStream();
}

// ---------------------------------------------------------------------------
// Station model

void SetStationModel(const std::string& model) {
    std::lock_guard<std::mutex> lock(gStation.g_station_info_mtx);
    gStation.g_station_model = model;
    m_objLogger.SetLogMessage("Station model updated: '%s'", model.c_str());
}

bool IsModel714() {
    std::lock_guard<std::mutex> lock(gStation.g_station_info_mtx);
    // Matches "714" anywhere in the name. Until a model has been set the name is empty, so the
    // device counts as not 714.
    return gStation.g_station_model.find("714") != std::string::npos;
}

// ---------------------------------------------------------------------------
// UVC resolution worker

void StartUvcResolutionWorkerOnce() {
    // The first caller wins, and the flag stays set after a stop, so later bring-ups do not start
    // a second worker.
    if (gRes.started.exchange(true)) return;
    // Set before the launch, because the worker leaves at once when it finds the flag false.
    gRes.g_uvc_res_worker_run = true;
    if (!VXP::ThreadLauncher::start(gRes.g_uvc_res_worker, UvcResolutionWorker)) {
        gRes.g_uvc_res_worker_run = false;
        m_objLogger.SetLogMessage("Failed to start UvcResolutionWorker");
        return;
    }
    const VykuvcTable& library = Vykuvc();
    if (library.register_resolution_cb == nullptr) {
        // An older library: the camera keeps the size it opened with.
        m_objLogger.SetLogMessage("vyk_uvc_register_resolution_cb not available in current libvykuvc.so");
        return;
    }
    // Registered only after the worker has started, so a request that comes straight away has a
    // thread to carry it out.
    library.register_resolution_cb(OnUvcResolutionRequested, nullptr);
    m_objLogger.SetLogMessage("UVC resolution callback registered");
}

void StopUvcResolutionWorker() {
    {
        std::lock_guard<std::mutex> lock(gRes.g_uvc_res_mtx);
        // Cleared under the mutex: without it the change could fall between the worker's test and
        // its sleep, the notification would be lost and the join below would never return.
        gRes.g_uvc_res_worker_run = false;
    }
    gRes.g_uvc_res_cv.notify_all();
    // Not joinable when the worker never started or was already stopped, so a repeated call is
    // harmless.
    if (gRes.g_uvc_res_worker.joinable()) gRes.g_uvc_res_worker.join();
}

void OnUvcResolutionRequested(const vyk_uvc_resolution_info* info, void*) {
    if (info == nullptr || info->kind != 1) return;
    {
        std::lock_guard<std::mutex> lock(gRes.g_uvc_res_mtx);
        // There is one slot, not a queue: if 640x480 and then 1280x720 arrive before the worker
        // wakes, only 1280x720 is applied. The reopening itself is left to the worker, so this
        // callback returns quickly.
        gRes.g_uvc_res_want_w = info->width;
        gRes.g_uvc_res_want_h = info->height;
        gRes.g_uvc_res_pending = true;
    }
    gRes.g_uvc_res_cv.notify_one();
}

void UvcResolutionWorker() {
    m_objLogger.SetLogMessage("UvcResolutionWorker started");
    const bool initial714 = IsModel714();
    uint32_t appliedW = initial714 ? kWide714 : kWide;
    uint32_t appliedH = initial714 ? kHigh714 : kHigh;
    m_objLogger.SetLogMessage("UvcResolutionWorker: initial applied=%ux%u (is_714=%d)", appliedW, appliedH,
                              initial714 ? 1 : 0);
    while (gRes.g_uvc_res_worker_run.load()) {
        uint32_t w, h;
        {
            std::unique_lock<std::mutex> lock(gRes.g_uvc_res_mtx);
            // The condition is tested before sleeping, so a request made before the worker got
            // here is not missed, and a spurious wake-up just waits on.
            gRes.g_uvc_res_cv.wait(lock,
                                   [] { return gRes.g_uvc_res_pending.load() || !gRes.g_uvc_res_worker_run.load(); });
            // A stop takes precedence over a request still pending.
            if (!gRes.g_uvc_res_worker_run.load()) break;
            w = gRes.g_uvc_res_want_w;
            h = gRes.g_uvc_res_want_h;
            // Cleared under the same lock that covered reading the size, so a request arriving
            // later raises it anew.
            gRes.g_uvc_res_pending = false;
        }
        // Tested before the limit below: on a model other than 714 that runs 1280x720, a request
        // for 1920x1080 passes here and leads to a reopen at 1280x720.
        if ((w == appliedW && h == appliedH) || w == 0 || h == 0) {
            m_objLogger.SetLogMessage("UvcResolutionWorker: ignore %ux%u (applied %ux%u)", w, h, appliedW, appliedH);
            continue;
        }
        // The model is read again for each request, as it may arrive after the worker started. One
        // side over the limit replaces both: 640x1080 becomes 1280x720, while 640x480 stays.
        if (!IsModel714() && (w > kWide || h > kHigh)) {
            m_objLogger.SetLogMessage("UvcResolutionWorker: model is NOT 714, forcing %ux%u -> 1280x720", w, h);
            w = kWide;
            h = kHigh;
        }
        KivoFacade* facade = Facade();
        if (facade == nullptr || !gKivo.IsVexaroIniaial.load()) {
            m_objLogger.SetLogMessage("UvcResolutionWorker: Vexaro not ready, retry in 200ms");
            Wait(VCDeviceTiming::sRetryMs.load());
            {
                // A newer request that came meanwhile is already the wanted size.
                std::lock_guard<std::mutex> lock(gRes.g_uvc_res_mtx);
                // The size taken above is dropped and the slot is read again on the next round, so
                // raising the flag is enough to keep the request alive.
                gRes.g_uvc_res_pending = true;
            }
            gRes.g_uvc_res_cv.notify_one();
            continue;
        }
        m_objLogger.SetLogMessage("UvcResolutionWorker: apply %ux%u (was %ux%u)", w, h, appliedW, appliedH);
        // Recorded before the reopen, whose outcome is not looked at, so the same size requested
        // again is ignored.
        appliedW = w;
        appliedH = h;
        facade->ReopenVCStream(static_cast<int>(w), static_cast<int>(h));
    }
    m_objLogger.SetLogMessage("UvcResolutionWorker exit");
}

void ResetVCDeviceForTesting() {
    // The worker must be joined first: it could otherwise take a request while the slot is reset,
    // and clearing the once-flag lets a new thread use the same handle.
    StopUvcResolutionWorker();
    {
        std::lock_guard<std::mutex> lock(gRes.g_uvc_res_mtx);
        gRes.g_uvc_res_want_w = 0;
        gRes.g_uvc_res_want_h = 0;
        gRes.g_uvc_res_pending = false;
    }
    gRes.started = false;
    std::lock_guard<std::mutex> lock(gStation.g_station_info_mtx);
    gStation.g_station_model.clear();
}
