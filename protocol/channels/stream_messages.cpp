/*
 * Translates stream control records to and from JSON text. Writers print into a caller's buffer in
 * one of three shapes: a request with "METHOD", "ID" and "PARAMS", a notification without the
 * "ID", or an answer with "ID" and "RESULT". Readers take a parsed message, pull members out by
 * key and report one verdict at the end, so a record may be partly filled when a read fails. Small
 * helpers hold the shared shapes, and two macros generate the functions for records that carry
 * just a stream id. Nothing is kept between calls.
 */
#include "protocol/channels/stream_messages.h"

#include <cstring>

namespace VXP {

using codec::Format;
using codec::MemberReader;
using codec::MethodName;
using codec::ull;

namespace {

// The limits for positions read from messages, kept in one place so that the readers accept the
// same range. A new position outside them would be refused until they are moved.
constexpr int kPositionMin = eStreamLayoutPositionNone;
constexpr int kPositionMax = eStreamLayoutPositionMax;

// Clears a record byte by byte, and accepts null. This suits plain records alone: a member with a
// constructor, such as a std::string, would be corrupted by it.
template <typename R>
void Zero(R* r) {
    if (r != nullptr) std::memset(r, 0, sizeof(*r));
}

// Prints a message with a method and a stream id. Without an "ID" there is nothing for an answer
// to refer to, so the sender cannot match a reply to it.
int StreamIdNotification(MethodId method, uint32_t streamId, char* out, int size) {
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u}}", MethodName(method), kJsonKeyStreamId,
                  streamId);
}

// The key is printed as it stands, without escaping, so it has to be one of the key constants. The
// value is signed: an error code of -987 is written as -987.
int StreamIdIntNotification(MethodId method, uint32_t streamId, const char* key, int32_t value, char* out,
                            int size) {
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u,\"%s\":%d}}", MethodName(method),
                  kJsonKeyStreamId, streamId, key, value);
}

// The request form: the id printed here is what the answer repeats, which lets the sender pair the
// two.
int StreamIdPositionRequest(MethodId method, int id, uint32_t streamId, int32_t position, char* out, int size) {
    return Format(out, size, "{\"METHOD\":\"%s\",\"ID\":%d,\"PARAMS\":{\"%s\":%u,\"%s\":%d}}", MethodName(method), id,
                  kJsonKeyStreamId, streamId, kJsonKeyPosition, position);
}

// Even a failure is written as a "RESULT" that names its stream. For id 4, stream 7 and result
// -987 the object holds 7 and -987; for result 0 it holds 7 alone. A positive result is not
// written either, so the other side reads it as 0.
int StreamResult(int id, int32_t result, uint32_t streamId, char* out, int size) {
    if (result >= 0) {
        return Format(out, size, "{\"ID\":%d,\"RESULT\":{\"%s\":%u}}", id, kJsonKeyStreamId, streamId);
    }
    return Format(out, size, "{\"ID\":%d,\"RESULT\":{\"%s\":%u,\"%s\":%d}}", id, kJsonKeyStreamId, streamId,
                  kJsonKeyErrorCode, result);
}

// A "PARAMS" without members fails before anything is looked up.
int ReadStreamIdOnly(JsonMessage* m, const char* key, uint32_t* field) {
    // The message is tested here so that callers need to check their record only.
    if (m == nullptr || field == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    if (!in.hasMembers()) return eErrorCodeInvalid;
    in.readU32(key, field);
    return in.result();
}

int ReadStreamIdAndPosition(JsonMessage* m, uint32_t* streamId, _StreamLayoutPosition* position) {
    if (m == nullptr || streamId == nullptr || position == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU32(kJsonKeyStreamId, streamId);
    // The position is required, and a value outside the two limits fails the read.
    in.readEnum(kJsonKeyPosition, position, kPositionMin, kPositionMax);
    return in.result();
}

int ReadStreamIdAndInt(JsonMessage* m, uint32_t* streamId, const char* key, int32_t* value) {
    // The field pointers are not tested: callers check the record before they form the addresses
    // of its members.
    if (m == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU32(kJsonKeyStreamId, streamId);
    in.readI32(key, value);
    return in.result();
}

// Reads what StreamResult writes, for records that have a streamId and a result. It returns
// whether the message could be read, while the peer's verdict goes to r->result, so a caller has
// to look at both.
template <typename R>
int ReadStreamResult(JsonMessage* m, R* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    // An error answer carries no stream id, so r->streamId keeps what the caller had put there.
    // The return is success because the message itself was understood.
    if (m->getType() == JsonMessage::kTypeError) {
        r->result = m->getErrorCode();
        return eErrorCodeSuccess;
    }
    MemberReader in(m->getResult());
    in.readU32(kJsonKeyStreamId, &r->streamId);
    // Set before the optional read, because a successful answer leaves the error code out and has
    // to come back as 0.
    r->result = 0;
    // The full range is spelled out because the optional flag comes after the limits in the
    // argument list.
    in.readI32(kJsonKeyErrorCode, &r->result, INT32_MIN, INT32_MAX, MemberReader::kOptional);
    return in.result();
}

}  // namespace

// One overload for each record lets callers clear it by its type. Adding a member that isn't plain
// data to one of these records means replacing its Zero call.
void Reset(StreamConfig* r) { Zero(r); }
void Reset(ResultOfOpenStream* r) { Zero(r); }
void Reset(ResultOfStartStream* r) { Zero(r); }
void Reset(ResultOfResumeStream* r) { Zero(r); }
void Reset(ResultOfUnmuteStream* r) { Zero(r); }
void Reset(StreamLayoutChangedParams* r) { Zero(r); }
void Reset(SetStreamNameParams* r) { Zero(r); }
void Reset(StreamErrorParams* r) { Zero(r); }
void Reset(CloseStreamParams* r) { Zero(r); }
void Reset(StartStreamParams* r) { Zero(r); }
void Reset(ResumeStreamParams* r) { Zero(r); }
void Reset(SetStreamLayoutPostitionParams* r) { Zero(r); }
void Reset(ReqStartStream* r) { Zero(r); }
void Reset(ReqSetStreamLayoutPositionParams* r) { Zero(r); }
void Reset(StreamReadyParams* r) { Zero(r); }
void Reset(StopStreamParams* r) { Zero(r); }
void Reset(PauseStreamParams* r) { Zero(r); }
void Reset(MuteStreamParams* r) { Zero(r); }
void Reset(UnmuteStreamParams* r) { Zero(r); }
void Reset(FullScreenParams* r) { Zero(r); }
void Reset(AutoLayoutParams* r) { Zero(r); }
void Reset(ReqStopStream* r) { Zero(r); }
void Reset(ReqPauseStream* r) { Zero(r); }
void Reset(ReqResumeStream* r) { Zero(r); }
void Reset(ReqKeyFrame* r) { Zero(r); }
void Reset(ReqKeyFrameParams* r) { Zero(r); }
void Reset(ReqMuteStreamParams* r) { Zero(r); }
void Reset(ReqUnmuteStreamParams* r) { Zero(r); }

// ---- writers ---------------------------------------------------------------

int ToJsonString(const StreamConfig* r, int id, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    // Base64 turns 3 bytes into 4 characters, so the text is longer than the name. If the name
    // field grows, this size has to be checked with it.
    char name[codec::kBase64TextBufferSize];
    // The name may hold quotes, backslashes or control characters that would break the JSON. The
    // Base64 alphabet has none of these, so the text needs no escaping between the quotes.
    codec::EncodeText(r->name, sizeof(r->name), name);
    // Arguments run in pairs of key and value in the order of the format, and a new member has to
    // be added in both places. The enums are cast to int to match %d.
    return Format(out, size,
                  "{\"METHOD\":\"%s\",\"ID\":%d,\"PARAMS\":{\"%s\":%d,\"%s\":\"%s\",\"%s\":%d,\"%s\":%d,\"%s\":%d,"
                  "\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%llu,\"%s\":%llu}}",
                  MethodName(eMethodIdOpenStream), id, kJsonKeyType, static_cast<int>(r->type), kJsonKeyName, name,
                  kJsonKeyEncryptionType, r->encryptionType, kJsonKeyVideoCodec, static_cast<int>(r->videoCodec),
                  kJsonKeyWidth, r->width, kJsonKeyHeight, r->height, kJsonKeyAudioCodec,
                  static_cast<int>(r->audioCodec), kJsonKeySampleRate, r->sampleRate, kJsonKeyNumOfChannels,
                  r->numOfChannels, kJsonKeyBitsPerChannel, r->bitsPerChannel, kJsonKeyFramesPerChunk,
                  r->framesPerChunk, kJsonKeyPosition, static_cast<int>(r->position), kJsonKeyVideoNonce,
                  ull(r->videoNonce), kJsonKeyAudioNonce, ull(r->audioNonce));
}

// The position is written whatever its value, since JsonTo for this record requires it.
int ToJsonString(const StartStreamParams* r, int id, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return StreamIdPositionRequest(eMethodIdStartStream, id, r->streamId, r->position, out, size);
}

// The same form as a start request. The position is written here too, although the reader can do
// without it.
int ToJsonString(const ResumeStreamParams* r, int id, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return StreamIdPositionRequest(eMethodIdResumeStream, id, r->streamId, r->position, out, size);
}

int ToJsonString(const UnmuteStreamParams* r, int id, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    // An unmute request has an "ID" but no position, so neither the notification helpers nor
    // StreamIdPositionRequest fits and the format is written out.
    return Format(out, size, "{\"METHOD\":\"%s\",\"ID\":%d,\"PARAMS\":{\"%s\":%u}}", MethodName(eMethodIdUnmuteStream),
                  id, kJsonKeyStreamId, r->streamId);
}

int ToJsonString(const ResultOfOpenStream* r, int id, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    // A failed open has no stream to name, so it goes out as an error message and not as the
    // "RESULT" with an error code that StreamResult builds. The reader's branch for kTypeError is
    // the other half of this.
    if (r->result < 0) return ErrorResultToJsonString(id, r->result, nullptr, out, size);
    // The nonces are printed as plain 64-bit decimals. A parser that keeps numbers as doubles is
    // exact up to 2^53 and would turn 9007199254740993 into 9007199254740992, so the reading side
    // must use a true 64-bit read.
    return Format(out, size, "{\"ID\":%d,\"RESULT\":{\"%s\":%u,\"%s\":%llu,\"%s\":%llu}}", id, kJsonKeyStreamId,
                  r->streamId, kJsonKeyVideoNonce, ull(r->videoNonce), kJsonKeyAudioNonce, ull(r->audioNonce));
}

int ToJsonString(const ResultOfStartStream* r, int id, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    // The stream id is sent on failure as well, so the receiver can tell which stream did not
    // start.
    return StreamResult(id, r->result, r->streamId, out, size);
}

int ToJsonString(const ResultOfResumeStream* r, int id, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return StreamResult(id, r->result, r->streamId, out, size);
}

int ToJsonString(const ResultOfUnmuteStream* r, int id, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return StreamResult(id, r->result, r->streamId, out, size);
}

int ToJsonString(const SetStreamNameParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    char name[codec::kBase64TextBufferSize];
    // Encoded for the same reason as in the open request; the reader has to decode it with
    // readBase64Text.
    codec::EncodeText(r->name, sizeof(r->name), name);
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u,\"%s\":\"%s\"}}", MethodName(eMethodIdSetStreamName),
                  kJsonKeyStreamId, r->streamId, kJsonKeyName, name);
}

int ToJsonString(const StreamErrorParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    // The code is sent as it is, with no test of its sign.
    return StreamIdIntNotification(eMethodIdStreamError, r->streamId, kJsonKeyErrorCode, r->errorCode, out, size);
}

int ToJsonString(const CloseStreamParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return StreamIdIntNotification(eMethodIdCloseStream, r->streamId, kJsonKeyReason, r->reason, out, size);
}

int ToJsonString(const SetStreamVolumeParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    // The volume is unsigned, so the helper that prints %d isn't used. The cast is needed because
    // a uint8_t passed through variable arguments arrives as int, while %u expects unsigned.
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u,\"%s\":%u}}", MethodName(eMethodIdSetStreamVolume),
                  kJsonKeyStreamId, r->streamId, kJsonKeyVolume, static_cast<unsigned>(r->volume));
}

int ToJsonString(const SetStreamLayoutPostitionParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    // The position is an enum passed as int32_t and travels as a number, so renumbering the enum
    // would change what the peer understands.
    return StreamIdIntNotification(eMethodIdSetStreamLayoutPosition, r->streamId, kJsonKeyPosition, r->position, out,
                                   size);
}

int ToJsonString(const ReqStartStream* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return StreamIdIntNotification(eMethodIdReqStartStream, r->streamId, kJsonKeyPosition, r->position, out, size);
}

int ToJsonString(const ReqSetStreamLayoutPositionParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return StreamIdIntNotification(eMethodIdReqSetStreamLayoutPosition, r->streamId, kJsonKeyPosition, r->position,
                                   out, size);
}

int ToJsonString(const StreamLayoutChangedParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    // Both ends of the layout are signed, so a rectangle that starts left of or above the origin
    // keeps its negative x or y.
    return Format(out, size,
                  "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%u,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,"
                  "\"%s\":%d}}",
                  MethodName(eMethodIdStreamLayoutChanged), kJsonKeyStreamId, r->streamId, kJsonKeyPosition,
                  static_cast<int>(r->position), kJsonKeyX, r->rect.x, kJsonKeyY, r->rect.y, kJsonKeyWidth,
                  r->rect.width, kJsonKeyHeight, r->rect.height, kJsonKeyNumOfProjectings, r->numOfProjectings,
                  kJsonKeyFPSMaximum, r->fpsMaximum);
}

// Generates the writer for a record whose one member on the wire is streamId. UnmuteStreamParams
// is not in the list because its writer takes a request id, though its reader comes from the
// matching macro further down.
#define VXP_STREAM_ID_NOTIFICATION(Record, Method)                       \
    int ToJsonString(const Record* r, char* out, int size) {             \
        if (r == nullptr) return eErrorCodeInvalid;                      \
        return StreamIdNotification(Method, r->streamId, out, size);     \
    }

// ReqKeyFrame and ReqKeyFrameParams map to the same method and give identical text for the same
// stream id, so the receiver cannot tell which record was used.
VXP_STREAM_ID_NOTIFICATION(StreamReadyParams, eMethodIdStreamReady)
VXP_STREAM_ID_NOTIFICATION(StopStreamParams, eMethodIdStopStream)
VXP_STREAM_ID_NOTIFICATION(PauseStreamParams, eMethodIdPauseStream)
VXP_STREAM_ID_NOTIFICATION(MuteStreamParams, eMethodIdMuteStream)
VXP_STREAM_ID_NOTIFICATION(FullScreenParams, eMethodIdFullScreen)
VXP_STREAM_ID_NOTIFICATION(AutoLayoutParams, eMethodIdAutoLayout)
VXP_STREAM_ID_NOTIFICATION(ReqStopStream, eMethodIdReqStopStream)
VXP_STREAM_ID_NOTIFICATION(ReqPauseStream, eMethodIdReqPauseStream)
VXP_STREAM_ID_NOTIFICATION(ReqResumeStream, eMethodIdReqResumeStream)
VXP_STREAM_ID_NOTIFICATION(ReqKeyFrame, eMethodIdReqKeyFrame)
VXP_STREAM_ID_NOTIFICATION(ReqKeyFrameParams, eMethodIdReqKeyFrame)
VXP_STREAM_ID_NOTIFICATION(ReqMuteStreamParams, eMethodIdReqMuteStream)
VXP_STREAM_ID_NOTIFICATION(ReqUnmuteStreamParams, eMethodIdReqUnmuteStream)

#undef VXP_STREAM_ID_NOTIFICATION

// ---- readers ---------------------------------------------------------------

int JsonTo(JsonMessage* m, StreamConfig* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    // The range 0 to 4 has five values, while StreamManager builds streams for four types. Passing
    // here therefore doesn't mean that the stream can be opened.
    in.readEnum(kJsonKeyType, &r->type, 0, 4);
    // Optional, so an open request without a name is still accepted. The size passed is that of
    // the whole field, which bounds the decoded text.
    in.readBase64Text(kJsonKeyName, r->name, sizeof(r->name), MemberReader::kOptional);
    // From here on the remaining members are all required, and one that is absent fails the
    // request.
    in.readI32(kJsonKeyEncryptionType, &r->encryptionType, 0, 2);
    in.readEnum(kJsonKeyVideoCodec, &r->videoCodec, 0, 2);
    // No limits are given for the sizes and audio figures, so code that allocates or divides by
    // them has to check them itself.
    in.readI32(kJsonKeyWidth, &r->width);
    in.readI32(kJsonKeyHeight, &r->height);
    in.readEnum(kJsonKeyAudioCodec, &r->audioCodec, 0, 1);
    in.readI32(kJsonKeySampleRate, &r->sampleRate);
    in.readI32(kJsonKeyNumOfChannels, &r->numOfChannels);
    in.readI32(kJsonKeyBitsPerChannel, &r->bitsPerChannel);
    in.readI32(kJsonKeyFramesPerChunk, &r->framesPerChunk);
    in.readEnum(kJsonKeyPosition, &r->position, kPositionMin, kPositionMax);
    in.readU64(kJsonKeyVideoNonce, &r->videoNonce);
    in.readU64(kJsonKeyAudioNonce, &r->audioNonce);
    // One verdict for all the reads above. On failure some fields may already be overwritten, so
    // the record should not be used.
    return in.result();
}

int JsonTo(JsonMessage* m, ResultOfOpenStream* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    // The counterpart of the error branch in the writer. The stream id and nonces are left
    // untouched, so r->result must be checked before they are used.
    if (m->getType() == JsonMessage::kTypeError) {
        r->result = m->getErrorCode();
        return eErrorCodeSuccess;
    }
    MemberReader in(m->getResult());
    // The success form has no error code to read, so the result is set by hand.
    r->result = 0;
    in.readU32(kJsonKeyStreamId, &r->streamId);
    in.readU64(kJsonKeyVideoNonce, &r->videoNonce);
    in.readU64(kJsonKeyAudioNonce, &r->audioNonce);
    return in.result();
}

// These three answers share one layout, so the template serves them and also checks both pointers.
int JsonTo(JsonMessage* m, ResultOfStartStream* r) { return ReadStreamResult(m, r); }
int JsonTo(JsonMessage* m, ResultOfResumeStream* r) { return ReadStreamResult(m, r); }
int JsonTo(JsonMessage* m, ResultOfUnmuteStream* r) { return ReadStreamResult(m, r); }

int JsonTo(JsonMessage* m, SetStreamNameParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU32(kJsonKeyStreamId, &r->streamId);
    // A message without a name is still valid, which leaves the stream id as the one required
    // member.
    in.readBase64Text(kJsonKeyName, r->name, sizeof(r->name), MemberReader::kOptional);
    return in.result();
}

int JsonTo(JsonMessage* m, StreamErrorParams* r) {
    // The record is tested here and not in the helper, because &r->streamId must not be formed
    // from a null pointer. The helper tests the message.
    if (r == nullptr) return eErrorCodeInvalid;
    return ReadStreamIdAndInt(m, &r->streamId, kJsonKeyErrorCode, &r->errorCode);
}

int JsonTo(JsonMessage* m, CloseStreamParams* r) {
    if (r == nullptr) return eErrorCodeInvalid;
    // The reason is required: a close message that has just a stream id fails.
    return ReadStreamIdAndInt(m, &r->streamId, kJsonKeyReason, &r->reason);
}

int JsonTo(JsonMessage* m, StartStreamParams* r) {
    if (r == nullptr) return eErrorCodeInvalid;
    // A start request must state its position, unlike a resume request, which falls back to a
    // default.
    return ReadStreamIdAndPosition(m, &r->streamId, &r->position);
}

int JsonTo(JsonMessage* m, ResumeStreamParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU32(kJsonKeyStreamId, &r->streamId);
    // A resume request may leave the position out; the stream then gets the default one. The
    // return value is used because the record could still hold an old position.
    if (!in.readEnum(kJsonKeyPosition, &r->position, kPositionMin, kPositionMax, MemberReader::kOptional)) {
        r->position = eStreamLayoutPositionDefault;
    }
    return in.result();
}

int JsonTo(JsonMessage* m, SetStreamVolumeParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU32(kJsonKeyStreamId, &r->streamId);
    uint32_t volume = 0;
    // Read as 32 bits and cut to the low eight, so 300 becomes 44 and 256 becomes 0. The record
    // keeps its old volume when the read fails.
    if (in.readU32(kJsonKeyVolume, &volume)) r->volume = static_cast<uint8_t>(volume & 0xFF);
    return in.result();
}

int JsonTo(JsonMessage* m, SetStreamLayoutPostitionParams* r) {
    if (r == nullptr) return eErrorCodeInvalid;
    // Uses the same reader as a start request, so the position is required and held to the same
    // limits.
    return ReadStreamIdAndPosition(m, &r->streamId, &r->position);
}

int JsonTo(JsonMessage* m, ReqStartStream* r) {
    if (r == nullptr) return eErrorCodeInvalid;
    return ReadStreamIdAndPosition(m, &r->streamId, &r->position);
}

int JsonTo(JsonMessage* m, ReqSetStreamLayoutPositionParams* r) {
    if (r == nullptr) return eErrorCodeInvalid;
    return ReadStreamIdAndPosition(m, &r->streamId, &r->position);
}

int JsonTo(JsonMessage* m, StreamLayoutChangedParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU32(kJsonKeyStreamId, &r->streamId);
    // The position and rectangle are all required; a layout message that lacks one of the four
    // numbers is refused as a whole.
    in.readEnum(kJsonKeyPosition, &r->position, kPositionMin, kPositionMax);
    in.readI32(kJsonKeyX, &r->rect.x);
    in.readI32(kJsonKeyY, &r->rect.y);
    in.readI32(kJsonKeyWidth, &r->rect.width);
    in.readI32(kJsonKeyHeight, &r->rect.height);
    in.readI32(kJsonKeyNumOfProjectings, &r->numOfProjectings);
    // The one optional member here. The writer sends it each time, but a message from a peer that
    // leaves it out is accepted too.
    in.readI32(kJsonKeyFPSMaximum, &r->fpsMaximum, INT32_MIN, INT32_MAX, MemberReader::kOptional);
    return in.result();
}

// Generates the reader for records with just a stream id. Members other than the id are not looked
// at, so extra ones don't fail the message, but empty "PARAMS" do.
#define VXP_STREAM_ID_READER(Record)                                          \
    int JsonTo(JsonMessage* m, Record* r) {                                   \
        if (r == nullptr) return eErrorCodeInvalid;                           \
        return ReadStreamIdOnly(m, kJsonKeyStreamId, &r->streamId);           \
    }

VXP_STREAM_ID_READER(StreamReadyParams)
VXP_STREAM_ID_READER(StopStreamParams)
VXP_STREAM_ID_READER(PauseStreamParams)
VXP_STREAM_ID_READER(MuteStreamParams)
VXP_STREAM_ID_READER(UnmuteStreamParams)
VXP_STREAM_ID_READER(FullScreenParams)
VXP_STREAM_ID_READER(AutoLayoutParams)
VXP_STREAM_ID_READER(ReqStopStream)
VXP_STREAM_ID_READER(ReqPauseStream)
VXP_STREAM_ID_READER(ReqResumeStream)
VXP_STREAM_ID_READER(ReqKeyFrame)
VXP_STREAM_ID_READER(ReqKeyFrameParams)
VXP_STREAM_ID_READER(ReqMuteStreamParams)
VXP_STREAM_ID_READER(ReqUnmuteStreamParams)

#undef VXP_STREAM_ID_READER

int GetStreamId(JsonMessage* m, uint32_t* streamId) { return ReadStreamIdOnly(m, kJsonKeyStreamId, streamId); }

// The helper takes its key as an argument, so it serves for a client id as well, with the same
// refusal of null pointers and empty "PARAMS".
int GetClientId(JsonMessage* m, uint32_t* clientId) { return ReadStreamIdOnly(m, kJsonKeyClientId, clientId); }

// Gives other code access to the file-local helper when it needs the two values without a record.
// Both pointers must be given; a null one returns eErrorCodeInvalid.
int GetStreamIdAndLayoutPosition(JsonMessage* m, uint32_t* streamId, _StreamLayoutPosition* position) {
    return ReadStreamIdAndPosition(m, streamId, position);
}

}  // namespace VXP
