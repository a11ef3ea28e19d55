// VexaroImp behind the program's facade seam, and its start: created, set up,
// bound and initialised once; kept for the whole process.
#include "app/control/kivo_facade.h"

#include "app/control/state_report.h"
#include "app/control/vc_device.h"
#include "app/control/vexaro_imp.h"

namespace {

// Goes both to SetFramePerSecond and to the start-up log, so the logged rate is the one that was
// set. The command line supplies the size but not the rate.
constexpr int kFramesPerSecond = 30;

// Passes each call to VexaroImp unchanged and keeps no state of its own. It holds a reference and
// does not own the object, so the VexaroImp must outlive it; StartFacade ensures this by never
// deleting it once Init has succeeded.
class VexaroFacade : public KivoFacade {
public:
    explicit VexaroFacade(VexaroImp& imp) : mImp(imp) {}

    void Connect(const std::string& address) override { mImp.Connect(address); }
    void Disconnect() override { mImp.Disconnect(); }
    void Login(const std::string& user, const std::string& password) override { mImp.Login(user, password); }
    void Logout() override { mImp.Logout(); }
    void Play() override { mImp.Play(); }
    void Play(bool fullScreen) override { mImp.Play(fullScreen); }
    void Stop() override { mImp.Stop(); }
    void Pause() override { mImp.Pause(); }
    void Resume(bool fullScreen) override { mImp.Resume(fullScreen); }
    void FullScreen() override { mImp.FullScreen(); }
    void AutoLayout() override { mImp.AutoLayout(); }
    void ForwardMessage(const std::string& text) override { mImp.ForwardMessage(text); }
    void RestartMediaProvider() override { mImp.RestartMediaProvider(); }
    void OpenAndStartVCStream() override { mImp.OpenAndStartVCStream(); }
    void OpenAndStartSpeakerStream() override { mImp.OpenAndStartSpeakerStream(); }
    void StartVCStream() override { mImp.StartVCStream(); }
    void StartSpeakerStream() override { mImp.StartSpeakerStream(); }
    void StopAllVCStream() override { mImp.StopAllVCStream(); }
    void CloseAllVCStream() override { mImp.CloseAllVCStream(); }
    void ReopenVCStream(int width, int height) override { mImp.ReopenVCStream(width, height); }
    void UninitTouchEvent() override { mImp.UninitTouchEvent(); }
    void ReInitTouchEvent() override { mImp.ReInitTouchEvent(); }

private:
    VexaroImp& mImp;
};

// The facade reads its callbacks without a lock, so they are bound before
// Init, while no event can arrive.
void BindHandlers(VexaroImp& imp, bool conferenceOnly) {
    imp.ConnectionResultCallback = ConnectionResult;
    imp.DisconnectionResultCallback = DisconnectionResult;
    imp.LoginResultCallback = LoginResult;
    imp.LogoutResultCallback = LogoutResult;
    imp.StreamOpenedCallback = StreamOpened;
    imp.ProjectionClosedCallback = ProjectionClosed;
    imp.VCAvailableCallback = VCAvailable;
    imp.MTRStateChangeCallback = MTRStateChange;
    imp.UVCStartedCallback = UVCStarted;
    imp.UVCStoppedCallback = UVCStopped;
    imp.SpeakerStartedCallback = SpeakerStarted;
    imp.SpeakerStoppedCallback = SpeakerStopped;
    imp.OpenUACStreamFailedCallback = OpenUACStreamFailed;
    imp.OpenSpeakerStreamFailedCallback = OpenSpeakerStreamFailed;
    imp.SpeakerStreamClosedCallback = SpeakerStreamClosed;
    imp.UACStreamClosedCallback = UACStreamClosed;
    imp.ErrorOccurredCallback = ErrorOccurred;
    imp.SpecailErrorOccurredCallback = SpecailErrorOccurred;
    imp.StationInformationCallback = StationInformation;
    // In conference-only mode the presenting callbacks below keep whatever VexaroImp's constructor
    // gave them. PlayResult and StopResult then never release the key-action flag, which fits the
    // play key: PlayKeyMayAct returns before taking the flag in this mode.
    if (conferenceOnly) return;
    imp.PlayResultCallback = PlayResult;
    imp.StopResultCallback = StopResult;
    imp.KickOutCallback = OnKickOut;
    imp.LockedCallback = Locked;
    imp.UnlockedCallback = Unlocked;
    imp.SourceEngineEventCallback = SourceEngineEvent;
    imp.One2ManyMaximumErrorCallback = One2ManyMaximumError;
    imp.StreamLayoutChangedCallback = StreamLayoutChanged;
    imp.SpecialRequestCallback = SpecialRequest;
}

}  // namespace

// Settings first, then handlers, then Init, which can already deliver events. DBComm must be
// published before the call, because the failure path and the handlers report through
// SendDBusEvent, which drops the state when there is no link. On null the caller ends the process.
KivoFacade* StartFacade(const KivoCommandLine& cl, bool debugMode) {
    VexaroImp* imp = new VexaroImp;
    // The text is a heap array that belongs to the caller, so it is freed with delete[], and only
    // after the log call has read it.
    char* version = GetKivoVersion();
    m_objLogger.SetLogMessage(">>>>> %s <<<<<", version);
    delete[] version;
    m_objLogger.SetLogMessage("Connect IP: %s", cl.address.c_str());
    m_objLogger.SetLogMessage("Resolution: %dx%d", cl.captureWidth, cl.captureHeight);
    m_objLogger.SetLogMessage("Frame Rate: %d", kFramesPerSecond);

    imp->SetResolution(cl.captureWidth, cl.captureHeight);
    imp->SetFramePerSecond(kFramesPerSecond);
    imp->EnableDebugMode(debugMode);
    imp->SetStationModelTest(IsModel714);
    // The same bIsVCOnly value goes to BindHandlers and to Init, so the set of bound handlers
    // matches the mode that was initialised.
    BindHandlers(*imp, cl.bIsVCOnly);
    if (!imp->Init(cl.bIsVCOnly)) {
        // State 5 goes out before the teardown, while the link is up. Uninit must come before
        // delete, since the handlers are already bound at this point.
        SendDBusEvent(__func__, __LINE__, 5);
        m_objLogger.SetLogMessage("VexaroImp Initial Failed");
        m_objLogger.SetLogMessage("Exit");
        imp->Uninit();
        delete imp;
        return nullptr;
    }
    // Both live for the whole process.
    return new VexaroFacade(*imp);
}
