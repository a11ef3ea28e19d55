#pragma once
// The control connection of a session with one receiver: a TLS connection
// with the command handshake, framed JSON messages, a registry of the
// requests sent (to match answers and report overdue ones) and one listener
// call per message received. The channel never answers the receiver itself.
//
// Threads: the owner calls open, close and the handshake-extension getters;
// send, regRequest and unregRequest may come from any thread. Incoming
// messages are reported on the connection's receive thread, request
// time-outs on the request checker thread. close holds the send mutex while
// it joins both, so a callback must not wait for the thread that closes the
// channel; a close called from a callback is refused (and only stops the
// receive thread), and a send waiting for the mutex gives up with -997 once
// close has begun, so a callback in flight never holds close up.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/base/sync.h"
#include "protocol/base/vxp_base.h"
#include "protocol/channels/command_packet_handler.h"
#include "protocol/channels/data_channel.h"
#include "protocol/channels/json_message.h"
#include "protocol/channels/login_messages.h"
#include "protocol/channels/notification_messages.h"
#include "protocol/channels/stream_messages.h"
#include "protocol/channels/tcp_client.h"

namespace VXP {

class CommandChannel : public Channel,
                       private CommandPacketHandler::Listener,
                       private TCPClient::Listener {
public:
    // Every callback gets the reporting channel first. Records handed over
    // live on the reporting thread and are valid only during the call.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onCommandChannelRpcRequestTimeout(CommandChannel* channel, int id, const char* method) = 0;
        // message: as received (may be null).
        virtual void onCommandChannelRpcError(CommandChannel* channel, int id, const char* method, int code,
                                              const char* message) = 0;
        virtual void onCommandChannelRpcResponse(CommandChannel* channel, int id, const char* method,
                                                 JsonMessage* message) = 0;
        virtual void onCommandChannelReadTimeout(CommandChannel* channel) = 0;
        virtual void onCommandChannelError(CommandChannel* channel, int code) = 0;
        virtual void onCommandChannelHandshakeFailed(CommandChannel* channel, int code) = 0;
        virtual void onCommandChannelHandshakeDone(CommandChannel* channel) = 0;
        virtual void onCommandChannelConnectionFailed(CommandChannel* channel, int code) = 0;
        virtual void onCommandChannelConnected(CommandChannel* channel) = 0;
        virtual void onCommandChannelDisconnected(CommandChannel* channel) = 0;
        virtual void onCommandChannelSetCapabilities(CommandChannel* channel, const ServerCapabilities* capabilities,
                                                     const char* text) = 0;
        virtual void onCommandChannelUpdateServerInformations(CommandChannel* channel,
                                                              const ServerInformations* informations) = 0;
        virtual void onCommandChannelSetPinCodeConfig(CommandChannel* channel, const PinCodeConfig* config) = 0;
        virtual void onCommandChannelResultOfLogin(CommandChannel* channel, const ResultOfLogin* result) = 0;
        virtual void onCommandChannelResultOfOpenStream(CommandChannel* channel, int id,
                                                        const ResultOfOpenStream* result) = 0;
        virtual void onCommandChannelResultOfStartStream(CommandChannel* channel, int id,
                                                         const ResultOfStartStream* result) = 0;
        virtual void onCommandChannelResultOfResumeStream(CommandChannel* channel, int id,
                                                          const ResultOfResumeStream* result) = 0;
        virtual void onCommandChannelResultOfUnmute(CommandChannel* channel, int id, unsigned streamId,
                                                    int result) = 0;
        virtual void onCommandChannelStreamLayoutChanged(CommandChannel* channel,
                                                         const StreamLayoutChangedParams* params) = 0;
        virtual void onCommandChannelKeepAlive(CommandChannel* channel, const ServerKeepAliveParams* params) = 0;
        virtual void onCommandChannelStreamReady(CommandChannel* channel, unsigned streamId) = 0;
        virtual void onCommandChannelStreamError(CommandChannel* channel, unsigned streamId, int error) = 0;
        virtual void onCommandChannelLock(CommandChannel* channel) = 0;
        virtual void onCommandChannelUnlock(CommandChannel* channel) = 0;
        virtual void onCommandChannelSetRemoteViewEnable(CommandChannel* channel, bool enable) = 0;
        virtual void onCommandChannelKickOut(CommandChannel* channel, int reason) = 0;
        virtual void onCommandChannelReqMuteStream(CommandChannel* channel, unsigned streamId) = 0;
        virtual void onCommandChannelReqUnmuteStream(CommandChannel* channel, unsigned streamId) = 0;
        virtual void onCommandChannelReqStartStream(CommandChannel* channel, unsigned streamId,
                                                    _StreamLayoutPosition position) = 0;
        virtual void onCommandChannelReqStopStream(CommandChannel* channel, unsigned streamId) = 0;
        virtual void onCommandChannelReqPauseStream(CommandChannel* channel, unsigned streamId) = 0;
        virtual void onCommandChannelReqResumeStream(CommandChannel* channel, unsigned streamId) = 0;
        virtual void onCommandChannelReqKeyFrame(CommandChannel* channel, unsigned streamId) = 0;
        virtual void onCommandChannelReqSetStreamLayoutPosition(CommandChannel* channel, unsigned streamId,
                                                                _StreamLayoutPosition position) = 0;
        virtual void onCommandChannelNotifyRemoteViewCount(CommandChannel* channel, unsigned count) = 0;
        virtual void onCommandChannelNotifyModeratorInformations(CommandChannel* channel,
                                                                 ModeratorInformations* informations) = 0;
        virtual void onCommandChannelNotifyClientLogIn(CommandChannel* channel, StreamInformations* info) = 0;
        virtual void onCommandChannelNotifyClientLogOut(CommandChannel* channel, StreamInformations* info) = 0;
        virtual void onCommandChannelNotifyStreamOpened(CommandChannel* channel, StreamInformations* info) = 0;
        virtual void onCommandChannelNotifyStreamClosed(CommandChannel* channel, StreamInformations* info) = 0;
        virtual void onCommandChannelNotifyStreamStarted(CommandChannel* channel, StreamInformations* info) = 0;
        virtual void onCommandChannelNotifyStreamStopped(CommandChannel* channel, StreamInformations* info) = 0;
        virtual void onCommandChannelNotifyStreamPaused(CommandChannel* channel, StreamInformations* info) = 0;
        virtual void onCommandChannelNotifyStreamResumed(CommandChannel* channel, StreamInformations* info) = 0;
        virtual void onCommandChannelNotifyStreamMuted(CommandChannel* channel, StreamInformations* info) = 0;
        virtual void onCommandChannelNotifyStreamUnmuted(CommandChannel* channel, StreamInformations* info) = 0;
        virtual void onCommandChannelNotifyStreamLayoutChanged(CommandChannel* channel,
                                                               StreamInformations* info) = 0;
        virtual void onCommandChannelForwardServerMessage(CommandChannel* channel, ForwardMessageParams* params) = 0;
        virtual void onCommandChannelVCAvailable(CommandChannel* channel, VCDevicesParams* params) = 0;
        virtual void onCommandChannelVCUnavailable(CommandChannel* channel) = 0;
        virtual void onCommandChannelNotifyChannelReset(CommandChannel* channel, ChannelResetParams* params) = 0;
    };

    // One request waiting for its answer.
    struct RequestInfo {
        const char* method;  // the caller's text (a kMethodIdString entry), compared by content
        int32_t id;
        uint32_t tick;  // TickMillis() at registration
    };

    static constexpr int kFrameBufferSize = 16384;
    static constexpr int kReceiveBufferSize = 16384;
    static constexpr int kSendTimeoutMs = 8000;
    static constexpr int kCapabilitiesTextSize = 4096;
    static constexpr int kHandshakeExtensionSize = 6;
    static constexpr int32_t kFirstRequestId = 1;
    static constexpr int32_t kLastRequestId = 0x7FFFFFFF;

    // A request unanswered for longer than the time-out is reported by the
    // checker, which scans once per interval. Process-wide; tests shorten them.
    static constexpr int kDefaultRequestTimeoutMs = 10000;
    static constexpr int kDefaultRequestCheckIntervalMs = 1000;
    static std::atomic<int> sRequestTimeoutMs;
    static std::atomic<int> sRequestCheckIntervalMs;
    static void ResetTimeouts();

    // PEM texts (NUL-terminated, not owned, kept for every open); a null one
    // is taken from the protocol settings by the connection.
    CommandChannel(const char* rootCaPem, const char* certificatePem, const char* keyPem,
                   const char* keyPassphrase, const char* dhParamsPem, bool verifyPeer);
    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;
    ~CommandChannel() override;

    using Channel::open;
    void close() override;
    // 0 or a negative code; every failure leaves the channel closed.
    virtual int open(Listener* listener, const char* host, uint16_t port, u32_t id1, u32_t id2,
                     const ClientCapabilities* capabilities, const ClientInformations* informations);
    // One frame; the write's result, -998 for null, -997 without a connection.
    virtual int send(const char* text);
    // The identifier for the request about to be sent, or -978 when that
    // identifier is still pending. method must outlive the request.
    virtual int regRequest(const char* method);
    // The pending request's method, or null.
    virtual const char* unregRequest(int id);
    virtual u16_t getHandshakeExtensionDataFlags();
    virtual u64_t getHandshakeExtensionDataTimestamp();  // all ones without a connection
    virtual u16_t getHandshakeExtensionDataSize();
    virtual const u8* getHandshakeExtensionData();

    // Lets a test reach the end of the identifier range without sending two
    // thousand million requests. Values below 1 count as 1.
    void setNextRequestIdForTesting(int32_t id);

    // The receive path without a receiver, for the fuzz harness. attach binds
    // the listener and the frame parser as open does, with a connection that
    // never connects and no request checker; receive hands bytes to the
    // receive path as the connection's thread does and returns what the
    // connection is told: the count consumed, or the code that ends it (feed
    // nothing more then). close() undoes the attach, from the same thread.
    int attachForTesting(Listener* listener);
    int receiveForTesting(const char* data, int len);

protected:
    // Handlers shared by several methods tell them apart by the id.
    typedef void (CommandChannel::*MethodHandler)(JsonMessage* message, MethodId id);

    virtual void initMethodTable();
    virtual int startRequestChecker();
    virtual void stopRequestChecker();
    virtual void requestCheckerTask();
    virtual void handleRequest(JsonMessage* message);
    virtual void handleResponse(JsonMessage* message);
    virtual void handleNotification(JsonMessage* message);
    virtual void handleError(JsonMessage* message);

    void onPacketHandlerProcessTextData(CommandPacketHandler* handler, const char* text, int len) override;
    void onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler* handler, int size, u8** buffer) override;
    void onPacketHandlerProcessBinaryData(CommandPacketHandler* handler, const u8* data, int len) override;
    void onPacketHandlerError(CommandPacketHandler* handler, int code) override;
    void onPacketHandlerReadyToSend(const char* data, int len, int* sent) override;
    void onTCPClientDataReady(TCPClient* client, const char* data, int len, int* consumed) override;
    void onTCPClientReadTimeout(TCPClient* client) override;
    void onTCPClientError(TCPClient* client, int code) override;

private:
    // Method handlers, one per received method.
    void methodHandlerNop(JsonMessage* m, MethodId id);
    void methodHandlerReceiverOnly(JsonMessage* m, MethodId id);
    void methodHandlerSetCapabilities(JsonMessage* m, MethodId id);
    void methodHandlerUpdateServerInformations(JsonMessage* m, MethodId id);
    void methodHandlerSetPinCodeConfig(JsonMessage* m, MethodId id);
    void methodHandlerKeepAlive(JsonMessage* m, MethodId id);
    void methodHandlerStreamLayoutChanged(JsonMessage* m, MethodId id);
    void methodHandlerStreamReady(JsonMessage* m, MethodId id);
    void methodHandlerStreamError(JsonMessage* m, MethodId id);
    void methodHandlerReqStreamId(JsonMessage* m, MethodId id);
    void methodHandlerReqStreamIdAndPosition(JsonMessage* m, MethodId id);
    void methodHandlerWithoutParams(JsonMessage* m, MethodId id);
    void methodHandlerSetRemoteViewEnable(JsonMessage* m, MethodId id);
    void methodHandlerKickOut(JsonMessage* m, MethodId id);
    void methodHandlerNotifyRemoteViewCount(JsonMessage* m, MethodId id);
    void methodHandlerForwardServerMessage(JsonMessage* m, MethodId id);
    void methodHandlerVCAvailable(JsonMessage* m, MethodId id);
    void methodHandlerNotifyChannelReset(JsonMessage* m, MethodId id);
    void methodHandlerNotifyModeratorInformations(JsonMessage* m, MethodId id);
    void methodHandlerNotifyStreamInformations(JsonMessage* m, MethodId id);

    // Ends the receive thread and reports code: unreadable input.
    void failConnection(int code);
    // The send mutex. A sender waiting for it gives up (false) once a close
    // has begun; the owner's open and close always get it.
    enum SendLockUser { kSender, kOwner, kCloser };
    bool acquireSendLock(SendLockUser user);
    void releaseSendLock(SendLockUser user);
    bool onCallbackThread() const;

    Listener* mListener;
    const char* mRootCaPem;
    const char* mCertificatePem;
    const char* mKeyPem;
    const char* mKeyPassphrase;
    const char* mDhParamsPem;
    bool mVerifyPeer;
    TCPClient* mConnection;
    std::atomic<bool> mOpened;
    ClientCapabilities mCapabilities;
    CommandPacketHandler mPacketHandler;
    std::mutex mSendStateLock;
    std::condition_variable mSendStateChanged;
    bool mSendBusy;
    int mClosers;  // closes holding or waiting for the send mutex
    MethodHandler mMethodHandlers[eMethodIdCount];
    std::map<std::string, MethodId> mMethodNames;
    int32_t mNextRequestId;
    std::map<int32_t, RequestInfo> mRequests;
    std::mutex mRequestLock;
    ConditionVariable mCheckerWake;
    std::atomic<bool> mCheckerRunning;
    std::thread mCheckerThread;
    // Set before the receive thread starts, cleared after it is joined.
    std::atomic<std::thread::id> mReceiveThreadId;
    // Receive thread only: after an unreadable message nothing more is handled.
    bool mReceiveFailed;
};

}  // namespace VXP
