#pragma once
// Zelv: the presentation controller, where the protocol library meets the
// media pipeline. One object per process, built and driven by the facade.
//
// What it is: the listener of the receiver list (DeviceManager), the stream
// registry's delegate and listener (StreamManager), the listener of every
// receiver session (one VXP::Client per receiver), the data listener of the
// receiver's input streams and, through SourceEngine, the sink of the
// screen's encoded video, audio and thumbnails. It keeps the registry of
// clients and streams and reports upward only through the m_on... members,
// which the facade binds before init and which stay bound for the object's
// life; an unbound member is skipped.
//
// Threads that enter it:
//   commands, init, release      the facade's threads and workers
//   Client::Listener             each client's loop (touch and mouse on its HID
//                                receive thread, thumbnails on its media thread)
//   StreamManager delegate and   the stream manager's loop, with the manager's
//   listener                     map mutex held for openStream and closeStream
//   DeviceManager::Listener      the device manager's loop, also while a caller
//                                of one of its waiting operations waits
//   SourceEngine deliveries      the source engine's three distributor threads
//   stream data callbacks        each input stream's video and audio receive threads
//   own threads                  statistics, client recycler, playback start-up
//
// Locks, in the order they may nest:
//   m_currentStreamLock  (read around every use of m_pCurrentStream, write to
//                        set or clear it) before m_mutex;
//   m_mutex              the registry: devices, the three receiver lists, the
//                        UCID counter and the five maps; held while a client is
//                        called (it only posts), never while the device manager
//                        or the stream manager is called (both wait for their
//                        loops, whose callbacks take m_mutex);
//   the recycler's mutex inside m_mutex.
//   m_speakerStreamLock  never held with another lock of Zelv.
// The stream manager calls closeStream with its map mutex held, so nothing of
// Zelv calls the stream manager under a stream lock.
//
// Stream lifetime: streams belong to the stream manager, which tells the
// delegate (closeStream) before it deletes any of them; closeStream clears
// every pointer of Zelv that names the stream under that pointer's lock, so a
// sender holding the read lock finishes before the stream goes.
//
// Client lifetime: the registry holds each client through a shared reference
// whose last release hands it to the recycler, which deletes it on its own
// thread. Thumbnail forwarding keeps such a reference across the wait for the
// client's loop, holding no lock of Zelv. release waits until every client
// made by createClient has reached the recycler (its destructor needs the
// stream manager), so nobody may keep such a reference across release.
//
// Subclasses (tests): the most-derived destructor calls Shutdown() and
// release() first, since loops and deliveries call the overrides until then;
// a client made by the factory closes itself first in its destructor for the
// same reason.
//
// Members fired with m_mutex held (their handlers must not call operations of
// Zelv that take it): m_onOne2ManyMaximumError, m_onDeviceMuted,
// m_onDeviceUnmuted, m_onDeviceLocked, m_onDeviceUnlocked (from the receiver
// list), m_onStreamLayoutChanged.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/media/audio_playback_engine.h"
#include "app/media/debugger_setting.h"
#include "app/media/media_dump.h"
#include "app/media/source_engine.h"
#include "protocol/base/object_recycler.h"
#include "protocol/base/sync.h"
#include "protocol/channels/stream.h"
#include "protocol/channels/stream_manager.h"
#include "protocol/session/client.h"
#include "protocol/session/device_manager.h"

// The conference audio settings of /etc/Zelv.cfg ("rate,samples"): the text
// cut at every ',' with empty pieces dropped; exactly two pieces, each read as
// std::stoi reads. `pieces` gets the count either way.
struct ZelvAudioConfig {
    int sampleRate = 0;
    int frameSamples = 0;
};
bool ParseZelvCfg(const char* text, size_t length, ZelvAudioConfig* config, int* pieces);

class Zelv : public VXP::DeviceManager::Listener,
             public VXP::StreamManager::Delegate,
             public VXP::StreamManager::Listener,
             public VXP::Client::Listener,
             public VXP::Stream::VideoDataListener,
             public VXP::Stream::AudioDataListener,
             public SourceEngine {
public:
    // A registered client; the last reference hands it to the recycler.
    using ClientRef = std::shared_ptr<VXP::Client>;
    // Makes the (unopened) client of a new connection; null fails it.
    using ClientFactory = std::function<VXP::Client*()>;
    using Device = VXP::DeviceManager::_Device;

    static constexpr uint32_t kFirstUCID = 1;
    static constexpr uint32_t kLastUCID = 65535;
    static constexpr uint32_t kNoUCID = 0xFFFFFFFFu;
    static constexpr uint16_t kDefaultReceiverPort = 42302;
    static constexpr int kDefaultSampleRate = 48000;
    static constexpr int kDefaultFrameSamples = 4800;
    static constexpr int kConfigBytes = 64;
    static constexpr const char* kConfigPath = "/etc/Zelv.cfg";
    // Statistics: a line every kStatisticsTicks + 1 ticks.
    static constexpr int kStatisticsTicks = 10;
    static constexpr int kDefaultStatisticsTickMs = 100;
    static std::atomic<int> sStatisticsTickMs;
    static void ResetTimeouts();

    Zelv();
    ~Zelv() override;
    Zelv(const Zelv&) = delete;
    Zelv& operator=(const Zelv&) = delete;

    // ---- Life cycle and process-wide instance ------------------------------
    int init();
    void release();
    static Zelv* SharedInstance();
    static void ReleaseSharedInstance();

    // Before init: how createClient makes a client (default: new VXP::Client).
    void setClientFactory(ClientFactory factory);

    // ---- Log and plain setters ---------------------------------------------
    void setLogPath(const char* directory, const char* name);
    void setLogLevel(int level);
    void setResolution(int width, int height);
    void setFramePerSecond(int fps);
    void setVCMode(bool on);
    void logOp(int op);
    void logOp(int op, const char* text);
    void logApi(const char* text);
    void logCallback(const char* text);
    void log(int level, const char* text);
    bool CheckLogVerifyFile();

    // ---- Registry ----------------------------------------------------------
    // Caller holds m_mutex: regClient, unregClient, createClient, releaseClient.
    int regClient(const ClientRef& client);
    ClientRef unregClient(uint32_t ucid);
    int getUCIDByUID(const char* uid);
    std::string getUIDByUCID(uint32_t ucid);
    uint32_t getUCIDByStreamID(uint32_t streamId);
    uint32_t removeUCIDByStreamID(uint32_t streamId);
    VXP::StreamType removeStreamType(uint32_t streamId);
    ClientRef createClient(const char* uid);
    void releaseClient(const ClientRef& client);
    void releaseClientByUID(const char* uid);
    void addManualDevice(const char* text);
    bool ReadCfg();

    // ---- Small operations --------------------------------------------------
    int bookmark(const char* uid);
    int unbookmark(const char* uid);
    void PlayToPC(bool on);
    void UVCInit(bool on);
    void InapparentPause();
    void InapparentResume();
    void ClearVCScreen(const char* jpeg, int size);
    void RestartSourceEngine();
    void EnableDebugMode(DebuggerSetting* settings);
    int GetNumFramePerSecond();

    // ---- Commands on a receiver's screen stream ----------------------------
    void connect(const char* uid);
    void logIn(const char* uid, const char* user, const char* password);
    void logOut(const char* uid);
    void disconnect(const char* uid);
    void play(const char* uid, int layout);
    void stop(const char* uid);
    void pause(const char* uid);
    void resume(const char* uid, int layout);
    void mute(const char* uid);
    void unmute(const char* uid);
    void fullScreen(const char* uid);
    void autoLayout(const char* uid);
    int32_t reqKeyFrame(const char* uid);
    int32_t forwardMessage(const char* uid, const char* message);

    // ---- Conference, speaker and remote-view streams -----------------------
    int32_t openRemoteViewStream(const char* uid, const char* name, int32_t width, int32_t height);
    int32_t closeRemoteViewStream(const char* uid);
    int32_t startRemoteViewStream(const char* uid, void* unused);
    int32_t stopRemoteViewStream(const char* uid);
    int32_t openInputUACStream(const char* uid, const char* name, int32_t width, int32_t height);
    int32_t openOutputSpeakerStream(const char* uid, const char* name);
    int32_t closeUACStream(const char* uid);
    int32_t closeSpeakerStream(const char* uid);
    int32_t startUACStream(const char* uid);
    int32_t startSpeakerStream(const char* uid);
    int32_t stopUACStream(const char* uid);
    int32_t stopSpeakerStream(const char* uid);
    int SetVCMicrophoneMute(const char* uid, bool mute);
    int SetSpeakerMute(const char* uid, bool mute);
    int SetSpeakerVolume(const char* uid, uint32_t volume);

    // ---- Media -------------------------------------------------------------
    int sendVideo(uint32_t unused, uint64_t timestamp, bool keyFrame, int width, int height, const char* data,
                  int size);
    int sendAudio(uint32_t unused, uint64_t timestamp, const char* data, int size);
    // The speaker stream (the facade's speaker worker).
    int sendAudio(uint32_t unused, const char* data, int size);
    int sendThumbnail(uint32_t unused, int width, int height, const char* data, int size);
    int detachCurrentStream();
    void InitUACPlayback();
    int ResetChannel(uint32_t streamId, VXP::_ChannelType type);

    // ---- Receiver list -----------------------------------------------------
    void refreshAllDeviceList();  // caller holds m_mutex
    std::string toJsonString(const Device* device);
    void loadBookmarkList(const char* text);
    void saveBookmarkList();
    void saveBookmark(Device* device);
    void updateDeviceList();

    // The registered type of a stream, 0 when not registered (takes m_mutex).
    VXP::StreamType getStreamType(uint32_t streamId);

    // ---- VXP::DeviceManager::Listener --------------------------------------
    void onDeviceManagerDeviceAdded(VXP::DeviceManager* manager, const Device* device) override;
    void onDeviceManagerDeviceRemoved(VXP::DeviceManager* manager, const Device* device) override;
    void onDeviceManagerDeviceUpdated(VXP::DeviceManager* manager, const Device* device) override;
    void onDeviceManagerDeviceBookmarkChanged(VXP::DeviceManager* manager, const Device* device,
                                              bool bookmarked) override;
    void onDeviceManagerDeviceMuted(VXP::DeviceManager* manager, const Device* device, uint32_t streamId) override;
    void onDeviceManagerDeviceUnmuted(VXP::DeviceManager* manager, const Device* device, uint32_t streamId) override;
    void onDeviceManagerDeviceLocked(VXP::DeviceManager* manager, const Device* device) override;
    void onDeviceManagerDeviceUnlocked(VXP::DeviceManager* manager, const Device* device) override;
    void onDeviceManagerDeviceRemoteViewEnabled(VXP::DeviceManager* manager, const Device* device) override;
    void onDeviceManagerDeviceRemoteViewDisabled(VXP::DeviceManager* manager, const Device* device) override;
    void onDeviceManagerDeviceStateChanged(VXP::DeviceManager* manager, const Device* device,
                                           VXP::_DeviceState oldState, VXP::_DeviceState newState) override;
    void onDeviceManagerDeviceStreamLayoutChanged(VXP::DeviceManager* manager, const Device* device,
                                                  uint32_t streamId, VXP::_StreamLayoutPosition position,
                                                  const VXP::StreamLayoutRect* rect, int numberOfProjecting) override;
    void onDeviceManagerDeviceUIDChanged(VXP::DeviceManager* manager, const Device* device, const char* oldUid,
                                         const char* newUid) override;
    void onDeviceManagerDeviceNameChanged(VXP::DeviceManager* manager, const Device* device, const char* oldName,
                                          const char* newName) override;
    void onDeviceManagerDeviceRepeated(VXP::DeviceManager* manager, const Device* device,
                                       const Device* other) override;
    void onDeviceManagerDeviceVendorAndModelUpdated(VXP::DeviceManager* manager, const Device* device,
                                                    const char* vendor, const char* model) override;
    void onDeviceManagerDeviceCapabilitiesUpdated(VXP::DeviceManager* manager, const Device* device) override;
    void onDeviceManagerError(VXP::DeviceManager* manager, int error) override;

    // ---- VXP::StreamManager::Delegate --------------------------------------
    int openStream(VXP::StreamManager* manager, uint32_t streamId, const VXP::StreamConfig* config) override;
    int closeStream(VXP::StreamManager* manager, uint32_t streamId) override;
    int startStream(VXP::StreamManager* manager, uint32_t streamId) override;
    int stopStream(VXP::StreamManager* manager, uint32_t streamId) override;
    int pauseStream(VXP::StreamManager* manager, uint32_t streamId) override;
    int resumeStream(VXP::StreamManager* manager, uint32_t streamId) override;
    int reqStreamKeyFrame(VXP::StreamManager* manager, uint32_t streamId) override;
    int muteStream(VXP::StreamManager* manager, uint32_t streamId) override;
    int unmuteStream(VXP::StreamManager* manager, uint32_t streamId) override;
    int setStreamVolume(VXP::StreamManager* manager, uint32_t streamId, uint8_t volume) override;
    int setStreamLayout(VXP::StreamManager* manager, uint32_t streamId, VXP::_StreamLayoutPosition position,
                        const VXP::StreamLayoutRect* rect, int numberOfProjecting, int maxFrameRate) override;

    // ---- VXP::StreamManager::Listener --------------------------------------
    void onStreamManagerStreamOpened(VXP::StreamManager* manager, VXP::Stream* stream) override;
    void onStreamManagerStreamClosed(VXP::StreamManager* manager, uint32_t streamId) override;
    void onStreamManagerStreamStarted(VXP::StreamManager* manager, uint32_t streamId) override;
    void onStreamManagerStreamStopped(VXP::StreamManager* manager, uint32_t streamId) override;
    void onStreamManagerStreamPaused(VXP::StreamManager* manager, uint32_t streamId) override;
    void onStreamManagerStreamResumed(VXP::StreamManager* manager, uint32_t streamId) override;
    void onStreamManagerStreamMuted(VXP::StreamManager* manager, uint32_t streamId) override;
    void onStreamManagerStreamUnmuted(VXP::StreamManager* manager, uint32_t streamId) override;
    void onStreamManagerStreamVolumeChanged(VXP::StreamManager* manager, uint32_t streamId, uint8_t volume) override;
    void onStreamManagerStreamLayoutChanged(VXP::StreamManager* manager, uint32_t streamId,
                                            VXP::_StreamLayoutPosition position, const VXP::StreamLayoutRect* rect,
                                            int numberOfProjecting, int maxFrameRate) override;

    // ---- VXP::Client::Listener ---------------------------------------------
    void onClientWillConnectTo(VXP::Client* client, const char* host, uint16_t port) override;
    void onClientConnectionFailed(VXP::Client* client, int error) override;
    void onClientConnected(VXP::Client* client) override;
    void onClientWillDisconnect(VXP::Client* client) override;
    void onClientDisconnected(VXP::Client* client) override;
    void onClientSetCapabilities(VXP::Client* client, const VXP::ServerCapabilities* capabilities,
                                 const char* option) override;
    void onClientUpdateServerInformations(VXP::Client* client, const VXP::ServerInformations* informations) override;
    void onClientSetPinCodeConfig(VXP::Client* client, const VXP::PinCodeConfig* config) override;
    void onClientLoginFailed(VXP::Client* client, int error) override;
    void onClientLoggedIn(VXP::Client* client) override;
    void onClientLoggedOut(VXP::Client* client) override;
    void onClientOpenStreamFailed(VXP::Client* client, uint32_t streamId, VXP::_StreamType type, int error) override;
    void onClientStreamOpened(VXP::Client* client, VXP::Stream* stream) override;
    void onClientStreamWillBeClosed(VXP::Client* client, uint32_t streamId) override;
    void onClientStreamClosed(VXP::Client* client, uint32_t streamId) override;
    void onClientStartStreamFailed(VXP::Client* client, uint32_t streamId, int error) override;
    void onClientStreamStarted(VXP::Client* client, uint32_t streamId) override;
    void onClientStreamStopped(VXP::Client* client, uint32_t streamId) override;
    void onClientStreamPaused(VXP::Client* client, uint32_t streamId) override;
    void onClientResumeStreamFailed(VXP::Client* client, uint32_t streamId, int error) override;
    void onClientStreamResumed(VXP::Client* client, uint32_t streamId) override;
    void onClientStreamMuted(VXP::Client* client, uint32_t streamId) override;
    void onClientUnmuteStreamFailed(VXP::Client* client, uint32_t streamId, int error) override;
    void onClientUnmuteStream(VXP::Client* client, uint32_t streamId) override;
    void onClientStreamUnmuted(VXP::Client* client, uint32_t streamId) override;
    void onClientStreamVolumeChanged(VXP::Client* client, uint32_t streamId, uint8_t volume) override;
    void onClientStreamLayoutChanged(VXP::Client* client, uint32_t streamId, VXP::_StreamLayoutPosition position,
                                     const VXP::StreamLayoutRect* rect, int numberOfProjecting,
                                     int maxFrameRate) override;
    void onClientLocked(VXP::Client* client) override;
    void onClientUnlocked(VXP::Client* client) override;
    void onClientRemoteViewEnabled(VXP::Client* client, bool enable) override;
    void onClientKickOut(VXP::Client* client, int reason) override;
    void onClientMouseEvent(VXP::Client* client, const VXP::MouseEvent* event) override;
    void onClientTouchEvent(VXP::Client* client, const VXP::TouchEvent* event) override;
    void onClientError(VXP::Client* client, int error) override;
    void onClientCommandError(VXP::Client* client, int error) override;
    void onClientImageThumbnailDataReady(VXP::Client* client, uint32_t clientId, uint32_t streamId,
                                         VXP::_ImageFormat format, int width, int height, const char* data,
                                         int size) override;
    void onClientNotifyRemoteViewCount(VXP::Client* client, uint32_t count) override;
    void onClientNotifyModeratorInformations(VXP::Client* client, VXP::ModeratorInformations* informations) override;
    void onClientNotifyClientLogIn(VXP::Client* client, VXP::StreamInformations* info) override;
    void onClientNotifyClientLogOut(VXP::Client* client, VXP::StreamInformations* info) override;
    void onClientNotifyStreamOpened(VXP::Client* client, VXP::StreamInformations* info) override;
    void onClientNotifyStreamClosed(VXP::Client* client, VXP::StreamInformations* info) override;
    void onClientNotifyStreamStarted(VXP::Client* client, VXP::StreamInformations* info) override;
    void onClientNotifyStreamStopped(VXP::Client* client, VXP::StreamInformations* info) override;
    void onClientNotifyStreamPaused(VXP::Client* client, VXP::StreamInformations* info) override;
    void onClientNotifyStreamResumed(VXP::Client* client, VXP::StreamInformations* info) override;
    void onClientNotifyStreamMuted(VXP::Client* client, VXP::StreamInformations* info) override;
    void onClientNotifyStreamUnmuted(VXP::Client* client, VXP::StreamInformations* info) override;
    void onClientNotifyStreamLayoutChanged(VXP::Client* client, VXP::StreamInformations* info) override;
    void onClientForwardMessage(VXP::Client* client, const char* text) override;
    void onClientVCAvailable(VXP::Client* client, bool uvc, bool uac, bool speaker, bool occupy) override;
    void onClientVCUnavailable(VXP::Client* client) override;

    // Conference-stream reports of Zelv's own; nothing calls them.
    virtual void onClientVCStreamOpened(VXP::Client* client);
    virtual void onClientOpenVCStreamFailed(VXP::Client* client, int error);
    virtual void onClientVCStreamStarted(VXP::Client* client);
    virtual void onClientStartVCStreamFailed(VXP::Client* client, int error);

    // ---- VXP::Stream::VideoDataListener (input streams' receive threads) ----
    void onStreamHandleVideoConnectionFailed(VXP::Stream* stream, int error) override;
    void onStreamHandleVideoConfigChanged(VXP::Stream* stream, VXP::_VideoCodec codec, int width,
                                          int height) override;
    void onStreamHandleVideoData(VXP::Stream* stream, uint64_t timestamp, bool keyFrame, const char* data,
                                 int size) override;
    void onStreamHandleVideoDataEnded(VXP::Stream* stream) override;
    void onStreamHandleVideoDataTimeout(VXP::Stream* stream) override;
    void onStreamHandleVideoDataError(VXP::Stream* stream, int error) override;
    void onStreamHandleVideoDataAckReady(VXP::Stream* stream, uint32_t serial) override;
    void onStreamHandleVideoDataAckTimeout(VXP::Stream* stream, uint32_t serial) override;

    // ---- VXP::Stream::AudioDataListener ------------------------------------
    void onStreamHandleAudioConnectionFailed(VXP::Stream* stream, int error) override;
    void onStreamHandleAudioData(VXP::Stream* stream, uint64_t timestamp, const void* data, int size) override;
    void onStreamHandleAudioDataEnded(VXP::Stream* stream) override;
    void onStreamHandleAudioDataTimeout(VXP::Stream* stream) override;
    void onStreamHandleAudioDataError(VXP::Stream* stream, int error) override;

    // ---- SourceEngine ------------------------------------------------------
    void onVideoStreamArrived(VideoMeta* meta, const void* data, int size) override;
    void onAudioStreamArrived(AudioMeta* meta, const void* data, int size) override;
    void onScreenThumbnailArrived(ThumbnailMeta* meta, const char* data, int size) override;
    void onSourceEngineEventNotify(int event) override;
    void onResolutionChanged(int width, int height) override;

    // ---- Callback members, bound by the facade -----------------------------
    std::function<void(const char* uid)> m_onDeviceMuted;
    std::function<void(const char* uid)> m_onDeviceUnmuted;
    std::function<void(const char* uid)> m_onDeviceLocked;
    std::function<void(const char* uid)> m_onDeviceUnlocked;
    std::function<void(const char* uid, int error)> m_onClientConnectionFailed;
    std::function<void(const char* uid)> m_onClientConnected;
    std::function<void(const char* uid)> m_onClientDisconnected;
    std::function<void(const char* uid, const VXP::PinCodeConfig* config)> m_onClientSetPinCodeConfig;
    std::function<void(const char* uid, int reason)> m_onClientKickOut;
    std::function<void(const char* uid, int error)> m_onClientLoginFailed;
    std::function<void(const char* uid)> m_onClientLoggedIn;
    std::function<void(const char* uid)> m_onClientLoggedOut;
    std::function<void(const char* uid, uint32_t sid, int error)> m_onClientOpenStreamFailed;
    std::function<void(const char* uid, int sid)> m_onClientStreamOpened;
    std::function<void(const char* uid, uint32_t sid)> m_onClientStreamWillBeClosed;
    std::function<void(const char* uid, uint32_t sid)> m_onClientStreamClosed;
    std::function<void(const char* uid, uint32_t sid, int error)> m_onClientStartStreamFailed;
    std::function<void(const char* uid, uint32_t sid)> m_onClientStreamStarted;
    std::function<void(const char* uid, uint32_t sid)> m_onClientStreamStopped;
    std::function<void(const char* uid, uint32_t sid)> m_onClientStreamPaused;
    std::function<void(const char* uid, uint32_t sid, int error)> m_onClientResumeStreamFailed;
    std::function<void(const char* uid, uint32_t sid)> m_onClientStreamResumed;
    std::function<void(const char* uid, int error, VXP::Client::State state)> m_onClientError;
    std::function<void(const char* uid)> m_onOne2ManyMaximumError;
    std::function<void(int width, int height)> m_onResolutionChanged;
    std::function<void(int event)> m_onSourceEngineNotify;
    std::function<void(const char* uid, uint32_t sid, VXP::_StreamLayoutPosition position,
                       const VXP::StreamLayoutRect* rect, int numberOfProjecting)>
        m_onStreamLayoutChanged;
    std::function<void(const char* uid, const VXP::TouchEvent* event)> m_onTouchEvent;
    std::function<void(const char* uid, int sid)> m_onClientUACStreamOpened;
    std::function<void(const char* uid, int sid)> m_onClientUACStreamStarted;
    std::function<void(const char* uid, int sid)> m_onClientUACStreamStopped;
    std::function<void(const char* uid, uint32_t sid)> m_onClientUACStreamClosed;
    std::function<void(const char* uid, uint32_t sid)> m_onClientUACStreamWillBeClosed;
    std::function<void(const char* uid, uint32_t sid, int error)> m_onClientOpenUACStreamFailed;
    std::function<void(const char* uid, int sid)> m_onClientSpeakerStreamOpened;
    std::function<void(const char* uid, int sid)> m_onClientSpeakerStreamStarted;
    std::function<void(const char* uid, int sid)> m_onClientSpeakerStreamStopped;
    std::function<void(const char* uid, uint32_t sid)> m_onClientSpeakerStreamClosed;
    std::function<void(const char* uid, uint32_t sid)> m_onClientSpeakerStreamWillBeClosed;
    std::function<void(const char* uid, uint32_t sid, int error)> m_onClientOpenSpeakerStreamFailed;
    std::function<void(uint64_t timestamp, bool keyFrame, const char* data, int size)> m_onStreamHandleVideoData;
    std::function<void(uint64_t timestamp, const void* data, int size)> m_onStreamHandleAudioData;
    std::function<void(bool uvc, bool uac, bool speaker, bool occupy)> m_onVCAvailable;
    std::function<void(uint32_t state)> m_onMTRStateChange;
    std::function<void(const char* uid, const char* model)> m_onServerInformationsUpdated;

protected:
    friend class ZelvTestPeer;

    // Invokes a callback member when it is bound.
    template <class F, class... A>
    static void Fire(const F& member, A&&... args) {
        if (member) member(std::forward<A>(args)...);
    }

    // The lookups of a command, m_mutex held: the client registered for uid
    // (its UCID in *ucid), or null after the level-4 "IS NOT EXIST." line
    // naming the caller's source line and signature.
    ClientRef lookUpClientLocked(const char* uid, int line, const char* signature, uint32_t* ucid);
    // m_mutex held: the client of a UCID, or null.
    ClientRef clientLocked(uint32_t ucid);
    // m_mutex held: the client owning a registered stream, or null.
    ClientRef streamClientLocked(uint32_t streamId);

    // The common shape of a command on a receiver's client, m_mutex held:
    // lookups, the api trace, the client call; a refusal releases the client
    // after its failure line ("<verb> FAILED. ...") and, with secondLine, the
    // "L%d:%s: CLIENT (%s, %u) <verb> FAILED. (%d)" line.
    struct CommandText {
        const char* verb;
        bool withStreamId;
        bool secondLine;
    };
    int32_t commandLocked(const char* uid, int line, const char* signature, const CommandText& text,
                          uint32_t streamId, const std::function<void()>& trace,
                          const std::function<int(VXP::Client&)>& call);

    // A stream-manager request for a registered stream (m_mutex taken and
    // held across the source call): the screen stream's goes to the source
    // (its result returned when returnsResult), a remote view's is answered 0,
    // the other types' otherTypes; an unregistered id -987 with its line.
    struct SourceCall {
        const char* name;
        int (SourceEngine::*call)(uint32_t);
        bool returnsResult;
        int otherTypes;
    };
    int sourceRequest(uint32_t streamId, const SourceCall& source, int line, const char* signature);

    void ThreadLoopingFun();

    // ---- Fields ------------------------------------------------------------
    // Written by the playback start-up thread, read by the conference audio
    // thread; owned, deleted by the destructor.
    std::atomic<AudioPlaybackEngine*> m_pAudioPlayback{nullptr};
    std::atomic<bool> m_bPlayToPC{false};
    std::atomic<bool> m_bUVCInit{false};
    bool m_bVCMode = false;
    // Set by the facade (also on a source size change), read at log-in.
    std::atomic<int> m_nWidth{3840};
    std::atomic<int> m_nHeight{2160};
    std::atomic<int> m_nFramePerSecond{30};
    int m_nSampleRate = kDefaultSampleRate;
    int m_nFrameSamples = kDefaultFrameSamples;
    std::unique_ptr<VXP::DeviceManager> m_pDeviceManager;
    std::unique_ptr<VXP::StreamManager> m_pStreamManager;
    std::map<std::string, std::unique_ptr<Device>> m_mapDevices;  // m_mutex
    std::mutex m_mutex;
    std::deque<Device*> m_busyDevices;        // m_mutex
    std::deque<Device*> m_bookmarkedDevices;  // m_mutex
    std::deque<Device*> m_otherDevices;       // m_mutex
    uint32_t m_nNextUCID = kFirstUCID;        // m_mutex
    std::map<uint32_t, ClientRef> m_mapClients;               // m_mutex
    std::map<std::string, uint32_t> m_mapUCIDs;               // m_mutex
    std::map<uint32_t, VXP::Stream*> m_mapStreams;            // m_mutex
    std::map<uint32_t, VXP::StreamType> m_mapStreamTypes;     // m_mutex
    std::map<uint32_t, uint32_t> m_mapStreamUCIDs;            // m_mutex
    std::atomic<VXP::Stream*> m_pVCStream{nullptr};
    VXP::Stream* m_pSpeakerStream = nullptr;  // m_speakerStreamLock
    VXP::Stream* m_pCurrentStream = nullptr;  // m_currentStreamLock
    VXP::ReadWriteLock m_currentStreamLock;
    VXP::ReadWriteLock m_speakerStreamLock;
    VXP::ObjectRecycler<VXP::Client> m_clientRecycler;
    std::thread m_statisticsThread;
    std::atomic<uint32_t> m_nVideoFrameCount{0};
    std::atomic<uint32_t> m_nReservedCount{0};
    std::atomic<uint32_t> m_nThumbnailCount{0};
    std::atomic<bool> m_bStatisticsRunning{false};
    std::atomic<bool> m_bConferenceStreamOpened{false};
    std::atomic<bool> m_bScreenStreamReady{false};
    // Written by the playback start-up thread, read by the conference audio
    // thread; owned.
    std::atomic<MediaDump*> m_pVCAudioDump{nullptr};
    MediaDump* m_pScreenAudioDump = nullptr;  // the audio distributor thread; owned
    // Set by EnableDebugMode, read on the media and statistics threads.
    std::atomic<bool> m_bDumpRecordAudio{false};
    std::atomic<bool> m_bDumpPlaybackVCAudio{false};
    std::atomic<bool> m_bOutputPerforInfo{false};
    std::string m_strPlaybackVCAudioDumpPath;
    std::string m_strRecordAudioDumpPath;
    std::atomic<bool> m_bSpeakerStreamStarted{false};
    std::atomic<bool> m_bVCStreamStarted{false};
    std::atomic<uint32_t> m_nMTRState{0};

    // ---- Own state beyond the fields above ----------------------------------
    ClientFactory mClientFactory;
    // Clients handed out by createClient and not yet given to the recycler;
    // release waits for it to reach 0 before it stops the recycler.
    std::mutex mClientsOutMutex;
    std::condition_variable mClientsOutZero;
    int mClientsOut = 0;
    // The statistics thread's wake-up (stop cuts its sleep short).
    std::mutex mStatisticsMutex;
    std::condition_variable mStatisticsWake;
    // The playback start-up thread of the last speaker-stream open.
    std::mutex mPlaybackThreadMutex;
    std::thread mPlaybackThread;

    // Event reactions' own state.
    // m_mutex held: whether uid has a registered client (its UCID in *ucid).
    bool registeredLocked(const char* uid, uint32_t* ucid);
    // m_mutex held: the id of the first (or last) live stream of the type
    // that the UCID's client owns; all bits set when there is none.
    uint32_t ownStreamIdLocked(VXP::_StreamType type, uint32_t ucid, bool last);
    // The conference, speaker and remote-view requests (kind and op index
    // the tables of zelv_streams.cpp).
    int32_t openStreamRequest(const char* uid, const char* name, int32_t width, int32_t height, int kind, int line,
                              const char* signature);
    int32_t typedStreamRequest(const char* uid, VXP::_StreamType type, int op, int line, const char* signature);
    int muteRequest(const char* uid, int kind, bool microphone, uint32_t speakerSid, uint32_t volume, int line,
                    const char* signature);
    // The speaker stream's id under its lock; all bits set when there is none.
    uint32_t speakerStreamId();
    // The uid of a reporting client; empty after the level-4 "THE CLIENT #%u
    // IS NOT EXIST." line naming the caller's line and signature.
    std::string reportingUid(VXP::Client* client, int line, const char* signature);
    // Receiver states in the device manager (m_mutex not held): a write, with
    // its api record unless told otherwise, and a move taken only from one
    // of two states.
    void setReceiverState(const std::string& uid, VXP::_DeviceState state, bool withApiRecord = true);
    void moveReceiverState(const std::string& uid, VXP::_DeviceState from, VXP::_DeviceState orFrom,
                           VXP::_DeviceState to);
    // A room-system step taken only from its source state: the member is told
    // first, then the state is set unless an "mtrMode" came meanwhile.
    void stepMTRState(uint32_t from, uint32_t to);
    // m_mutex held: the controller's copy of a reported receiver, or null.
    Device* copyLocked(const Device* device);
    // The conference playback on the conference stream's start and stop.
    void startConferencePlayback();
    void pauseConferencePlayback();
};
