// The facade's event handlers and the one-shot workers they start. Handlers
// run on the facade's delivering threads; a facade request that must not run
// on the reporting thread goes to a worker, which pauses 100 ms first.
#include "app/control/kivo_app.h"
#include "app/control/state_report.h"

namespace {

constexpr int kWorkerPauseMs = 100;
constexpr int kUnlockSettleMs = 300;
constexpr int kSignalLostPauseMs = 200;
// Times kWorkerPauseMs this limits the wait in ThreadFunWaiting to 5 x 100 = 500 ms.
// ThreadFunUnlock holds the flag for its 100 ms pause plus the 300 ms settling time, about 400 ms,
// so the limit normally covers it.
constexpr int kUnlockWaitChecks = 5;
// 20 rounds of 500 ms give the streams 10 seconds to close before ThreadErrorWatch clears their
// flags itself.
constexpr int kErrorWatchRounds = 20;
constexpr int kErrorWatchPauseMs = 500;

// These numbers go to the event daemon and also index the table of state names in
// GetWPSStateString, so they must not be renumbered to close the gaps.
enum DeviceState {
    kStateStart = 0,
    kStateStop = 1,
    kStateDPUnsupport = 5,
    kStateVexaroFail = 6,
    kStateRequestRestart = 7,
    kStateNoVCDevice = 9,
    kStateVCConnectSuccess = 11,
    kStateVirtualVCReady = 14,
};

// A macro, so that __func__ and __LINE__ name the reporting handler in the log. Inside a lambda
// __func__ would be the call operator's name instead.
#define REPORT(state) SendDBusEvent(__func__, __LINE__, (state))

// Runs `call` on the facade when one exists.
template <class F>
void OnFacade(F call) {
    // Handlers are bound and Init runs before main stores the facade, so there may be none yet;
    // the request is then dropped without a log line.
    if (KivoFacade* facade = Facade()) call(*facade);
}

void ReportFailedUnlessNetworkDown() {
    if (gKivo.IsNetworkAlive.load()) REPORT(kStateVexaroFail);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection

void ConnectionResult(int result) {
    m_objLogger.SetLogMessage("ConnectionResult %d", result);
    if (result != 0) {
        // Reported before the answer: the waiting main thread may end the
        // program at once, and the report would be lost.
        REPORT(kStateVexaroFail);
        gKivo.iResult = 1;
        return;
    }
    // Set before iResult, so that a thread waiting for the answer finds the flag in place when it
    // sees 0.
    gKivo.IsConnected = true;
    gKivo.iResult = 0;
}

void DisconnectionResult(int result) {
    m_objLogger.SetLogMessage("DisconnectionResult %d", result);
    // ProjectionClosed also calls this with 0. With the network up, the first call clears
    // IsStreamOpened and a later one returns here, so one closing gives one report.
    if (result != 0 || !gKivo.IsStreamOpened.load()) return;
    gKivo.IsConnected = false;
    gKivo.iResult = 0;
    // While the network is down the stream flag stays set.
    if (gKivo.IsNetworkAlive.load()) {
        REPORT(kStateVexaroFail);
        gKivo.IsStreamOpened = false;
    }
}

void LoginResult(int result) {
    m_objLogger.SetLogMessage("LoginResult %d", result);
    if (result != 0) {
        REPORT(kStateVexaroFail);
        gKivo.iResult = 1;
        return;
    }
    gKivo.IsLogin = true;
    gKivo.iResult = 0;
}

void LogoutResult(int result) {
    m_objLogger.SetLogMessage("LogoutResult %d", result);
    if (result != 0) return;
    gKivo.IsLogin = false;
    gKivo.iResult = 0;
    ReportFailedUnlessNetworkDown();
}

void StreamOpened() {
    m_objLogger.SetLogMessage("StreamOpened");
    gKivo.IsStreamOpened = true;
}

void ProjectionClosed() {
    m_objLogger.SetLogMessage("ProjectionClosed");
    if (gKivo.IsStreamOpened.load()) DisconnectionResult(0);
    if (gKivo.IsVCStreamOpened.load()) {
        m_objLogger.SetLogMessage("Change the LED light to None");
        // Keeps the conference key from opening the streams again: ConferenceKeyShort returns
        // while this is set.
        gKivo.IsVCFunctionInterrupt = true;
        REPORT(kStateNoVCDevice);
    }
}

void One2ManyMaximumError() { m_objLogger.SetLogMessage("One2ManyMaximumError"); }

void SpecailErrorOccurred() {
    REPORT(kStateDPUnsupport);
    m_objLogger.SetLogMessage("Specail case is occurred due to the LT7911d");
    m_objLogger.SetLogMessage("Exit");
    EndProcess(1);
}

// ---------------------------------------------------------------------------
// Presenting

void PlayResult(int result) {
    m_objLogger.SetLogMessage("PlayResult %d\tModerator %d", result, int(gKivo.IsModeratorMode.load()));
    // Released before the result is looked at, as a failed play must also free the flag taken by
    // the play key; otherwise further presses would be skipped.
    ReleaseMutex();
    if (result == 0) {
        gKivo.iResult = 0;
        gKivo.PlayState = 1;
        // Counts the signal as present, so a following event 2 is no change and an event 0 is a
        // loss.
        gKivo.SourceEngineStatus = 2;
        REPORT(kStateStart);
        gKivo.PlaySuccessed = true;
        return;
    }
    gKivo.PlayState = 0;
    // As for a failed connection: the report goes out before the answer.
    if (!gKivo.PlaySuccessed.load()) {
        if (gKivo.commandLine.IsBYODAutoPresent) {
            m_objLogger.SetLogMessage("ModeratorMode %d\tPlaySuccessed %d", int(gKivo.IsModeratorMode.load()),
                                      int(gKivo.PlaySuccessed.load()));
            REPORT(kStateVexaroFail);
        } else {
            REPORT(kStateStop);
        }
    }
    gKivo.iResult = 1;
}

void StopResult(int result) {
    m_objLogger.SetLogMessage("StopResult %d", result);
    ReleaseMutex();
    if (result != 0) {
        gKivo.iResult = 1;
        return;
    }
    gKivo.iResult = 0;
    gKivo.PlayState = 0;
    // A kick-out reports on its own.
    if (gKivo.IsModeratorKickOut.exchange(false)) return;
    REPORT(kStateStop);
}

void StreamLayoutChanged(bool fullScreen) {
    m_objLogger.SetLogMessage("StreamLayoutChanged: %s", fullScreen ? "Full Screen" : "Not Full Screen");
    // Overwrites the value PlayKeyLong assumed when it sent its request; ThreadResume later passes
    // it on.
    gKivo.IsFullScreen = fullScreen;
}

void SpecialRequest(bool answered) {
    if (answered) ReleaseMutex();
}

void Locked() {
    m_objLogger.SetLogMessage("Locked");
    // IsLock stops a returning signal from starting a play by itself, while IsModeratorMode makes
    // the play key forward a message instead of acting.
    gKivo.IsLock = true;
    gKivo.IsModeratorMode = true;
}

void Unlocked() {
    m_objLogger.SetLogMessage("Unlocked");
    if (gKivo.IsModeratorMode.load() && gKivo.commandLine.IsBYODAutoPresent && gKivo.IsConnected.load() &&
        gKivo.IsStreamOpened.load()) {
        // A set flag means a play or stop is still under way, so no second play is started. The
        // waiting worker below runs in both cases.
        if (GetMutex()) {
            m_objLogger.SetLogMessage("Unlock action is running. Skip this");
        } else {
            m_objLogger.SetLogMessage("Switching to Play");
            // Set before the worker can clear it.
            SetMutex(true);
            StartWorker("ThreadFunUnlock", ThreadFunUnlock);
        }
        StartWorker("ThreadFunWaiting", ThreadFunWaiting);
    }
    gKivo.IsModeratorMode = false;
    gKivo.IsLock = false;
}

void OnKickOut() {
    m_objLogger.SetLogMessage("OnKickOut");
    StartWorker("ThreadKickout", ThreadKickout);
}

// Compares the event with the last status and acts on two changes: 2 to 0 stops the presentation,
// 0 to 2 starts it or reports state 1. Until HasReceivedData is set, events of 0 also run down a
// counter. For example, event 1 at status 2 is marked present but returns at the test for event 2,
// leaving the status as it was.
void SourceEngineEvent(int event) {
    m_objLogger.SetLogMessage("SourceEngineEvent %d %d", event, gKivo.SourceEngineStatus.load());
    const int status = gKivo.SourceEngineStatus.load();
    bool lost = false;
    bool present = false;
    if (gKivo.HasReceivedData.load()) {
        if (event == status) return;
        m_objLogger.SetLogMessage("Start to Handle");
        if (event == 0 && status == 2) lost = true;
        else present = true;
    } else if (event != 0) {
        gKivo.HasReceivedData = true;
        if (event == status) return;
        m_objLogger.SetLogMessage("Start to Handle");
        present = true;
    } else {
        // Each event of 0 takes one off. With 3 left, the third such event reports state 5 and
        // sets HasReceivedData, which ends the countdown, so the report is not repeated.
        if (--gKivo.iNoDataDurationSec == 0) {
            REPORT(kStateDPUnsupport);
            m_objLogger.SetLogMessage("The Screen Capturer may occur some error");
            gKivo.HasReceivedData = true;
        }
        if (status == 0) return;
        m_objLogger.SetLogMessage("Start to Handle");
        lost = status == 2;
    }
    if (present) {
        // Only a signal coming back after none.
        if (event != 2 || status != 0) return;
        if (gKivo.commandLine.IsBYODAutoPresent && !gKivo.IsLock.load()) {
            StartWorker("ThreadPlay", ThreadPlay);
        } else {
            m_objLogger.SetLogMessage("Change LED event with iStop");
            REPORT(kStateStop);
        }
        // Set even when no play was started, so that the next event 2 counts as unchanged.
        gKivo.SourceEngineStatus = 2;
    } else if (lost) {
        StartWorker("ThreadStop", ThreadStop);
        m_objLogger.SetLogMessage("Change LED event with iDB_Unsupport");
        // ThreadStop calls Stop after 100 ms, and its StopResult reports state 1. Waiting 200 ms
        // here gives that report time to go first, so that state 5 is the one left standing. The
        // delivering thread is blocked meanwhile.
        Wait(kSignalLostPauseMs);
        REPORT(kStateDPUnsupport);
        gKivo.SourceEngineStatus = 0;
    }
}

void ErrorOccurred() {
    m_objLogger.SetLogMessage("ErrorOccurred");
    // Both flags are read now and handed to the worker by value, because the streams may already
    // be closed by the time it runs.
    const bool vcOpen = gKivo.IsVCStreamOpened.load();
    const bool streamOpen = gKivo.IsStreamOpened.load();
    if (!vcOpen && !streamOpen) {
        m_objLogger.SetLogMessage("BYOM and BYOD are all closed");
        return;
    }
    // The event comes on the client's loop just before it closes the
    // streams; watching there would keep them from closing.
    StartWorker("ThreadErrorWatch", [vcOpen, streamOpen] { ThreadErrorWatch(vcOpen, streamOpen); });
}

// Waits for the streams that were open at the error to close through their own handlers, which
// then do the reporting. Only after the last round does it clear the flags and report in their
// place.
void ThreadErrorWatch(bool vcOpenAtEntry, bool streamOpenAtEntry) {
    for (int left = kErrorWatchRounds; left >= 1; --left) {
        m_objLogger.SetLogMessage("Start to Count %d", left);
        Wait(kErrorWatchPauseMs);
        const bool vcClosed = !gKivo.IsVCStreamOpened.load();
        const bool streamClosed = !gKivo.IsStreamOpened.load();
        // With both open at entry, both must have closed; one alone keeps the watch going.
        // Otherwise only the one that was open counts. The last branch means the projection
        // stream, since ErrorOccurred starts no watch when neither is open.
        if (vcOpenAtEntry && streamOpenAtEntry) {
            if (vcClosed && streamClosed) {
                m_objLogger.SetLogMessage("All is closed");
                return;
            }
        } else if (vcOpenAtEntry) {
            if (vcClosed) {
                m_objLogger.SetLogMessage("BYOM is closed");
                return;
            }
        } else if (streamClosed) {
            m_objLogger.SetLogMessage("BYOD is closed");
            return;
        }
    }
    if (gKivo.IsStreamOpened.load()) {
        m_objLogger.SetLogMessage("Change the LED light to None for BYOD closed Accidentally");
        ReportFailedUnlessNetworkDown();
        gKivo.IsStreamOpened = false;
    }
    // An initialised conference device is enough here, even with no conference stream open, so a
    // watch that timed out on the projection alone can report state 9 as well.
    if (gKivo.IsVCStreamOpened.load() || gKivo.IsVCDeviceInitialed.load()) {
        m_objLogger.SetLogMessage("Change the LED light to None for BYOM closed Accidentally");
        gKivo.IsVCStreamOpened = false;
        gKivo.IsVCFunctionInterrupt = true;
        REPORT(kStateNoVCDevice);
    }
}

// ---------------------------------------------------------------------------
// Conference streams

namespace {

// Shared by camera and speaker, so starting both runs it twice and may send state 11 twice.
void ConferenceStreamStarted() {
    gKivo.IsVCStreamOpened = true;
    gKivo.IsVCStreamStopped = false;
    if (gKivo.curMTRState.load() == 0) REPORT(kStateVCConnectSuccess);
}

void ConferenceStreamStopped() {
    if (!gKivo.IsVCStreamOpened.load()) return;
    // IsVCStreamOpened stays set, which lets the conference key restart the streams with the Start
    // calls instead of opening them anew.
    gKivo.IsVCStreamStopped = true;
    REPORT(kStateVirtualVCReady);
}

void ConferenceStreamClosed(const char* name) {
    m_objLogger.SetLogMessage("%s", name);
    // The first of the two close events clears the flag and reports; the second is logged and ends
    // here, so state 9 goes out once.
    if (!gKivo.IsVCStreamOpened.load()) return;
    gKivo.IsVCStreamOpened = false;
    m_objLogger.SetLogMessage("Change the LED light to None");
    REPORT(kStateNoVCDevice);
}

}  // namespace

void UVCStarted() { ConferenceStreamStarted(); }
void SpeakerStarted() { ConferenceStreamStarted(); }
void UVCStopped() { ConferenceStreamStopped(); }
void SpeakerStopped() { ConferenceStreamStopped(); }
void SpeakerStreamClosed() { ConferenceStreamClosed("SpeakerStreamClosed"); }
void UACStreamClosed() { ConferenceStreamClosed("UACStreamClosed"); }
void OpenUACStreamFailed() {}
void OpenSpeakerStreamFailed() {}

// ---------------------------------------------------------------------------
// Workers

void ThreadPlay() {
    m_objLogger.SetLogMessage("ThreadPlay");
    Wait(kWorkerPauseMs);
    OnFacade([](KivoFacade& f) { f.Play(); });
}

void ThreadStop() {
    m_objLogger.SetLogMessage("ThreadStop");
    Wait(kWorkerPauseMs);
    OnFacade([](KivoFacade& f) { f.Stop(); });
}

// Stop comes before Logout with 100 ms between them, but StopResult is not awaited. The closing
// state 6 comes from LogoutResult.
void ThreadDisconnect() {
    m_objLogger.SetLogMessage("ThreadDisconnect");
    OnFacade([](KivoFacade& f) { f.Stop(); });
    Wait(kWorkerPauseMs);
    OnFacade([](KivoFacade& f) { f.Logout(); });
}

void OnDisconnect() {
    m_objLogger.SetLogMessage("OnDisconnect");
    StartWorker("ThreadDisconnect", ThreadDisconnect);
}

void ThreadKickout() {
    m_objLogger.SetLogMessage("ThreadKickout");
    Wait(kWorkerPauseMs);
    // Must be set before Stop, or StopResult would report state 1 for a kick-out.
    gKivo.IsModeratorKickOut = true;
    OnFacade([](KivoFacade& f) {
        f.Stop();
        f.Disconnect();
    });
    REPORT(kStateVexaroFail);
}

void ThreadFunUnlock() {
    m_objLogger.SetLogMessage("ThreadFunUnlock");
    Wait(kWorkerPauseMs);
    OnFacade([](KivoFacade& f) { f.Play(); });
    Wait(kUnlockSettleMs);
    // Clears the flag even if no PlayResult arrived, so that a lost answer cannot block the play
    // key for good. PlayResult may have released it earlier.
    SetMutex(false);
}

void ThreadFunWaiting() {
    if (!gKivo.commandLine.IsBYODAutoPresent) return;
    for (int check = 0; check < kUnlockWaitChecks && GetMutex(); ++check) Wait(kWorkerPauseMs);
    // Locked again meanwhile while presenting: give the screen back.
    if (gKivo.IsModeratorMode.load() && gKivo.PlayState.load() != 0) {
        m_objLogger.SetLogMessage("ThreadStop");
        Wait(kWorkerPauseMs);
        OnFacade([](KivoFacade& f) { f.Stop(); });
        // Called directly on this worker, not started as another, so the message follows the Stop
        // request after a further 100 ms.
        ThreadFunForwardMsg();
    }
}

void ThreadFunForwardMsg() {
    Wait(kWorkerPauseMs);
    OnFacade([](KivoFacade& f) {
        m_objLogger.SetLogMessage("ThreadFunForwardMsg");
        f.ForwardMessage(kModeratorControlMessage);
    });
}

void ThreadLogout() {
    m_objLogger.SetLogMessage("ThreadLogout");
    Wait(kWorkerPauseMs);
    OnFacade([](KivoFacade& f) { f.Logout(); });
}

void ThreadPause() {
    m_objLogger.SetLogMessage("ThreadPause");
    Wait(kWorkerPauseMs);
    OnFacade([](KivoFacade& f) { f.Pause(); });
}

void ThreadResume() {
    m_objLogger.SetLogMessage("ThreadResume");
    Wait(kWorkerPauseMs);
    // The layout is read after the pause, so a change reported during those 100 ms still counts.
    OnFacade([](KivoFacade& f) { f.Resume(gKivo.IsFullScreen.load()); });
}

void ThreadRestartSE() {
    Wait(kWorkerPauseMs);
    OnFacade([](KivoFacade& f) { f.RestartMediaProvider(); });
    // After the restart only automatic presenting plays again; otherwise state 1 is reported and
    // the next play is left to the user.
    if (gKivo.commandLine.IsBYODAutoPresent) {
        Wait(kWorkerPauseMs);
        OnFacade([](KivoFacade& f) { f.Play(); });
    } else {
        REPORT(kStateStop);
    }
}

void ThreadKivoRestar() { SendDBusEvent("ThreadKivoRestar", __LINE__, kStateRequestRestart); }
