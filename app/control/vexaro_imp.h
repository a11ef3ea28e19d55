#pragma once
// VexaroImp: the one object through which the main program drives the
// presentation controller. It owns the controller (Zelv), the USB uevent link,
// the capture engine of the laptop's speaker audio and the touch path to the
// HID gadget; it keeps the one receiver it works with (address and uid) and
// the connection and login flags, binds the controller's 45 callback members
// to its handlers, and turns those events into the callbacks below, which the
// entry point binds.
//
// Threads.
// - Commands (Connect, Login, Play, ...) run on the entry point's main thread
//   and its short workers. Each checks the facade's own state and calls one or
//   two controller operations with the remembered uid; the controller only
//   queues, so no command waits for the receiver.
// - Handlers run on the threads that report the controller's events: each
//   client's loop, the stream and device managers' loops, the source engine's
//   threads; the uevent handlers on the uevent monitor's thread. A handler
//   fires at most one callback, on that thread, and never waits for a
//   receiver. m_bConnected and m_bLoggedIn are atomic; m_strUID (and
//   m_strAddress) are read and written under m_uidMutex only.
// - The callbacks towards the entry point are plain std::function members,
//   read by the handlers without a lock: bind them before Init, while no
//   event can arrive. An unbound callback is skipped. LockedCallback,
//   UnlockedCallback, One2ManyMaximumErrorCallback, StreamLayoutChangedCallback
//   and SpecialRequestCallback run while the controller holds its registry
//   mutex: they must not call a command of the facade (which takes it) on
//   their own thread; hand it to a worker.
// - The conference stream is started on a worker of the facade
//   (m_vcStartThread), not on the client loop that reports the stream open;
//   the facade joins it before starting the next one and in Uninit and its
//   destructor, so it never outlives the facade.
// - The speaker, volume, mute and touch workers are in vexaro_imp_workers.cpp
//   (their own contract there).
//
// Life cycle: constructor (controller, its log, the uevent link, the logger)
// -> Init (callbacks bound, controller initialised, uevent monitor and touch
// path started) -> commands and events -> Uninit (workers stopped, controller
// released) -> destructor. The entry point keeps the facade for the whole
// process; Uninit runs only when Init fails. The destructor also stops the
// uevent monitor and the speaker capture, whose callbacks point at the
// facade, before it deletes what the facade owns.
//
// Secrets: Login passes the access token of the protocol settings
// (VXP::ProtocolSettings::accessToken) as the receiver login's PIN. Neither
// the facade nor this header's callers log or print it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/control/uevent_comm.h"
#include "app/control/zelv.h"
#include "app/media/audio_capture_engine.h"
#include "app/media/debugger_setting.h"
#include "app/media/logger_tool.h"
#include "app/media/media_dump.h"
#include "protocol/base/sync.h"
#include "protocol/channels/input_channels.h"
#include "protocol/channels/login_messages.h"
#include "protocol/channels/stream_messages.h"
#include "protocol/session/client.h"

class VexaroImp {
public:
    // Source sizes the facade accepts from the capture side.
    static constexpr int kSourceSizes[2][2] = {{3840, 2160}, {1920, 1080}};
    // Conference camera sizes: a model-714 receiver takes 1080p.
    static constexpr int kVCWidth714 = 1920, kVCHeight714 = 1080;
    static constexpr int kVCWidth = 1280, kVCHeight = 720;
    // Layout positions the facade reacts to.
    static constexpr int kLayoutHidden = 7;
    static constexpr int kLayoutFullScreen = 2;
    // Receiver errors.
    static constexpr int kErrorTimeout = -992;
    static constexpr int kErrorIsFull = -974;
    // Device paths.
    static constexpr const char* kBlackScreenFile = "/usr/share/Kivo/bkscreen720.jpg";
    static constexpr const char* kLogDirectory = "/userdata/KivoLog/";
    static constexpr const char* kLogName = "KivoClient";
    static constexpr int kLogLevel = 7;
    static constexpr const char* kSpeakerDumpDirectory = "/userdata";

    // Pause of ReopenVCStream between the close and the open (shortenable;
    // tests call Reset()).
    static constexpr int kDefaultReopenPauseMs = 200;
    static std::atomic<int> sReopenPauseMs;
    static void Reset();

    // ---- Callbacks towards the entry point (bind before Init) ----
    std::function<void(int)> ConnectionResultCallback;     // 0 usable, 1 failed
    std::function<void(int)> DisconnectionResultCallback;  // 0
    std::function<void(int)> LoginResultCallback;          // 0 logged in, 1 failed
    std::function<void(int)> LogoutResultCallback;         // 0
    std::function<void(int)> PlayResultCallback;           // 0 started, 1 failed
    std::function<void(int)> StopResultCallback;           // 0
    std::function<void()> StreamOpenedCallback;
    std::function<void()> ProjectionClosedCallback;
    std::function<void()> KickOutCallback;
    std::function<void()> LockedCallback;
    std::function<void()> UnlockedCallback;
    std::function<void(int)> SourceEngineEventCallback;
    std::function<void(int, int)> ResolutionChangedCallback;
    std::function<void()> One2ManyMaximumErrorCallback;
    std::function<void(bool)> StreamLayoutChangedCallback;  // true: full screen
    std::function<void(bool)> SpecialRequestCallback;
    std::function<void(bool, bool, bool, bool)> VCAvailableCallback;
    std::function<void(unsigned)> MTRStateChangeCallback;
    std::function<void()> UVCStartedCallback;
    std::function<void()> SpeakerStartedCallback;
    std::function<void()> UVCStoppedCallback;
    std::function<void()> SpeakerStoppedCallback;
    std::function<void()> UACClosedCallback;
    std::function<void()> SpeakerClosedCallback;
    std::function<void()> OpenSpeakerStreamFailedCallback;
    std::function<void()> OpenUACStreamFailedCallback;
    std::function<void()> SpeakerStreamClosedCallback;
    std::function<void()> UACStreamClosedCallback;
    std::function<void()> ErrorOccurredCallback;
    std::function<void()> SpecailErrorOccurredCallback;
    std::function<void(const char* uid, const char* model)> StationInformationCallback;

    VexaroImp();
    virtual ~VexaroImp();
    VexaroImp(const VexaroImp&) = delete;
    VexaroImp& operator=(const VexaroImp&) = delete;

    // ---- Life cycle ----
    bool Init(bool conferenceOnly);
    void Uninit();
    void BindCallback();
    void SetResolution(int width, int height);
    void SetFramePerSecond(int fps);
    int GetNumFramePerSecond();
    void SetLogPath(std::string path);
    void SetDataPassState(bool pass) { m_bDataPass.store(pass); }
    bool GetDataPassState() const { return m_bDataPass.load(); }
    void EnableDebugMode(bool enable);
    void RestartMediaProvider();
    // The receiver-model test of the conference device bring-up (true for a
    // model-714 receiver). Unset, every test answers false and conference
    // streams open at 1280x720. Set it before Init.
    void SetStationModelTest(std::function<bool()> isModel714);

    // ---- Commands on the receiver (by the uid learnt at its PIN configuration) ----
    // "address" or "address:port"; false for an empty text.
    bool Connect(std::string address);
    bool Disconnect();
    bool Login(std::string user, std::string password);
    bool Logout();
    void Play();
    void Play(bool fullScreen);
    void Stop();
    void Pause();
    void Resume();
    void Resume(bool fullScreen);
    void FullScreen();
    void AutoLayout();
    void ForwardMessage(std::string text);

    // ---- Conference streams ----
    int OpenAndStartVCStream();
    int OpenAndStartVCStream(int width, int height);
    int OpenVCStream(int width, int height);
    void ReopenVCStream(int width, int height);
    void OpenAndStartSpeakerStream();
    int OpenSpeakerStream();
    void StartVCStream();
    void StartSpeakerStream();
    void StopAllVCStream();
    void CloseAllVCStream();
    int CloseVCStream();
    int CloseSpeakerStream();
    bool InitVCToolkits();
    // True when the picture file could be read.
    bool CleanVCScreen();

    // ---- Handlers of the controller's callback members (BindCallback) ----
    void onDeviceMuted(const char* uid);
    void onDeviceUnmuted(const char* uid);
    void onDeviceLocked(const char* uid);
    void onDeviceUnlocked(const char* uid);
    void onClientConnectionFailed(const char* uid, int error);
    void onClientConnected(const char* uid);
    void onClientDisconnected(const char* uid);
    void onClientSetPinCodeConfig(const char* uid, const VXP::PinCodeConfig* config);
    void onClientKickOut(const char* uid, int reason);
    void onClientLoginFailed(const char* uid, int error);
    void onClientLoggedIn(const char* uid);
    void onClientLoggedOut(const char* uid);
    void onClientOpenStreamFailed(const char* uid, uint32_t type, int error);
    void onClientStreamOpened(const char* uid, int sid);
    void onClientStreamWillBeClosed(const char* uid, uint32_t sid);
    void onClientStreamClosed(const char* uid, uint32_t sid);
    void onClientStartStreamFailed(const char* uid, uint32_t sid, int error);
    void onClientStreamStarted(const char* uid, uint32_t sid);
    void onClientStreamStopped(const char* uid, uint32_t sid);
    void onClientStreamPaused(const char* uid, uint32_t sid);
    void onClientResumeStreamFailed(const char* uid, uint32_t sid, int error);
    void onClientStreamResumed(const char* uid, uint32_t sid);
    void onClientError(const char* uid, int error, VXP::Client::State state);
    void onOne2ManyMaximumError(const char* uid);
    void onResolutionChanged(int width, int height);
    void onSourceEngineNotify(int event);
    void onStreamLayoutChanged(const char* uid, uint32_t sid, VXP::_StreamLayoutPosition position,
                               const VXP::StreamLayoutRect* rect, int value);
    void onTouchEvent(const char* uid, const VXP::TouchEvent* event);
    void onClientUACStreamOpened(const char* uid, int sid);
    void onClientUACStreamStarted(const char* uid, int sid);
    void onClientUACStreamStopped(const char* uid, int sid);
    void onClientUACStreamClosed(const char* uid, uint32_t sid);
    void onClientUACStreamWillBeClosed(const char* uid, uint32_t sid);
    void onClientOpenUACStreamFailed(const char* uid, uint32_t type, int error);
    void onClientSpeakerStreamOpened(const char* uid, int sid);
    void onClientSpeakerStreamStarted(const char* uid, int sid);
    void onClientSpeakerStreamStopped(const char* uid, int sid);
    void onClientSpeakerStreamClosed(const char* uid, uint32_t sid);
    void onClientSpeakerStreamWillBeClosed(const char* uid, uint32_t sid);
    void onClientOpenSpeakerStreamFailed(const char* uid, uint32_t type, int error);
    void onStreamHandleVideoData(uint64_t timestamp, bool keyFrame, const char* data, int size);
    void onStreamHandleAudioData(uint64_t timestamp, const void* data, int size);
    void onVCAvailable(bool camera, bool microphone, bool speaker, bool occupied);
    void onMTRStateChange(uint32_t state);
    void onServerInformationsUpdated(const char* uid, const char* model);

    // ---- Handlers of the uevent link ----
    void onUEventPlayToWPS(bool on);
    void onUEventPlayToPC(bool on);
    void onUEventVCMicrophoneSetMute(bool mute);
    void onUEventSpeakerSetMute(bool mute);
    void onUEventSpeakerSetVolume(unsigned volume);

    // ---- Workers (vexaro_imp_workers.cpp) ----
    bool InitACToolkits();
    void OnUACPcmArrived(const char* data, int size);
    bool startVCSpeakerProcessInput();
    bool stopVCSpeakerProcessInput();
    bool startVCSpeakerProcessVolume();
    bool stopVCSpeakerProcessVolume();
    bool startVCSpeakerProcessMute();
    bool stopVCSpeakerProcessMute();
    bool startVCMicrophoneProcessMute();
    bool stopVCMicrophoneProcessMute();
    void VCSpeakerInputTask();
    void VCSpeakerVolumeTask();
    void VCSpeakerMuteTask();
    void VCMicrophoneMuteTask();
    void TEProcessInputTask();
    bool InitTouchEvent();
    bool startTEProcessInput();
    bool stopTEProcessInput();
    bool CloseTouchEvent();
    bool ReInitTouchEvent();
    void UninitTouchEvent();

    // ---- For tests and the workers ----
    Zelv* controller() const { return m_pZelv.get(); }
    std::string CurrentUID() const;
    bool IsConnected() const { return m_bConnected.load(); }
    bool IsLoggedIn() const { return m_bLoggedIn.load(); }

private:
    // Copies of the facade's state under m_uidMutex.
    void SetUID(const std::string& uid);
    // True when a model-714 receiver is known (the station-model test).
    bool IsModel714() const;
    void DebugReady(const std::string& path);
    // Joins the previous conference-start worker and starts StartVCStream on it.
    void StartVCStreamWorker();
    void JoinVCStreamWorker();
    // The same for InitACToolkits (vexaro_imp_workers.cpp).
    void StartACToolkitsWorker();
    void JoinACToolkitsWorker();
    // Fires a callback when it is bound.
    template <class... Args, class... Given>
    static void Fire(const std::function<void(Args...)>& callback, Given... given) {
        if (callback) callback(given...);
    }
    // Binds a controller member to the handler of the same name. Both must
    // have exactly the same arguments: a changed member fails to compile.
    template <class... Args>
    void BindMember(std::function<void(Args...)>& member, void (VexaroImp::*handler)(Args...)) {
        member = [this, handler](Args... args) { (this->*handler)(args...); };
    }

    std::unique_ptr<Zelv> m_pZelv;
    std::atomic<bool> m_bDataPass{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bLoggedIn{false};
    int m_nCaptureWidth = 0;
    int m_nCaptureHeight = 0;
    int m_nCaptureFps = 0;
    std::atomic<int> m_nLayoutPosition{1};
    mutable std::mutex m_uidMutex;
    std::string m_strAddress;  // guarded by m_uidMutex
    std::string m_strUID;      // guarded by m_uidMutex
    std::string m_strLogPath;
    std::unique_ptr<LoggerTool> m_pLogger;
    std::atomic<bool> m_bSpeakerClosing{false};
    std::atomic<bool> m_bPlayToWPS{true};
    std::atomic<bool> m_bSpeakerDump{false};
    std::unique_ptr<AudioCaptureEngine> m_pUACCapture;
    std::unique_ptr<UEventComm> m_pUEventComm;
    std::unique_ptr<MediaDump> m_pSpeakerDump;

    // Speaker input worker.
    std::atomic<bool> m_bSpeakerInputRunning{false};
    std::mutex m_speakerMutex;
    std::thread m_speakerInputThread;
    VXP::ConditionVariable m_speakerEvent;
    std::deque<std::pair<const char*, int>> m_speakerQueue;  // owned copies
    // Volume worker.
    std::atomic<bool> m_bVolumeRunning{false};
    std::mutex m_volumeMutex;
    std::thread m_volumeThread;
    std::atomic<int> m_nPendingVolume{-1};
    std::atomic<bool> m_bVolumePending{false};
    std::condition_variable m_volumeCond;
    // Speaker mute worker.
    std::atomic<bool> m_bMuteRunning{false};
    std::mutex m_muteMutex;
    std::thread m_muteThread;
    std::atomic<bool> m_bPendingMute{false};
    std::atomic<bool> m_bMutePending{false};
    std::condition_variable m_muteCond;
    // Microphone mute worker.
    std::atomic<bool> m_bMicMuteRunning{false};
    std::mutex m_micMuteMutex;
    std::thread m_micMuteThread;
    std::atomic<bool> m_bPendingMicMute{false};
    std::atomic<bool> m_bMicMutePending{false};
    std::condition_variable m_micMuteCond;
    // Touch path.
    int m_nHidFd = 0;
    std::thread m_touchThread;
    std::atomic<bool> m_bTouchEnabled{false};
    std::atomic<bool> m_bTouchRunning{false};
    VXP::ConditionVariable m_touchEvent;
    std::deque<VXP::TouchEvent*> m_touchQueue;  // owned copies
    std::mutex m_touchMutex;

    DebuggerSetting m_debugSetting;

    // Conference-start worker and the station-model test.
    std::mutex m_vcStartMutex;
    std::thread m_vcStartThread;  // guarded by m_vcStartMutex
    // The speaker capture's set-up worker of a speaker-stream open.
    std::mutex m_acInitMutex;
    std::thread m_acInitThread;  // guarded by m_acInitMutex
    std::function<bool()> m_isModel714;
};
