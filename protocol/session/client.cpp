// The Client object: construction, open and close, the event loop and its
// table, the accessors, and the command channel's callbacks, which only turn
// what they are given into queued events.
#include "protocol/session/client.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "protocol/base/central_store.h"
#include "protocol/base/logger.h"

namespace VXP {

// These limits are static, so one value serves every Client in the process. They are atomic
// because one thread may change a limit while another is reading it.
std::atomic<uint32_t> Client::sKeepAliveIntervalMs{Client::kDefaultKeepAliveIntervalMs};
std::atomic<uint32_t> Client::sDeviceKeepAliveIntervalMs{Client::kDefaultDeviceKeepAliveIntervalMs};
std::atomic<uint32_t> Client::sDataKeepAliveIntervalMs{Client::kDefaultDataKeepAliveIntervalMs};
std::atomic<uint32_t> Client::sLoggedInReadLimitMs{Client::kDefaultLoggedInReadLimitMs};
std::atomic<uint32_t> Client::sDeviceLoggedInReadLimitMs{Client::kDefaultDeviceLoggedInReadLimitMs};
std::atomic<uint32_t> Client::sLoggedOutReadLimitMs{Client::kDefaultLoggedOutReadLimitMs};
std::atomic<uint32_t> Client::sAttachTimeoutMs{Client::kDefaultAttachTimeoutMs};

// Makes seven separate stores, not one combined update, so a thread reading the limits meanwhile
// can see some already at their defaults and others still at the old value.
void Client::ResetTimeouts() {
    sKeepAliveIntervalMs = kDefaultKeepAliveIntervalMs;
    sDeviceKeepAliveIntervalMs = kDefaultDeviceKeepAliveIntervalMs;
    sDataKeepAliveIntervalMs = kDefaultDataKeepAliveIntervalMs;
    sLoggedInReadLimitMs = kDefaultLoggedInReadLimitMs;
    sDeviceLoggedInReadLimitMs = kDefaultDeviceLoggedInReadLimitMs;
    sLoggedOutReadLimitMs = kDefaultLoggedOutReadLimitMs;
    sAttachTimeoutMs = kDefaultAttachTimeoutMs;
}

namespace {

// Copies a text of the store into a field of `capacity` bytes (cut to fit).
void ReadStoreText(CentralStore* store, const char* key, char* field, int capacity) {
    // The text goes through a fixed buffer first, so a value is cut twice at most: once to the
    // 1023 bytes offered to the store and again to the size of the field.
    char buffer[1024];
    // Emptied before the lookup, so a key that is absent or cannot be read leaves an empty string
    // and not the field's previous content.
    field[0] = '\0';
    // One byte is held back for the terminator: with 1023 bytes offered, a full read of 1023 still
    // leaves buffer[1023] free for the NUL.
    const int length = store->get(key, buffer, static_cast<int>(sizeof(buffer)) - 1);
    // Zero and negative lengths end the same way, with the field empty; the caller is not told
    // which of the two it was.
    if (length <= 0) return;
    buffer[length] = '\0';
    VXP::CopyText(field, static_cast<size_t>(capacity), buffer);
}

// Lets the callers below pass int sizes. The VXP:: qualifier matters: it selects the function of
// the enclosing namespace, where an unqualified call could pick this wrapper again and recurse.
void CopyText(char* out, int capacity, const char* text) { VXP::CopyText(out, static_cast<size_t>(capacity), text); }

}  // namespace

// ---------------------------------------------------------------------------
// Object

Client::Client()
    : mListener(nullptr),
      mStreamManager(nullptr),
      mPort(0),
      mUserClientId(kNoId),
      mUserData(nullptr),
      mPeerClientId(kNoId),
      mRootCert(nullptr),
      mClientCert(nullptr),
      mClientKey(nullptr),
      mClientKeyPassphrase(nullptr),
      mVerifyServerCert(true),
      mLoginSecretLength(0),
      mReqLogin(false),
      mReceiverNonce(0),
      mReceiverTimestamp(0),
      mDisconnectRequested(true),
      mKickedOut(false),
      mState(eStateClosed),
      mAppType(0),
      mLKAT(0),
      mLRKAT(0),
      mKeepAliveSent(false),
      mDataKeepAliveTime(0),
      mDataKeepAliveSent(false),
      mTouchBack(false),
      mScreenPlaying(false),
      mClientHIDNonce(0),
      mReceiverHIDNonce(0),
      mHIDReady(true),
      mClientMediaNonce(0),
      mReceiverMediaNonce(0),
      mMediaChannelOpen(false),
      mMediaReady(true) {
    // A new object starts closed, with no host, no peer id and a disconnect marked as requested.
    // open() sets up most of these fields again, so the values here mainly serve accessors that
    // are called before the first open().
    mHost[0] = '\0';
    Reset(&mClientCapabilities);
    mClientCapabilities.osType = GetOSType();
    mClientCapabilities.version = GetVersion();
    Reset(&mServerCapabilities);
    mServerCapabilitiesOpt[0] = '\0';
    Reset(&mClientInformations);
    Reset(&mServerInformations);
    Reset(&mPinCodeConfig);
    std::memset(mLoginSecret, 0, sizeof(mLoginSecret));
    Reset(&mLogInParams);
    std::memset(mChannelKey, 0, sizeof(mChannelKey));
    Reset(&mClientKeepAlive);
    Reset(&mServerKeepAlive);
    // The table is built once per object and is not touched by open() or close(). It has to be
    // complete before open() starts the loop that looks handlers up in it.
    initEventTable();
}

// close() runs first so that the loop and the channels are gone before the members they use.
// Destroy the object on a thread other than its worker, because close() returns early there.
Client::~Client() {
    close();
    clientLog(7, "RELEASED.");
}

// Prepares a fresh session and starts the event loop; it makes no connection itself. Returns
// eErrorCodeInvalid for a null argument, eErrorCodeBusy when already open, or the code with which
// the loop failed to start.
int Client::open(Listener* listener, StreamManager* streamManager) {
    if (listener == nullptr || streamManager == nullptr) return eErrorCodeInvalid;
    // Serialises open() with close(). The lock stays held for the whole call, including the
    // closeLocked() on the failure path.
    std::lock_guard<std::recursive_mutex> life(mLifeLock);
    // A non-null listener doubles as the mark of an open client. closeLocked() clears it, so a
    // second open() succeeds only after a close().
    if (mListener.load() != nullptr) return eErrorCodeBusy;
    // Both pointers are stored before the loop starts, so handlers find them set from the first
    // event on. They are borrowed: closing only sets them to null and does not delete the objects.
    mListener = listener;
    mStreamManager = streamManager;
    mReqLogin = false;
    mKickedOut = false;

    // What the previous session left behind is cleared here, at the start of the next one, while
    // no worker is running yet. The accessors can therefore still show old values after a close().
    Reset(&mPinCodeConfig);
    // The whole array is zeroed together with its length, so no part of an earlier secret stays
    // behind a shorter new one.
    std::memset(mLoginSecret, 0, sizeof(mLoginSecret));
    mLoginSecretLength = 0;
    Reset(&mLogInParams);
    Reset(&mClientKeepAlive);
    Reset(&mServerKeepAlive);
    Reset(&mServerCapabilities);
    Reset(&mServerInformations);
    mServerCapabilitiesOpt[0] = '\0';
    // This also wipes the features and flags given to the setters earlier, so they must be set
    // after open() to have an effect on this session.
    Reset(&mClientCapabilities);
    mClientCapabilities.osType = GetOSType();
    mClientCapabilities.version = GetVersion();

    // The texts are copied from the store at each open(). A value put into the store later does
    // not reach these fields until they are filled again.
    Reset(&mClientInformations);
    CentralStore* store = CentralStore::SharedInstance();
    ReadStoreText(store, kAppName, mClientInformations.appName, sizeof(mClientInformations.appName));
    ReadStoreText(store, kAppVersion, mClientInformations.appVersion, sizeof(mClientInformations.appVersion));
    ReadStoreText(store, kVendor, mClientInformations.vendor, sizeof(mClientInformations.vendor));
    ReadStoreText(store, kModel, mClientInformations.model, sizeof(mClientInformations.model));
    mClientInformations.osType = GetOSType();
    mClientInformations.version = GetVersion();
    // An application type that cannot be read counts as 0, including when the failed call has
    // written something into the variable.
    int appType = 0;
    if (store->get(kAppType, &appType) != eErrorCodeSuccess) appType = 0;
    mClientInformations.appType = appType;
    mAppType = appType;

    // Nonces, timestamp and channel key belong to one session; they go back to zero so that
    // nothing from an earlier peer is carried into this one.
    mReceiverNonce = 0;
    mReceiverTimestamp = 0;
    std::memset(mChannelKey, 0, sizeof(mChannelKey));
    mPeerClientId = kNoId;
    // The client counts as logged out as soon as it is open, although no connection exists yet.
    mState = eStateLoggedOut;
    // The keep-alive bookkeeping must be clean before the worker starts, because
    // eventLoopTimeout() runs the keep-alive handler without waiting for a connection or a login.
    mLKAT = 0;
    mLRKAT = 0;
    mKeepAliveSent = false;
    mDataKeepAliveTime = 0;
    mDataKeepAliveSent = false;

    // Kept as the last step: from here on the worker may run handlers, so everything set above has
    // to be in place already.
    const int rc = startEventLoop();
    if (rc != eErrorCodeSuccess) {
        clientLog(4, "OPEN FAILED.");
        // Undoes the half-finished open, including mListener, so that a retry is not answered with
        // eErrorCodeBusy. The TLS texts are freed as well and have to be supplied again before
        // that retry.
        closeLocked();
        return rc;
    }
    clientLog(7, "OPENED.");
    return eErrorCodeSuccess;
}

// Ends the session and leaves the object ready for another open(). A call on the client's own
// worker is logged and otherwise ignored, so the client is still open when it returns.
void Client::close() {
    // Checked before the lock is taken. A worker waiting for mLifeLock while another thread holds
    // it and waits for that worker to end would leave both stuck.
    if (onWorker()) {
        // Joining the worker from itself could never end.
        clientLog(4, "close() refused on the client's own worker.");
        return;
    }
    std::lock_guard<std::recursive_mutex> life(mLifeLock);
    closeLocked();
}

// Does the work of close() and of a failed open(). The caller holds mLifeLock and is not the
// worker. It also copes with a loop that did not start and with fields that are already null.
void Client::closeLocked() {
    // The loop goes first, so that no handler works on the streams and channels while the steps
    // below take them down.
    stopEventLoop();
    mDisconnectRequested = true;
    // Streams end before the channels are closed, and while mStreamManager is still set.
    endAllStreamsSilently();
    closeHIDChannel();
    closeMediaChannel();
    dropCommandChannel();
    mState = eStateClosed;
    // Certificates, key and pass phrase last for one open period only; the setters have to be
    // called again for the next one.
    freeTlsTexts();
    clientLog(7, "CLOSED.");
    mHost[0] = '\0';
    mPort = 0;
    // The two pointers are cleared last, after the teardown steps that may still need them.
    // Clearing the listener is what allows open() again.
    mListener = nullptr;
    mStreamManager = nullptr;
}

bool Client::onWorker() const { return onEventLoopThread(); }

// Formats in two steps: the caller's arguments go into a local line, which is then passed to the
// logger as a %s argument. A percent sign in the finished text is therefore not read as a format
// again.
void Client::clientLog(int level, const char* fmt, ...) const {
    char text[Logger::kMaxLineLength + 1];
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts a long message to kMaxLineLength characters and terminates it, so the line
    // passed on is a valid string whatever the length of the arguments.
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    Logger::SharedInstance()->log(level, "Client #%u: %s", mUserClientId.load(), text);
}

// ---------------------------------------------------------------------------
// Accessors

ClientCapabilities* Client::getClientCapabilities() { return &mClientCapabilities; }
void Client::setClientCapabilitiesFeatures(uint64_t features) { mClientCapabilities.features = features; }
void Client::setClientCapabilitiesFlags(uint32_t flags) { mClientCapabilities.flags = flags; }
// Hands out a pointer to the member itself, not a copy. It stays valid as long as the Client does,
// but its content changes under the caller, for instance when open() resets it.
ServerCapabilities* Client::getServerCapabilities() { return &mServerCapabilities; }
const char* Client::getServerCapabilitiesOptJsonString() { return mServerCapabilitiesOpt; }
ServerInformations* Client::getServerInformations() { return &mServerInformations; }
uint32_t Client::peerClientId() { return mPeerClientId.load(); }
// The state is held as an atomic number, so it can be read from any thread; the value may be out
// of date by the time the caller acts on it.
Client::State Client::state() { return static_cast<State>(mState.load()); }

// Null is stored as an empty string, so uid() has a valid text to return in either case. The lock
// is needed because a std::string cannot be replaced atomically.
void Client::setUid(const char* uid) {
    std::lock_guard<std::mutex> lock(mUidLock);
    mUid = uid != nullptr ? uid : "";
}

// Returns a copy made under the lock, so a later setUid() cannot change or free the text the
// caller is holding.
std::string Client::uid() {
    std::lock_guard<std::mutex> lock(mUidLock);
    return mUid;
}

void Client::setUserClientId(uint32_t id) { mUserClientId = id; }
uint32_t Client::userClientId() { return mUserClientId.load(); }
// The pointer is only kept for the caller. Neither open() nor closeLocked() resets it or frees
// what it points to, so its owner has to outlive its use.
void Client::setUserData(void* data) { mUserData = data; }
void* Client::userData() { return mUserData.load(); }
void Client::enableTouchBack() { mTouchBack = true; }
void Client::disableTouchBack() { mTouchBack = false; }
bool Client::isTouchBackEnabled() { return mTouchBack.load(); }
bool Client::isReqLogin() { return mReqLogin.load(); }
// Returns the structure by value, so what the caller receives does not follow later changes of the
// configuration.
PinCodeConfig Client::pinCodeConfig() { return mPinCodeConfig; }

// Replaces the text in a slot with a terminated copy that the object owns. `length` excludes the
// terminator: for 5 characters it allocates 6 bytes and puts the NUL at index 5.
void Client::StoreText(char** slot, const char* text, int length) {
    // Empty or null input leaves the stored text as it is, so this cannot be used to clear a slot;
    // freeTlsTexts() does that.
    if (length < 1 || text == nullptr) return;
    char* copy = new (std::nothrow) char[static_cast<size_t>(length) + 1];
    // When memory runs out the old text stays in place, and the caller gets no sign that the new
    // one was not taken.
    if (copy == nullptr) return;
    // Copied before the old text is released, so `text` may even point into the slot's present
    // content.
    std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    if (*slot != nullptr) {
        // Key material: wiped before it is freed.
        std::memset(*slot, 0, std::strlen(*slot));
        delete[] *slot;
    }
    *slot = copy;
}

// The four text setters share StoreText(): the input needs no terminator, and the caller may free
// it once the setter has returned.
void Client::setRootCert(const char* text, int length) { StoreText(&mRootCert, text, length); }
void Client::setClientCert(const char* text, int length) { StoreText(&mClientCert, text, length); }
void Client::setClientKey(const char* text, int length) { StoreText(&mClientKey, text, length); }
void Client::setClientKeyPassphrase(const char* text, int length) { StoreText(&mClientKeyPassphrase, text, length); }
// Unlike the texts above, this choice is not reset by open() or by freeTlsTexts(), so it carries
// over into the next session.
void Client::setVerifyServerCert(bool verify) { mVerifyServerCert = verify; }

void Client::freeTlsTexts() {
    // The loop goes over the addresses of the members, so setting a slot to null changes the
    // member itself. That makes a second call harmless and leaves no pointer to freed memory.
    for (char** slot : {&mRootCert, &mClientCert, &mClientKey, &mClientKeyPassphrase}) {
        if (*slot == nullptr) continue;
        // The length was not kept, so it is measured again; this relies on the terminator that
        // StoreText() adds.
        std::memset(*slot, 0, std::strlen(*slot));
        delete[] *slot;
        *slot = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Events

Client::_Event* Client::NewEvent(int32_t kind) {
    // Returns null when memory runs out, which callers have to check. A plain new may leave the
    // fields unset, hence the ClearEvent() before anyone sees the event.
    _Event* event = new (std::nothrow) _Event;
    if (event != nullptr) ClearEvent(event, kind);
    return event;
}

// Zeroes the whole event, payload union included, so the pointer payloads start as null.
// releaseEvent() can then take an event whose payload was never filled in, since deleting null
// does nothing.
void Client::ClearEvent(_Event* event, int32_t kind) {
    // The cast to void* tells the compiler that overwriting the raw bytes of this type is
    // intended. The kind must be written afterwards, or it would be wiped too.
    std::memset(static_cast<void*>(event), 0, sizeof(*event));
    event->kind = kind;
    event->waiter = nullptr;
}

// For events whose kind says everything: the filler passed on is empty and the payload is left
// alone.
int Client::postKind(int32_t kind) {
    return postNew(kind, [](_Event*) {});
}

// Shared by the commands that name one stream. The filler captures the parameters by reference, so
// it must run before this call returns and must not be stored for later.
int Client::postStreamCommand(int32_t kind, uint32_t streamId, _StreamLayoutPosition position) {
    return postNew(kind, [&](_Event* e) {
        e->u.stream.streamId = streamId;
        e->u.stream.position = position;
    });
}

// Queues a notification with its own heap copy of the stream information, because the union holds
// only a pointer to it. The caller keeps ownership of `info`, and releaseEvent() frees the copy.
int Client::postNotify(int32_t kind, const StreamInformations* info) {
    if (info == nullptr) return eErrorCodeInvalid;
    // Tested before anything is allocated, so a stopped client answers eErrorCodeNotInitialized
    // without building an event first.
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    _Event* event = NewEvent(kind);
    if (event == nullptr) return eErrorCodeNoMem;
    event->u.streamInformations = new (std::nothrow) StreamInformations(*info);
    if (event->u.streamInformations == nullptr) {
        // The payload pointer is null at this point, so deleting the event alone leaves nothing
        // behind.
        delete event;
        return eErrorCodeNoMem;
    }
    // The event is handed over here and must not be touched afterwards, since the worker may
    // already be processing it.
    return postOnly(event);
}

// ---------------------------------------------------------------------------
// CommandChannel::Listener

void Client::onCommandChannelRpcRequestTimeout(CommandChannel*, int id, const char* method) {
    // The method name is copied into the event, cut to kClientMethodNameSize, because the handler
    // runs later, when the channel's own text may be gone. The other callbacks copy their
    // arguments for the same reason.
    postNew(eEventTypeRpcRequestTimeout, [&](_Event* e) {
        e->u.rpc.id = id;
        CopyText(e->u.rpc.method, kClientMethodNameSize, method);
    });
}

void Client::onCommandChannelRpcError(CommandChannel*, int id, const char* method, int code, const char* message) {
    postNew(eEventTypeRpcError, [&](_Event* e) {
        e->u.rpc.id = id;
        CopyText(e->u.rpc.method, kClientMethodNameSize, method);
        e->u.rpc.code = code;
        CopyText(e->u.rpc.message, kClientErrorMessageSize, message);
    });
}

void Client::onCommandChannelRpcResponse(CommandChannel*, int id, const char* method, JsonMessage* message) {
    // Only the reply to the no-operation method goes on as an event; any other, or one without a
    // method, is logged and dropped. Null is tested first because strcmp needs a valid string.
    if (method == nullptr || std::strcmp(method, kMethodIdString[eMethodIdNop]) != 0) {
        const char* text = message != nullptr ? message->stringify() : nullptr;
        // Null texts are replaced by empty ones because %s must not be given null. The id logged
        // here is the peer's, whereas clientLog() prints the user's.
        Logger::SharedInstance()->log(4, "Client #%u: UNKNOWN RPC RESPONSE - METHOD=%s, ID=%d, JSON=%s",
                                      mPeerClientId.load(), method != nullptr ? method : "",
                                      id, text != nullptr ? text : "");
        return;
    }
    postNew(eEventTypeRpcResponse, [&](_Event* e) {
        e->u.rpc.id = id;
        CopyText(e->u.rpc.method, kClientMethodNameSize, method);
    });
}

void Client::onCommandChannelReadTimeout(CommandChannel*) { postKind(eEventTypeReadTimeout); }

void Client::onCommandChannelError(CommandChannel*, int code) {
    postNew(eEventTypeError, [&](_Event* e) { e->u.error.code = code; });
}

// A failed handshake and a failed connection both become eEventTypeConnectFailed, so the handler
// has only the code to tell them apart.
void Client::onCommandChannelHandshakeFailed(CommandChannel*, int code) {
    postNew(eEventTypeConnectFailed, [&](_Event* e) { e->u.error.code = code; });
}

// Deliberately posts nothing: the session moves on with eEventTypeConnected, which
// onCommandChannelConnected() queues.
void Client::onCommandChannelHandshakeDone(CommandChannel*) {}

void Client::onCommandChannelConnectionFailed(CommandChannel*, int code) {
    postNew(eEventTypeConnectFailed, [&](_Event* e) { e->u.error.code = code; });
}

void Client::onCommandChannelConnected(CommandChannel*) { postKind(eEventTypeConnected); }
void Client::onCommandChannelDisconnected(CommandChannel*) { postKind(eEventTypeDisconnected); }

void Client::onCommandChannelSetCapabilities(CommandChannel*, const ServerCapabilities* capabilities,
                                             const char* text) {
    // Without a structure there is nothing to copy, so no event is queued. The other callbacks
    // that take a pointer to their data also return early on null.
    if (capabilities == nullptr) return;
    postNew(eEventTypeSetCapabilities, [&](_Event* e) {
        // The structure is copied by value into the event, so releaseEvent() has nothing extra to
        // free for this kind.
        e->u.capabilities.capabilities = *capabilities;
        CopyText(e->u.capabilities.opt, kClientOptTextSize, text);
    });
}

void Client::onCommandChannelUpdateServerInformations(CommandChannel*, const ServerInformations* informations) {
    if (informations == nullptr) return;
    postNew(eEventTypeUpdateServerInformations, [&](_Event* e) { e->u.serverInformations = *informations; });
}

void Client::onCommandChannelSetPinCodeConfig(CommandChannel*, const PinCodeConfig* config) {
    if (config == nullptr) return;
    postNew(eEventTypeSetPinCodeConfig, [&](_Event* e) { e->u.pinCodeConfig = *config; });
}

void Client::onCommandChannelResultOfLogin(CommandChannel*, const ResultOfLogin* result) {
    if (result == nullptr) return;
    postNew(eEventTypeResultOfLogin, [&](_Event* e) { e->u.resultOfLogin = *result; });
}

// The request id travels with the result so that the handler can match the answer to the request
// that caused it.
void Client::onCommandChannelResultOfOpenStream(CommandChannel*, int id, const ResultOfOpenStream* result) {
    if (result == nullptr) return;
    postNew(eEventTypeResultOfOpenStream, [&](_Event* e) {
        e->u.resultOfOpenStream.requestId = id;
        e->u.resultOfOpenStream.result = *result;
    });
}

// Start, resume and unmute results share one payload layout. The stream id in it is the one the
// peer reported, which is why it goes into peerStreamId.
void Client::onCommandChannelResultOfStartStream(CommandChannel*, int id, const ResultOfStartStream* result) {
    if (result == nullptr) return;
    postNew(eEventTypeResultOfStartStream, [&](_Event* e) {
        e->u.result.requestId = id;
        e->u.result.peerStreamId = result->streamId;
        e->u.result.result = result->result;
    });
}

void Client::onCommandChannelResultOfResumeStream(CommandChannel*, int id, const ResultOfResumeStream* result) {
    if (result == nullptr) return;
    postNew(eEventTypeResultOfResumeStream, [&](_Event* e) {
        e->u.result.requestId = id;
        e->u.result.peerStreamId = result->streamId;
        e->u.result.result = result->result;
    });
}

// The values arrive as plain arguments and not in a structure, so there is no null case to drop
// here.
void Client::onCommandChannelResultOfUnmute(CommandChannel*, int id, unsigned streamId, int result) {
    postNew(eEventTypeResultOfUnmute, [&](_Event* e) {
        e->u.result.requestId = id;
        e->u.result.peerStreamId = streamId;
        e->u.result.result = result;
    });
}

void Client::onCommandChannelStreamLayoutChanged(CommandChannel*, const StreamLayoutChangedParams* params) {
    if (params == nullptr) return;
    postNew(eEventTypeStreamLayoutChanged, [&](_Event* e) { e->u.layoutChanged = *params; });
}

void Client::onCommandChannelKeepAlive(CommandChannel*, const ServerKeepAliveParams* params) {
    if (params == nullptr) return;
    postNew(eEventTypeKeepAlive, [&](_Event* e) { e->u.keepAlive = *params; });
}

// postStreamCommand() wants a position; commands that have none pass eStreamLayoutPositionNone.
// Only the start and the set-position requests below carry a real one.
void Client::onCommandChannelStreamReady(CommandChannel*, unsigned streamId) {
    postStreamCommand(eEventTypeStreamReady, streamId, eStreamLayoutPositionNone);
}

// Filled in directly because postStreamCommand() has no parameter for the error code.
void Client::onCommandChannelStreamError(CommandChannel*, unsigned streamId, int error) {
    postNew(eEventTypeStreamError, [&](_Event* e) {
        e->u.stream.streamId = streamId;
        e->u.stream.code = error;
    });
}

void Client::onCommandChannelLock(CommandChannel*) { postKind(eEventTypeLocked); }
void Client::onCommandChannelUnlock(CommandChannel*) { postKind(eEventTypeUnlocked); }

void Client::onCommandChannelSetRemoteViewEnable(CommandChannel*, bool enable) {
    postNew(eEventTypeRemoteViewEnabled, [&](_Event* e) { e->u.remoteView.on = enable; });
}

void Client::onCommandChannelKickOut(CommandChannel*, int reason) {
    postNew(eEventTypeKickOut, [&](_Event* e) { e->u.kickOut.reason = reason; });
}

// The requests from here on only queue a command and do not touch the stream. Their kinds are
// separate from the plain ones, such as eEventTypeMuteStream, so each group has its own handlers.
void Client::onCommandChannelReqMuteStream(CommandChannel*, unsigned streamId) {
    postStreamCommand(eEventTypeReqMuteStream, streamId, eStreamLayoutPositionNone);
}

void Client::onCommandChannelReqUnmuteStream(CommandChannel*, unsigned streamId) {
    postStreamCommand(eEventTypeReqUnmuteStream, streamId, eStreamLayoutPositionNone);
}

void Client::onCommandChannelReqStartStream(CommandChannel*, unsigned streamId, _StreamLayoutPosition position) {
    postStreamCommand(eEventTypeReqStartStream, streamId, position);
}

void Client::onCommandChannelReqStopStream(CommandChannel*, unsigned streamId) {
    postStreamCommand(eEventTypeReqStopStream, streamId, eStreamLayoutPositionNone);
}

void Client::onCommandChannelReqPauseStream(CommandChannel*, unsigned streamId) {
    postStreamCommand(eEventTypeReqPauseStream, streamId, eStreamLayoutPositionNone);
}

void Client::onCommandChannelReqResumeStream(CommandChannel*, unsigned streamId) {
    postStreamCommand(eEventTypeReqResumeStream, streamId, eStreamLayoutPositionNone);
}

void Client::onCommandChannelReqKeyFrame(CommandChannel*, unsigned streamId) {
    postStreamCommand(eEventTypeReqKeyFrame, streamId, eStreamLayoutPositionNone);
}

void Client::onCommandChannelReqSetStreamLayoutPosition(CommandChannel*, unsigned streamId,
                                                        _StreamLayoutPosition position) {
    postStreamCommand(eEventTypeReqSetStreamLayoutPosition, streamId, position);
}

void Client::onCommandChannelNotifyRemoteViewCount(CommandChannel*, unsigned count) {
    postNew(eEventTypeNotifyRemoteViewCount, [&](_Event* e) { e->u.count.count = count; });
}

// Works like postNotify() but with another payload type. The callback returns nothing, so a
// stopped loop or a lack of memory drops the notification without a report.
void Client::onCommandChannelNotifyModeratorInformations(CommandChannel*, ModeratorInformations* informations) {
    if (informations == nullptr || !eventLoopRunning()) return;
    _Event* event = NewEvent(eEventTypeNotifyModeratorInformations);
    if (event == nullptr) return;
    // The heap copy belongs to the event; releaseEvent() recognises this kind and frees it through
    // the matching pointer type.
    event->u.moderatorInformations = new (std::nothrow) ModeratorInformations(*informations);
    if (event->u.moderatorInformations == nullptr) {
        delete event;
        return;
    }
    postOnly(event);
}

// The stream information callbacks from here to the layout change use kinds that must stay within
// the range tested in releaseEvent(); otherwise their copies would not be freed.
void Client::onCommandChannelNotifyClientLogIn(CommandChannel*, StreamInformations* info) {
    postNotify(eEventTypeNotifyClientLogIn, info);
}
void Client::onCommandChannelNotifyClientLogOut(CommandChannel*, StreamInformations* info) {
    postNotify(eEventTypeNotifyClientLogOut, info);
}
void Client::onCommandChannelNotifyStreamOpened(CommandChannel*, StreamInformations* info) {
    postNotify(eEventTypeNotifyStreamOpened, info);
}
void Client::onCommandChannelNotifyStreamClosed(CommandChannel*, StreamInformations* info) {
    postNotify(eEventTypeNotifyStreamClosed, info);
}
void Client::onCommandChannelNotifyStreamStarted(CommandChannel*, StreamInformations* info) {
    postNotify(eEventTypeNotifyStreamStarted, info);
}
void Client::onCommandChannelNotifyStreamStopped(CommandChannel*, StreamInformations* info) {
    postNotify(eEventTypeNotifyStreamStopped, info);
}
void Client::onCommandChannelNotifyStreamPaused(CommandChannel*, StreamInformations* info) {
    postNotify(eEventTypeNotifyStreamPaused, info);
}
void Client::onCommandChannelNotifyStreamResumed(CommandChannel*, StreamInformations* info) {
    postNotify(eEventTypeNotifyStreamResumed, info);
}
void Client::onCommandChannelNotifyStreamMuted(CommandChannel*, StreamInformations* info) {
    postNotify(eEventTypeNotifyStreamMuted, info);
}
void Client::onCommandChannelNotifyStreamUnmuted(CommandChannel*, StreamInformations* info) {
    postNotify(eEventTypeNotifyStreamUnmuted, info);
}
void Client::onCommandChannelNotifyStreamLayoutChanged(CommandChannel*, StreamInformations* info) {
    postNotify(eEventTypeNotifyStreamLayoutChanged, info);
}

void Client::onCommandChannelForwardServerMessage(CommandChannel*, ForwardMessageParams* params) {
    if (params == nullptr) return;
    postNew(eEventTypeForwardServerMessage, [&](_Event* e) {
        // Copies the full size of the event's field, whatever the length of the text, so
        // params->message must be at least that large.
        std::memcpy(e->u.message.text, params->message, sizeof(e->u.message.text));
        // Forces an end on the text: a message that fills the field completely loses its last
        // character to the NUL.
        e->u.message.text[sizeof(e->u.message.text) - 1] = '\0';
    });
}

void Client::onCommandChannelVCAvailable(CommandChannel*, VCDevicesParams* params) {
    if (params == nullptr) return;
    postNew(eEventTypeVCAvailable, [&](_Event* e) { e->u.vc = *params; });
}

void Client::onCommandChannelVCUnavailable(CommandChannel*) { postKind(eEventTypeVCUnavailable); }

void Client::onCommandChannelNotifyChannelReset(CommandChannel*, ChannelResetParams* params) {
    if (params == nullptr) return;
    postNew(eEventTypeChannelReset, [&](_Event* e) {
        // The id in the message is the peer's. The client's own id is left at kNoId, because this
        // callback does not look the stream up.
        e->u.reset.peerStreamId = params->streamId;
        e->u.reset.streamId = kNoId;
        e->u.reset.reason = params->reason;
        e->u.reset.channelType = params->channelType;
    });
}

// ---------------------------------------------------------------------------
// Handlers of this file

void Client::eventHandlerNop(_Event*) {}

// ---------------------------------------------------------------------------
// Loop

int Client::startEventLoop() { return EventLoop::startEventLoop(); }

// The EventLoop:: qualifier on this and the similar forwarders calls the base class version;
// without it the function would call itself.
void Client::stopEventLoop() { EventLoop::stopEventLoop(); }

// Frees an event together with any payload it owns; null is accepted. The kind decides which union
// pointer is valid, so it must not change once a payload has been attached.
void Client::releaseEvent(_Event* event) {
    if (event == nullptr) return;
    if (event->kind == eEventTypeNotifyModeratorInformations) {
        delete event->u.moderatorInformations;
    } else if (event->kind >= eEventTypeNotifyClientLogIn && event->kind <= eEventTypeNotifyStreamLayoutChanged) {
        // Reached for kinds between eEventTypeNotifyClientLogIn and
        // eEventTypeNotifyStreamLayoutChanged, so this depends on the order of the enum. A new
        // kind placed between those two must carry StreamInformations, or other payload bytes
        // would be deleted as a pointer.
        delete event->u.streamInformations;
    }
    // The remaining kinds keep their payload inside the event itself, so they need no further
    // cleanup.
    delete event;
}

int Client::post(_Event* event) { return EventLoop::post(event); }

// Maps each event kind to its handler, using the kind as the index. A new kind needs its own line
// here as well as its enum value.
void Client::initEventTable() {
    // Sizes the table to eEventTypeCount and fills it with null, so a kind that gets no line below
    // stays null instead of pointing at a wrong handler.
    mEventTable.assign(eEventTypeCount, nullptr);
    mEventTable[eEventTypeNop] = &Client::eventHandlerNop;
    mEventTable[eEventTypeRpcRequestTimeout] = &Client::eventHandlerRpcRequestTimeout;
    mEventTable[eEventTypeRpcError] = &Client::eventHandlerRpcError;
    mEventTable[eEventTypeRpcResponse] = &Client::eventHandlerRpcResponse;
    mEventTable[eEventTypeReadTimeout] = &Client::eventHandlerReadTimeout;
    mEventTable[eEventTypeError] = &Client::eventHandlerError;
    mEventTable[eEventTypeConnect] = &Client::eventHandlerConnect;
    mEventTable[eEventTypeConnected] = &Client::eventHandlerConnected;
    mEventTable[eEventTypeConnectFailed] = &Client::eventHandlerConnectFailed;
    mEventTable[eEventTypeDisconnect] = &Client::eventHandlerDisconnect;
    mEventTable[eEventTypeDisconnected] = &Client::eventHandlerDisconnected;
    mEventTable[eEventTypeSetCapabilities] = &Client::eventHandlerSetCapabilities;
    mEventTable[eEventTypeUpdateServerInformations] = &Client::eventHandlerUpdateServerInformations;
    mEventTable[eEventTypeSetPinCodeConfig] = &Client::eventHandlerSetPinCodeConfig;
    mEventTable[eEventTypeLogIn] = &Client::eventHandlerLogIn;
    mEventTable[eEventTypeResultOfLogin] = &Client::eventHandlerResultOfLogin;
    mEventTable[eEventTypeLogOut] = &Client::eventHandlerLogOut;
    // This handler is reached in two ways: through the table for a queued event, and directly from
    // eventLoopTimeout(). It must therefore not assume that its event came from the queue.
    mEventTable[eEventTypeReqKeepAlive] = &Client::eventHandlerReqKeepAlive;
    mEventTable[eEventTypeKeepAlive] = &Client::eventHandlerKeepAlive;
    mEventTable[eEventTypeOpenStream] = &Client::eventHandlerOpenStream;
    mEventTable[eEventTypeResultOfOpenStream] = &Client::eventHandlerResultOfOpenStream;
    mEventTable[eEventTypeStreamReady] = &Client::eventHandlerStreamReady;
    mEventTable[eEventTypeStreamError] = &Client::eventHandlerStreamError;
    mEventTable[eEventTypeCloseStream] = &Client::eventHandlerCloseStream;
    mEventTable[eEventTypeStartStream] = &Client::eventHandlerStartStream;
    mEventTable[eEventTypeResultOfStartStream] = &Client::eventHandlerResultOfStartStream;
    mEventTable[eEventTypeStopStream] = &Client::eventHandlerStopStream;
    mEventTable[eEventTypePauseStream] = &Client::eventHandlerPauseStream;
    mEventTable[eEventTypeResumeStream] = &Client::eventHandlerResumeStream;
    mEventTable[eEventTypeResultOfResumeStream] = &Client::eventHandlerResultOfResumeStream;
    mEventTable[eEventTypeMuteStream] = &Client::eventHandlerMuteStream;
    mEventTable[eEventTypeUnmuteStream] = &Client::eventHandlerUnmuteStream;
    mEventTable[eEventTypeResultOfUnmute] = &Client::eventHandlerResultOfUnmute;
    mEventTable[eEventTypeSetStreamVolume] = &Client::eventHandlerSetStreamVolume;
    mEventTable[eEventTypeFullScreen] = &Client::eventHandlerFullScreen;
    mEventTable[eEventTypeAutoLayout] = &Client::eventHandlerAutoLayout;
    mEventTable[eEventTypeSetStreamLayoutPosition] = &Client::eventHandlerSetStreamLayoutPosition;
    mEventTable[eEventTypeStreamLayoutChanged] = &Client::eventHandlerStreamLayoutChanged;
    mEventTable[eEventTypeLocked] = &Client::eventHandlerLocked;
    mEventTable[eEventTypeUnlocked] = &Client::eventHandlerUnlocked;
    mEventTable[eEventTypeRemoteViewEnabled] = &Client::eventHandlerRemoteViewEnabled;
    mEventTable[eEventTypeKickOut] = &Client::eventHandlerKickOut;
    mEventTable[eEventTypeReqMuteStream] = &Client::eventHandlerReqMuteStream;
    mEventTable[eEventTypeReqUnmuteStream] = &Client::eventHandlerReqUnmuteStream;
    mEventTable[eEventTypeReqStartStream] = &Client::eventHandlerReqStartStream;
    mEventTable[eEventTypeReqStopStream] = &Client::eventHandlerReqStopStream;
    mEventTable[eEventTypeReqPauseStream] = &Client::eventHandlerReqPauseStream;
    mEventTable[eEventTypeReqResumeStream] = &Client::eventHandlerReqResumeStream;
    mEventTable[eEventTypeReqKeyFrame] = &Client::eventHandlerReqKeyFrame;
    mEventTable[eEventTypeReqSetStreamLayoutPosition] = &Client::eventHandlerReqSetStreamLayoutPosition;
    mEventTable[eEventTypeForwardMessage] = &Client::eventHandlerForwardMessage;
    mEventTable[eEventTypeForwardServerMessage] = &Client::eventHandlerForwardServerMessage;
    mEventTable[eEventTypeForwardImage] = &Client::eventHandlerForwardImage;
    mEventTable[eEventTypeNotifyRemoteViewCount] = &Client::eventHandlerNotifyRemoteViewCount;
    mEventTable[eEventTypeRefreshModeratorInformations] = &Client::eventHandlerRefreshModeratorInformations;
    mEventTable[eEventTypeNotifyModeratorInformations] = &Client::eventHandlerNotifyModeratorInformations;
    mEventTable[eEventTypeNotifyClientLogIn] = &Client::eventHandlerNotifyClientLogIn;
    mEventTable[eEventTypeNotifyClientLogOut] = &Client::eventHandlerNotifyClientLogOut;
    mEventTable[eEventTypeNotifyStreamOpened] = &Client::eventHandlerNotifyStreamOpened;
    mEventTable[eEventTypeNotifyStreamClosed] = &Client::eventHandlerNotifyStreamClosed;
    mEventTable[eEventTypeNotifyStreamStarted] = &Client::eventHandlerNotifyStreamStarted;
    mEventTable[eEventTypeNotifyStreamStopped] = &Client::eventHandlerNotifyStreamStopped;
    mEventTable[eEventTypeNotifyStreamPaused] = &Client::eventHandlerNotifyStreamPaused;
    mEventTable[eEventTypeNotifyStreamResumed] = &Client::eventHandlerNotifyStreamResumed;
    mEventTable[eEventTypeNotifyStreamMuted] = &Client::eventHandlerNotifyStreamMuted;
    mEventTable[eEventTypeNotifyStreamUnmuted] = &Client::eventHandlerNotifyStreamUnmuted;
    mEventTable[eEventTypeNotifyStreamLayoutChanged] = &Client::eventHandlerNotifyStreamLayoutChanged;
    mEventTable[eEventTypeReqSetRemoteView] = &Client::eventHandlerReqSetRemoteView;
    mEventTable[eEventTypeReqSwapStreamLayoutPosition] = &Client::eventHandlerReqSwapStreamLayoutPosition;
    mEventTable[eEventTypeReq2KickOut] = &Client::eventHandlerReq2KickOut;
    mEventTable[eEventTypeReq2StartStream] = &Client::eventHandlerReq2StartStream;
    mEventTable[eEventTypeReq2StopStream] = &Client::eventHandlerReq2StopStream;
    mEventTable[eEventTypeReq2PauseStream] = &Client::eventHandlerReq2PauseStream;
    mEventTable[eEventTypeReq2ResumeStream] = &Client::eventHandlerReq2ResumeStream;
    mEventTable[eEventTypeReq2MuteStream] = &Client::eventHandlerReq2MuteStream;
    mEventTable[eEventTypeReq2UnmuteStream] = &Client::eventHandlerReq2UnmuteStream;
    mEventTable[eEventTypeReq2SetStreamLayoutPosition] = &Client::eventHandlerReq2SetStreamLayoutPosition;
    mEventTable[eEventTypeReq2KickOutAll] = &Client::eventHandlerReq2KickOutAll;
    mEventTable[eEventTypeReq2StopAll] = &Client::eventHandlerReq2StopAll;
    mEventTable[eEventTypeReq2MuteAll] = &Client::eventHandlerReq2MuteAll;
    mEventTable[eEventTypeReq2UnmuteAll] = &Client::eventHandlerReq2UnmuteAll;
    mEventTable[eEventTypeVCAvailable] = &Client::eventHandlerVCAvailable;
    mEventTable[eEventTypeVCUnavailable] = &Client::eventHandlerVCUnavailable;
    mEventTable[eEventTypeChannelReset] = &Client::eventHandlerChannelReset;
}

void Client::eventLoopTask() { EventLoop::eventLoopTask(); }

// Runs the periodic work: the keep-alive handler first, then the check of waiting streams. The
// handler is called directly, so this needs no allocation and does not wait behind queued events.
void Client::eventLoopTimeout(uint32_t now) {
    (void)now;
    _Event keepAlive;
    // A local event may start with unset members, so it is cleared as a queued one would be; the
    // handler then sees a null waiter and an empty payload. It lives on the stack and must not be
    // passed to releaseEvent().
    ClearEvent(&keepAlive, eEventTypeReqKeepAlive);
    eventHandlerReqKeepAlive(&keepAlive);
    checkWaitingStreams();
}

void Client::processEvent(_Event* event) { EventLoop::processEvent(event); }

}  // namespace VXP
