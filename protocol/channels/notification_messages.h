#pragma once
// Notification writers that take bare values, their readers by member, the
// forwarded-message, layout-swap, kick-out, conference-device and
// channel-reset records, and the two moderator records of the receiver. The
// codec rules are those of login_messages.h; the moderator readers differ:
// every member is optional and they always return 0.
#include <cstdint>
#include <map>
#include <string>

#include "protocol/channels/json_message.h"
#include "protocol/channels/login_messages.h"
#include "protocol/channels/stream_messages.h"

namespace VXP {

inline constexpr int kForwardMessageSize = 1024;

// A JSON object as text, carried between the applications on both ends.
struct ForwardMessageParams {
    char message[kForwardMessageSize];
};
struct ForwardServerMessageParams {
    char message[kForwardMessageSize];
};

// FROM_CLIENT_ID, FROM_STREAM_ID, TO_CLIENT_ID, TO_STREAM_ID on the wire.
struct ReqSwapStreamLayoutPosition {
    uint32_t fromClientId;
    uint32_t fromStreamId;
    uint32_t toClientId;
    uint32_t toStreamId;
};

struct Req2KickOutParams {
    uint32_t clientId;
    int32_t reason;
};

struct VCDevicesParams {
    bool uvc;
    bool uac;
    bool speaker;
    bool occupy;  // optional on the wire
};

struct ChannelResetParams {
    uint32_t streamId;
    int32_t reason;
    int32_t channelType;  // _ChannelType: 2 video, 3 audio
};

// One stream as the receiver describes it to moderators. The short-key
// members are carried as read; the protocol fixes nothing more of them.
struct StreamInformations {
    uint32_t cid = 0;  // owner's client id
    uint32_t sid = 0;  // stream id
    std::string name;  // as sent, no Base64
    int32_t st = 0;
    int32_t as = 0;
    int32_t ps = 0;
    int32_t at = 0;
    int32_t ot = 0;
    std::string av;
    uint64_t ts = 0;
};

struct ContentID {
    uint32_t clientId;
    uint32_t streamId;
};

inline bool operator<(const ContentID& a, const ContentID& b) {
    return a.clientId != b.clientId ? a.clientId < b.clientId : a.streamId < b.streamId;
}
inline bool operator==(const ContentID& a, const ContentID& b) {
    return a.clientId == b.clientId && a.streamId == b.streamId;
}

struct ModeratorInformations {
    int32_t rvSt = 0;  // "rv" object, "st"
    int32_t rvCt = 0;  // "rv" object, "ct"
    std::map<ContentID, StreamInformations> streams;
};

// Notifications built from bare values. An id outside the method table, or
// a null argument, gives -998.
int NotificationToJsonString(MethodId method, char* out, int size);
int NotificationIntParamToJsonString(MethodId method, int value, char* out, int size);
int NotificationBoolParamToJsonString(MethodId method, bool value, char* out, int size);
// json: any JSON value written as it is; null or empty gives {}.
int NotificationWithJsonStringToJsonString(MethodId method, const char* json, char* out, int size);
int NotificationWithClientIdToJsonString(MethodId method, uint32_t clientId, char* out, int size);
int NotificationWithStreamIdToJsonString(MethodId method, uint32_t streamId, char* out, int size);
int NotificationWithContentIdToJsonString(MethodId method, uint32_t clientId, uint32_t streamId, char* out,
                                          int size);
int NotificationWithStreamIdAndLayoutPositionToJsonString(MethodId method, uint32_t streamId,
                                                          _StreamLayoutPosition position, char* out, int size);
int NotificationWithContentIdAndLayoutPositionToJsonString(MethodId method, uint32_t clientId, uint32_t streamId,
                                                           _StreamLayoutPosition position, char* out, int size);

// Receiver-side readers of the Req2 notifications; all members required, a
// pointer receives its member only when it counts.
int GetContentId(JsonMessage* m, uint32_t* clientId, uint32_t* streamId);
int GetContentIdAndLayoutPosition(JsonMessage* m, uint32_t* clientId, uint32_t* streamId,
                                  _StreamLayoutPosition* position);

// "ForwardMessage" (36). An empty text is written as {}.
int ToJsonString(const ForwardMessageParams* r, char* out, int size);
// "ForwardServerMessage" (65); read into a ForwardMessageParams.
int ToJsonString(const ForwardServerMessageParams* r, char* out, int size);
// FORWARD_MESSAGE must be an object whose compact text has at most 1023
// characters; it is stored NUL-terminated. Otherwise -998, record untouched.
int JsonTo(JsonMessage* m, ForwardMessageParams* r);

int ToJsonString(const ReqSwapStreamLayoutPosition* r, char* out, int size);
int JsonTo(JsonMessage* m, ReqSwapStreamLayoutPosition* r);
int ToJsonString(const Req2KickOutParams* r, char* out, int size);
int JsonTo(JsonMessage* m, Req2KickOutParams* r);
int ToJsonString(const VCDevicesParams* r, char* out, int size);
int JsonTo(JsonMessage* m, VCDevicesParams* r);
int ToJsonString(const ChannelResetParams* r, char* out, int size);
int JsonTo(JsonMessage* m, ChannelResetParams* r);

// "NotifyClientLogIn", "NotifyClientLogOut" and the NotifyStream
// notifications: the "stream" object of "PARAMS". 0 whatever the members
// (-998 for a null argument, -993 when memory runs out).
int GetStreamInformations(JsonMessage* m, StreamInformations* r);
// "NotifyModeratorInformations": the "streams" array (first entry of a
// {cid, sid} wins) and the "rv" object. 0 as above.
int GetModeratorInformations(JsonMessage* m, ModeratorInformations* r);

}  // namespace VXP
