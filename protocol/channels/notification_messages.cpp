/*
 * Converts notifications between C++ values and JSON text of the form
 * {"METHOD":name,"PARAMS":value}. Writers print straight into the caller's buffer through Format
 * and hand back its result; those given a method id check it first, while the record writers name
 * their own method. Readers work on the PARAMS of an already parsed JsonMessage, looking members
 * up by key through a MemberReader. The id and record readers return a status that covers their
 * required members, whereas the stream and moderator readers skip what is absent or of the wrong
 * type and fail only on a null argument or an exception. No state is kept between calls.
 */
#include "protocol/channels/notification_messages.h"

#include <cstring>

namespace VXP {

using codec::Format;
using codec::MemberReader;
using codec::MethodName;
using codec::ull;

namespace {

// Only the swap reader uses these two prefixes; the swap writer spells them out in its format
// string, so a change here has to be made there too.
constexpr char kFromPrefix[] = "FROM_";
constexpr char kToPrefix[] = "TO_";
constexpr char kStreamObject[] = "stream";
constexpr char kStreamsArray[] = "streams";
constexpr char kRemoteViewObject[] = "rv";

// Accepts 0 up to eMethodIdCount - 1. Callers test this before MethodName, so an id outside the
// table never reaches the name lookup.
bool ValidMethod(MethodId method) { return method >= 0 && method < eMethodIdCount; }

// prefix + key, for the swap record's member names.
struct PrefixedKey {
    // Holds 31 characters and the NUL. With "FROM_" taking 5, a key of up to 26 characters fits; a
    // longer one would be cut and the lookup would then use the wrong name.
    char text[32];
    PrefixedKey(const char* prefix, const char* key) {
        std::strncpy(text, prefix, sizeof(text) - 1);
        // strncpy writes no terminator when the prefix fills its limit, and both strlen and
        // strncat below need one.
        text[sizeof(text) - 1] = '\0';
        std::strncat(text, key, sizeof(text) - 1 - std::strlen(text));
    }
};

// Up to the string's first NUL, as the record keeps it.
void ReadString(MemberReader& in, const char* key, std::string* field) {
    // An absent or non-string member leaves the field as it was. The strnlen bound stops at an
    // embedded NUL, so a five-character value "ab\0cd" is stored as "ab". The assign can throw
    // when memory runs out, which is why the callers wrap this in a try block.
    const JsonValue* v = in.find(key);
    if (v != nullptr && v->IsString()) field->assign(v->GetString(), strnlen(v->GetString(), v->GetStringLength()));
}

// Never asks the reader for its result, so one missing or malformed member does not keep the
// others from being read.
void ReadStreamInformations(const JsonValue& object, StreamInformations* r) {
    MemberReader in(object);
    in.readU32("cid", &r->cid, MemberReader::kOptional);
    in.readU32("sid", &r->sid, MemberReader::kOptional);
    ReadString(in, "name", &r->name);
    // The full int32 range is passed as bounds because these numbers are carried through without
    // being interpreted.
    in.readI32("st", &r->st, INT32_MIN, INT32_MAX, MemberReader::kOptional);
    in.readI32("as", &r->as, INT32_MIN, INT32_MAX, MemberReader::kOptional);
    in.readI32("ps", &r->ps, INT32_MIN, INT32_MAX, MemberReader::kOptional);
    in.readI32("at", &r->at, INT32_MIN, INT32_MAX, MemberReader::kOptional);
    in.readI32("ot", &r->ot, INT32_MIN, INT32_MAX, MemberReader::kOptional);
    ReadString(in, "av", &r->av);
    in.readU64("ts", &r->ts, MemberReader::kOptional);
}

}  // namespace

// ---- writers of bare values ------------------------------------------------

int NotificationToJsonString(MethodId method, char* out, int size) {
    if (!ValidMethod(method)) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\"}", MethodName(method));
}

int NotificationIntParamToJsonString(MethodId method, int value, char* out, int size) {
    if (!ValidMethod(method)) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":%d}", MethodName(method), value);
}

// JSON booleans are the bare words true and false, so the value is chosen as text; printing it
// with %d would send a number instead.
int NotificationBoolParamToJsonString(MethodId method, bool value, char* out, int size) {
    if (!ValidMethod(method)) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":%s}", MethodName(method), value ? "true" : "false");
}

// The text goes in unquoted and unescaped, so the caller must pass one complete JSON value: [1,2]
// gives "PARAMS":[1,2].
int NotificationWithJsonStringToJsonString(MethodId method, const char* json, char* out, int size) {
    if (!ValidMethod(method)) return eErrorCodeInvalid;
    // Without this substitute an empty text would leave nothing after "PARAMS": and the whole
    // message would not parse.
    if (json == nullptr || json[0] == '\0') json = "{}";
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":%s}", MethodName(method), json);
}

// Ids are unsigned and printed with %u, so 4294967295 stays that number and does not turn into -1.
int NotificationWithClientIdToJsonString(MethodId method, uint32_t clientId, char* out, int size) {
    if (!ValidMethod(method)) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u}}", MethodName(method), kJsonKeyClientId,
                  clientId);
}

int NotificationWithStreamIdToJsonString(MethodId method, uint32_t streamId, char* out, int size) {
    if (!ValidMethod(method)) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u}}", MethodName(method), kJsonKeyStreamId,
                  streamId);
}

int NotificationWithContentIdToJsonString(MethodId method, uint32_t clientId, uint32_t streamId, char* out,
                                          int size) {
    if (!ValidMethod(method)) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u,\"%s\":%u}}", MethodName(method),
                  kJsonKeyClientId, clientId, kJsonKeyStreamId, streamId);
}

// The position travels as its enum number. The cast makes the variadic argument an int, as %d
// requires, whatever type underlies the enum.
int NotificationWithStreamIdAndLayoutPositionToJsonString(MethodId method, uint32_t streamId,
                                                          _StreamLayoutPosition position, char* out, int size) {
    if (!ValidMethod(method)) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u,\"%s\":%d}}", MethodName(method),
                  kJsonKeyStreamId, streamId, kJsonKeyPosition, static_cast<int>(position));
}

int NotificationWithContentIdAndLayoutPositionToJsonString(MethodId method, uint32_t clientId, uint32_t streamId,
                                                           _StreamLayoutPosition position, char* out, int size) {
    if (!ValidMethod(method)) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u,\"%s\":%u,\"%s\":%d}}", MethodName(method),
                  kJsonKeyClientId, clientId, kJsonKeyStreamId, streamId, kJsonKeyPosition,
                  static_cast<int>(position));
}

// ---- readers by member -----------------------------------------------------

int GetContentId(JsonMessage* m, uint32_t* clientId, uint32_t* streamId) {
    // Both members are looked up before the status is taken, so on failure one output may already
    // be written while the other is not. Use the ids only after success.
    if (m == nullptr || clientId == nullptr || streamId == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU32(kJsonKeyClientId, clientId);
    in.readU32(kJsonKeyStreamId, streamId);
    return in.result();
}

int GetContentIdAndLayoutPosition(JsonMessage* m, uint32_t* clientId, uint32_t* streamId,
                                  _StreamLayoutPosition* position) {
    if (m == nullptr || clientId == nullptr || streamId == nullptr || position == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU32(kJsonKeyClientId, clientId);
    in.readU32(kJsonKeyStreamId, streamId);
    // The position is checked against the enum's own None and Max limits, so new layout positions
    // have to stay between them to be readable.
    in.readEnum(kJsonKeyPosition, position, eStreamLayoutPositionNone, eStreamLayoutPositionMax);
    return in.result();
}

// ---- records ---------------------------------------------------------------

namespace {

// Shared by both forwarding records, which differ only in the method name. The message is embedded
// as a JSON object, not as a quoted string.
int ForwardToJsonString(MethodId method, const char* message, char* out, int size) {
    int len = codec::FieldLength(message, kForwardMessageSize);
    // The shortest JSON object is the two characters {}, so a text of length 0 or 1 cannot be one
    // and is replaced.
    if (len < 2) {
        message = "{}";
        len = 2;
    }
    // The %.*s precision limits the copy to len characters, so printing does not depend on a NUL
    // inside the record's array.
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%.*s}}", MethodName(method),
                  kJsonKeyForwardMessage, len, message);
}

}  // namespace

int ToJsonString(const ForwardMessageParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return ForwardToJsonString(eMethodIdForwardMessage, r->message, out, size);
}

int ToJsonString(const ForwardServerMessageParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return ForwardToJsonString(eMethodIdForwardServerMessage, r->message, out, size);
}

int JsonTo(JsonMessage* m, ForwardMessageParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    const JsonValue* v = in.find(kJsonKeyForwardMessage);
    // Arrays, strings and numbers are refused even though they are valid JSON, because the writer
    // side always embeds an object.
    if (v == nullptr || !v->IsObject()) return eErrorCodeInvalid;
    // The text is built in a local buffer first, so a value too long for the record fails without
    // changing r.
    char text[kForwardMessageSize];
    if (codec::WriteCompact(*v, text, sizeof(text)) < 0) return eErrorCodeInvalid;
    // Copies the text and its NUL only; bytes of r->message beyond that keep their former content.
    std::memcpy(r->message, text, std::strlen(text) + 1);
    return eErrorCodeSuccess;
}

int ToJsonString(const ReqSwapStreamLayoutPosition* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return Format(out, size,
                  "{\"METHOD\":\"%s\",\"PARAMS\":{\"FROM_%s\":%u,\"FROM_%s\":%u,\"TO_%s\":%u,\"TO_%s\":%u}}",
                  MethodName(eMethodIdReqSwapStreamLayoutPosition), kJsonKeyClientId, r->fromClientId,
                  kJsonKeyStreamId, r->fromStreamId, kJsonKeyClientId, r->toClientId, kJsonKeyStreamId,
                  r->toStreamId);
}

int JsonTo(JsonMessage* m, ReqSwapStreamLayoutPosition* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    // The temporary PrefixedKey lives until the end of the full statement, so its text stays valid
    // for the whole call.
    in.readU32(PrefixedKey(kFromPrefix, kJsonKeyClientId).text, &r->fromClientId);
    in.readU32(PrefixedKey(kFromPrefix, kJsonKeyStreamId).text, &r->fromStreamId);
    in.readU32(PrefixedKey(kToPrefix, kJsonKeyClientId).text, &r->toClientId);
    in.readU32(PrefixedKey(kToPrefix, kJsonKeyStreamId).text, &r->toStreamId);
    return in.result();
}

int ToJsonString(const Req2KickOutParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u,\"%s\":%d}}", MethodName(eMethodIdReq2KickOut),
                  kJsonKeyClientId, r->clientId, kJsonKeyReason, r->reason);
}

int JsonTo(JsonMessage* m, Req2KickOutParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU32(kJsonKeyClientId, &r->clientId);
    in.readI32(kJsonKeyReason, &r->reason);
    return in.result();
}

int ToJsonString(const VCDevicesParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    auto text = [](bool b) { return b ? "true" : "false"; };
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%s,\"%s\":%s,\"%s\":%s,\"%s\":%s}}",
                  MethodName(eMethodIdVCAvailable), kJsonKeyUVC, text(r->uvc), kJsonKeyUAC, text(r->uac),
                  kJsonKeySpeaker, text(r->speaker), kJsonKeyOccupy, text(r->occupy));
}

int JsonTo(JsonMessage* m, VCDevicesParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readBool(kJsonKeyUVC, &r->uvc);
    in.readBool(kJsonKeyUAC, &r->uac);
    in.readBool(kJsonKeySpeaker, &r->speaker);
    // Optional, so a message carrying just the three members above still succeeds.
    in.readBool(kJsonKeyOccupy, &r->occupy, MemberReader::kOptional);
    return in.result();
}

int ToJsonString(const ChannelResetParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u,\"%s\":%d,\"%s\":%d}}",
                  MethodName(eMethodIdNotifyChannelReset), kJsonKeyStreamId, r->streamId, kJsonKeyReason, r->reason,
                  kJsonKeyChannelType, r->channelType);
}

int JsonTo(JsonMessage* m, ChannelResetParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU32(kJsonKeyStreamId, &r->streamId);
    in.readI32(kJsonKeyReason, &r->reason);
    in.readI32(kJsonKeyChannelType, &r->channelType);
    return in.result();
}

// ---- moderator records -----------------------------------------------------

int GetStreamInformations(JsonMessage* m, StreamInformations* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    // Strings are copied into r, so the record does not depend on m once this returns.
    const JsonValue* stream = MemberReader(m->getParams()).find(kStreamObject);
    try {
        if (stream != nullptr && stream->IsObject()) ReadStreamInformations(*stream, r);
    } catch (...) {
        // Turns an exception into a status so that it does not reach the caller. Members read
        // before it stay in r, so the record may be partly filled.
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

// Adds to r->streams without clearing it, so a caller reusing a record keeps the old entries, and
// those win over new ones with the same ids.
int GetModeratorInformations(JsonMessage* m, ModeratorInformations* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader params(m->getParams());
    const JsonValue* streams = params.find(kStreamsArray);
    if (streams != nullptr && streams->IsArray()) {
        try {
            for (auto it = streams->Begin(); it != streams->End(); ++it) {
                // An element that is not an object is passed over and the rest of the array is
                // still read.
                if (!it->IsObject()) continue;
                // A fresh record for each element keeps members absent here from inheriting the
                // previous element's values. An element without cid and sid gets the key {0,0}.
                StreamInformations info;
                ReadStreamInformations(*it, &info);
                // emplace keeps the entry already there.
                const ContentID key{info.cid, info.sid};
                // With two elements of cid 5 and sid 1 named "a" and then "b", the second emplace
                // does nothing and "a" remains.
                r->streams.emplace(key, std::move(info));
            }
        } catch (...) {
            // Streams inserted so far remain in the map, and the remote view values are not read.
            return eErrorCodeNoMem;
        }
    }
    // Read independently of the array, so a message with only this object still updates rvSt and
    // rvCt.
    const JsonValue* rv = params.find(kRemoteViewObject);
    if (rv != nullptr && rv->IsObject()) {
        MemberReader in(*rv);
        in.readI32("st", &r->rvSt, INT32_MIN, INT32_MAX, MemberReader::kOptional);
        in.readI32("ct", &r->rvCt, INT32_MIN, INT32_MAX, MemberReader::kOptional);
    }
    return eErrorCodeSuccess;
}

}  // namespace VXP
