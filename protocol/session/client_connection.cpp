// The session on the command channel: connecting and the first exchange,
// log-in with the PIN digest and the data-channel key, keep-alive both ways,
// the read time-out, transport errors, teardown, log-out and disconnect.
#include <cstring>

#include "protocol/base/logger.h"
#include "protocol/session/client.h"

namespace VXP {

namespace {

// Room for every message of the session; the longest is the OpenStream
// request with a Base64 name, or a forwarded text of 1023 characters.
constexpr int kMessageSize = 4096;

}  // namespace

// A value outside the four states gives UNKNOWN, so the result is never null and can go straight
// into a %s.
const char* Client::StateText(uint32_t state) {
    switch (state) {
        case eStateClosed: return "CLOSED";
        case eStateLoggedOut: return "LOGGED-OUT";
        case eStateLoggingIn: return "LOGGING-IN";
        case eStateLoggedIn: return "LOGGED-IN";
        default: return "UNKNOWN";
    }
}

// ---------------------------------------------------------------------------
// Public operations

int Client::connect(const char* host, uint16_t port) {
    // Only the arguments are checked here; the attempt itself runs in eventHandlerConnect. A
    // failure there reaches the caller through onClientConnectionFailed and not through this
    // return value.
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    if (host == nullptr || host[0] == '\0' || port == 0) return eErrorCodeInvalid;
    return postNew(eEventTypeConnect, [&](_Event* e) {
        CopyText(e->u.connect.host, sizeof(e->u.connect.host), host);
        e->u.connect.port = port;
    });
}

int Client::disconnect() { return postKind(eEventTypeDisconnect); }

int Client::logIn(const char* userName, const uint8_t* pin, int length) {
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    // The name must leave room for its terminator, hence the limit of kClientUserNameSize - 1
    // characters. A null pin is accepted together with length 0, which is a log-in without a PIN.
    if (userName == nullptr || std::strlen(userName) > kClientUserNameSize - 1 || length > kPinCodeSize ||
        (pin == nullptr && length > 0)) {
        return eErrorCodeInvalid;
    }
    return postNew(eEventTypeLogIn, [&](_Event* e) {
        CopyText(e->u.logIn.userName, sizeof(e->u.logIn.userName), userName);
        if (length > 0) {
            std::memcpy(e->u.logIn.pin, pin, static_cast<size_t>(length));
            e->u.logIn.pinLength = length;
        }
    });
}

int Client::logOut() { return postKind(eEventTypeLogOut); }

// ---------------------------------------------------------------------------
// Helpers

int Client::sendText(int length, const char* text) {
    // Takes the result of ToJsonString as it is: a negative length is an error code and is
    // returned unsent, so callers test one value for both composing and sending.
    if (length < 0) return length;  // the message did not fit
    if (mCommandChannel == nullptr) return eErrorCodeNotInitialized;
    return mCommandChannel->send(text);
}

int Client::sendText(const char* text) {
    if (mCommandChannel == nullptr) return eErrorCodeNotInitialized;
    return mCommandChannel->send(text);
}

// Ends what the connection carries and the connection itself, reporting the
// end; the caller has reported the cause.
void Client::endConnection() {
    // The order matters to the listener. It hears of the coming end while the channel still
    // exists, and of the finished end once the state is CLOSED. The channel object is released
    // only after that last call.
    Listener* l = listener();
    l->onClientWillDisconnect(this);
    closeAllStreamsAndChannels();
    // dropCommandChannel closes the same object again a few lines later, so close() has to
    // tolerate a second call.
    if (mCommandChannel != nullptr) mCommandChannel->close();
    mState = eStateClosed;
    l->onClientDisconnected(this);
    dropCommandChannel();
}

void Client::dropCommandChannel() {
    if (mCommandChannel != nullptr) mCommandChannel->close();
    // The channel goes first because it refers to the texts inside the settings; releasing
    // mChannelSettings before it could leave the channel with dangling pointers.
    mCommandChannel.reset();
    mChannelSettings.reset();
}

// The common way out when a message cannot be composed or sent. The command channel is gone when
// this returns, so callers must return at once and not touch it.
void Client::teardown(int code) {
    clientLog(4, "Send RPC command failed. (%d)", code);
    listener()->onClientError(this, code);
    endConnection();
}

// ---------------------------------------------------------------------------
// Connect and the first exchange

void Client::eventHandlerConnect(_Event* event) {
    const char* host = event->u.connect.host;
    const uint16_t port = static_cast<uint16_t>(event->u.connect.port);
    clientLog(7, "CONNECTING TO %s:%u...", host, static_cast<unsigned>(port));
    // A request left over from an earlier session would keep eventHandlerReqKeepAlive silent and
    // make eventHandlerError swallow the errors of the new one.
    mDisconnectRequested = false;
    Listener* l = listener();
    // Reported before any check, so even an attempt refused below gives the listener the pair of
    // "will connect" and "connection failed".
    l->onClientWillConnectTo(this, host, port);

    int code;
    if (mCommandChannel != nullptr) {
        code = eErrorCodeBusy;
    } else if (port == kRefusedPort) {
        code = kRefusedPortError;
    } else {
        CopyText(mHost, sizeof(mHost), host);
        mPort = port;
        // The default material is the settings file's; the texts must live
        // as long as the channel that refers to them.
        mChannelSettings = ProtocolSettings::Shared();
        // The shared settings may be absent; each text taken from them is then passed as null.
        const ProtocolSettings* s = mChannelSettings.get();
        const char* dh = s != nullptr ? s->dhParamsPem.c_str() : nullptr;
        // With the client's own certificate, the root, the key and the passphrase also come from
        // the client's members, and only the DH parameters still come from the settings. The two
        // sources are not mixed any further.
        if (mClientCert != nullptr) {
            Logger::SharedInstance()->log(7, "use the specified client certificate.");
            mCommandChannel.reset(new (std::nothrow) CommandChannel(mRootCert, mClientCert, mClientKey,
                                                                    mClientKeyPassphrase, dh, mVerifyServerCert));
        } else {
            mCommandChannel.reset(new (std::nothrow) CommandChannel(
                s != nullptr ? s->rootCaPem.c_str() : nullptr, s != nullptr ? s->clientCertPem.c_str() : nullptr,
                s != nullptr ? s->clientKeyPem.c_str() : nullptr,
                s != nullptr ? s->clientKeyPassphrase.c_str() : nullptr, dh, mVerifyServerCert));
        }
        // The nothrow form of new yields null when memory runs out, which becomes an ordinary
        // connect failure here.
        if (mCommandChannel == nullptr) {
            code = eErrorCodeNoMem;
        } else {
            // Success only means that the attempt is under way. mState stays as it is until
            // eventHandlerConnected sets it to LOGGED-OUT, or eventHandlerConnectFailed reports
            // the failure.
            code = mCommandChannel->open(this, mHost, port, 0, 0, &mClientCapabilities, &mClientInformations);
            if (code == eErrorCodeSuccess) {
                clientLog(7, "CMD=%p.", static_cast<void*>(mCommandChannel.get()));
                return;
            }
        }
    }

    clientLog(4, "CONNECT TO %s:%u FAILED.", host, static_cast<unsigned>(port));
    mState = eStateClosed;
    // Every failed connect is reported, so that whoever waits for the outcome
    // of connect() learns it.
    l->onClientConnectionFailed(this, code);
    dropCommandChannel();
    mHost[0] = '\0';
    mPort = 0;
}

void Client::eventHandlerConnected(_Event*) {
    clientLog(7, "CONNECTED.");
    mState = eStateLoggedOut;
    // Starts the clock of eventHandlerReadTimeout. No keep-alive from the server has arrived yet,
    // and an old value would make the new session look overdue at the first read time-out.
    mLKAT = TickMillis();
    if (mCommandChannel == nullptr) return;  // already torn down

    char text[kMessageSize];
    int rc = sendText(ToJsonString(&mClientInformations, text, kMessageSize), text);
    if (rc != eErrorCodeSuccess) return teardown(rc);

    // The nonce and the time stamp are written into the member and not into a copy, because
    // eventHandlerLogIn feeds the same mClientCapabilities into the PIN digest. They must not
    // change between this message and the log-in.
    GenerateRandom(&mClientCapabilities.nonce, static_cast<int>(sizeof(mClientCapabilities.nonce)));
    mClientCapabilities.timestamp = TimeSinceEpochMillis();
    rc = sendText(ToJsonString(&mClientCapabilities, text, kMessageSize), text);
    if (rc != eErrorCodeSuccess) return teardown(rc);

    // The listener hears of the connection only after both messages went out; a failed send ends
    // in teardown instead.
    listener()->onClientConnected(this);
}

void Client::eventHandlerConnectFailed(_Event* event) {
    const int code = event->u.error.code;
    clientLog(4, "CONNECT FAILED. (%d)", code);
    // Without a channel there is no attempt left to report on, so the listener is not told.
    if (mCommandChannel == nullptr) return;
    listener()->onClientConnectionFailed(this, code);
    dropCommandChannel();
}

void Client::eventHandlerSetCapabilities(_Event* event) {
    if (mState.load() == eStateClosed) {
        clientLog(4, "****** SET CAPABILITIES ON THE CLOSED STATE. ******");
        return;
    }
    // Kept for the log-in: the capabilities enter the PIN digest, and their features decide
    // whether a media channel is opened.
    mServerCapabilities = event->u.capabilities.capabilities;
    std::memcpy(mServerCapabilitiesOpt, event->u.capabilities.opt, kClientOptTextSize);
    // memcpy takes the whole buffer whether or not it holds a terminator, so the last byte is
    // forced to zero before the listener sees the text.
    mServerCapabilitiesOpt[kClientOptTextSize - 1] = '\0';
    // A moderator client cannot work with a server that lacks the media channel. The session is
    // ended and the listener never gets these capabilities.
    if (mAppType == kAppTypeModeratorClient && (mServerCapabilities.features & kServerFeatureMediaChannel) == 0) {
        disconnect();
        kickOut(3);
        return;
    }
    listener()->onClientSetCapabilities(this, &mServerCapabilities, mServerCapabilitiesOpt);
}

void Client::eventHandlerUpdateServerInformations(_Event* event) {
    if (mState.load() == eStateClosed) {
        clientLog(4, "****** UPDATE SERVER INFORMATIONS ON THE CLOSED STATE. ******");
        return;
    }
    mServerInformations = event->u.serverInformations;
    listener()->onClientUpdateServerInformations(this, &mServerInformations);
}

void Client::eventHandlerSetPinCodeConfig(_Event* event) {
    if (mState.load() == eStateClosed) {
        clientLog(4, "****** SET PIN CODE CONFIG ON THE CLOSED STATE. ******");
        return;
    }
    mPinCodeConfig = event->u.pinCodeConfig;
    clientLog(7, "PIN CODE CONFIG: {%d, %d}.", mPinCodeConfig.pinCodeType, mPinCodeConfig.pinCodeLen);
    // Marks that a log-in is wanted. eventHandlerLogIn clears it when an attempt starts, and a
    // refusal that brings a new PIN set-up sets it again.
    mReqLogin = true;
    listener()->onClientSetPinCodeConfig(this, &mPinCodeConfig);
}

// ---------------------------------------------------------------------------
// Log-in

void Client::eventHandlerLogIn(_Event* event) {
    Listener* l = listener();
    const uint32_t state = mState.load();
    // A second request is dropped without a call to the listener: the running attempt reports its
    // own outcome, and a logged-in session needs none.
    if (state == eStateLoggingIn || state == eStateLoggedIn) {
        clientLog(5, "LOG IN DROPPED. (STATE=%s)", StateText(state));
        return;
    }
    if (state == eStateClosed) {
        l->onClientLoginFailed(this, eErrorCodeInvalid);
        return;
    }
    // Set before the work starts, so that a repeated log-in is dropped above and
    // eventHandlerResultOfLogin accepts the answer.
    mState = eStateLoggingIn;
    mReqLogin = false;
    const char* userName = event->u.logIn.userName;
    const int pinLength = event->u.logIn.pinLength;
    std::memset(mLoginSecret, 0, sizeof(mLoginSecret));
    // Copies the full size of mLoginSecret whatever pinLength says, so the event's pin array must
    // be at least that large.
    std::memcpy(mLoginSecret, event->u.logIn.pin, sizeof(mLoginSecret));
    mLoginSecretLength = pinLength;

    Reset(&mLogInParams);
    CopyText(mLogInParams.username, sizeof(mLogInParams.username), userName);
    // This is the size of the digest, not of the PIN the user entered; the PIN itself is not put
    // into the message.
    mLogInParams.pinCodeLength = kPinCodeDigestSize;
    // The nonce and time stamp have to be set before the digest is calculated, since they are part
    // of it. They must also stay in mLogInParams until the answer arrives, when GenerateKey needs
    // them again.
    GenerateRandom(&mLogInParams.nonce, static_cast<int>(sizeof(mLogInParams.nonce)));
    mLogInParams.timestamp = TimeSinceEpochMillis();
    GenerateRandom(&mLogInParams.hidNonce, static_cast<int>(sizeof(mLogInParams.hidNonce)));
    mClientHIDNonce = mLogInParams.hidNonce;
    GenerateRandom(&mLogInParams.mediaNonce, static_cast<int>(sizeof(mLogInParams.mediaNonce)));
    mClientMediaNonce = mLogInParams.mediaNonce;
    int rc = CalculatePinCodeDigest(&mClientCapabilities, &mServerCapabilities, &mPinCodeConfig, userName,
                                    mLoginSecret, mLoginSecretLength, mLogInParams.nonce, mLogInParams.timestamp,
                                    mLogInParams.pinCode);
    // Hides the event's copy of the PIN from whatever reuses the memory.
    std::memset(event->u.logIn.pin, 0, sizeof(event->u.logIn.pin));
    if (rc != eErrorCodeSuccess) {
        // Back to LOGGED-OUT, as nothing was sent and the connection is still usable for another
        // attempt.
        mState = eStateLoggedOut;
        l->onClientLoginFailed(this, rc);
        return;
    }

    // The request is registered before it is sent because its id goes into the message. An id of
    // zero or less means that registration failed.
    const int id = mCommandChannel != nullptr ? mCommandChannel->regRequest(kMethodIdString[eMethodIdLogIn]) : 0;
    if (mCommandChannel == nullptr || id <= 0) {
        mState = eStateLoggedOut;
        l->onClientLoginFailed(this, id);
        return;
    }
    char text[kMessageSize];
    rc = sendText(ToJsonString(&mLogInParams, id, text, kMessageSize), text);
    std::memset(text, 0, sizeof(text));
    if (rc != eErrorCodeSuccess) {
        // Nothing will answer a request that was not sent, so its registration is withdrawn while
        // the channel still exists; teardown releases the channel.
        mCommandChannel->unregRequest(id);
        l->onClientLoginFailed(this, rc);
        teardown(rc);
    }
}

void Client::eventHandlerResultOfLogin(_Event* event) {
    const uint32_t state = mState.load();
    // Only a running attempt may take a result. One that comes late, for example after a log-out,
    // is logged and ignored, so it cannot log in a session that has moved on.
    if (state != eStateLoggingIn) {
        if (state == eStateClosed) {
            clientLog(4, "****** THE RESULT OF LOGIN ON THE CLOSED STATE. ******");
        } else if (state == eStateLoggedOut) {
            clientLog(4, "****** THE RESULT OF LOGIN ON THE LOGGED-OUT STATE. ******");
        } else {
            clientLog(4, "****** THE RESULT OF LOGIN ON THE LOGGED-IN STATE. ******");
        }
        return;
    }
    Listener* l = listener();
    const ResultOfLogin& r = event->u.resultOfLogin;
    // Negative results are failures; zero and above count as success.
    if (r.result < 0) {
        mState = eStateLoggedOut;
        l->onClientLoginFailed(this, r.result);
        // A time-out and an error answer carry no PIN set-up (its type is
        // 1 to 4 when one came with the refusal).
        if (r.result != eErrorCodeTimeout && r.pinCodeConfig.pinCodeType > 0) {
            mPinCodeConfig = r.pinCodeConfig;
            clientLog(7, "PIN CODE CONFIG: {%d, %d}.", mPinCodeConfig.pinCodeType, mPinCodeConfig.pinCodeLen);
            mReqLogin = true;
            l->onClientSetPinCodeConfig(this, &mPinCodeConfig);
        }
        return;
    }

    mPeerClientId = r.clientId;
    mReceiverNonce = r.nonce;
    mReceiverTimestamp = r.timestamp;
    mReceiverHIDNonce = r.hidNonce;
    mReceiverMediaNonce = r.mediaNonce;
    // Mixes the nonce and time stamp of the answer with those sent in the request, so it depends
    // on both sides and on this attempt. It is ready before the data channels below are opened.
    GenerateKey(mReceiverNonce, mReceiverTimestamp, mLogInParams.nonce, mLogInParams.timestamp, mChannelKey);

    if (mAppType == 2 || mAppType == kAppTypeButtonClient) {
        const int rc = openHIDChannel();
        // A data channel that fails to open does not fail the log-in; the session goes on without
        // it. The same holds for the media channel below.
        if (rc != eErrorCodeSuccess) clientLog(4, "OPEN HID CHANNEL FAILED. (%d)", rc);
    }
    if ((mServerCapabilities.features & kServerFeatureMediaChannel) != 0) {
        const int rc = openMediaChannel();
        if (rc != eErrorCodeSuccess) clientLog(4, "open media channel failed. (%d)", rc);
    } else {
        clientLog(4, "not support media channel. (%d)", eErrorCodeNotSupported);
    }
    // Set only after the data channels were tried, so a listener told of the log-in finds that
    // step finished.
    mState = eStateLoggedIn;
    l->onClientLoggedIn(this);
    if (mAppType == kAppTypeModeratorClient) refreshModeratorInformations();
}

// ---------------------------------------------------------------------------
// Keep-alive

void Client::eventHandlerReqKeepAlive(_Event*) {
    if (mCommandChannel == nullptr) {
        clientLog(5, "COMMAND CHANNEL IS NULL.");
        listener()->onClientCommandError(this, eErrorCodeInvalid);
        return;
    }
    // A kicked-out session stays silent; one being disconnected has nothing
    // left to keep alive.
    if (mKickedOut || mDisconnectRequested.load()) return;
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: with mLRKAT
    // at 0xFFFFFFFB and now at 5, now - mLRKAT is 10.
    const uint32_t now = TickMillis();
    const bool loggedIn = mState.load() == eStateLoggedIn;
    const uint32_t interval = deviceClient() ? sDeviceKeepAliveIntervalMs.load() : sKeepAliveIntervalMs.load();
    // The first keep-alive goes out at once, even before the log-in; later ones need the logged-in
    // state. With an interval of 5000 and mLRKAT at 20000, tick 24999 is too early and tick 25000
    // is due.
    const bool due = !mKeepAliveSent || (loggedIn && now - mLRKAT >= interval);
    if (!due) return;
    // Looked at only when a command keep-alive is due, so the data interval stretches to the next
    // of those. With 5000 for commands and 12000 for data, sends at 0, 5000, 10000 and 15000 carry
    // data at 0 and 15000.
    const bool dataDue =
        !mDataKeepAliveSent || (loggedIn && now - mDataKeepAliveTime > sDataKeepAliveIntervalMs.load());

    // Echoes the sync value of the last keep-alive accepted from the server.
    mClientKeepAlive.ack = mServerKeepAlive.sync;
    mClientKeepAlive.sync = TimeSinceEpochMillis();
    mLRKAT = now;
    mKeepAliveSent = true;
    clientLog(9, "REQ KEEP ALIVE. LRKAT=%u, LKAT=%u", mLRKAT, mLKAT);
    char text[kMessageSize];
    const int rc = sendText(ToJsonString(&mClientKeepAlive, text, kMessageSize), text);
    if (rc != eErrorCodeSuccess) return teardown(rc);
    if (dataDue) dataKeepAlive();
}

void Client::dataKeepAlive() {
    // Noted even when neither data channel exists, so the next try comes a full interval later.
    mDataKeepAliveTime = TickMillis();
    mDataKeepAliveSent = true;
    {
        // The lock spans both the null check and the send, so code that replaces mHIDChannel under
        // the same lock cannot do so in between.
        std::lock_guard<std::mutex> lock(mHIDLock);
        if (mHIDChannel != nullptr) mHIDChannel->sendKeepAlive(mClientKeepAlive.sync, mClientKeepAlive.ack);
    }
    if (mStreamManager != nullptr) mStreamManager->sendKeepAlive(mClientKeepAlive.sync, mClientKeepAlive.ack);
}

void Client::eventHandlerKeepAlive(_Event* event) {
    // Keep-alives before the log-in are ignored and do not move mLKAT, so they cannot prolong the
    // time allowed for logging in.
    if (mState.load() != eStateLoggedIn) return;
    mLKAT = TickMillis();
    mServerKeepAlive = event->u.keepAlive;
    clientLog(9, "KEEP ALIVE. LRKAT=%u, LKAT=%u", mLRKAT, mLKAT);
}

// ---------------------------------------------------------------------------
// Failures of the connection

void Client::eventHandlerReadTimeout(_Event*) {
    clientLog(9, "READ TIMEOUT. LRKAT=%u, LKAT=%u", mLRKAT, mLKAT);
    // The time since the last accepted keep-alive, or since the connection was made if none came.
    // A read time-out alone does not end the session: with a limit of 30000, a dt of 29999 returns
    // and 30000 ends it.
    const uint32_t dt = TickMillis() - mLKAT;
    const uint32_t state = mState.load();
    const bool notLoggedIn = state == eStateLoggedOut || state == eStateLoggingIn;
    if (state == eStateLoggedIn) {
        const uint32_t limit = deviceClient() ? sDeviceLoggedInReadLimitMs.load() : sLoggedInReadLimitMs.load();
        if (dt < limit) return;
        clientLog(5, "TIMEOUT(STATE=LOGGED-IN) - dt=%u", dt);
    } else if (notLoggedIn) {
        if (dt < sLoggedOutReadLimitMs.load()) return;
        clientLog(5, "TIMEOUT(STATE=LOGGED-OUT) - dt=%u", dt);
    } else {
        // In any other state no limit applies, and the code goes straight on to the ending below.
        clientLog(5, "TIMEOUT(STATE=%d) - dt=%u", static_cast<int>(state), dt);
    }
    Listener* l = listener();
    // Also sent when no log-in was started, because LOGGED-OUT counts as not logged in here.
    if (notLoggedIn) l->onClientLoginFailed(this, eErrorCodeTimeout);
    mState = eStateClosed;
    if (mCommandChannel == nullptr) return;
    l->onClientError(this, eErrorCodeTimeout);
    endConnection();
}

void Client::eventHandlerError(_Event* event) {
    const int code = event->u.error.code;
    const uint32_t state = mState.load();
    const bool notLoggedIn = state == eStateLoggedOut || state == eStateLoggingIn;
    Listener* l = listener();
    switch (code) {
        case eErrorCodeEof: clientLog(4, "ERROR: EOF."); break;
        case eErrorCodeIO: clientLog(4, "ERROR: IO."); break;
        case eErrorCodeTimeout: clientLog(4, "ERROR: TIMEOUT."); break;
        default: clientLog(4, "ERROR: %d.", code); break;
    }
    if (notLoggedIn) {
        // The log-in failure carries only the three known codes, and anything else is reported as
        // an IO error. onClientError below still gets the original code.
        const bool known = code == eErrorCodeEof || code == eErrorCodeIO || code == eErrorCodeTimeout;
        l->onClientLoginFailed(this, known ? code : eErrorCodeIO);
    }
    // After a requested disconnect, eventHandlerDisconnect does the closing and reporting, so an
    // error that follows it is not passed to onClientError.
    if (mDisconnectRequested.load()) return;
    l->onClientError(this, code);
    if (mCommandChannel == nullptr) return;
    // The state follows with the channel's own disconnect report.
    l->onClientWillDisconnect(this);
    closeAllStreamsAndChannels();
    mCommandChannel->close();
    l->onClientDisconnected(this);
    dropCommandChannel();
}

void Client::eventHandlerRpcRequestTimeout(_Event* event) {
    clientLog(5, "REQUEST (%d, %s) TIMEOUT.", event->u.rpc.id, event->u.rpc.method);
    // A ResumeStream or UnmuteStream that expired leaves nothing pending.
    unreg(event->u.rpc.id);
}

void Client::eventHandlerRpcError(_Event*) {
    // An error answer that ends up here changes nothing in the session; it only leaves a log line
    // when the state is CLOSED.
    if (mState.load() == eStateClosed) clientLog(4, "****** UNKNOWN ERROR RESPONSE ON THE CLOSED STATE. ******");
}

void Client::eventHandlerRpcResponse(_Event*) {
    if (mState.load() == eStateClosed) clientLog(4, "****** UNKNOWN RESPONSE ON THE CLOSED STATE. ******");
}

// ---------------------------------------------------------------------------
// Log-out and disconnect

void Client::eventHandlerLogOut(_Event*) {
    Listener* l = listener();
    const uint32_t state = mState.load();
    if (state == eStateClosed) return;
    // A session that is already logged out still confirms it, so the caller of logOut() gets its
    // answer; a closed one stays silent.
    if (state == eStateLoggedOut) {
        l->onClientLoggedOut(this);
        return;
    }
    closeAllStreamsAndChannels();
    mState = eStateLoggedOut;
    // The log-out is a notice without a request id: the state has already changed and no answer is
    // awaited. A kicked-out session skips the message but still reports the log-out.
    if (!mKickedOut && mCommandChannel != nullptr) {
        LogOutParams params;
        params.timestamp = TimeSinceEpochMillis();
        char text[kMessageSize];
        const int rc = sendText(ToJsonString(&params, text, kMessageSize), text);
        // If the notice cannot be sent, the listener gets the error and the disconnect from
        // teardown in place of onClientLoggedOut.
        if (rc != eErrorCodeSuccess) return teardown(rc);
    }
    clientLog(7, "LOGGED OUT.");
    l->onClientLoggedOut(this);
}

void Client::eventHandlerDisconnect(_Event*) {
    clientLog(7, "DISCONNECT.");
    if (mState.load() == eStateClosed) clientLog(4, "****** DISCONNECT ON THE CLOSED STATE. ******");
    // The log-out is run directly and not posted, so its message leaves before the ByeBye below.
    // The handler ignores the event's content, and a cleared one is enough.
    _Event logOut;
    ClearEvent(&logOut, eEventTypeLogOut);
    eventHandlerLogOut(&logOut);

    Listener* l = listener();
    // Set before the channels are closed, so that errors caused by the closing are not reported as
    // failures of the connection and no further keep-alive is sent.
    mDisconnectRequested = true;
    l->onClientWillDisconnect(this);
    // The log-out above has often done this already, but it returns early when the state is CLOSED
    // or LOGGED-OUT. The call must therefore bear being repeated.
    closeAllStreamsAndChannels();
    if (!mKickedOut) {
        if (mCommandChannel == nullptr) {
            mState = eStateClosed;
            l->onClientDisconnected(this);
            return;
        }
        char text[kMessageSize];
        const int rc = sendText(NotificationIntParamToJsonString(eMethodIdByeBye, 0, text, kMessageSize), text);
        // A failed ByeBye is reported but does not go through teardown, since the lines below
        // close the connection anyway.
        if (rc != eErrorCodeSuccess) {
            clientLog(4, "Send RPC command failed. (%d)", rc);
            l->onClientError(this, rc);
        }
    }
    mState = eStateClosed;
    // The object stays until close() or the next connect.
    if (mCommandChannel != nullptr) mCommandChannel->close();
    l->onClientDisconnected(this);
}

void Client::eventHandlerDisconnected(_Event*) {
    clientLog(7, "DISCONNECTED.");
    // Completes the path of eventHandlerError, which closes the channel but leaves the state to
    // this report.
    mState = eStateClosed;
    listener()->onClientDisconnected(this);
}

}  // namespace VXP
