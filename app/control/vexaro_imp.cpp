/*
 * Drives the receiver controller (Zelv) for the facade. Commands go down to it with the current
 * receiver uid and mostly return at once; the outcome comes back as a controller event, whose
 * handler updates the connection and login flags and fires a facade callback. The usual order is
 * Init, Connect, Login, Play, and the flags set by the events gate the later steps. Opening the
 * conference stream is likewise a chain: the open request, the opened event, then a start request
 * from a worker thread. The uid is shared by commands and handlers under m_uidMutex.
 */
#include "app/control/vexaro_imp.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/device_path.h"
#include "protocol/base/protocol_settings.h"
#include "protocol/base/vxp_base.h"

// Before C++17 a static constexpr array needs this definition outside the class, because
// onResolutionChanged loops over it by reference.
constexpr int VexaroImp::kSourceSizes[2][2];
std::atomic<int> VexaroImp::sReopenPauseMs{VexaroImp::kDefaultReopenPauseMs};

void VexaroImp::Reset() { sReopenPauseMs.store(kDefaultReopenPauseMs); }

namespace {

// The handlers log text that may be null, and passing null to a %s conversion is undefined, so it
// is replaced here.
const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// The receiver's uid for a receiver text: the address before the port, as
// the controller lists a manual receiver. Empty when the text holds none.
std::string ReceiverUid(const std::string& text) {
    // For "host:5000" the pieces are "host" and "5000", and the first one is returned.
    const std::vector<std::string> pieces = VXP::Split(text, ':');
    return pieces.empty() ? std::string() : pieces.front();
}

}  // namespace

// Only builds the parts and sets up logging; the controller and the USB event monitor start in
// Init. The logger is created last, so nothing above it may write to m_pLogger.
VexaroImp::VexaroImp() {
    m_pZelv.reset(new Zelv());
    m_pZelv->setLogLevel(kLogLevel);
    // The controller maps the directory under the device root.
    m_pZelv->setLogPath(kLogDirectory, kLogName);
    m_pUEventComm.reset(new UEventComm());
    m_pLogger.reset(new LoggerTool());
    m_pLogger->SetLogger("VexaroImp");
}

VexaroImp::~VexaroImp() {
    // Uninit uses the logger and the controller without recreating them, so it has to run before
    // any member is reset.
    Uninit();
    // The monitor and the capture engine call the facade's handlers: stop
    // them before the members those handlers use go.
    if (m_pUEventComm) m_pUEventComm->Uninit();
    // Uninit has joined this worker once, but an opened event handled in the meantime may have
    // started another. It calls into m_pZelv, so it must end before the reset below.
    JoinVCStreamWorker();
    m_pUACCapture.reset();
    if (m_pSpeakerDump) m_pSpeakerDump->Close();
    m_pSpeakerDump.reset();
    m_pZelv.reset();
    m_pUEventComm.reset();
    m_pLogger.reset();
}

// Returns false when there is no controller or its init fails; the USB monitor and the touch input
// are then not started. The callbacks, frame size, frame rate and conference mode are all handed
// over before init(), so the controller starts with them in place.
bool VexaroImp::Init(bool conferenceOnly) {
    if (!m_pZelv) return false;
    BindCallback();
    m_pZelv->setResolution(m_nCaptureWidth, m_nCaptureHeight);
    m_pZelv->setFramePerSecond(m_nCaptureFps);
    m_pZelv->setVCMode(conferenceOnly);
    // An engine from an earlier Init is kept rather than replaced.
    if (!m_pUACCapture) m_pUACCapture.reset(new AudioCaptureEngine(true));
    if (m_pZelv->init() != 0) {
        m_pLogger->SetLogMessage("Failed to Initial Zelv");
        return false;
    }
    m_pLogger->SetLogMessage("Init USB Event");
    // The monitor starts after BindCallback has filled in its callbacks and the controller is up,
    // since the events it delivers act on both.
    m_pUEventComm->Init();
    m_pUEventComm->MonitorStart();
    InitTouchEvent();
    m_bConnected.store(false);
    m_bLoggedIn.store(false);
    return true;
}

// Stops the workers first and releases the controller last, because the workers call into it. The
// running flags limit each stop to a worker that was started. The destructor calls this too, so it
// can run a second time after an explicit Uninit.
void VexaroImp::Uninit() {
    m_pLogger->SetLogMessage("Uninit");
    JoinACToolkitsWorker();  // it starts speaker workers: first, so the stops below see them
    if (m_bTouchEnabled.load()) stopTEProcessInput();
    if (m_bSpeakerInputRunning.load()) stopVCSpeakerProcessInput();
    if (m_bMuteRunning.load()) stopVCSpeakerProcessMute();
    if (m_bVolumeRunning.load()) stopVCSpeakerProcessVolume();
    // The worker sends its start request through m_pZelv, so it has to finish before the release
    // below.
    JoinVCStreamWorker();
    if (m_pZelv) m_pZelv->release();
}

// Connects each controller event to the handler of the same name, and the USB monitor's switches
// to the onUEvent handlers. A new handler has to be added here as well, or its event never reaches
// this class. Init calls this before it starts either source.
void VexaroImp::BindCallback() {
    if (!m_pZelv) return;
    m_pLogger->SetLogMessage("Binding Callback Function");
    Zelv& z = *m_pZelv;
    // Both parameters are generic because the handlers differ in their argument lists; each call
    // deduces its own pair of types.
    auto bind = [this](auto& member, auto handler) { BindMember(member, handler); };
    bind(z.m_onDeviceMuted, &VexaroImp::onDeviceMuted);
    bind(z.m_onDeviceUnmuted, &VexaroImp::onDeviceUnmuted);
    bind(z.m_onDeviceLocked, &VexaroImp::onDeviceLocked);
    bind(z.m_onDeviceUnlocked, &VexaroImp::onDeviceUnlocked);
    bind(z.m_onClientConnectionFailed, &VexaroImp::onClientConnectionFailed);
    bind(z.m_onClientConnected, &VexaroImp::onClientConnected);
    bind(z.m_onClientDisconnected, &VexaroImp::onClientDisconnected);
    bind(z.m_onClientSetPinCodeConfig, &VexaroImp::onClientSetPinCodeConfig);
    bind(z.m_onClientKickOut, &VexaroImp::onClientKickOut);
    bind(z.m_onClientLoginFailed, &VexaroImp::onClientLoginFailed);
    bind(z.m_onClientLoggedIn, &VexaroImp::onClientLoggedIn);
    bind(z.m_onClientLoggedOut, &VexaroImp::onClientLoggedOut);
    bind(z.m_onClientOpenStreamFailed, &VexaroImp::onClientOpenStreamFailed);
    bind(z.m_onClientStreamOpened, &VexaroImp::onClientStreamOpened);
    bind(z.m_onClientStreamWillBeClosed, &VexaroImp::onClientStreamWillBeClosed);
    bind(z.m_onClientStreamClosed, &VexaroImp::onClientStreamClosed);
    bind(z.m_onClientStartStreamFailed, &VexaroImp::onClientStartStreamFailed);
    bind(z.m_onClientStreamStarted, &VexaroImp::onClientStreamStarted);
    bind(z.m_onClientStreamStopped, &VexaroImp::onClientStreamStopped);
    bind(z.m_onClientStreamPaused, &VexaroImp::onClientStreamPaused);
    bind(z.m_onClientResumeStreamFailed, &VexaroImp::onClientResumeStreamFailed);
    bind(z.m_onClientStreamResumed, &VexaroImp::onClientStreamResumed);
    bind(z.m_onClientError, &VexaroImp::onClientError);
    bind(z.m_onOne2ManyMaximumError, &VexaroImp::onOne2ManyMaximumError);
    bind(z.m_onResolutionChanged, &VexaroImp::onResolutionChanged);
    bind(z.m_onSourceEngineNotify, &VexaroImp::onSourceEngineNotify);
    bind(z.m_onStreamLayoutChanged, &VexaroImp::onStreamLayoutChanged);
    bind(z.m_onTouchEvent, &VexaroImp::onTouchEvent);
    bind(z.m_onClientUACStreamOpened, &VexaroImp::onClientUACStreamOpened);
    bind(z.m_onClientUACStreamStarted, &VexaroImp::onClientUACStreamStarted);
    bind(z.m_onClientUACStreamStopped, &VexaroImp::onClientUACStreamStopped);
    bind(z.m_onClientUACStreamClosed, &VexaroImp::onClientUACStreamClosed);
    bind(z.m_onClientUACStreamWillBeClosed, &VexaroImp::onClientUACStreamWillBeClosed);
    bind(z.m_onClientOpenUACStreamFailed, &VexaroImp::onClientOpenUACStreamFailed);
    bind(z.m_onClientSpeakerStreamOpened, &VexaroImp::onClientSpeakerStreamOpened);
    bind(z.m_onClientSpeakerStreamStarted, &VexaroImp::onClientSpeakerStreamStarted);
    bind(z.m_onClientSpeakerStreamStopped, &VexaroImp::onClientSpeakerStreamStopped);
    bind(z.m_onClientSpeakerStreamClosed, &VexaroImp::onClientSpeakerStreamClosed);
    bind(z.m_onClientSpeakerStreamWillBeClosed, &VexaroImp::onClientSpeakerStreamWillBeClosed);
    bind(z.m_onClientOpenSpeakerStreamFailed, &VexaroImp::onClientOpenSpeakerStreamFailed);
    bind(z.m_onStreamHandleVideoData, &VexaroImp::onStreamHandleVideoData);
    bind(z.m_onStreamHandleAudioData, &VexaroImp::onStreamHandleAudioData);
    bind(z.m_onVCAvailable, &VexaroImp::onVCAvailable);
    bind(z.m_onMTRStateChange, &VexaroImp::onMTRStateChange);
    bind(z.m_onServerInformationsUpdated, &VexaroImp::onServerInformationsUpdated);

    // These are plain lambdas instead of BindMember calls; the volume one also converts the
    // monitor's int to the unsigned its handler takes.
    UEventComm& u = *m_pUEventComm;
    u.PlayToWPS = [this](bool on) { onUEventPlayToWPS(on); };
    u.PlayToPC = [this](bool on) { onUEventPlayToPC(on); };
    u.VCMicrophoneSetMute = [this](bool mute) { onUEventVCMicrophoneSetMute(mute); };
    u.SpeakerSetMute = [this](bool mute) { onUEventSpeakerSetMute(mute); };
    u.SpeakerSetVolume = [this](int volume) { onUEventSpeakerSetVolume(static_cast<unsigned>(volume)); };
}

// Only stores the size; Init passes it to the controller, so call this first. A later change
// through onResolutionChanged goes straight to the controller and does not update these members,
// so another Init starts from the size stored here.
void VexaroImp::SetResolution(int width, int height) {
    m_nCaptureWidth = width;
    m_nCaptureHeight = height;
}

// Takes effect at the next Init, like the size.
void VexaroImp::SetFramePerSecond(int fps) { m_nCaptureFps = fps; }

int VexaroImp::GetNumFramePerSecond() { return m_pZelv ? m_pZelv->GetNumFramePerSecond() : 0; }

void VexaroImp::SetLogPath(std::string path) { m_strLogPath = std::move(path); }

// When the debug settings fail to load, the controller is left as it was. Otherwise the speaker
// dump is prepared first, if the settings ask for one, and the controller then gets a pointer to
// m_debugSetting. The destructor resets the controller in its body, before that member goes.
void VexaroImp::EnableDebugMode(bool enable) {
    m_pLogger->SetLogMessage("Enable Debug Mode %d", enable ? 1 : 0);
    if (!m_pZelv) return;
    if (!m_debugSetting.Init()) {
        m_pLogger->SetLogMessage("Failed to Initial the Debugger");
        return;
    }
    m_pLogger->SetLogMessage("Debugger is Initialized OK");
    std::string path;
    if (m_debugSetting.IsDumpRecordVCAudio(path)) DebugReady(path);
    m_pZelv->EnableDebugMode(&m_debugSetting);
}

// Creates the dump once and reuses it. If its Init fails, m_bSpeakerDump is not set here and the
// object stays for another try.
void VexaroImp::DebugReady(const std::string& path) {
    m_pLogger->SetLogMessage("Debug Ready");
    if (!m_pSpeakerDump) m_pSpeakerDump.reset(new MediaDump());
    if (!m_pSpeakerDump->Init()) return;
    m_pLogger->SetLogMessage("Debug Mode On for VC Speaker");
    m_pLogger->SetLogMessage("Output Path: %s", path.c_str());
    m_bSpeakerDump.store(true);
    m_pSpeakerDump->Open(kSpeakerDumpDirectory, "BYOM_Speaker", "pcm", true);
}

void VexaroImp::RestartMediaProvider() {
    m_pLogger->SetLogMessage("Restart Source Engine");
    if (m_pZelv) m_pZelv->RestartSourceEngine();
}

void VexaroImp::SetStationModelTest(std::function<bool()> isModel714) { m_isModel714 = std::move(isModel714); }

// An unset test function counts as "not a 714", which selects the default conference size.
bool VexaroImp::IsModel714() const { return m_isModel714 && m_isModel714(); }

// Returns a copy, so a caller can go on using its text while an event thread replaces m_strUID. In
// calls written as CurrentUID().c_str() the temporary lives until the whole call expression ends,
// which covers the controller call.
std::string VexaroImp::CurrentUID() const {
    std::lock_guard<std::mutex> lock(m_uidMutex);
    return m_strUID;
}

void VexaroImp::SetUID(const std::string& uid) {
    std::lock_guard<std::mutex> lock(m_uidMutex);
    m_strUID = uid;
}

// ---------------------------------------------------------------------------
// Commands on the receiver

bool VexaroImp::Connect(std::string address) {
    // True means the request was sent, not that the receiver answered. The result comes through
    // ConnectionResultCallback: 0 from onClientSetPinCodeConfig, 1 from onClientConnectionFailed.
    // m_strUID is not set here but in the first of these.
    if (address.empty()) return false;
    // The controller lists "address:port" under the address alone; that is
    // the uid it connects to. The split stays here: a MAC uid holds colons.
    const std::string uid = ReceiverUid(address);
    {
        std::lock_guard<std::mutex> lock(m_uidMutex);
        m_strAddress = address;
    }
    if (uid.empty()) {
        m_pLogger->SetLogMessage("No receiver address in \"%s\"", address.c_str());
        return false;
    }
    // The receiver has to be in the controller's list before connect() can name it by uid.
    m_pZelv->addManualDevice(address.c_str());
    m_pZelv->connect(uid.c_str());
    return true;
}

// Takes the uid out and clears it under one lock, so of two simultaneous calls one sends the
// request and the other returns false. Commands that check for an empty uid do nothing from then
// on.
bool VexaroImp::Disconnect() {
    std::string uid;
    {
        std::lock_guard<std::mutex> lock(m_uidMutex);
        if (m_strUID.empty()) return false;
        uid.swap(m_strUID);
    }
    // Called with the mutex free, because a handler that stores or reads the uid needs the same
    // mutex.
    m_pZelv->disconnect(uid.c_str());
    return true;
}

// Refused until onClientConnected has set m_bConnected, and for an empty user. True means the
// request went out; the outcome arrives through LoginResultCallback, 0 for success and 1 for
// failure.
bool VexaroImp::Login(std::string user, std::string /*password*/) {
    if (!m_bConnected.load() || user.empty()) return false;
    m_pLogger->SetLogMessage("Login to %s", user.c_str());
    // The receiver's access code is a device setting, never the caller's.
    std::shared_ptr<const VXP::ProtocolSettings> settings = VXP::ProtocolSettings::Shared();
    // The token points into the settings object, which the local shared_ptr keeps alive until
    // logIn has returned. Without settings an empty token is sent.
    const char* token = settings ? settings->accessToken.c_str() : "";
    m_pZelv->logIn(CurrentUID().c_str(), user.c_str(), token);
    return true;
}

// Sends the request whatever the login flag says. The flag is cleared when onClientLoggedOut
// reports the result, not here.
bool VexaroImp::Logout() {
    m_pLogger->SetLogMessage("Logout");
    m_pZelv->logOut(CurrentUID().c_str());
    return true;
}

void VexaroImp::Play() {
    if (!m_bLoggedIn.load()) return;
    m_pLogger->SetLogMessage("Play");
    m_pZelv->play(CurrentUID().c_str(), 1);
}

// Requires a login. The play request goes out first and the layout request second, and the layout
// is skipped when no uid is known. Whether playback began is reported later through
// PlayResultCallback.
void VexaroImp::Play(bool fullScreen) {
    if (!m_bLoggedIn.load()) {
        m_pLogger->SetLogMessage("Play Failed due to is not Login");
        return;
    }
    const std::string uid = CurrentUID();
    m_pZelv->play(uid.c_str(), 1);
    if (uid.empty()) return;
    if (fullScreen) {
        m_pLogger->SetLogMessage("Set Layout to Full Screen");
        m_pZelv->fullScreen(uid.c_str());
    } else {
        m_pLogger->SetLogMessage("Set Layout to Auto");
        m_pZelv->autoLayout(uid.c_str());
    }
}

void VexaroImp::Stop() {
    if (!m_bLoggedIn.load()) return;
    m_pLogger->SetLogMessage("Stop");
    m_pZelv->stop(CurrentUID().c_str());
}

void VexaroImp::Pause() {
    if (!m_bLoggedIn.load()) return;
    m_pLogger->SetLogMessage("Pause");
    m_pZelv->pause(CurrentUID().c_str());
}

void VexaroImp::Resume() {
    if (!m_bLoggedIn.load()) return;
    m_pLogger->SetLogMessage("Resume");
    m_pZelv->resume(CurrentUID().c_str(), 1);
}

// The layout choice travels in the resume request itself, as 2 for full screen and 1 otherwise;
// unlike Play(bool), no separate layout request follows.
void VexaroImp::Resume(bool fullScreen) {
    if (!m_bLoggedIn.load()) return;
    m_pLogger->SetLogMessage("Resume");
    m_pZelv->resume(CurrentUID().c_str(), fullScreen ? 2 : 1);
}

// Depends on a known uid rather than on the login flag, as do AutoLayout and ForwardMessage. With
// none it returns without logging.
void VexaroImp::FullScreen() {
    const std::string uid = CurrentUID();
    if (uid.empty()) return;
    m_pLogger->SetLogMessage("Set Layout to Full Screen");
    m_pZelv->fullScreen(uid.c_str());
}

void VexaroImp::AutoLayout() {
    const std::string uid = CurrentUID();
    if (uid.empty()) return;
    m_pLogger->SetLogMessage("Set Layout to Auto");
    m_pZelv->autoLayout(uid.c_str());
}

// The message is dropped when no uid is known, and the caller gets no sign of it.
void VexaroImp::ForwardMessage(std::string text) {
    const std::string uid = CurrentUID();
    if (uid.empty()) return;
    m_pLogger->SetLogMessage("Forward Message %s", text.c_str());
    m_pZelv->forwardMessage(uid.c_str(), text.c_str());
}

// ---------------------------------------------------------------------------
// Conference streams

int VexaroImp::OpenAndStartVCStream() {
    // Despite the name, this sends only the open request, with the size picked by receiver model.
    // The start follows when onClientUACStreamOpened runs StartVCStreamWorker. The controller's
    // result is returned, or eErrorCodeNotInitialized without a controller.
    if (!m_pZelv) return VXP::eErrorCodeNotInitialized;
    const bool is714 = IsModel714();
    const int width = is714 ? kVCWidth714 : kVCWidth;
    const int height = is714 ? kVCHeight714 : kVCHeight;
    const std::string uid = CurrentUID();
    m_pLogger->SetLogMessage("Enable VC function %s (is_714=%d, default %dx%d)", uid.c_str(), is714 ? 1 : 0, width,
                             height);
    m_pLogger->SetLogMessage("Open VC Stream %dx%d", width, height);
    return m_pZelv->openInputUACStream(uid.c_str(), "VC", width, height);
}

// Uses the caller's size as given, without looking at the receiver model; the start follows the
// opened event in the same way.
int VexaroImp::OpenAndStartVCStream(int width, int height) {
    if (!m_pZelv) return VXP::eErrorCodeNotInitialized;
    const std::string uid = CurrentUID();
    m_pLogger->SetLogMessage("Enable VC function %s %dx%d", uid.c_str(), width, height);
    m_pLogger->SetLogMessage("Open VC Stream %dx%d", width, height);
    return m_pZelv->openInputUACStream(uid.c_str(), "VC", width, height);
}

int VexaroImp::OpenVCStream(int width, int height) {
    if (!m_pZelv) return VXP::eErrorCodeNotInitialized;
    m_pLogger->SetLogMessage("Open VC Stream %dx%d", width, height);
    return m_pZelv->openInputUACStream(CurrentUID().c_str(), "VC", width, height);
}

// Blocks the calling thread for the pause, so it belongs on a worker and not on a thread that
// delivers events. The results of the close and the open are not passed on.
void VexaroImp::ReopenVCStream(int width, int height) {
    if (!m_pZelv) return;
    m_pLogger->SetLogMessage("Reopen VC Stream -> %dx%d", width, height);
    m_pLogger->SetLogMessage("Close the VC Stream");
    m_pZelv->closeUACStream(CurrentUID().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(sReopenPauseMs.load()));
    m_pLogger->SetLogMessage("Open VC Stream %dx%d", width, height);
    // The uid is read again after the pause, so the open names the receiver that is current by
    // then, which may differ from the one closed above.
    m_pZelv->openInputUACStream(CurrentUID().c_str(), "VC", width, height);
}

void VexaroImp::OpenAndStartSpeakerStream() {
    if (!m_pZelv) return;
    const std::string uid = CurrentUID();
    m_pLogger->SetLogMessage("Enable Speaker function %s", uid.c_str());
    m_pLogger->SetLogMessage("Open Speaker Stream");
    m_pZelv->openOutputSpeakerStream(uid.c_str(), "Speaker");
}

int VexaroImp::OpenSpeakerStream() {
    if (!m_pZelv) return VXP::eErrorCodeNotInitialized;
    m_pLogger->SetLogMessage("Open Speaker Stream");
    return m_pZelv->openOutputSpeakerStream(CurrentUID().c_str(), "Speaker");
}

// This is what the worker of StartVCStreamWorker runs. It only sends the request;
// onClientUACStreamStarted reports the start.
void VexaroImp::StartVCStream() {
    if (!m_pZelv) return;
    m_pLogger->SetLogMessage("Start VC Stream");
    m_pZelv->startUACStream(CurrentUID().c_str());
}

void VexaroImp::StartSpeakerStream() {
    if (!m_pZelv) return;
    m_pLogger->SetLogMessage("Start Speaker Stream");
    m_pZelv->startSpeakerStream(CurrentUID().c_str());
}

// One copy of the uid serves both requests, so they name the same receiver even if an event
// changes m_strUID between them. CloseAllVCStream does the same.
void VexaroImp::StopAllVCStream() {
    if (!m_pZelv) return;
    const std::string uid = CurrentUID();
    m_pLogger->SetLogMessage("Stop VC Stream");
    m_pZelv->stopUACStream(uid.c_str());
    m_pLogger->SetLogMessage("Stop Speaker Stream");
    m_pZelv->stopSpeakerStream(uid.c_str());
}

void VexaroImp::CloseAllVCStream() {
    if (!m_pZelv) return;
    const std::string uid = CurrentUID();
    m_pLogger->SetLogMessage("Close all VC Stream");
    m_pLogger->SetLogMessage("Close the VC Stream");
    m_pZelv->closeUACStream(uid.c_str());
    m_pLogger->SetLogMessage("Close the Speaker Stream");
    m_pZelv->closeSpeakerStream(uid.c_str());
}

int VexaroImp::CloseVCStream() {
    if (!m_pZelv) return VXP::eErrorCodeNotInitialized;
    m_pLogger->SetLogMessage("Close the VC Stream");
    return m_pZelv->closeUACStream(CurrentUID().c_str());
}

int VexaroImp::CloseSpeakerStream() {
    if (!m_pZelv) return VXP::eErrorCodeNotInitialized;
    m_pLogger->SetLogMessage("Close the Speaker Stream");
    return m_pZelv->closeSpeakerStream(CurrentUID().c_str());
}

// Returns true with or without a controller, so the result does not tell whether UVCInit ran.
bool VexaroImp::InitVCToolkits() {
    if (!m_pZelv) return true;
    m_pLogger->SetLogMessage("Init VCToolkits");
    m_pZelv->UVCInit(true);
    return true;
}

// Replaces the last conference picture with a black JPEG read from the device. False means that
// the file could not be opened; a read error or a missing controller skips the clearing but still
// gives true. The file is read anew at each call.
bool VexaroImp::CleanVCScreen() {
    m_pLogger->SetLogMessage("Clean VC Screen");
    std::ifstream file(kivo::DevicePath(kBlackScreenFile), std::ios::binary);
    if (!file.is_open()) {
        m_pLogger->SetLogMessage("Could not find the Black JPEG file");
        return false;
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<char> picture((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.bad() && m_pZelv) m_pZelv->ClearVCScreen(picture.data(), static_cast<int>(picture.size()));
    return true;
}

// Keeps at most one start worker. The previous one is joined before the thread member is reused,
// so a call waits for a start request still in progress. The mutex is held during that join, so
// StartVCStream must not take m_vcStartMutex, or both threads would wait forever.
void VexaroImp::StartVCStreamWorker() {
    std::lock_guard<std::mutex> lock(m_vcStartMutex);
    if (m_vcStartThread.joinable()) m_vcStartThread.join();
    if (!VXP::ThreadLauncher::start(m_vcStartThread, [this] { StartVCStream(); })) {
        m_pLogger->SetLogMessage("Could not start the VC Stream worker");
    }
}

// Does nothing when no worker was started or it was joined before, since joinable() is then false;
// repeated calls are fine.
void VexaroImp::JoinVCStreamWorker() {
    std::lock_guard<std::mutex> lock(m_vcStartMutex);
    if (m_vcStartThread.joinable()) m_vcStartThread.join();
}

// ---------------------------------------------------------------------------
// Handlers of the controller's events

void VexaroImp::onDeviceMuted(const char* uid) { m_pLogger->SetLogMessage("onDeviceMuted %s", OrNull(uid)); }

void VexaroImp::onDeviceUnmuted(const char* uid) { m_pLogger->SetLogMessage("onDeviceUnmuted %s", OrNull(uid)); }

void VexaroImp::onDeviceLocked(const char* uid) {
    m_pLogger->SetLogMessage("onDeviceLocked %s", OrNull(uid));
    Fire(LockedCallback);
}

void VexaroImp::onDeviceUnlocked(const char* uid) {
    m_pLogger->SetLogMessage("onDeviceUnlocked %s", OrNull(uid));
    Fire(UnlockedCallback);
}

// The callback gets a plain 1 for any reason; the error code itself goes to the log alone.
void VexaroImp::onClientConnectionFailed(const char* /*uid*/, int error) {
    m_pLogger->SetLogMessage("onClientConnectionFailed %d", error);
    m_bConnected.store(false);
    Fire(ConnectionResultCallback, 1);
}

// Opens the way for Login but reports nothing to the facade. Success is announced in
// onClientSetPinCodeConfig, once the uid is known.
void VexaroImp::onClientConnected(const char* uid) {
    m_pLogger->SetLogMessage("onClientConnected %s", OrNull(uid));
    if (uid != nullptr) m_bConnected.store(true);
}

// Clears the connection flag before the callback, so a Login tried from inside it is refused. The
// stored uid is left alone; Disconnect is what takes it out.
void VexaroImp::onClientDisconnected(const char* uid) {
    m_pLogger->SetLogMessage("onClientDisconnected %s", OrNull(uid));
    m_bConnected.store(false);
    Fire(DisconnectionResultCallback, 0);
}

void VexaroImp::onClientSetPinCodeConfig(const char* uid, const VXP::PinCodeConfig* /*config*/) {
    m_pLogger->SetLogMessage("onClientSetPinCodeConfig %s", OrNull(uid));
    if (uid == nullptr) return;
    // Stored before the callback fires, so commands issued from the callback already name this
    // receiver.
    SetUID(uid);
    Fire(ConnectionResultCallback, 0);
}

void VexaroImp::onClientKickOut(const char* uid, int reason) {
    m_pLogger->SetLogMessage("onClientKickOut %s reason :%d", OrNull(uid), reason);
    Fire(KickOutCallback);
}

void VexaroImp::onClientLoginFailed(const char* /*uid*/, int error) {
    m_pLogger->SetLogMessage("onClientLoginFailed %d", error);
    m_bLoggedIn.store(false);
    Fire(LoginResultCallback, 1);
}

void VexaroImp::onClientLoggedIn(const char* uid) {
    m_pLogger->SetLogMessage("onClientLoggedIn %s", OrNull(uid));
    // The flag is set before the callback, so a Play called from inside it passes the login check.
    m_bLoggedIn.store(true);
    Fire(LoginResultCallback, 0);
}

void VexaroImp::onClientLoggedOut(const char* uid) {
    m_pLogger->SetLogMessage("onClientLoggedOut %s", OrNull(uid));
    m_bLoggedIn.store(false);
    Fire(LogoutResultCallback, 0);
}

void VexaroImp::onClientOpenStreamFailed(const char* uid, uint32_t /*type*/, int /*error*/) {
    m_pLogger->SetLogMessage("onClientOpenStreamFailed %s", OrNull(uid));
}

void VexaroImp::onClientStreamOpened(const char* uid, int /*sid*/) {
    m_pLogger->SetLogMessage("onClientStreamOpened %s", OrNull(uid));
    Fire(StreamOpenedCallback);
}

// The facade hears of the end of the projection here, before the stream closes;
// onClientStreamClosed only writes to the log.
void VexaroImp::onClientStreamWillBeClosed(const char* uid, uint32_t /*sid*/) {
    m_pLogger->SetLogMessage("onClientStreamWillBeClosed %s", OrNull(uid));
    Fire(ProjectionClosedCallback);
}

void VexaroImp::onClientStreamClosed(const char* uid, uint32_t sid) {
    m_pLogger->SetLogMessage("onClientStreamClosed %s %d", OrNull(uid), static_cast<int>(sid));
}

void VexaroImp::onClientStartStreamFailed(const char* uid, uint32_t sid, int error) {
    m_pLogger->SetLogMessage("onClientStartStreamFailed %s %d %d", OrNull(uid), static_cast<int>(sid), error);
    // A full receiver gets an extra log line, but the callback still receives the same 1 as for
    // other failures.
    if (error == kErrorIsFull) m_pLogger->SetLogMessage("onClientStartStreamFailed by %s", "eErrorCodeIsFull");
    Fire(PlayResultCallback, 1);
}

void VexaroImp::onClientStreamStarted(const char* uid, uint32_t sid) {
    m_pLogger->SetLogMessage("onClientStreamStarted %s %d", OrNull(uid), static_cast<int>(sid));
    Fire(PlayResultCallback, 0);
}

void VexaroImp::onClientStreamStopped(const char* uid, uint32_t sid) {
    m_pLogger->SetLogMessage("onClientStreamStopped %s %d", OrNull(uid), static_cast<int>(sid));
    Fire(StopResultCallback, 0);
}

void VexaroImp::onClientStreamPaused(const char* uid, uint32_t sid) {
    m_pLogger->SetLogMessage("onClientStreamPaused %s %d", OrNull(uid), static_cast<int>(sid));
}

void VexaroImp::onClientResumeStreamFailed(const char* uid, uint32_t sid, int error) {
    m_pLogger->SetLogMessage("onClientResumeStreamFailed %s %d %d", OrNull(uid), static_cast<int>(sid), error);
}

void VexaroImp::onClientStreamResumed(const char* uid, uint32_t sid) {
    m_pLogger->SetLogMessage("onClientStreamResumed %s %d", OrNull(uid), static_cast<int>(sid));
}

// A timeout is the one error passed on to the facade; other codes end in the log.
void VexaroImp::onClientError(const char* uid, int error, VXP::Client::State /*state*/) {
    m_pLogger->SetLogMessage("onClientError %s %d", OrNull(uid), error);
    if (error == kErrorTimeout) Fire(ErrorOccurredCallback);
}

void VexaroImp::onOne2ManyMaximumError(const char* uid) {
    m_pLogger->SetLogMessage("onOne2ManyMaximumError %s", OrNull(uid));
    Fire(One2ManyMaximumErrorCallback);
}

// Accepts a size only when width and height together match one row of kSourceSizes, so the same
// numbers swapped are refused unless a row lists them. A refused size leaves the controller
// unchanged and fires SpecailErrorOccurredCallback. An accepted one reaches the controller before
// the facade hears of it.
void VexaroImp::onResolutionChanged(int width, int height) {
    m_pLogger->SetLogMessage("onResolutionChanged %dx%d", width, height);
    bool accepted = false;
    for (const auto& size : kSourceSizes) accepted = accepted || (width == size[0] && height == size[1]);
    if (!accepted) {
        m_pLogger->SetLogMessage("Ignore invalid resolution change %dx%d", width, height);
        Fire(SpecailErrorOccurredCallback);
        return;
    }
    if (m_pZelv) m_pZelv->setResolution(width, height);
    Fire(ResolutionChangedCallback, width, height);
}

void VexaroImp::onSourceEngineNotify(int event) { Fire(SourceEngineEventCallback, event); }

// Turns the receiver's layout position into a full-screen flag for the facade, and pauses the
// source while the picture is hidden. Without a StreamLayoutChangedCallback the whole event is
// ignored, the pause and resume included. SpecialRequestCallback fires before the check for a
// repeat, so it also runs when the position has not changed.
void VexaroImp::onStreamLayoutChanged(const char* /*uid*/, uint32_t /*sid*/, VXP::_StreamLayoutPosition position,
                                      const VXP::StreamLayoutRect* /*rect*/, int /*value*/) {
    m_pLogger->SetLogMessage("onStreamLayoutChanged");
    if (!StreamLayoutChangedCallback) return;
    Fire(SpecialRequestCallback, true);
    const int newPosition = static_cast<int>(position);
    // exchange() stores the new position and returns the old one in a single step. If two threads
    // report the same new position, one sees the difference and goes on, while the other returns
    // here.
    if (m_nLayoutPosition.exchange(newPosition) == newPosition) return;
    if (newPosition == kLayoutHidden) {
        Fire(StreamLayoutChangedCallback, false);
        if (m_pZelv) m_pZelv->InapparentPause();
    } else {
        // The flag is true for full screen alone. Any other visible position gives false, the same
        // value as hidden; what differs is that the controller resumes instead of pausing.
        Fire(StreamLayoutChangedCallback, newPosition == kLayoutFullScreen);
        if (m_pZelv) m_pZelv->InapparentResume();
    }
}

// Second link of the conference chain: UVCInit prepares the camera side, then the worker asks the
// controller to start the stream. The order matters, as the start request should not go out before
// UVCInit has returned.
void VexaroImp::onClientUACStreamOpened(const char* uid, int sid) {
    m_pLogger->SetLogMessage("onClientUACStreamOpened %s %d", OrNull(uid), sid);
    if (!m_pZelv) return;
    m_pLogger->SetLogMessage("Init VCToolkits");
    m_pZelv->UVCInit(true);
    // Not on the client loop that reports the opening: the start is a request
    // to that same loop.
    StartVCStreamWorker();
}

void VexaroImp::onClientUACStreamStarted(const char* uid, int sid) {
    m_pLogger->SetLogMessage("onClientUACStreamStarted %s %d", OrNull(uid), sid);
    Fire(UVCStartedCallback);
}

void VexaroImp::onClientUACStreamStopped(const char* uid, int sid) {
    m_pLogger->SetLogMessage("onClientUACStreamStopped %s %d", OrNull(uid), sid);
    Fire(UVCStoppedCallback);
}

// Fires UACClosedCallback, while the similarly named UACStreamClosedCallback belongs to the
// earlier will-be-closed event. The screen is blackened at both events, here after the callback.
void VexaroImp::onClientUACStreamClosed(const char* uid, uint32_t sid) {
    m_pLogger->SetLogMessage("onClientUACStreamClosed %s %d", OrNull(uid), static_cast<int>(sid));
    Fire(UACClosedCallback);
    CleanVCScreen();
}

void VexaroImp::onClientUACStreamWillBeClosed(const char* uid, uint32_t sid) {
    m_pLogger->SetLogMessage("onClientUACStreamWillBeClosed %s %d", OrNull(uid), static_cast<int>(sid));
    // Blackened before the callback here, so the last picture is already replaced when the facade
    // reacts.
    CleanVCScreen();
    Fire(UACStreamClosedCallback);
}

void VexaroImp::onClientOpenUACStreamFailed(const char* uid, uint32_t type, int error) {
    m_pLogger->SetLogMessage("onClientOpenUACStreamFailed %s %d %d", OrNull(uid), static_cast<int>(type), error);
    Fire(OpenUACStreamFailedCallback);
}

void VexaroImp::onClientSpeakerStreamStarted(const char* uid, int sid) {
    m_pLogger->SetLogMessage("onClientSpeakerStreamStarted %s %d", OrNull(uid), sid);
    // Set before the callback on a start and cleared before it on a stop, so the facade's code
    // finds m_bDataPass already matching the event.
    m_bDataPass.store(true);
    Fire(SpeakerStartedCallback);
}

void VexaroImp::onClientSpeakerStreamStopped(const char* uid, int sid) {
    m_pLogger->SetLogMessage("onClientSpeakerStreamStopped %s %d", OrNull(uid), sid);
    m_bDataPass.store(false);
    Fire(SpeakerStoppedCallback);
}

void VexaroImp::onClientSpeakerStreamClosed(const char* uid, uint32_t sid) {
    m_pLogger->SetLogMessage("onClientSpeakerStreamClosed %s %d", OrNull(uid), static_cast<int>(sid));
    Fire(SpeakerClosedCallback);
}

void VexaroImp::onClientOpenSpeakerStreamFailed(const char* uid, uint32_t type, int error) {
    m_pLogger->SetLogMessage("onClientOpenSpeakerStreamFailed %s %d %d", OrNull(uid), static_cast<int>(type), error);
    Fire(OpenSpeakerStreamFailedCallback);
}

// Bound like the other handlers but does nothing: video and audio data delivered this way are
// dropped.
void VexaroImp::onStreamHandleVideoData(uint64_t, bool, const char*, int) {}

void VexaroImp::onStreamHandleAudioData(uint64_t, const void*, int) {}

// The facade's handler runs inside this call, on the thread that delivers the event, so it must
// not block.
void VexaroImp::onVCAvailable(bool camera, bool microphone, bool speaker, bool occupied) {
    m_pLogger->SetLogMessage("onVCAvailable %d %d %d %d", camera, microphone, speaker, occupied);
    Fire(VCAvailableCallback, camera, microphone, speaker, occupied);
}

void VexaroImp::onMTRStateChange(uint32_t state) {
    m_pLogger->SetLogMessage("onMTRStateChange %ld", static_cast<long>(state));
    Fire(MTRStateChangeCallback, static_cast<unsigned>(state));
}

void VexaroImp::onServerInformationsUpdated(const char* uid, const char* model) {
    m_pLogger->SetLogMessage("ServerInfo: uid=%s model=%s", OrNull(uid), OrNull(model));
    // The raw pointers are passed on, so the callback has to cope with null for either; OrNull
    // guards just the log line.
    Fire(StationInformationCallback, uid, model);
}

void VexaroImp::onUEventPlayToWPS(bool on) {
    m_pLogger->SetLogMessage("onUEventPlayToWPS %d", on ? 1 : 0);
    m_bPlayToWPS.store(on);
}

// Hands the switch to the controller at once and keeps no copy, unlike onUEventPlayToWPS, which
// only records it in a flag.
void VexaroImp::onUEventPlayToPC(bool on) {
    m_pLogger->SetLogMessage("onUEventPlayToPC %d", on ? 1 : 0);
    if (m_pZelv) m_pZelv->PlayToPC(on);
}
