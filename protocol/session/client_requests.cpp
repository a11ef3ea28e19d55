// The receiver's requests for a local stream (turned into the session's own
// stream commands), its orders and notifications for the whole session, and
// the application's and a moderator's messages, sent without an answer.
#include <cstring>
#include <string>

#include "protocol/base/json.h"
#include "protocol/base/logger.h"
#include "protocol/session/client.h"

namespace VXP {

namespace {

// Application calls and moderator orders are packed into events by the public methods, and the
// matching handlers later turn each into one JSON text and hand it to the command channel.
// Requests from the receiver take the opposite way: the peer's stream id is translated to the
// local one and the matching stream command runs at once. Orders and notifications from the
// receiver end in a listener call, the notifications after a check of the session state. The size
// here is that of the stack buffer in which a handler builds its message, envelope included.
constexpr int kMessageSize = 4096;

// True for a text that is exactly one JSON value. Json takes objects only,
// so the text is parsed as the only member of one.
bool IsOneJsonValue(const char* text) {
    // The text is parsed as the value of one member, so a bare number, string or array passes as
    // well as an object. For the text 5 the wrapped form is {"v":5}. For a text such as 5] the
    // wrapped form is no valid JSON and the parse fails.
    std::string wrapped = "{\"v\":";
    wrapped += text;
    wrapped += "}";
    Json json;
    if (json.parse(wrapped.c_str()) != eErrorCodeSuccess || !json.hasMember("v")) return false;
    // "1,\"w\":2" parses too, as two members.
    json.remove("v");
    // With the member v gone, a single value leaves an empty object, while the two-member text
    // leaves {"w":2} and is refused. The compare depends on stringify writing an empty object as
    // the two characters {} without a space.
    const char* rest = json.stringify();
    return rest != nullptr && std::strcmp(rest, "{}") == 0;
}

// Both ends of the range are kept, so eStreamLayoutPositionMax passes unchanged and a value one
// above it becomes eStreamLayoutPositionDefault. A value out of range is replaced, not reported,
// so the caller gets no error for it.
_StreamLayoutPosition ValidPosition(_StreamLayoutPosition position) {
    return position >= eStreamLayoutPositionDefault && position <= eStreamLayoutPositionMax
               ? position
               : eStreamLayoutPositionDefault;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations

int Client::forwardMessage(const char* text) {
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    if (text == nullptr) return eErrorCodeInvalid;
    const size_t length = std::strlen(text);
    // The text is later pasted into the message without escaping, so it has to be proven to be a
    // single value here. A text such as 1,"w":2 would otherwise add members of its own to PARAMS.
    // The length counts bytes without the terminating zero, and it is checked before the costlier
    // parse.
    if (length == 0 || length > static_cast<size_t>(kMaxForwardMessageLength) || !IsOneJsonValue(text)) {
        return eErrorCodeInvalid;
    }
    return postNew(eEventTypeForwardMessage, [&](_Event* e) { std::memcpy(e->u.message.text, text, length); });
}

int Client::refreshModeratorInformations() { return postKind(eEventTypeRefreshModeratorInformations); }

// The return value speaks for the posting of the event. Whether the message then leaves is known
// later, in eventHandlerReqSetRemoteView, and a failure there reaches the log and not the caller.
// The same holds for the other requests that end in sendModeratorMessage.
int Client::reqSetRemoteView(_RemoteViewState state) {
    return postNew(eEventTypeReqSetRemoteView, [&](_Event* e) { e->u.remoteViewState.state = state; });
}

int Client::reqSwapStreamLayoutPosition(uint32_t fromClientId, uint32_t fromStreamId, uint32_t toClientId,
                                        uint32_t toStreamId) {
    return postNew(eEventTypeReqSwapStreamLayoutPosition, [&](_Event* e) {
        e->u.swap.fromClientId = fromClientId;
        e->u.swap.fromStreamId = fromStreamId;
        e->u.swap.toClientId = toClientId;
        e->u.swap.toStreamId = toStreamId;
    });
}

// The req2 part of the event is shared by the moderator orders, and arg has a different meaning
// for each kind: a reason here, a layout position for start and set-layout. A handler may read
// only the fields its public method has filled in.
int Client::req2KickOut(uint32_t clientId, int reason) {
    return postNew(eEventTypeReq2KickOut, [&](_Event* e) {
        e->u.req2.clientId = clientId;
        e->u.req2.arg = reason;
    });
}

int Client::req2StartStream(uint32_t streamId, _StreamLayoutPosition position) {
    return postNew(eEventTypeReq2StartStream, [&](_Event* e) {
        e->u.req2.streamId = streamId;
        e->u.req2.arg = position;
    });
}

int Client::req2StopStream(uint32_t streamId) {
    return postNew(eEventTypeReq2StopStream, [&](_Event* e) { e->u.req2.streamId = streamId; });
}

int Client::req2PauseStream(uint32_t streamId) {
    return postNew(eEventTypeReq2PauseStream, [&](_Event* e) { e->u.req2.streamId = streamId; });
}

int Client::req2ResumeStream(uint32_t streamId) {
    return postNew(eEventTypeReq2ResumeStream, [&](_Event* e) { e->u.req2.streamId = streamId; });
}

int Client::req2MuteStream(uint32_t clientId, uint32_t streamId) {
    return postNew(eEventTypeReq2MuteStream, [&](_Event* e) {
        e->u.req2.clientId = clientId;
        e->u.req2.streamId = streamId;
    });
}

int Client::req2UnmuteStream(uint32_t clientId, uint32_t streamId) {
    return postNew(eEventTypeReq2UnmuteStream, [&](_Event* e) {
        e->u.req2.clientId = clientId;
        e->u.req2.streamId = streamId;
    });
}

int Client::req2SetStreamLayoutPosition(uint32_t clientId, uint32_t streamId, _StreamLayoutPosition position) {
    // The position passes through ValidPosition before it is stored, so the handler can cast arg
    // back to the enumeration and send it without a range check of its own.
    return postNew(eEventTypeReq2SetStreamLayoutPosition, [&](_Event* e) {
        e->u.req2.clientId = clientId;
        e->u.req2.streamId = streamId;
        e->u.req2.arg = ValidPosition(position);
    });
}

int Client::req2KickOutAll(int reason) {
    return postNew(eEventTypeReq2KickOutAll, [&](_Event* e) { e->u.req2.arg = reason; });
}

int Client::req2StopAll() { return postKind(eEventTypeReq2StopAll); }
int Client::req2MuteAll() { return postKind(eEventTypeReq2MuteAll); }
int Client::req2UnmuteAll() { return postKind(eEventTypeReq2UnmuteAll); }

// This ends the local session's part and sends nothing to the peer: the event goes to
// eventHandlerKickOut, which marks the client and tells the listener. An order to remove another
// client is req2KickOut, which sends a message.
int Client::kickOut(int reason) {
    return postNew(eEventTypeKickOut, [&](_Event* e) { e->u.kickOut.reason = reason; });
}

// ---------------------------------------------------------------------------
// The receiver's requests for a local stream

uint32_t Client::streamIdOfPeer(uint32_t peerStreamId) {
    // The streams are searched by the id the peer gave them, and the key of the match is the local
    // id. If two streams carry the same peer id, the one with the lower local id is found, since
    // the table is ordered by key.
    for (const auto& entry : mStreams) {
        if (entry.second->peerStreamId() == peerStreamId) return entry.first;
    }
    return 0;  // read by the stream commands as the screen stream
}

// The handler for kind is called directly through the event table, so the command is complete
// before the next event is taken. The command event lives on this stack frame, so a handler must
// not keep its address. The kind has to be one with an entry in the table, and it must read its
// arguments from the stream part of the event.
void Client::runStreamCommandInline(int32_t kind, uint32_t peerStreamId, _StreamLayoutPosition position) {
    _Event command;
    ClearEvent(&command, kind);
    // The request names the stream by the peer's id, but the command handlers look up local ids.
    // With local stream 3 known to the peer as 12, a request for 12 is passed on as 3.
    command.u.stream.streamId = streamIdOfPeer(peerStreamId);
    command.u.stream.position = position;
    (this->*mEventTable[kind])(&command);
}

void Client::eventHandlerReqMuteStream(_Event* event) {
    runStreamCommandInline(eEventTypeMuteStream, event->u.stream.streamId, eStreamLayoutPositionNone);
}

void Client::eventHandlerReqUnmuteStream(_Event* event) {
    runStreamCommandInline(eEventTypeUnmuteStream, event->u.stream.streamId, eStreamLayoutPositionNone);
}

// A start carries the position the receiver asked for, as does the layout request below. Mute,
// unmute, stop and pause do not read the position, so they get eStreamLayoutPositionNone; a resume
// gets the same value and sends it on to the peer.
void Client::eventHandlerReqStartStream(_Event* event) {
    runStreamCommandInline(eEventTypeStartStream, event->u.stream.streamId, event->u.stream.position);
}

void Client::eventHandlerReqStopStream(_Event* event) {
    runStreamCommandInline(eEventTypeStopStream, event->u.stream.streamId, eStreamLayoutPositionNone);
}

void Client::eventHandlerReqPauseStream(_Event* event) {
    runStreamCommandInline(eEventTypePauseStream, event->u.stream.streamId, eStreamLayoutPositionNone);
}

void Client::eventHandlerReqResumeStream(_Event* event) {
    runStreamCommandInline(eEventTypeResumeStream, event->u.stream.streamId, eStreamLayoutPositionNone);
}

void Client::eventHandlerReqSetStreamLayoutPosition(_Event* event) {
    runStreamCommandInline(eEventTypeSetStreamLayoutPosition, event->u.stream.streamId, event->u.stream.position);
}

// ---------------------------------------------------------------------------
// Orders for the whole session: no state check

void Client::eventHandlerLocked(_Event*) { listener()->onClientLocked(this); }
void Client::eventHandlerUnlocked(_Event*) { listener()->onClientUnlocked(this); }

void Client::eventHandlerRemoteViewEnabled(_Event* event) {
    listener()->onClientRemoteViewEnabled(this, event->u.remoteView.on);
}

void Client::eventHandlerKickOut(_Event* event) {
    // The mark is set before the listener is called, so that whatever the listener does from
    // inside its callback already finds the client kicked out.
    mKickedOut = true;
    listener()->onClientKickOut(this, event->u.kickOut.reason);
}

void Client::eventHandlerVCAvailable(_Event* event) {
    const VCDevicesParams& vc = event->u.vc;
    listener()->onClientVCAvailable(this, vc.uvc, vc.uac, vc.speaker, vc.occupy);
}

void Client::eventHandlerVCUnavailable(_Event*) { listener()->onClientVCUnavailable(this); }

// ---------------------------------------------------------------------------
// Notifications: reported while logging in or logged in

void Client::reportNotification(_Event* event, const char* name,
                                void (Listener::*callback)(Client*, StreamInformations*)) {
    // The state is read once, so both tests judge the same value even if another thread changes it
    // in between. The two states refused here leave logging in and logged in, and in those the
    // callback given by the caller is run with the event's stream informations.
    const uint32_t state = mState.load();
    if (state == eStateClosed) {
        clientLog(4, "%s on the closed state.", name);
        return;
    }
    if (state == eStateLoggedOut) {
        clientLog(4, "%s on the logged-out state.", name);
        return;
    }
    (listener()->*callback)(this, event->u.streamInformations);
}

void Client::eventHandlerForwardServerMessage(_Event* event) {
    // This is the same gate as in reportNotification, written out because the listener's method
    // takes a text and not stream informations. The two handlers after it repeat it for the same
    // reason, and a change to the gate has to be made in all four places.
    const uint32_t state = mState.load();
    if (state == eStateClosed) {
        clientLog(4, "%s on the closed state.", "ForwardServerMessage");
        return;
    }
    if (state == eStateLoggedOut) {
        clientLog(4, "%s on the logged-out state.", "ForwardServerMessage");
        return;
    }
    listener()->onClientForwardMessage(this, event->u.message.text);
}

void Client::eventHandlerNotifyRemoteViewCount(_Event* event) {
    const uint32_t state = mState.load();
    if (state == eStateClosed) {
        clientLog(4, "%s on the closed state.", "NotifyRemoteViewCount");
        return;
    }
    if (state == eStateLoggedOut) {
        clientLog(4, "%s on the logged-out state.", "NotifyRemoteViewCount");
        return;
    }
    listener()->onClientNotifyRemoteViewCount(this, event->u.count.count);
}

void Client::eventHandlerNotifyModeratorInformations(_Event* event) {
    const uint32_t state = mState.load();
    if (state == eStateClosed) {
        clientLog(4, "%s on the closed state.", "NotifyModeratorInformations");
        return;
    }
    if (state == eStateLoggedOut) {
        clientLog(4, "%s on the logged-out state.", "NotifyModeratorInformations");
        return;
    }
    listener()->onClientNotifyModeratorInformations(this, event->u.moderatorInformations);
}

void Client::eventHandlerNotifyClientLogIn(_Event* event) {
    reportNotification(event, "NotifyClientLogIn", &Listener::onClientNotifyClientLogIn);
}
void Client::eventHandlerNotifyClientLogOut(_Event* event) {
    reportNotification(event, "NotifyClientLogOut", &Listener::onClientNotifyClientLogOut);
}
void Client::eventHandlerNotifyStreamOpened(_Event* event) {
    reportNotification(event, "NotifyStreamOpened", &Listener::onClientNotifyStreamOpened);
}
void Client::eventHandlerNotifyStreamClosed(_Event* event) {
    reportNotification(event, "NotifyStreamClosed", &Listener::onClientNotifyStreamClosed);
}
void Client::eventHandlerNotifyStreamStarted(_Event* event) {
    reportNotification(event, "NotifyStreamStarted", &Listener::onClientNotifyStreamStarted);
}
void Client::eventHandlerNotifyStreamStopped(_Event* event) {
    reportNotification(event, "NotifyStreamStopped", &Listener::onClientNotifyStreamStopped);
}
void Client::eventHandlerNotifyStreamPaused(_Event* event) {
    reportNotification(event, "NotifyStreamPaused", &Listener::onClientNotifyStreamPaused);
}
void Client::eventHandlerNotifyStreamResumed(_Event* event) {
    reportNotification(event, "NotifyStreamResumed", &Listener::onClientNotifyStreamResumed);
}
void Client::eventHandlerNotifyStreamMuted(_Event* event) {
    reportNotification(event, "NotifyStreamMuted", &Listener::onClientNotifyStreamMuted);
}
void Client::eventHandlerNotifyStreamUnmuted(_Event* event) {
    reportNotification(event, "NotifyStreamUnmuted", &Listener::onClientNotifyStreamUnmuted);
}
void Client::eventHandlerNotifyStreamLayoutChanged(_Event* event) {
    reportNotification(event, "NotifyStreamLayoutChanged", &Listener::onClientNotifyStreamLayoutChanged);
}

// ---------------------------------------------------------------------------
// Messages of the application and of a moderator: sent when a channel
// exists, a failure only logged

void Client::sendModeratorMessage(const char* name, int length, const char* text) {
    // Without a command channel the message is dropped without a log line. A failed send does not
    // call teardown, unlike a failed stream command in the session, so a moderator's order that
    // cannot be sent leaves the session as it is.
    if (mCommandChannel == nullptr) return;
    const int rc = sendText(length, text);
    if (rc != eErrorCodeSuccess) clientLog(4, "%s send failed. (%d)", name, rc);
}

void Client::eventHandlerForwardMessage(_Event* event) {
    // The text is a JSON value of its own and stands unchanged as the value.
    char text[kMessageSize];
    // The value is put in by %s without quotes or escapes, which holds only because forwardMessage
    // let a single JSON value through. For the text [1,2] the PARAMS object holds one member whose
    // value is the array [1,2]. The envelope takes room in the buffer too, so the length limit in
    // forwardMessage has to leave space for it.
    const int length = codec::Format(text, kMessageSize, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%s}}",
                                     kMethodIdString[eMethodIdForwardMessage], kJsonKeyForwardMessage,
                                     event->u.message.text);
    sendModeratorMessage("ForwardMessage", length, text);
}

void Client::eventHandlerRefreshModeratorInformations(_Event*) {
    char text[kMessageSize];
    const int length = NotificationToJsonString(eMethodIdRefreshModeratorInformations, text, kMessageSize);
    sendModeratorMessage("RefreshModeratorInformations", length, text);
}

void Client::eventHandlerReqSetRemoteView(_Event* event) {
    char text[kMessageSize];
    const int length = NotificationIntParamToJsonString(eMethodIdReqSetRemoteView, event->u.remoteViewState.state,
                                                        text, kMessageSize);
    sendModeratorMessage("ReqSetRemoteView", length, text);
}

void Client::eventHandlerReqSwapStreamLayoutPosition(_Event* event) {
    char text[kMessageSize];
    // The swap part of the event is already the parameter struct of this message, so it is
    // formatted in place without a copy. A field added to the message has to be filled in by
    // reqSwapStreamLayoutPosition.
    const int length = ToJsonString(&event->u.swap, text, kMessageSize);
    sendModeratorMessage("ReqSwapStreamLayoutPosition", length, text);
}

void Client::eventHandlerReq2KickOut(_Event* event) {
    Req2KickOutParams params;
    params.clientId = event->u.req2.clientId;
    params.reason = event->u.req2.arg;
    char text[kMessageSize];
    // The length argument fills text as a side effect. That is sound in any order of evaluation,
    // because the last argument is only the buffer's address and its content is first read inside
    // sendModeratorMessage, when all arguments are done.
    sendModeratorMessage("Req2KickOut", ToJsonString(&params, text, kMessageSize), text);
}

void Client::eventHandlerReq2StartStream(_Event* event) {
    char text[kMessageSize];
    // The arg field is a plain integer in the event, so it is cast back to the position type that
    // req2StartStream put in. The client id of req2 is not filled in for this kind and is not read
    // here.
    const int length = NotificationWithStreamIdAndLayoutPositionToJsonString(
        eMethodIdReq2StartStream, event->u.req2.streamId, static_cast<_StreamLayoutPosition>(event->u.req2.arg),
        text, kMessageSize);
    sendModeratorMessage("Req2StartStream", length, text);
}

void Client::eventHandlerReq2StopStream(_Event* event) {
    char text[kMessageSize];
    const int length =
        NotificationWithStreamIdToJsonString(eMethodIdReq2StopStream, event->u.req2.streamId, text, kMessageSize);
    sendModeratorMessage("Req2StopStream", length, text);
}

void Client::eventHandlerReq2PauseStream(_Event* event) {
    char text[kMessageSize];
    const int length =
        NotificationWithStreamIdToJsonString(eMethodIdReq2PauseStream, event->u.req2.streamId, text, kMessageSize);
    sendModeratorMessage("Req2PauseStream", length, text);
}

void Client::eventHandlerReq2ResumeStream(_Event* event) {
    char text[kMessageSize];
    const int length =
        NotificationWithStreamIdToJsonString(eMethodIdReq2ResumeStream, event->u.req2.streamId, text, kMessageSize);
    sendModeratorMessage("Req2ResumeStream", length, text);
}

void Client::eventHandlerReq2MuteStream(_Event* event) {
    char text[kMessageSize];
    // The target is a stream of some client in the session, so both ids go into the message. They
    // are sent as the caller gave them and are not looked up in this client's own stream table.
    const int length = NotificationWithContentIdToJsonString(eMethodIdReq2MuteStream, event->u.req2.clientId,
                                                             event->u.req2.streamId, text, kMessageSize);
    sendModeratorMessage("Req2MuteStream", length, text);
}

void Client::eventHandlerReq2UnmuteStream(_Event* event) {
    char text[kMessageSize];
    const int length = NotificationWithContentIdToJsonString(eMethodIdReq2UnmuteStream, event->u.req2.clientId,
                                                             event->u.req2.streamId, text, kMessageSize);
    sendModeratorMessage("Req2UnmuteStream", length, text);
}

void Client::eventHandlerReq2SetStreamLayoutPosition(_Event* event) {
    char text[kMessageSize];
    const int length = NotificationWithContentIdAndLayoutPositionToJsonString(
        eMethodIdReq2SetStreamLayoutPosition, event->u.req2.clientId, event->u.req2.streamId,
        static_cast<_StreamLayoutPosition>(event->u.req2.arg), text, kMessageSize);
    sendModeratorMessage("Req2SetStreamLayoutPosition", length, text);
}

void Client::eventHandlerReq2KickOutAll(_Event* event) {
    char text[kMessageSize];
    // The integer parameter of this message is the reason that req2KickOutAll stored in arg. No
    // client id goes with it, as the order is for the whole session.
    const int length = NotificationIntParamToJsonString(eMethodIdReq2KickOutAll, event->u.req2.arg, text,
                                                        kMessageSize);
    sendModeratorMessage("Req2KickOutAll", length, text);
}

void Client::eventHandlerReq2StopAll(_Event*) {
    char text[kMessageSize];
    sendModeratorMessage("Req2StopAll", NotificationToJsonString(eMethodIdReq2StopAll, text, kMessageSize), text);
}

void Client::eventHandlerReq2MuteAll(_Event*) {
    char text[kMessageSize];
    sendModeratorMessage("Req2MuteAll", NotificationToJsonString(eMethodIdReq2MuteAll, text, kMessageSize), text);
}

void Client::eventHandlerReq2UnmuteAll(_Event*) {
    char text[kMessageSize];
    sendModeratorMessage("Req2UnmuteAll", NotificationToJsonString(eMethodIdReq2UnmuteAll, text, kMessageSize),
                         text);
}

}  // namespace VXP
