#pragma once
// The session of the device with one receiver: the command channel with its
// log-in and keep-alive, the streams opened on it, and the HID and media
// channels of a logged-in session.
//
// A Client is an active object on the shared event loop: the public
// operations that change the session only queue an event, and one worker
// runs every handler, so all session state belongs to that worker. The
// command channel's threads only queue events too (the records of the
// receiver's Notify messages are copied into them), so they never wait for
// the worker.
//
// Threads that call out: every Client::Listener callback runs on the worker,
// except onClientMouseEvent and onClientTouchEvent (HID channel's receive
// thread) and onClientImageThumbnailDataReady (media channel's receive
// thread). A callback may use the posting operations of the same Client, but
// must not call close(), destroy the Client, or make a waiting call on it
// (forwardImage from the worker answers -994). A touch or mouse callback must
// not send on the HID channel: a reset closes that channel under the HID
// mutex and joins the thread that runs the callback.
//
// Waits of the worker: opening the command channel, the HID and media
// channels and a stream's channels, every stream-manager call, and the joins
// of receive threads when a channel closes.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/base/event_loop.h"
#include "protocol/base/protocol_settings.h"
#include "protocol/base/sync.h"
#include "protocol/base/vxp_base.h"
#include "protocol/channels/command_channel.h"
#include "protocol/channels/data_channel.h"
#include "protocol/channels/input_channels.h"
#include "protocol/channels/login_messages.h"
#include "protocol/channels/notification_messages.h"
#include "protocol/channels/stream.h"
#include "protocol/channels/stream_manager.h"
#include "protocol/channels/stream_messages.h"

namespace VXP {

// The session passes the value through as the integer of "ReqSetRemoteView".
enum _RemoteViewState : int32_t {
    eRemoteViewStateOff = 0,
    eRemoteViewStateOn = 1,
};

inline constexpr int kClientHostSize = 256;
inline constexpr int kClientOptTextSize = 4096;
inline constexpr int kClientUserNameSize = 256;
inline constexpr int kClientErrorMessageSize = 256;
inline constexpr int kClientMethodNameSize = 64;

// Every record begins with its kind and its waiter (the loop's convention).
// Records are zero-filled before they are written, so a field that a kind
// does not set reads as 0. The Notify kinds own the record they point to; it
// is freed with the event.
struct _ClientEvent {
    int32_t kind;
    ConditionVariable* waiter;
    union {
        struct {
            int32_t id;
            char method[kClientMethodNameSize];
            int32_t code;
            char message[kClientErrorMessageSize];
        } rpc;
        struct {
            int32_t code;
        } error;
        struct {
            char host[kClientHostSize];
            uint32_t port;
        } connect;
        struct {
            ServerCapabilities capabilities;
            char opt[kClientOptTextSize];
        } capabilities;
        ServerInformations serverInformations;
        PinCodeConfig pinCodeConfig;
        struct {
            char userName[kClientUserNameSize];
            uint8_t pin[kPinCodeSize];
            int32_t pinLength;
        } logIn;
        ResultOfLogin resultOfLogin;
        ServerKeepAliveParams keepAlive;
        struct {
            StreamConfig config;
            Stream::VideoDataListener* videoListener;
            Stream::AudioDataListener* audioListener;
        } openStream;
        struct {
            int32_t requestId;
            ResultOfOpenStream result;
        } resultOfOpenStream;
        // Stream commands and the receiver's requests (which carry the peer
        // stream id in streamId), StreamReady, StreamError.
        struct {
            uint32_t streamId;
            _StreamLayoutPosition position;
            uint8_t volume;
            int32_t code;
        } stream;
        // Results of StartStream, ResumeStream and UnmuteStream.
        struct {
            int32_t requestId;
            uint32_t peerStreamId;
            int32_t result;
        } result;
        StreamLayoutChangedParams layoutChanged;
        struct {
            bool on;
        } remoteView;
        struct {
            int32_t reason;
        } kickOut;
        struct {
            char text[kForwardMessageSize];
        } message;
        struct {
            uint32_t streamId;
            _ImageFormat format;
            int32_t width;
            int32_t height;
            const char* data;
            int32_t size;
        } image;
        struct {
            uint32_t count;
        } count;
        ModeratorInformations* moderatorInformations;
        StreamInformations* streamInformations;
        struct {
            int32_t state;
        } remoteViewState;
        ReqSwapStreamLayoutPosition swap;
        struct {
            uint32_t clientId;
            uint32_t streamId;
            int32_t arg;
        } req2;
        VCDevicesParams vc;
        struct {
            uint32_t peerStreamId;
            uint32_t streamId;
            int32_t reason;
            int32_t channelType;
        } reset;
    } u;
};

class Client : private CommandChannel::Listener,
               private HIDChannel::Listener,
               private MediaChannel::Listener,
               private Stream::Listener,
               private Stream::VideoDataListener,
               private Stream::AudioDataListener,
               private EventLoop<Client, _ClientEvent> {
    friend class EventLoop<Client, _ClientEvent>;

public:
    typedef _ClientEvent _Event;

    enum State : uint32_t {
        eStateClosed = 0,
        eStateLoggedOut = 1,
        eStateLoggingIn = 2,
        eStateLoggedIn = 3,
    };

    enum _EventType : int32_t {
        eEventTypeNop = 0,
        eEventTypeRpcRequestTimeout = 1,
        eEventTypeRpcError = 2,
        eEventTypeRpcResponse = 3,
        eEventTypeReadTimeout = 4,
        eEventTypeError = 5,
        eEventTypeConnect = 6,
        eEventTypeConnected = 7,
        eEventTypeConnectFailed = 8,
        eEventTypeDisconnect = 9,
        eEventTypeDisconnected = 10,
        eEventTypeSetCapabilities = 11,
        eEventTypeUpdateServerInformations = 12,
        eEventTypeSetPinCodeConfig = 13,
        eEventTypeLogIn = 14,
        eEventTypeResultOfLogin = 15,
        eEventTypeLogOut = 16,
        eEventTypeReqKeepAlive = 17,
        eEventTypeKeepAlive = 18,
        eEventTypeOpenStream = 19,
        eEventTypeResultOfOpenStream = 20,
        eEventTypeStreamReady = 21,
        eEventTypeStreamError = 22,
        eEventTypeCloseStream = 23,
        eEventTypeStartStream = 24,
        eEventTypeResultOfStartStream = 25,
        eEventTypeStopStream = 26,
        eEventTypePauseStream = 27,
        eEventTypeResumeStream = 28,
        eEventTypeResultOfResumeStream = 29,
        eEventTypeMuteStream = 30,
        eEventTypeUnmuteStream = 31,
        eEventTypeResultOfUnmute = 32,
        eEventTypeSetStreamVolume = 33,
        eEventTypeFullScreen = 34,
        eEventTypeAutoLayout = 35,
        eEventTypeSetStreamLayoutPosition = 36,
        eEventTypeStreamLayoutChanged = 37,
        eEventTypeLocked = 38,
        eEventTypeUnlocked = 39,
        eEventTypeRemoteViewEnabled = 40,
        eEventTypeKickOut = 41,
        eEventTypeReqMuteStream = 42,
        eEventTypeReqUnmuteStream = 43,
        eEventTypeReqStartStream = 44,
        eEventTypeReqStopStream = 45,
        eEventTypeReqPauseStream = 46,
        eEventTypeReqResumeStream = 47,
        eEventTypeReqKeyFrame = 48,
        eEventTypeReqSetStreamLayoutPosition = 49,
        eEventTypeForwardMessage = 50,
        eEventTypeForwardServerMessage = 51,
        eEventTypeForwardImage = 52,
        eEventTypeNotifyRemoteViewCount = 53,
        eEventTypeRefreshModeratorInformations = 54,
        eEventTypeNotifyModeratorInformations = 55,
        eEventTypeNotifyClientLogIn = 56,
        eEventTypeNotifyClientLogOut = 57,
        eEventTypeNotifyStreamOpened = 58,
        eEventTypeNotifyStreamClosed = 59,
        eEventTypeNotifyStreamStarted = 60,
        eEventTypeNotifyStreamStopped = 61,
        eEventTypeNotifyStreamPaused = 62,
        eEventTypeNotifyStreamResumed = 63,
        eEventTypeNotifyStreamMuted = 64,
        eEventTypeNotifyStreamUnmuted = 65,
        eEventTypeNotifyStreamLayoutChanged = 66,
        eEventTypeReqSetRemoteView = 67,
        eEventTypeReqSwapStreamLayoutPosition = 68,
        eEventTypeReq2KickOut = 69,
        eEventTypeReq2StartStream = 70,
        eEventTypeReq2StopStream = 71,
        eEventTypeReq2PauseStream = 72,
        eEventTypeReq2ResumeStream = 73,
        eEventTypeReq2MuteStream = 74,
        eEventTypeReq2UnmuteStream = 75,
        eEventTypeReq2SetStreamLayoutPosition = 76,
        eEventTypeReq2KickOutAll = 77,
        eEventTypeReq2StopAll = 78,
        eEventTypeReq2MuteAll = 79,
        eEventTypeReq2UnmuteAll = 80,
        eEventTypeVCAvailable = 81,
        eEventTypeVCUnavailable = 82,
        eEventTypeChannelReset = 83,
        eEventTypeCount = 84,
    };

    // The controller's side of a session. Every callback gets the reporting
    // Client first; records passed by pointer are valid only during the call.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onClientWillConnectTo(Client* client, const char* host, uint16_t port) = 0;
        virtual void onClientConnectionFailed(Client* client, int code) = 0;
        virtual void onClientConnected(Client* client) = 0;
        virtual void onClientWillDisconnect(Client* client) = 0;
        // May come twice for one session.
        virtual void onClientDisconnected(Client* client) = 0;
        virtual void onClientSetCapabilities(Client* client, const ServerCapabilities* capabilities,
                                             const char* opt) = 0;
        virtual void onClientUpdateServerInformations(Client* client, const ServerInformations* informations) = 0;
        virtual void onClientSetPinCodeConfig(Client* client, const PinCodeConfig* config) = 0;
        virtual void onClientLoginFailed(Client* client, int code) = 0;
        virtual void onClientLoggedIn(Client* client) = 0;
        virtual void onClientLoggedOut(Client* client) = 0;
        virtual void onClientOpenStreamFailed(Client* client, uint32_t streamId, _StreamType type, int code) = 0;
        virtual void onClientStreamOpened(Client* client, Stream* stream) = 0;
        virtual void onClientStreamWillBeClosed(Client* client, uint32_t streamId) = 0;
        virtual void onClientStreamClosed(Client* client, uint32_t streamId) = 0;
        virtual void onClientStartStreamFailed(Client* client, uint32_t streamId, int code) = 0;
        virtual void onClientStreamStarted(Client* client, uint32_t streamId) = 0;
        virtual void onClientStreamStopped(Client* client, uint32_t streamId) = 0;
        virtual void onClientStreamPaused(Client* client, uint32_t streamId) = 0;
        virtual void onClientResumeStreamFailed(Client* client, uint32_t streamId, int code) = 0;
        virtual void onClientStreamResumed(Client* client, uint32_t streamId) = 0;
        virtual void onClientStreamMuted(Client* client, uint32_t streamId) = 0;
        virtual void onClientUnmuteStreamFailed(Client* client, uint32_t streamId, int code) = 0;
        virtual void onClientUnmuteStream(Client* client, uint32_t streamId) = 0;
        virtual void onClientStreamUnmuted(Client* client, uint32_t streamId) = 0;
        virtual void onClientStreamVolumeChanged(Client* client, uint32_t streamId, uint8_t volume) = 0;
        virtual void onClientStreamLayoutChanged(Client* client, uint32_t streamId, _StreamLayoutPosition position,
                                                 const StreamLayoutRect* rect, int numOfProjectings,
                                                 int fpsMaximum) = 0;
        virtual void onClientLocked(Client* client) = 0;
        virtual void onClientUnlocked(Client* client) = 0;
        virtual void onClientRemoteViewEnabled(Client* client, bool on) = 0;
        virtual void onClientKickOut(Client* client, int reason) = 0;
        // HID channel's receive thread.
        virtual void onClientMouseEvent(Client* client, const MouseEvent* event) = 0;
        virtual void onClientTouchEvent(Client* client, const TouchEvent* event) = 0;
        virtual void onClientError(Client* client, int code) = 0;
        virtual void onClientCommandError(Client* client, int code) = 0;
        // Media channel's receive thread.
        virtual void onClientImageThumbnailDataReady(Client* client, uint32_t clientId, uint32_t streamId,
                                                     _ImageFormat format, int width, int height, const char* data,
                                                     int size) = 0;
        virtual void onClientNotifyRemoteViewCount(Client* client, uint32_t count) = 0;
        virtual void onClientNotifyModeratorInformations(Client* client, ModeratorInformations* informations) = 0;
        virtual void onClientNotifyClientLogIn(Client* client, StreamInformations* info) = 0;
        virtual void onClientNotifyClientLogOut(Client* client, StreamInformations* info) = 0;
        virtual void onClientNotifyStreamOpened(Client* client, StreamInformations* info) = 0;
        virtual void onClientNotifyStreamClosed(Client* client, StreamInformations* info) = 0;
        virtual void onClientNotifyStreamStarted(Client* client, StreamInformations* info) = 0;
        virtual void onClientNotifyStreamStopped(Client* client, StreamInformations* info) = 0;
        virtual void onClientNotifyStreamPaused(Client* client, StreamInformations* info) = 0;
        virtual void onClientNotifyStreamResumed(Client* client, StreamInformations* info) = 0;
        virtual void onClientNotifyStreamMuted(Client* client, StreamInformations* info) = 0;
        virtual void onClientNotifyStreamUnmuted(Client* client, StreamInformations* info) = 0;
        virtual void onClientNotifyStreamLayoutChanged(Client* client, StreamInformations* info) = 0;
        virtual void onClientForwardMessage(Client* client, const char* text) = 0;
        virtual void onClientVCAvailable(Client* client, bool uvc, bool uac, bool speaker, bool occupy) = 0;
        virtual void onClientVCUnavailable(Client* client) = 0;
    };

    // Application types that the session's rules test (CentralStore "APP_TYPE").
    static constexpr int32_t kAppTypeButtonClient = 3;  // this device
    static constexpr int32_t kAppTypeModeratorClient = 4;
    // A receiver port the session never connects to.
    static constexpr uint16_t kRefusedPort = 20324;
    static constexpr int kRefusedPortError = -4898;
    static constexpr uint32_t kNoId = 0xFFFFFFFFu;
    static constexpr int kMaxForwardMessageLength = kForwardMessageSize - 1;
    static constexpr int kMaxForwardImageSize = 0x1FFF00;

    // Time limits of the session, in milliseconds. Process-wide; tests
    // shorten them. The worker's timer itself runs about once a second.
    static constexpr uint32_t kDefaultKeepAliveIntervalMs = 10000;
    static constexpr uint32_t kDefaultDeviceKeepAliveIntervalMs = 3000;  // application type 3
    static constexpr uint32_t kDefaultDataKeepAliveIntervalMs = 59999;   // due once more has passed
    static constexpr uint32_t kDefaultLoggedInReadLimitMs = 30000;
    static constexpr uint32_t kDefaultDeviceLoggedInReadLimitMs = 9000;  // application type 3
    static constexpr uint32_t kDefaultLoggedOutReadLimitMs = 180000;
    static constexpr uint32_t kDefaultAttachTimeoutMs = 15000;
    static std::atomic<uint32_t> sKeepAliveIntervalMs;
    static std::atomic<uint32_t> sDeviceKeepAliveIntervalMs;
    static std::atomic<uint32_t> sDataKeepAliveIntervalMs;
    static std::atomic<uint32_t> sLoggedInReadLimitMs;
    static std::atomic<uint32_t> sDeviceLoggedInReadLimitMs;
    static std::atomic<uint32_t> sLoggedOutReadLimitMs;
    static std::atomic<uint32_t> sAttachTimeoutMs;
    static void ResetTimeouts();

    Client();
    // Closes the session.
    ~Client() override;

private:
    // CommandChannel::Listener: the command channel's receive and request
    // checker threads; each only queues an event.
    void onCommandChannelRpcRequestTimeout(CommandChannel* channel, int id, const char* method) override;
    void onCommandChannelRpcError(CommandChannel* channel, int id, const char* method, int code,
                                  const char* message) override;
    void onCommandChannelRpcResponse(CommandChannel* channel, int id, const char* method,
                                     JsonMessage* message) override;
    void onCommandChannelReadTimeout(CommandChannel* channel) override;
    void onCommandChannelError(CommandChannel* channel, int code) override;
    void onCommandChannelHandshakeFailed(CommandChannel* channel, int code) override;
    void onCommandChannelHandshakeDone(CommandChannel* channel) override;
    void onCommandChannelConnectionFailed(CommandChannel* channel, int code) override;
    void onCommandChannelConnected(CommandChannel* channel) override;
    void onCommandChannelDisconnected(CommandChannel* channel) override;
    void onCommandChannelSetCapabilities(CommandChannel* channel, const ServerCapabilities* capabilities,
                                         const char* text) override;
    void onCommandChannelUpdateServerInformations(CommandChannel* channel,
                                                  const ServerInformations* informations) override;
    void onCommandChannelSetPinCodeConfig(CommandChannel* channel, const PinCodeConfig* config) override;
    void onCommandChannelResultOfLogin(CommandChannel* channel, const ResultOfLogin* result) override;
    void onCommandChannelResultOfOpenStream(CommandChannel* channel, int id, const ResultOfOpenStream* result) override;
    void onCommandChannelResultOfStartStream(CommandChannel* channel, int id,
                                             const ResultOfStartStream* result) override;
    void onCommandChannelResultOfResumeStream(CommandChannel* channel, int id,
                                              const ResultOfResumeStream* result) override;
    void onCommandChannelResultOfUnmute(CommandChannel* channel, int id, unsigned streamId, int result) override;
    void onCommandChannelStreamLayoutChanged(CommandChannel* channel, const StreamLayoutChangedParams* params) override;
    void onCommandChannelKeepAlive(CommandChannel* channel, const ServerKeepAliveParams* params) override;
    void onCommandChannelStreamReady(CommandChannel* channel, unsigned streamId) override;
    void onCommandChannelStreamError(CommandChannel* channel, unsigned streamId, int error) override;
    void onCommandChannelLock(CommandChannel* channel) override;
    void onCommandChannelUnlock(CommandChannel* channel) override;
    void onCommandChannelSetRemoteViewEnable(CommandChannel* channel, bool enable) override;
    void onCommandChannelKickOut(CommandChannel* channel, int reason) override;
    void onCommandChannelReqMuteStream(CommandChannel* channel, unsigned streamId) override;
    void onCommandChannelReqUnmuteStream(CommandChannel* channel, unsigned streamId) override;
    void onCommandChannelReqStartStream(CommandChannel* channel, unsigned streamId,
                                        _StreamLayoutPosition position) override;
    void onCommandChannelReqStopStream(CommandChannel* channel, unsigned streamId) override;
    void onCommandChannelReqPauseStream(CommandChannel* channel, unsigned streamId) override;
    void onCommandChannelReqResumeStream(CommandChannel* channel, unsigned streamId) override;
    void onCommandChannelReqKeyFrame(CommandChannel* channel, unsigned streamId) override;
    void onCommandChannelReqSetStreamLayoutPosition(CommandChannel* channel, unsigned streamId,
                                                    _StreamLayoutPosition position) override;
    void onCommandChannelNotifyRemoteViewCount(CommandChannel* channel, unsigned count) override;
    void onCommandChannelNotifyModeratorInformations(CommandChannel* channel,
                                                     ModeratorInformations* informations) override;
    void onCommandChannelNotifyClientLogIn(CommandChannel* channel, StreamInformations* info) override;
    void onCommandChannelNotifyClientLogOut(CommandChannel* channel, StreamInformations* info) override;
    void onCommandChannelNotifyStreamOpened(CommandChannel* channel, StreamInformations* info) override;
    void onCommandChannelNotifyStreamClosed(CommandChannel* channel, StreamInformations* info) override;
    void onCommandChannelNotifyStreamStarted(CommandChannel* channel, StreamInformations* info) override;
    void onCommandChannelNotifyStreamStopped(CommandChannel* channel, StreamInformations* info) override;
    void onCommandChannelNotifyStreamPaused(CommandChannel* channel, StreamInformations* info) override;
    void onCommandChannelNotifyStreamResumed(CommandChannel* channel, StreamInformations* info) override;
    void onCommandChannelNotifyStreamMuted(CommandChannel* channel, StreamInformations* info) override;
    void onCommandChannelNotifyStreamUnmuted(CommandChannel* channel, StreamInformations* info) override;
    void onCommandChannelNotifyStreamLayoutChanged(CommandChannel* channel, StreamInformations* info) override;
    void onCommandChannelForwardServerMessage(CommandChannel* channel, ForwardMessageParams* params) override;
    void onCommandChannelVCAvailable(CommandChannel* channel, VCDevicesParams* params) override;
    void onCommandChannelVCUnavailable(CommandChannel* channel) override;
    void onCommandChannelNotifyChannelReset(CommandChannel* channel, ChannelResetParams* params) override;

public:
    // Accessors act on the members directly; the owner reads the records
    // while the worker does not change them (before connecting, or from a
    // callback).
    virtual ClientCapabilities* getClientCapabilities();
    virtual void setClientCapabilitiesFeatures(uint64_t features);
    virtual void setClientCapabilitiesFlags(uint32_t flags);
    virtual ServerCapabilities* getServerCapabilities();
    virtual const char* getServerCapabilitiesOptJsonString();
    virtual ServerInformations* getServerInformations();
    virtual uint32_t peerClientId();
    virtual State state();
    // Any thread; null stores the empty text.
    virtual void setUid(const char* uid);
    // A copy: the uid may be replaced from another thread meanwhile.
    virtual std::string uid();
    virtual void setUserClientId(uint32_t id);
    virtual uint32_t userClientId();
    virtual void setUserData(void* data);
    virtual void* userData();
    virtual void enableTouchBack();
    virtual void disableTouchBack();
    virtual bool isTouchBackEnabled();
    // Mouse and touch records of the receiver held back because touch-back
    // was off or the screen did not play (diagnostics). Counted after the
    // decision, so once the count is seen the flags may change.
    uint32_t heldBackInputEvents() const { return mHeldBackInputEvents.load(); }
    virtual bool isReqLogin();
    virtual PinCodeConfig pinCodeConfig();
    // A length below 1 is ignored; otherwise the first length bytes are kept
    // (NUL-terminated) until close().
    virtual void setRootCert(const char* text, int length);
    virtual void setClientCert(const char* text, int length);
    virtual void setClientKey(const char* text, int length);
    virtual void setClientKeyPassphrase(const char* text, int length);
    virtual void setVerifyServerCert(bool verify);

    // 0, -998 for a null argument, -994 when open, -993 when the worker
    // cannot start.
    virtual int open(Listener* listener, StreamManager* streamManager);
    // Stops the worker and ends the session without callbacks. Never from a
    // callback of this Client.
    virtual void close();

    // The posting operations: -997 when the worker is not running, else 0
    // once queued (or the argument check's -998); outcomes come as callbacks.
    virtual int connect(const char* host, uint16_t port);
    virtual int disconnect();
    virtual int logIn(const char* userName, const uint8_t* pin, int length);
    virtual int logOut();
    virtual int openStream(_StreamType type, const char* name, int width, int height, _VideoCodec videoCodec,
                           int sampleRate, int numOfChannels, int bitsPerChannel, int framesPerChunk,
                           _AudioCodec audioCodec, _StreamLayoutPosition position,
                           Stream::VideoDataListener* videoDataListener, Stream::AudioDataListener* audioDataListener);
    virtual int closeStream(uint32_t streamId);
    virtual int startStream(uint32_t streamId, _StreamLayoutPosition position);
    virtual int stopStream(uint32_t streamId);
    virtual int pauseStream(uint32_t streamId);
    virtual int resumeStream(uint32_t streamId, _StreamLayoutPosition position);
    virtual int reqKeyFrame(uint32_t peerStreamId);
    virtual int mute(uint32_t streamId);
    virtual int unmute(uint32_t streamId);
    virtual int setStreamVolume(uint32_t streamId, uint8_t volume);
    virtual int fullScreen(uint32_t streamId);
    virtual int autoLayout(uint32_t streamId);
    virtual int setStreamLayoutPosition(uint32_t streamId, _StreamLayoutPosition position);
    // Direct, on the caller's thread: -989 during a HID reset, -998 without a
    // HID channel, else the channel's result.
    virtual int sendMouseEvent(const MouseEvent* event);
    virtual int sendRemoteTouchEvent(const TouchEvent* event);
    // text: exactly one JSON value of 1 to 1023 characters, sent unchanged.
    virtual int forwardMessage(const char* text);
    virtual bool hasForwardImage();
    // Waits until the worker has handed the image to the media channel: 0,
    // -995 without a media channel, -998 for bad data, -989 during a media
    // reset, -994 on this Client's worker, or the posting failure.
    virtual int forwardImage(uint32_t streamId, _ImageFormat format, int width, int height, const char* data,
                             int size);
    virtual int refreshModeratorInformations();
    virtual int reqSetRemoteView(_RemoteViewState state);
    virtual int reqSwapStreamLayoutPosition(uint32_t fromClientId, uint32_t fromStreamId, uint32_t toClientId,
                                            uint32_t toStreamId);
    virtual int req2KickOut(uint32_t clientId, int reason);
    virtual int req2StartStream(uint32_t streamId, _StreamLayoutPosition position);
    virtual int req2StopStream(uint32_t streamId);
    virtual int req2PauseStream(uint32_t streamId);
    virtual int req2ResumeStream(uint32_t streamId);
    virtual int req2MuteStream(uint32_t clientId, uint32_t streamId);
    virtual int req2UnmuteStream(uint32_t clientId, uint32_t streamId);
    // A position outside 1 to 14 is sent as 1.
    virtual int req2SetStreamLayoutPosition(uint32_t clientId, uint32_t streamId, _StreamLayoutPosition position);
    virtual int req2KickOutAll(int reason);
    virtual int req2StopAll();
    virtual int req2MuteAll();
    virtual int req2UnmuteAll();
    virtual int resetChannel(uint32_t streamId, _ChannelType type, int reason);
    // Handled like the receiver's "KickOut".
    virtual int kickOut(int reason);

protected:
    // Worker only.
    virtual int reg(int32_t requestId, uint32_t streamId);
    virtual uint32_t unreg(int32_t requestId);
    virtual int addStream(uint32_t streamId, uint32_t peerStreamId, Stream* stream);
    virtual Stream* removeStream(uint32_t streamId);
    virtual int openHIDChannel();
    virtual void closeHIDChannel();
    virtual int openMediaChannel();
    virtual void closeMediaChannel();
    virtual void closeAllStreams();
    virtual void cancelAllOpeningStreams();
    virtual void closeAllOpenedStreams();
    virtual void closeAllStreamsAndChannels();

private:
    // HIDChannel::Listener: receive thread, or the worker while it opens.
    void onHIDChannelHandshakeFailed(HIDChannel* channel, int status) override;
    void onHIDChannelHandshakeDone(HIDChannel* channel) override;
    void onHIDChannelConnectionFailed(HIDChannel* channel, int status) override;
    void onHIDChannelConnected(HIDChannel* channel) override;
    void onHIDChannelDisconnected(HIDChannel* channel) override;
    void onHIDChannelDataReady(HIDChannel* channel, u64_t T, const char* data, int len) override;
    void onHIDChannelMouseEvent(HIDChannel* channel, const MouseEvent* event) override;
    void onHIDChannelTouchEvent(HIDChannel* channel, const TouchEvent* event) override;
    void onHIDChannelDataEnded(HIDChannel* channel) override;
    void onHIDChannelReadTimeout(HIDChannel* channel) override;
    void onHIDChannelError(HIDChannel* channel, int status) override;
    // MediaChannel::Listener.
    void onMediaChannelHandshakeFailed(MediaChannel* channel, int status) override;
    void onMediaChannelHandshakeDone(MediaChannel* channel) override;
    void onMediaChannelConnectionFailed(MediaChannel* channel, int status) override;
    void onMediaChannelConnected(MediaChannel* channel) override;
    void onMediaChannelDisconnected(MediaChannel* channel) override;
    void onMediaChannelDataReady(MediaChannel* channel, u32_t clientId, u32_t streamId, _ImageFormat format,
                                 int width, int height, const char* data, int len) override;
    void onMediaChannelDataEnded(MediaChannel* channel) override;
    void onMediaChannelReadTimeout(MediaChannel* channel) override;
    void onMediaChannelError(MediaChannel* channel, int status) override;
    // Stream::Listener.
    void onStreamError(Stream* stream, int status) override;
    // Stream::VideoDataListener: the stand-in for streams opened without one.
    void onStreamHandleVideoConnectionFailed(Stream* stream, int status) override;
    void onStreamHandleVideoConfigChanged(Stream* stream, _VideoCodec codec, int width, int height) override;
    void onStreamHandleVideoData(Stream* stream, u64_t T, bool keyFrame, const char* data, int len) override;
    void onStreamHandleVideoDataEnded(Stream* stream) override;
    void onStreamHandleVideoDataTimeout(Stream* stream) override;
    void onStreamHandleVideoDataError(Stream* stream, int status) override;
    void onStreamHandleVideoDataAckReady(Stream* stream, u32_t serial) override;
    void onStreamHandleVideoDataAckTimeout(Stream* stream, u32_t serial) override;
    // Stream::AudioDataListener.
    void onStreamHandleAudioConnectionFailed(Stream* stream, int status) override;
    void onStreamHandleAudioData(Stream* stream, u64_t T, const void* data, int len) override;
    void onStreamHandleAudioDataEnded(Stream* stream) override;
    void onStreamHandleAudioDataTimeout(Stream* stream) override;
    void onStreamHandleAudioDataError(Stream* stream, int status) override;

    // Handlers, one per event kind (worker).
    void eventHandlerNop(_Event* event);
    void eventHandlerRpcRequestTimeout(_Event* event);
    void eventHandlerRpcError(_Event* event);
    void eventHandlerRpcResponse(_Event* event);
    void eventHandlerReadTimeout(_Event* event);
    void eventHandlerError(_Event* event);
    void eventHandlerConnect(_Event* event);
    void eventHandlerConnected(_Event* event);
    void eventHandlerConnectFailed(_Event* event);
    void eventHandlerDisconnect(_Event* event);
    void eventHandlerDisconnected(_Event* event);
    void eventHandlerSetCapabilities(_Event* event);
    void eventHandlerUpdateServerInformations(_Event* event);
    void eventHandlerSetPinCodeConfig(_Event* event);
    void eventHandlerLogIn(_Event* event);
    void eventHandlerResultOfLogin(_Event* event);
    void eventHandlerLogOut(_Event* event);
    void eventHandlerReqKeepAlive(_Event* event);
    void eventHandlerKeepAlive(_Event* event);
    void eventHandlerOpenStream(_Event* event);
    void eventHandlerResultOfOpenStream(_Event* event);
    void eventHandlerStreamReady(_Event* event);
    void eventHandlerStreamError(_Event* event);
    void eventHandlerCloseStream(_Event* event);
    void eventHandlerStartStream(_Event* event);
    void eventHandlerResultOfStartStream(_Event* event);
    void eventHandlerStopStream(_Event* event);
    void eventHandlerPauseStream(_Event* event);
    void eventHandlerResumeStream(_Event* event);
    void eventHandlerResultOfResumeStream(_Event* event);
    void eventHandlerMuteStream(_Event* event);
    void eventHandlerUnmuteStream(_Event* event);
    void eventHandlerResultOfUnmute(_Event* event);
    void eventHandlerSetStreamVolume(_Event* event);
    void eventHandlerFullScreen(_Event* event);
    void eventHandlerAutoLayout(_Event* event);
    void eventHandlerSetStreamLayoutPosition(_Event* event);
    void eventHandlerStreamLayoutChanged(_Event* event);
    void eventHandlerLocked(_Event* event);
    void eventHandlerUnlocked(_Event* event);
    void eventHandlerRemoteViewEnabled(_Event* event);
    void eventHandlerKickOut(_Event* event);
    void eventHandlerReqMuteStream(_Event* event);
    void eventHandlerReqUnmuteStream(_Event* event);
    void eventHandlerReqStartStream(_Event* event);
    void eventHandlerReqStopStream(_Event* event);
    void eventHandlerReqPauseStream(_Event* event);
    void eventHandlerReqResumeStream(_Event* event);
    void eventHandlerReqKeyFrame(_Event* event);
    void eventHandlerReqSetStreamLayoutPosition(_Event* event);
    void eventHandlerForwardMessage(_Event* event);
    void eventHandlerForwardServerMessage(_Event* event);
    void eventHandlerForwardImage(_Event* event);
    void eventHandlerNotifyRemoteViewCount(_Event* event);
    void eventHandlerRefreshModeratorInformations(_Event* event);
    void eventHandlerNotifyModeratorInformations(_Event* event);
    void eventHandlerNotifyClientLogIn(_Event* event);
    void eventHandlerNotifyClientLogOut(_Event* event);
    void eventHandlerNotifyStreamOpened(_Event* event);
    void eventHandlerNotifyStreamClosed(_Event* event);
    void eventHandlerNotifyStreamStarted(_Event* event);
    void eventHandlerNotifyStreamStopped(_Event* event);
    void eventHandlerNotifyStreamPaused(_Event* event);
    void eventHandlerNotifyStreamResumed(_Event* event);
    void eventHandlerNotifyStreamMuted(_Event* event);
    void eventHandlerNotifyStreamUnmuted(_Event* event);
    void eventHandlerNotifyStreamLayoutChanged(_Event* event);
    void eventHandlerReqSetRemoteView(_Event* event);
    void eventHandlerReqSwapStreamLayoutPosition(_Event* event);
    void eventHandlerReq2KickOut(_Event* event);
    void eventHandlerReq2StartStream(_Event* event);
    void eventHandlerReq2StopStream(_Event* event);
    void eventHandlerReq2PauseStream(_Event* event);
    void eventHandlerReq2ResumeStream(_Event* event);
    void eventHandlerReq2MuteStream(_Event* event);
    void eventHandlerReq2UnmuteStream(_Event* event);
    void eventHandlerReq2SetStreamLayoutPosition(_Event* event);
    void eventHandlerReq2KickOutAll(_Event* event);
    void eventHandlerReq2StopAll(_Event* event);
    void eventHandlerReq2MuteAll(_Event* event);
    void eventHandlerReq2UnmuteAll(_Event* event);
    void eventHandlerVCAvailable(_Event* event);
    void eventHandlerVCUnavailable(_Event* event);
    void eventHandlerChannelReset(_Event* event);

    // A pending "OpenStream" with the data listeners given for its stream.
    struct OpeningStream {
        Stream* stream;
        Stream::VideoDataListener* videoListener;
        Stream::AudioDataListener* audioListener;
    };

    static _Event* NewEvent(int32_t kind);
    static void ClearEvent(_Event* event, int32_t kind);
    // Queues a new event whose payload `fill` writes; -997 when not running.
    template <class F>
    int postNew(int32_t kind, F fill);
    int postKind(int32_t kind);
    int postStreamCommand(int32_t kind, uint32_t streamId, _StreamLayoutPosition position);
    int postNotify(int32_t kind, const StreamInformations* info);
    bool onWorker() const;
    // One log line that names the session: "Client #<user client id>: ".
    void clientLog(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    Listener* listener() const { return mListener.load(); }

    void closeLocked();
    void freeTlsTexts();
    static void StoreText(char** slot, const char* text, int length);

    // Session (client_connection.cpp).
    int sendText(int length, const char* text);
    int sendText(const char* text);
    void teardown(int code);
    void endConnection();
    // The one way the command channel goes: closed, deleted, its TLS texts
    // released.
    void dropCommandChannel();
    void dataKeepAlive();
    bool deviceClient() const { return mAppType == kAppTypeButtonClient; }
    static const char* StateText(uint32_t state);

    // Streams (client_streams.cpp).
    uint32_t resolveStreamId(uint32_t streamId);
    Stream* findStream(uint32_t streamId);
    // Registers, records and sends one of the three stream requests.
    template <class Build, class Fail>
    void sendStreamRequest(MethodId method, uint32_t streamId, Build build, Fail fail);
    // Start, resume and unmute: one request each, then its result.
    struct StreamCommand;
    static const StreamCommand kStartCommand;
    static const StreamCommand kResumeCommand;
    static const StreamCommand kUnmuteCommand;
    template <class Params, class Fill>
    void requestStreamCommand(const StreamCommand& command, _Event* event, Fill fill);
    template <class Undo>
    void handleStreamResult(const StreamCommand& command, _Event* event, Undo undo);
    // Tells the peer of a local step on the event's stream; false when the
    // stream is gone or the send failed (the session is then torn down).
    template <class Params, class Prepare>
    bool notifyStream(_Event* event, uint32_t* streamId, Prepare prepare);
    // Stop and pause: the screen no longer plays, the manager halts the stream.
    template <class Params>
    void haltStream(_Event* event, int (StreamManager::*halt)(uint32_t streamId),
                    void (Listener::*done)(Client* client, uint32_t streamId));
    // Sends a stream notification when a channel exists: 0 or the failure.
    int sendIfConnected(int length, const char* text);
    void checkWaitingStreams();
    void endAllStreamsSilently();
    void dataChannelFailed(const char* name, _ChannelType type, int status);
    void streamChannelFailed(const char* name, Stream* stream, _ChannelType type, int status);

    // Requests and notifications (client_requests.cpp).
    uint32_t streamIdOfPeer(uint32_t peerStreamId);
    void runStreamCommandInline(int32_t kind, uint32_t peerStreamId, _StreamLayoutPosition position);
    void reportNotification(_Event* event, const char* name,
                            void (Listener::*callback)(Client*, StreamInformations*));
    void sendModeratorMessage(const char* name, int length, const char* text);

    std::atomic<Listener*> mListener;
    StreamManager* mStreamManager;
    char mHost[kClientHostSize];
    uint32_t mPort;
    std::mutex mUidLock;
    std::string mUid;
    std::atomic<uint32_t> mUserClientId;
    std::atomic<void*> mUserData;
    std::atomic<uint32_t> mPeerClientId;
    char* mRootCert;
    char* mClientCert;
    char* mClientKey;
    char* mClientKeyPassphrase;
    bool mVerifyServerCert;
    ClientCapabilities mClientCapabilities;
    ServerCapabilities mServerCapabilities;
    char mServerCapabilitiesOpt[kClientOptTextSize];
    ClientInformations mClientInformations;
    ServerInformations mServerInformations;
    PinCodeConfig mPinCodeConfig;
    uint8_t mLoginSecret[kPinCodeSize];
    int32_t mLoginSecretLength;
    std::atomic<bool> mReqLogin;
    LogInParams mLogInParams;
    uint64_t mReceiverNonce;
    uint64_t mReceiverTimestamp;
    uint8_t mChannelKey[kGeneratedKeySize];
    ClientKeepAliveParams mClientKeepAlive;
    ServerKeepAliveParams mServerKeepAlive;
    std::atomic<bool> mDisconnectRequested;
    bool mKickedOut;
    std::atomic<uint32_t> mState;
    int32_t mAppType;
    std::unique_ptr<CommandChannel> mCommandChannel;
    // The TLS texts the command channel refers to stay alive with it.
    std::shared_ptr<const ProtocolSettings> mChannelSettings;
    // A tick of 0 is a time like any other: whether one was taken is kept
    // apart.
    uint32_t mLKAT;
    uint32_t mLRKAT;
    bool mKeepAliveSent;
    uint32_t mDataKeepAliveTime;
    bool mDataKeepAliveSent;

    std::map<int32_t, OpeningStream> mOpeningStreams;
    std::map<int32_t, uint32_t> mRequests;
    std::map<uint32_t, uint32_t> mWaitingStreams;
    std::map<uint32_t, Stream*> mStreams;
    std::map<uint32_t, uint32_t> mPeerStreams;
    std::atomic<bool> mTouchBack;
    std::atomic<bool> mScreenPlaying;
    std::atomic<uint32_t> mHeldBackInputEvents{0};
    uint64_t mClientHIDNonce;
    uint64_t mReceiverHIDNonce;
    std::mutex mHIDLock;
    std::unique_ptr<HIDChannel> mHIDChannel;
    std::atomic<bool> mHIDReady;
    uint64_t mClientMediaNonce;
    uint64_t mReceiverMediaNonce;
    std::mutex mMediaLock;
    std::unique_ptr<MediaChannel> mMediaChannel;
    // Whether mMediaChannel is set, readable without the media mutex, which
    // the worker holds across a blocking open or close.
    std::atomic<bool> mMediaChannelOpen;
    std::atomic<bool> mMediaReady;

    std::recursive_mutex mLifeLock;  // open against close

protected:
    int startEventLoop() override;
    void stopEventLoop() override;
    void releaseEvent(_Event* event) override;
    int post(_Event* event) override;
    void initEventTable() override;
    void eventLoopTask() override;
    void eventLoopTimeout(uint32_t now) override;
    void processEvent(_Event* event) override;
};

template <class F>
int Client::postNew(int32_t kind, F fill) {
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    _Event* event = NewEvent(kind);
    if (event == nullptr) return eErrorCodeNoMem;
    fill(event);
    return postOnly(event);
}

}  // namespace VXP
