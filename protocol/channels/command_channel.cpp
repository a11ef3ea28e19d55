/*
 * Exchanges JSON commands with a peer over one TCP connection and turns what arrives into listener
 * callbacks. Outgoing text goes from send through the packet handler and back into
 * onPacketHandlerReadyToSend. Incoming bytes go from onTCPClientDataReady through the packet
 * handler to a request, notification, response or error handler. Requests are registered before
 * they are sent, and a response, an error or the checker thread removes them. The send lock guards
 * the connection pointer and the request lock the registry. close has to run outside the callback
 * threads, because it waits for them.
 */
#include "protocol/channels/command_channel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "protocol/base/logger.h"

namespace VXP {

namespace {

Logger* logger() { return Logger::SharedInstance(); }

// Lets a message without a method pass through the log and the name lookup as an empty name
// instead of a null pointer.
const char* textOf(const char* s) { return s != nullptr ? s : ""; }

// Compares the text and not the pointer, so a request may be registered with any string that
// spells the method. A null name matches nothing.
bool sameMethod(const char* a, MethodId id) { return a != nullptr && std::strcmp(a, kMethodIdString[id]) == 0; }

// An error answer must never read as success in a result record, whose
// non-negative values mean accepted.
int32_t failureCode(int32_t code) { return code < 0 ? code : static_cast<int32_t>(eErrorCodeUnknown); }

}  // namespace

// Shared by all channels. The checker reads both on each pass, so a change reaches channels that
// are already open, at the latest after the wait in progress.
std::atomic<int> CommandChannel::sRequestTimeoutMs{CommandChannel::kDefaultRequestTimeoutMs};
std::atomic<int> CommandChannel::sRequestCheckIntervalMs{CommandChannel::kDefaultRequestCheckIntervalMs};

void CommandChannel::ResetTimeouts() {
    sRequestTimeoutMs = kDefaultRequestTimeoutMs;
    sRequestCheckIntervalMs = kDefaultRequestCheckIntervalMs;
}

CommandChannel::CommandChannel(const char* rootCaPem, const char* certificatePem, const char* keyPem,
                               const char* keyPassphrase, const char* dhParamsPem, bool verifyPeer)
    : Channel(eChannelTypeCommand),
      mListener(nullptr),
      mRootCaPem(rootCaPem),
      mCertificatePem(certificatePem),
      mKeyPem(keyPem),
      mKeyPassphrase(keyPassphrase),
      mDhParamsPem(dhParamsPem),
      mVerifyPeer(verifyPeer),
      mConnection(nullptr),
      mOpened(false),
      mCapabilities(),
      mSendBusy(false),
      mClosers(0),
      mMethodHandlers(),
      mNextRequestId(kFirstRequestId),
      mCheckerRunning(false),
      mReceiveThreadId(std::thread::id()),
      mReceiveFailed(false) {
    // No thread or connection exists yet; open creates them. The method table has to be filled
    // before the first message arrives, and it does not change afterwards, so the receive path
    // reads it without a lock.
    Reset(&mCapabilities);
    initMethodTable();
}

// Destroy the channel from a thread that is not one of its callback threads: there close returns
// early and leaves the connection and the checker in place.
CommandChannel::~CommandChannel() {
    close();
    logger()->log(7, "CommandChannel %p: RELEASED.", static_cast<void*>(this));
}

void CommandChannel::initMethodTable() {
    struct Row {
        MethodId id;
        MethodHandler handler;
    };
    // The methods this side accepts, each with its handler. Several ids share one handler, which
    // is given the id and picks the listener callback by it. A new row that names a shared handler
    // also needs a case inside that handler, and the count asserted below has to follow.
    static const Row kRows[] = {
        {eMethodIdNop, &CommandChannel::methodHandlerNop},
        {eMethodIdLogIn, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdLogOut, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdByeBye, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdOpenStream, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdSetStreamName, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdCloseStream, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdStartStream, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdStopStream, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdPauseStream, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdResumeStream, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdMuteStream, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdUnmuteStream, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdFullScreen, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdAutoLayout, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdSetStreamLayoutPosition, &CommandChannel::methodHandlerReceiverOnly},
        {eMethodIdSetCapabilities, &CommandChannel::methodHandlerSetCapabilities},
        {eMethodIdUpdateServerInformations, &CommandChannel::methodHandlerUpdateServerInformations},
        {eMethodIdSetPinCodeConfig, &CommandChannel::methodHandlerSetPinCodeConfig},
        {eMethodIdKeepAlive, &CommandChannel::methodHandlerKeepAlive},
        {eMethodIdStreamLayoutChanged, &CommandChannel::methodHandlerStreamLayoutChanged},
        {eMethodIdStreamReady, &CommandChannel::methodHandlerStreamReady},
        {eMethodIdStreamError, &CommandChannel::methodHandlerStreamError},
        {eMethodIdReqMuteStream, &CommandChannel::methodHandlerReqStreamId},
        {eMethodIdReqUnmuteStream, &CommandChannel::methodHandlerReqStreamId},
        {eMethodIdReqStopStream, &CommandChannel::methodHandlerReqStreamId},
        {eMethodIdReqPauseStream, &CommandChannel::methodHandlerReqStreamId},
        {eMethodIdReqResumeStream, &CommandChannel::methodHandlerReqStreamId},
        {eMethodIdReqKeyFrame, &CommandChannel::methodHandlerReqStreamId},
        {eMethodIdReqStartStream, &CommandChannel::methodHandlerReqStreamIdAndPosition},
        {eMethodIdReqSetStreamLayoutPosition, &CommandChannel::methodHandlerReqStreamIdAndPosition},
        {eMethodIdLock, &CommandChannel::methodHandlerWithoutParams},
        {eMethodIdUnlock, &CommandChannel::methodHandlerWithoutParams},
        {eMethodIdVCUnavailable, &CommandChannel::methodHandlerWithoutParams},
        {eMethodIdSetRemoteViewEnable, &CommandChannel::methodHandlerSetRemoteViewEnable},
        {eMethodIdKickOut, &CommandChannel::methodHandlerKickOut},
        {eMethodIdNotifyRemoteViewCount, &CommandChannel::methodHandlerNotifyRemoteViewCount},
        {eMethodIdForwardServerMessage, &CommandChannel::methodHandlerForwardServerMessage},
        {eMethodIdVCAvailable, &CommandChannel::methodHandlerVCAvailable},
        {eMethodIdNotifyChannelReset, &CommandChannel::methodHandlerNotifyChannelReset},
        {eMethodIdNotifyModeratorInformations, &CommandChannel::methodHandlerNotifyModeratorInformations},
        {eMethodIdNotifyClientLogIn, &CommandChannel::methodHandlerNotifyStreamInformations},
        {eMethodIdNotifyClientLogOut, &CommandChannel::methodHandlerNotifyStreamInformations},
        {eMethodIdNotifyStreamOpened, &CommandChannel::methodHandlerNotifyStreamInformations},
        {eMethodIdNotifyStreamClosed, &CommandChannel::methodHandlerNotifyStreamInformations},
        {eMethodIdNotifyStreamStarted, &CommandChannel::methodHandlerNotifyStreamInformations},
        {eMethodIdNotifyStreamStopped, &CommandChannel::methodHandlerNotifyStreamInformations},
        {eMethodIdNotifyStreamPaused, &CommandChannel::methodHandlerNotifyStreamInformations},
        {eMethodIdNotifyStreamResumed, &CommandChannel::methodHandlerNotifyStreamInformations},
        {eMethodIdNotifyStreamMuted, &CommandChannel::methodHandlerNotifyStreamInformations},
        {eMethodIdNotifyStreamUnmuted, &CommandChannel::methodHandlerNotifyStreamInformations},
        {eMethodIdNotifyStreamLayoutChanged, &CommandChannel::methodHandlerNotifyStreamInformations},
    };
    static_assert(sizeof(kRows) / sizeof(kRows[0]) == 52, "the channel accepts 52 methods");

    // The methods only the session sends are never looked up by name; their
    // slots still hold a handler so that no entry of the table is null.
    for (int i = 0; i < eMethodIdCount; ++i) mMethodHandlers[i] = &CommandChannel::methodHandlerReceiverOnly;
    // Only the names entered here can be found by handleRequest and handleNotification. A method
    // missing from the rows is logged as unsupported even though its slot in mMethodHandlers is
    // filled.
    mMethodNames.clear();
    for (const Row& row : kRows) {
        mMethodHandlers[row.id] = row.handler;
        mMethodNames.emplace(kMethodIdString[row.id], row.id);
    }
}

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

int CommandChannel::open(Listener* listener, const char* host, uint16_t port, u32_t id1, u32_t id2,
                         const ClientCapabilities* capabilities, const ClientInformations* informations) {
    // Each step runs only if the one before it succeeded, with rc carrying the first failure to
    // the common exit at the end. Success returns from the innermost block, so whatever reaches
    // the end is a failure and gets cleaned up by close.
    void* self = static_cast<void*>(this);
    // `informations` may be null, and the extension is then sent as zeros. A refusal here or by
    // the busy check below touches no state and calls no listener, so a channel that is already
    // open goes on undisturbed.
    if (listener == nullptr || host == nullptr || capabilities == nullptr || host[0] == '\0' || port == 0)
        return eErrorCodeInvalid;
    // The listener pointer doubles as the mark that the channel is in use. It is cleared by close
    // alone, so each open needs a close before the next one.
    if (mListener != nullptr) return eErrorCodeBusy;

    mListener = listener;
    mCapabilities = *capabilities;
    mOpened = false;
    // A failure on an earlier connection would otherwise make the text handler drop every message
    // of the new one.
    mReceiveFailed = false;

    int rc = mPacketHandler.init(this, kFrameBufferSize, nullptr);
    if (rc == eErrorCodeSuccess) rc = startRequestChecker();
    if (rc == eErrorCodeSuccess) {
        u8 extension[kHandshakeExtensionSize] = {};
        if (informations != nullptr) {
            extension[0] = static_cast<u8>(informations->appType);
            // The version is laid out low byte first whatever the host's byte order: 0x020B0000
            // fills bytes 1 to 4 with 00 00 0B 02. Byte 0 holds the application type and byte 5
            // the system type.
            for (int i = 0; i < 4; ++i) extension[1 + i] = static_cast<u8>(informations->version >> (8 * i));
            extension[5] = static_cast<u8>(informations->osType);
        }
        TCPClient* connection = new (std::nothrow) TCPClient();
        if (connection == nullptr) {
            rc = eErrorCodeNoMem;
        } else {
            // send reads mConnection under this lock, so the pointer is published under it too. As
            // kOwner this call waits for the lock even while a closer is registered, and it cannot
            // be refused.
            acquireSendLock(kOwner);
            mConnection = connection;
            releaseSendLock(kOwner);
            rc = connection->initCert(mRootCaPem, mCertificatePem, mKeyPem, mKeyPassphrase, mDhParamsPem,
                                      mVerifyPeer);
            if (rc == eErrorCodeSuccess) {
                rc = connection->open(host, port, COMMAND_PREFIX, id1, id2, false, extension,
                                      kHandshakeExtensionSize);
                // A failed handshake is reported twice: here, and again as a failed connection at
                // the common exit. A certificate that does not load gives the second report alone.
                if (rc != eErrorCodeSuccess) {
                    mListener->onCommandChannelHandshakeFailed(this, rc);
                } else {
                    mListener->onCommandChannelHandshakeDone(this);
                    rc = connection->start(this, kReceiveBufferSize, nullptr);
                    if (rc == eErrorCodeSuccess) {
                        // Set once start has succeeded, because close reports a disconnect only
                        // when this flag is set. A listener thus gets onCommandChannelDisconnected
                        // for a channel that was fully open and not for a failed attempt.
                        mOpened = true;
                        logger()->log(7, "CommandChannel %p: OPENED. (%p)", self, static_cast<void*>(connection));
                        mListener->onCommandChannelConnected(this);
                        return eErrorCodeSuccess;
                    }
                }
            }
        }
    }
    logger()->log(4, "CommandChannel %p: OPEN FAILED. (%d)", self, rc);
    // The report has to come before close, which clears mListener. The channel still counts as in
    // use during the callback, so a retry made from inside it gets eErrorCodeBusy.
    mListener->onCommandChannelConnectionFailed(this, rc);
    close();
    return rc;
}

// The receive thread is known by the id that the TCP callbacks store on entry, the checker by its
// thread object. A default id stands for no thread and equals no running one.
bool CommandChannel::onCallbackThread() const {
    const std::thread::id me = std::this_thread::get_id();
    return me == mReceiveThreadId.load() || (mCheckerThread.joinable() && me == mCheckerThread.get_id());
}

void CommandChannel::close() {
    void* self = static_cast<void*>(this);
    if (onCallbackThread()) {
        // Joining the thread we run on would never return.
        logger()->log(4, "CommandChannel %p: CLOSE ON A CALLBACK THREAD REFUSED.", self);
        // On the receive thread the connection is at least told to stop. The resources remain
        // until another thread calls close, so a listener that wants to close from a callback has
        // to hand that over.
        if (std::this_thread::get_id() == mReceiveThreadId.load() && mConnection != nullptr) mConnection->preStop();
        return;
    }
    // Senders blocked behind us give up instead of holding up the joins.
    acquireSendLock(kCloser);
    // The send lock stays held to the end of this function. A send made from a callback during the
    // shutdown returns an error at once, because a closer is registered. A nested close on this
    // thread would wait for the lock for ever.
    if (mConnection != nullptr) {
        mConnection->close();
        // Called after the connection is closed but before it is deleted, so the handshake getters
        // still have an object to ask during this callback.
        if (mOpened) mListener->onCommandChannelDisconnected(this);
        delete mConnection;
        mConnection = nullptr;
    }
    mOpened = false;
    // The checker calls mListener without a lock. Joining it here, before the pointer is cleared
    // below, keeps it from calling through a null pointer. The packet handler is released after
    // the connection is closed, since received data is parsed by it.
    stopRequestChecker();
    mPacketHandler.release();
    logger()->log(7, "CommandChannel %p: CLOSED.", self);
    mListener = nullptr;
    // The system may give the id of an ended thread to a new one. A stale id here could then make
    // a later close be refused on an unrelated thread.
    mReceiveThreadId = std::thread::id();
    releaseSendLock(kCloser);
}

// A lock made of a busy flag, a closer count and a condition variable, which a plain mutex could
// not replace: a waiting sender must be able to give up when a close begins. It is not recursive,
// and true means the caller has to release it.
bool CommandChannel::acquireSendLock(SendLockUser user) {
    std::unique_lock<std::mutex> lock(mSendStateLock);
    if (user == kCloser) {
        // Counted before waiting, and announced, so that senders already in line wake up and
        // leave. It is a count and not a flag because several threads may be closing at once, and
        // the first to finish must not let senders in ahead of the second.
        ++mClosers;
        mSendStateChanged.notify_all();
    }
    if (user == kSender) {
        mSendStateChanged.wait(lock, [this] { return !mSendBusy || mClosers > 0; });
        // Checked after the wait even if the lock is free: with mSendBusy false and one closer
        // registered, the sender is still turned away.
        if (mClosers > 0) return false;
    } else {
        mSendStateChanged.wait(lock, [this] { return !mSendBusy; });
    }
    mSendBusy = true;
    return true;
}

// `user` has to be the value given to acquireSendLock, or the closer count goes wrong: one left
// too high would refuse every later send.
void CommandChannel::releaseSendLock(SendLockUser user) {
    {
        std::lock_guard<std::mutex> lock(mSendStateLock);
        mSendBusy = false;
        if (user == kCloser) --mClosers;
    }
    // Wakes all waiters because they wait for different conditions. A single wake-up could go to
    // one thread while another that is able to proceed sleeps on.
    mSendStateChanged.notify_all();
}

// Can be called from several threads; the send lock lets one text through at a time, so frames do
// not mix. The length is capped one above the limit before it is cast to int, which keeps a huge
// string from overflowing and still leaves it too long to be accepted.
int CommandChannel::send(const char* text) {
    if (text == nullptr) return eErrorCodeInvalid;
    // Anything longer than a frame holds is refused by the write alike.
    const size_t len = std::min(std::strlen(text), static_cast<size_t>(CommandPacketHandler::kMaxTextLength) + 1);
    if (!acquireSendLock(kSender)) return eErrorCodeNotInitialized;
    // The pointer is tested under the lock, since close may have deleted the connection while this
    // thread waited. The result is that of the packet handler's write, or eErrorCodeNotInitialized
    // without a connection.
    const int rc = mConnection != nullptr ? mPacketHandler.write(text, static_cast<int>(len), nullptr, 0)
                                          : static_cast<int>(eErrorCodeNotInitialized);
    releaseSendLock(kSender);
    return rc;
}

void CommandChannel::onPacketHandlerReadyToSend(const char* data, int len, int* sent) {
    // Runs inside send, under the send mutex.
    *sent = mConnection != nullptr ? mConnection->send(data, len, kSendTimeoutMs)
                                   : static_cast<int>(eErrorCodeNotInitialized);
}

// This getter and the three after it read mConnection without the send lock, so they must not run
// in parallel with close, which deletes the object. Without a connection they return a fixed
// value; for the timestamp that is all ones, as zero could be a real time.
u16_t CommandChannel::getHandshakeExtensionDataFlags() {
    return mConnection != nullptr ? mConnection->getHandshakeExtensionDataFlags() : 0;
}

u64_t CommandChannel::getHandshakeExtensionDataTimestamp() {
    return mConnection != nullptr ? mConnection->getHandshakeExtensionDataTimestamp() : ~0ull;
}

u16_t CommandChannel::getHandshakeExtensionDataSize() {
    return mConnection != nullptr ? mConnection->getHandshakeExtensionDataSize() : 0;
}

const u8* CommandChannel::getHandshakeExtensionData() {
    return mConnection != nullptr ? mConnection->getHandshakeExtensionData() : nullptr;
}

// ---------------------------------------------------------------------------
// Request registry and checker
// ---------------------------------------------------------------------------

int CommandChannel::regRequest(const char* method) {
    // Call this before sending the request and put the returned id into it: a quick answer would
    // otherwise find no entry and be dropped as unknown. The method pointer is stored, not the
    // text, so the string has to outlive the request. If the send fails, unregRequest takes the
    // entry back; otherwise the checker reports a timeout later.
    if (method == nullptr) return eErrorCodeInvalid;
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(mRequestLock);
        id = mNextRequestId;
        // The counter moves on even if the id turns out to be taken. After wrapping round, an id
        // that is still pending costs one refused call, and the next call tries the id after it.
        mNextRequestId = id >= kLastRequestId ? kFirstRequestId : id + 1;
        if (mRequests.count(id) != 0) return eErrorCodeNoResources;
        mRequests[id] = RequestInfo{method, id, TickMillis()};
    }
    logger()->log(7, "CommandChannel %p: REQ ADDED: %d %s", static_cast<void*>(this), id, method);
    return id;
}

// Response, error and timeout all have to remove the entry under the lock before they report it.
// Whichever comes first gets the method name and the others find nothing, so a request is
// completed at most once. Null means unknown, answered or already expired.
const char* CommandChannel::unregRequest(int id) {
    const char* method = nullptr;
    {
        std::lock_guard<std::mutex> lock(mRequestLock);
        auto it = mRequests.find(id);
        if (it == mRequests.end()) return nullptr;
        method = it->second.method;
        mRequests.erase(it);
    }
    logger()->log(7, "CommandChannel %p: REQ REMOVED: %d %s", static_cast<void*>(this), id, method);
    return method;
}

void CommandChannel::setNextRequestIdForTesting(int32_t id) {
    std::lock_guard<std::mutex> lock(mRequestLock);
    // Only the lower end is clamped. An id at or beyond kLastRequestId is handed out once, and the
    // counter then returns to kFirstRequestId.
    mNextRequestId = id < kFirstRequestId ? kFirstRequestId : id;
}

// Prepares the channel for receiving without a network and without the checker, so pending
// requests do not time out. mOpened stays false, and close therefore reports no disconnect. The
// packet handler is set up first, so that a failure leaves only the connection object to delete.
int CommandChannel::attachForTesting(Listener* listener) {
    if (listener == nullptr) return eErrorCodeInvalid;
    if (mListener != nullptr) return eErrorCodeBusy;
    TCPClient* connection = new (std::nothrow) TCPClient();
    if (connection == nullptr) return eErrorCodeNoMem;
    const int rc = mPacketHandler.init(this, kFrameBufferSize, nullptr);
    if (rc != eErrorCodeSuccess) {
        delete connection;
        return rc;
    }
    mListener = listener;
    mOpened = false;
    mReceiveFailed = false;
    acquireSendLock(kOwner);
    mConnection = connection;
    releaseSendLock(kOwner);
    return eErrorCodeSuccess;
}

int CommandChannel::receiveForTesting(const char* data, int len) {
    if (mListener == nullptr || mConnection == nullptr) return eErrorCodeNotInitialized;
    int consumed = 0;
    // Takes the same path as data from the network, so framing, parsing and dispatch all run on
    // the calling thread before this returns. The result is `len`, or the negative code of a
    // failed parse.
    onTCPClientDataReady(mConnection, data, len, &consumed);
    // The caller is no receive thread: its close() must not be refused.
    mReceiveThreadId = std::thread::id();
    return consumed;
}

int CommandChannel::startRequestChecker() {
    if (mCheckerThread.joinable()) return eErrorCodeBusy;
    // Set before the thread starts; the task tests it first and would end at once if it still read
    // false. A failed launch clears it again through stopRequestChecker.
    mCheckerRunning = true;
    if (!ThreadLauncher::start(mCheckerThread, [this] { requestCheckerTask(); })) {
        stopRequestChecker();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

void CommandChannel::stopRequestChecker() {
    // The flag is cleared before the signal, so the woken task sees the stop instead of waiting
    // for another interval. Without a running thread the join is skipped, which lets close call
    // this after a failed open.
    mCheckerRunning = false;
    mCheckerWake.signal();
    if (mCheckerThread.joinable()) mCheckerThread.join();
}

void CommandChannel::requestCheckerTask() {
    void* self = static_cast<void*>(this);
    std::vector<RequestInfo> expired;
    while (mCheckerRunning.load()) {
        const int interval = sRequestCheckIntervalMs.load();
        // An interval of zero or less becomes 1 ms, so a bad setting does not turn the loop into a
        // busy one. A wake-up signal ends the wait early.
        mCheckerWake.wait(static_cast<unsigned>(interval > 0 ? interval : 1));
        // A stop leaves what is pending for a later open to report.
        if (!mCheckerRunning.load()) break;

        // Expired entries are moved out under the lock and reported after it is released. A
        // listener may then call regRequest or unregRequest from the callback; with the lock still
        // held, that would deadlock.
        expired.clear();
        {
            std::lock_guard<std::mutex> lock(mRequestLock);
            const uint32_t now = TickMillis();
            const uint32_t limit = static_cast<uint32_t>(sRequestTimeoutMs.load());
            for (auto it = mRequests.begin(); it != mRequests.end();) {
                const uint32_t tick = it->second.tick;
                // Both ticks are read under the request lock, so a stored tick above `now` means
                // the 32-bit counter has wrapped, and the entry is then treated as expired.
                // Otherwise the age has to exceed the limit: with 5000 ms, an entry aged 5000
                // stays and one aged 5001 goes.
                if (tick > now || now - tick > limit) {
                    expired.push_back(it->second);
                    it = mRequests.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const RequestInfo& r : expired) {
            logger()->log(5, "CommandChannel %p: REQUEST TIMEOUT: %d %s", self, r.id, r.method);
            // Log-in, open and start are completed through their result callbacks, with the
            // timeout as the result. Requests to resume or unmute go to the general timeout
            // callback, although handleError does report those two as results.
            if (sameMethod(r.method, eMethodIdLogIn)) {
                ResultOfLogin result;
                Reset(&result);
                result.result = eErrorCodeTimeout;
                mListener->onCommandChannelResultOfLogin(this, &result);
            } else if (sameMethod(r.method, eMethodIdOpenStream)) {
                ResultOfOpenStream result;
                Reset(&result);
                result.result = eErrorCodeTimeout;
                mListener->onCommandChannelResultOfOpenStream(this, r.id, &result);
            } else if (sameMethod(r.method, eMethodIdStartStream)) {
                ResultOfStartStream result;
                Reset(&result);
                result.result = eErrorCodeTimeout;
                mListener->onCommandChannelResultOfStartStream(this, r.id, &result);
            } else {
                mListener->onCommandChannelRpcRequestTimeout(this, r.id, r.method);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Incoming data
// ---------------------------------------------------------------------------

void CommandChannel::failConnection(int code) {
    // The flag is raised first so that messages already buffered behind the bad one are ignored.
    // The connection is only told to stop, because this runs inside a receive callback, where
    // close would be refused. The listener hears of it last and should have another thread call
    // close.
    mReceiveFailed = true;
    mConnection->preStop();
    mListener->onCommandChannelError(this, code);
}

void CommandChannel::onTCPClientDataReady(TCPClient* client, const char* data, int len, int* consumed) {
    // Stored before anything can reach the listener, since a close called from a callback is
    // recognised by this id.
    mReceiveThreadId = std::this_thread::get_id();
    int offset = 0;
    while (offset < len) {
        const int n = mPacketHandler.parse(data + offset, len - offset);
        // A negative result means the framing itself is broken, and the code is passed to the
        // connection as well. A message that fails inside parse is different: failConnection has
        // then reported it, and the rest of the block is still parsed but its text is ignored.
        if (n < 0) {
            *consumed = n;
            mReceiveFailed = true;
            client->preStop();
            mListener->onCommandChannelError(this, n);
            return;
        }
        // No progress ends the loop, which would otherwise call parse with the same offset for
        // ever.
        if (n == 0) break;
        offset += n;
    }
    *consumed = len;
}

void CommandChannel::onTCPClientReadTimeout(TCPClient* client) {
    (void)client;
    // A read timeout is only passed on; the connection keeps running, and it is for the listener
    // to decide whether the silence has lasted too long.
    mReceiveThreadId = std::this_thread::get_id();
    mListener->onCommandChannelReadTimeout(this);
}

void CommandChannel::onTCPClientError(TCPClient* client, int code) {
    void* self = static_cast<void*>(this);
    mReceiveThreadId = std::this_thread::get_id();
    // The code changes nothing but the log line. Whatever the cause, the connection is told to
    // stop and the listener gets the code unchanged.
    switch (code) {
        case eErrorCodeEof:
            logger()->log(4, "CommandChannel %p: ERROR: EOF.", self);
            break;
        case eErrorCodeIO:
            logger()->log(4, "CommandChannel %p: ERROR: IO.", self);
            break;
        case eErrorCodeTimeout:
            logger()->log(4, "CommandChannel %p: ERROR: TIMEOUT.", self);
            break;
        default:
            logger()->log(4, "CommandChannel %p: ERROR: %d.", self, code);
            break;
    }
    client->preStop();
    mListener->onCommandChannelError(this, code);
}

void CommandChannel::onPacketHandlerProcessTextData(CommandPacketHandler* handler, const char* text, int len) {
    (void)handler;
    if (text == nullptr || len <= 0 || mReceiveFailed) return;
    // The message lives on this stack frame. What the handlers pass to the listener from it is
    // valid during the callback only and has to be copied to be kept. The parser gets no length,
    // so the text must be terminated.
    JsonMessage message;
    const int rc = message.parse(text);
    // Text that is not a valid message ends the connection, whereas a valid message of an unknown
    // type falls through the switch and is ignored.
    if (rc != eErrorCodeSuccess) {
        failConnection(rc);
        return;
    }
    switch (message.getType()) {
        case JsonMessage::kTypeRequest:
            handleRequest(&message);
            break;
        case JsonMessage::kTypeNotification:
            handleNotification(&message);
            break;
        case JsonMessage::kTypeResponse:
            handleResponse(&message);
            break;
        case JsonMessage::kTypeError:
            handleError(&message);
            break;
        default:
            break;
    }
}

void CommandChannel::onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler* handler, int size, u8** buffer) {
    (void)buffer;
    // Binary frames have no use on this channel: the call is logged and `buffer` is left as it
    // was.
    logger()->callback("PacketHandler::Listener::onPacketHandlerAcquireBinaryDataBuffer() %p %d",
                       static_cast<void*>(handler), size);
}

void CommandChannel::onPacketHandlerProcessBinaryData(CommandPacketHandler* handler, const u8* data, int len) {
    (void)data;
    logger()->callback("PacketHandler::Listener::onPacketHandlerProcessBinaryData() %p %d",
                       static_cast<void*>(handler), len);
}

void CommandChannel::onPacketHandlerError(CommandPacketHandler* handler, int code) {
    // Only logged, because onTCPClientDataReady acts on the negative value that parse returns.
    logger()->callback("PacketHandler::Listener::onPacketHandlerError() %p %d", static_cast<void*>(handler), code);
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

void CommandChannel::handleRequest(JsonMessage* message) {
    void* self = static_cast<void*>(this);
    const char* method = textOf(message->getMethod());
    const int id = static_cast<int>(message->getId());
    logger()->log(7, "CommandChannel %p: handleRequest() %s %d", self, method, id);
    // An unknown method is logged and skipped, so a peer that knows more methods does not lose the
    // connection. The id serves the log alone: the handlers do not receive it separately and send
    // no reply.
    auto it = mMethodNames.find(method);
    if (it == mMethodNames.end()) {
        logger()->log(4, "CommandChannel %p: NOT SUPPORT THIS METHOD - METHOD=%s, ID=%d", self, method, id);
        return;
    }
    (this->*mMethodHandlers[it->second])(message, it->second);
}

void CommandChannel::handleNotification(JsonMessage* message) {
    void* self = static_cast<void*>(this);
    const char* method = textOf(message->getMethod());
    logger()->log(9, "CommandChannel %p: handleNotification() %s", self, method);
    // Uses the same table as handleRequest, so a method has the same effect in either form. Only
    // the log level and the wording differ.
    auto it = mMethodNames.find(method);
    if (it == mMethodNames.end()) {
        logger()->log(4, "CommandChannel %p: NOT SUPPORT THIS NOTIFICATION - METHOD=%s", self, method);
        return;
    }
    (this->*mMethodHandlers[it->second])(message, it->second);
}

void CommandChannel::handleResponse(JsonMessage* message) {
    void* self = static_cast<void*>(this);
    const int id = static_cast<int>(message->getId());
    logger()->log(7, "CommandChannel %p: handleResponse() %d", self, id);
    // A response names no method, so its id leads back to the one stored by regRequest. An answer
    // that comes after the checker has reported a timeout finds no entry and is dropped, so the
    // listener does not get a second outcome.
    const char* method = unregRequest(id);
    if (method == nullptr) {
        logger()->log(5, "CommandChannel %p: UNKNOWN RESPONSE: %d", self, id);
        return;
    }
    logger()->log(7, "CommandChannel %p: HANDLE RESPONSE: %d %s", self, id, method);
    // What the readers fill in is passed on as it is.
    if (sameMethod(method, eMethodIdLogIn)) {
        ResultOfLogin r;
        // Unlike the branches below, this one does not preset the result to 0, so a log-in keeps
        // the value from Reset unless the reader fills in another.
        Reset(&r);
        JsonTo(message, &r);
        mListener->onCommandChannelResultOfLogin(this, &r);
    } else if (sameMethod(method, eMethodIdOpenStream)) {
        ResultOfOpenStream r;
        Reset(&r);
        // The preset of 0 reads as accepted, which is how a response without a result of its own
        // is understood. The start, resume and unmute branches do the same.
        r.result = 0;
        JsonTo(message, &r);
        mListener->onCommandChannelResultOfOpenStream(this, id, &r);
    } else if (sameMethod(method, eMethodIdStartStream)) {
        ResultOfStartStream r;
        Reset(&r);
        r.result = 0;
        JsonTo(message, &r);
        mListener->onCommandChannelResultOfStartStream(this, id, &r);
    } else if (sameMethod(method, eMethodIdResumeStream)) {
        ResultOfResumeStream r;
        Reset(&r);
        r.result = 0;
        JsonTo(message, &r);
        mListener->onCommandChannelResultOfResumeStream(this, id, &r);
    } else if (sameMethod(method, eMethodIdUnmuteStream)) {
        ResultOfUnmuteStream r;
        Reset(&r);
        r.result = 0;
        JsonTo(message, &r);
        mListener->onCommandChannelResultOfUnmute(this, id, r.streamId, r.result);
    } else {
        mListener->onCommandChannelRpcResponse(this, id, method, message);
    }
}

void CommandChannel::handleError(JsonMessage* message) {
    const int id = static_cast<int>(message->getId());
    const int32_t code = message->getErrorCode();
    logger()->log(7, "CommandChannel %p: handleError() %d %d", static_cast<void*>(this), id, code);
    const char* method = unregRequest(id);
    // The entry is already removed at this point, so an error answer to a nop completes it without
    // a callback. A plain response to a nop does reach the listener, through
    // onCommandChannelRpcResponse.
    if (method == nullptr || sameMethod(method, eMethodIdNop)) return;
    // The requests with a result callback complete through it, so the
    // session waiting for the result is never left hanging.
    if (sameMethod(method, eMethodIdLogIn)) {
        ResultOfLogin r;
        Reset(&r);
        r.result = failureCode(code);
        mListener->onCommandChannelResultOfLogin(this, &r);
    } else if (sameMethod(method, eMethodIdOpenStream)) {
        ResultOfOpenStream r;
        Reset(&r);
        r.result = failureCode(code);
        mListener->onCommandChannelResultOfOpenStream(this, id, &r);
    } else if (sameMethod(method, eMethodIdStartStream)) {
        ResultOfStartStream r;
        Reset(&r);
        r.result = failureCode(code);
        mListener->onCommandChannelResultOfStartStream(this, id, &r);
    } else if (sameMethod(method, eMethodIdResumeStream)) {
        ResultOfResumeStream r;
        Reset(&r);
        r.result = failureCode(code);
        mListener->onCommandChannelResultOfResumeStream(this, id, &r);
    } else if (sameMethod(method, eMethodIdUnmuteStream)) {
        // An error carries no stream id, so 0 is passed in its place. The listener has to find the
        // stream through the request id.
        mListener->onCommandChannelResultOfUnmute(this, id, 0, failureCode(code));
    } else {
        // The code is passed on unaltered here. This callback reports errors only, so even a
        // positive code cannot be mistaken for success.
        mListener->onCommandChannelRpcError(this, id, method, code, message->getErrorMessage());
    }
}

// ---------------------------------------------------------------------------
// Method handlers
// ---------------------------------------------------------------------------

void CommandChannel::methodHandlerNop(JsonMessage* m, MethodId id) {
    (void)m;
    logger()->log(7, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
}

void CommandChannel::methodHandlerReceiverOnly(JsonMessage* m, MethodId id) {
    (void)m;
    void* self = static_cast<void*>(this);
    logger()->log(7, "CommandChannel %p: methodHandler%s()", self, kMethodIdString[id]);
    // A message meant for the other side is logged and otherwise ignored; the connection stays up.
    logger()->log(4, "CommandChannel %p: ****** NOT SUPPORT THIS METHOD - %s ******", self, kMethodIdString[id]);
}

void CommandChannel::methodHandlerSetCapabilities(JsonMessage* m, MethodId id) {
    logger()->log(7, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
    ServerCapabilities r;
    Reset(&r);
    char text[kCapabilitiesTextSize];
    // Makes `text` a valid empty string even if the reader writes nothing into it.
    text[0] = '\0';
    const int rc = JsonTo(m, &r, text, static_cast<int>(sizeof(text)));
    // Bad parameters end the connection here and in the handlers down to methodHandlerStreamError.
    // The later handlers that read a record or a stream id log the fault and drop that one message
    // instead.
    if (rc != eErrorCodeSuccess) return failConnection(rc);
    mListener->onCommandChannelSetCapabilities(this, &r, text);
}

void CommandChannel::methodHandlerUpdateServerInformations(JsonMessage* m, MethodId id) {
    logger()->log(7, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
    ServerInformations r;
    Reset(&r);
    const int rc = JsonTo(m, &r);
    if (rc != eErrorCodeSuccess) return failConnection(rc);
    // The record is a local of this handler, as in the others, so the listener must copy what it
    // wants to keep.
    mListener->onCommandChannelUpdateServerInformations(this, &r);
}

void CommandChannel::methodHandlerSetPinCodeConfig(JsonMessage* m, MethodId id) {
    logger()->log(7, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
    PinCodeConfig r;
    Reset(&r);
    const int rc = JsonTo(m, &r);
    if (rc != eErrorCodeSuccess) return failConnection(rc);
    mListener->onCommandChannelSetPinCodeConfig(this, &r);
}

void CommandChannel::methodHandlerKeepAlive(JsonMessage* m, MethodId id) {
    logger()->log(9, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
    ServerKeepAliveParams r;
    Reset(&r);
    const int rc = JsonTo(m, &r);
    if (rc != eErrorCodeSuccess) return failConnection(rc);
    mListener->onCommandChannelKeepAlive(this, &r);
}

void CommandChannel::methodHandlerStreamLayoutChanged(JsonMessage* m, MethodId id) {
    logger()->log(7, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
    StreamLayoutChangedParams r;
    Reset(&r);
    const int rc = JsonTo(m, &r);
    if (rc != eErrorCodeSuccess) return failConnection(rc);
    mListener->onCommandChannelStreamLayoutChanged(this, &r);
}

void CommandChannel::methodHandlerStreamReady(JsonMessage* m, MethodId id) {
    logger()->log(7, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
    StreamReadyParams r;
    Reset(&r);
    const int rc = JsonTo(m, &r);
    if (rc != eErrorCodeSuccess) return failConnection(rc);
    mListener->onCommandChannelStreamReady(this, r.streamId);
}

void CommandChannel::methodHandlerStreamError(JsonMessage* m, MethodId id) {
    logger()->log(7, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
    StreamErrorParams r;
    Reset(&r);
    const int rc = JsonTo(m, &r);
    if (rc != eErrorCodeSuccess) return failConnection(rc);
    // The record is taken apart: the listener gets the stream id and the code as plain values.
    mListener->onCommandChannelStreamError(this, r.streamId, r.errorCode);
}

void CommandChannel::methodHandlerReqStreamId(JsonMessage* m, MethodId id) {
    void* self = static_cast<void*>(this);
    logger()->log(7, "CommandChannel %p: methodHandler%s()", self, kMethodIdString[id]);
    // A placeholder that the listener does not see, because a failed read returns before the
    // switch.
    uint32_t streamId = 0xFFFFFFFFu;
    const int rc = GetStreamId(m, &streamId);
    if (rc != eErrorCodeSuccess) {
        logger()->log(5, "CommandChannel %p: %s DROPPED. (%d)", self, kMethodIdString[id], rc);
        return;
    }
    switch (id) {
        case eMethodIdReqMuteStream:
            mListener->onCommandChannelReqMuteStream(this, streamId);
            break;
        case eMethodIdReqUnmuteStream:
            mListener->onCommandChannelReqUnmuteStream(this, streamId);
            break;
        case eMethodIdReqStopStream:
            mListener->onCommandChannelReqStopStream(this, streamId);
            break;
        case eMethodIdReqPauseStream:
            mListener->onCommandChannelReqPauseStream(this, streamId);
            break;
        case eMethodIdReqResumeStream:
            mListener->onCommandChannelReqResumeStream(this, streamId);
            break;
        case eMethodIdReqKeyFrame:
            mListener->onCommandChannelReqKeyFrame(this, streamId);
            break;
        // Reached only if the table routes another id to this handler without a case being added
        // here; the message would then disappear after the log line.
        default:
            break;
    }
}

void CommandChannel::methodHandlerReqStreamIdAndPosition(JsonMessage* m, MethodId id) {
    void* self = static_cast<void*>(this);
    logger()->log(7, "CommandChannel %p: methodHandler%s()", self, kMethodIdString[id]);
    uint32_t streamId = 0xFFFFFFFFu;
    _StreamLayoutPosition position = eStreamLayoutPositionNone;
    const int rc = GetStreamIdAndLayoutPosition(m, &streamId, &position);
    if (rc != eErrorCodeSuccess) {
        logger()->log(5, "CommandChannel %p: %s DROPPED. (%d)", self, kMethodIdString[id], rc);
        return;
    }
    // The table sends just two ids here, so the else branch stands for the layout request. A third
    // id would be reported as one too unless it gets its own test.
    if (id == eMethodIdReqStartStream) {
        mListener->onCommandChannelReqStartStream(this, streamId, position);
    } else {
        mListener->onCommandChannelReqSetStreamLayoutPosition(this, streamId, position);
    }
}

void CommandChannel::methodHandlerWithoutParams(JsonMessage* m, MethodId id) {
    (void)m;
    logger()->log(7, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
    switch (id) {
        case eMethodIdLock:
            mListener->onCommandChannelLock(this);
            break;
        case eMethodIdUnlock:
            mListener->onCommandChannelUnlock(this);
            break;
        case eMethodIdVCUnavailable:
            mListener->onCommandChannelVCUnavailable(this);
            break;
        default:
            break;
    }
}

void CommandChannel::methodHandlerSetRemoteViewEnable(JsonMessage* m, MethodId id) {
    logger()->log(7, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
    // The parameter is the bare value and not an object. Anything but a JSON true counts as false
    // and is still reported.
    mListener->onCommandChannelSetRemoteViewEnable(this, m->getParams().IsTrue());
}

void CommandChannel::methodHandlerKickOut(JsonMessage* m, MethodId id) {
    logger()->log(7, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
    const JsonValue& params = m->getParams();
    // A reason that is missing or not an integer is replaced by 1, since being removed matters
    // more to the listener than a well-formed reason.
    mListener->onCommandChannelKickOut(this, params.IsInt() ? params.GetInt() : 1);
}

void CommandChannel::methodHandlerNotifyRemoteViewCount(JsonMessage* m, MethodId id) {
    logger()->log(7, "CommandChannel %p: methodHandler%s()", static_cast<void*>(this), kMethodIdString[id]);
    const JsonValue& params = m->getParams();
    mListener->onCommandChannelNotifyRemoteViewCount(this,
                                                     static_cast<unsigned>(params.IsInt() ? params.GetInt() : 0));
}

void CommandChannel::methodHandlerForwardServerMessage(JsonMessage* m, MethodId id) {
    void* self = static_cast<void*>(this);
    logger()->log(7, "CommandChannel %p: ForwardServerMessage", self);
    ForwardMessageParams r;
    // Cleared with memset in place of Reset, here and in the next two handlers, so these records
    // have to stay plain data: a member with a constructor, such as a std::string, would be
    // corrupted.
    std::memset(&r, 0, sizeof(r));
    const int rc = JsonTo(m, &r);
    if (rc != eErrorCodeSuccess) {
        logger()->log(5, "CommandChannel %p: %s DROPPED. (%d)", self, kMethodIdString[id], rc);
        return;
    }
    mListener->onCommandChannelForwardServerMessage(this, &r);
}

void CommandChannel::methodHandlerVCAvailable(JsonMessage* m, MethodId id) {
    void* self = static_cast<void*>(this);
    logger()->log(7, "CommandChannel %p: methodHandler%s()", self, kMethodIdString[id]);
    VCDevicesParams r;
    std::memset(&r, 0, sizeof(r));
    const int rc = JsonTo(m, &r);
    if (rc != eErrorCodeSuccess) {
        logger()->log(5, "CommandChannel %p: %s DROPPED. (%d)", self, kMethodIdString[id], rc);
        return;
    }
    mListener->onCommandChannelVCAvailable(this, &r);
}

void CommandChannel::methodHandlerNotifyChannelReset(JsonMessage* m, MethodId id) {
    void* self = static_cast<void*>(this);
    logger()->log(7, "CommandChannel %p: methodHandlerNotifyChannelReset", self);
    ChannelResetParams r;
    std::memset(&r, 0, sizeof(r));
    const int rc = JsonTo(m, &r);
    if (rc != eErrorCodeSuccess) {
        logger()->log(5, "CommandChannel %p: %s DROPPED. (%d)", self, kMethodIdString[id], rc);
        return;
    }
    mListener->onCommandChannelNotifyChannelReset(this, &r);
}

void CommandChannel::methodHandlerNotifyModeratorInformations(JsonMessage* m, MethodId id) {
    void* self = static_cast<void*>(this);
    logger()->log(7, "CommandChannel %p: methodHandler%s()", self, kMethodIdString[id]);
    // Not cleared beforehand, so its content counts only after the read has succeeded; the early
    // return keeps an unfilled record from the listener.
    ModeratorInformations r;
    const int rc = GetModeratorInformations(m, &r);
    if (rc != eErrorCodeSuccess) {
        logger()->log(5, "CommandChannel %p: %s DROPPED. (%d)", self, kMethodIdString[id], rc);
        return;
    }
    mListener->onCommandChannelNotifyModeratorInformations(this, &r);
}

void CommandChannel::methodHandlerNotifyStreamInformations(JsonMessage* m, MethodId id) {
    void* self = static_cast<void*>(this);
    logger()->log(7, "CommandChannel %p: methodHandler%s()", self, kMethodIdString[id]);
    StreamInformations r;
    const int rc = GetStreamInformations(m, &r);
    if (rc != eErrorCodeSuccess) {
        logger()->log(5, "CommandChannel %p: %s DROPPED. (%d)", self, kMethodIdString[id], rc);
        return;
    }
    // The eleven notifications carry the same record and differ only in the callback they lead to.
    // A new one needs a table row and a case here.
    switch (id) {
        case eMethodIdNotifyClientLogIn:
            mListener->onCommandChannelNotifyClientLogIn(this, &r);
            break;
        case eMethodIdNotifyClientLogOut:
            mListener->onCommandChannelNotifyClientLogOut(this, &r);
            break;
        case eMethodIdNotifyStreamOpened:
            mListener->onCommandChannelNotifyStreamOpened(this, &r);
            break;
        case eMethodIdNotifyStreamClosed:
            mListener->onCommandChannelNotifyStreamClosed(this, &r);
            break;
        case eMethodIdNotifyStreamStarted:
            mListener->onCommandChannelNotifyStreamStarted(this, &r);
            break;
        case eMethodIdNotifyStreamStopped:
            mListener->onCommandChannelNotifyStreamStopped(this, &r);
            break;
        case eMethodIdNotifyStreamPaused:
            mListener->onCommandChannelNotifyStreamPaused(this, &r);
            break;
        case eMethodIdNotifyStreamResumed:
            mListener->onCommandChannelNotifyStreamResumed(this, &r);
            break;
        case eMethodIdNotifyStreamMuted:
            mListener->onCommandChannelNotifyStreamMuted(this, &r);
            break;
        case eMethodIdNotifyStreamUnmuted:
            mListener->onCommandChannelNotifyStreamUnmuted(this, &r);
            break;
        case eMethodIdNotifyStreamLayoutChanged:
            mListener->onCommandChannelNotifyStreamLayoutChanged(this, &r);
            break;
        default:
            break;
    }
}

}  // namespace VXP
