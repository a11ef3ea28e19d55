#pragma once
// Records and codecs of the stream methods: opening a stream, the client's
// stream commands and their responses, the receiver's stream notifications
// and its requests for a local stream. The codec rules are those of
// login_messages.h.
#include <cstdint>

#include "protocol/channels/json_message.h"
#include "protocol/channels/login_messages.h"

namespace VXP {

enum _StreamType : int32_t {
    eStreamTypeUnknown = 0,
    eStreamTypeScreen = 1,      // output
    eStreamTypeRemoteView = 2,  // input
    eStreamTypeVC = 3,          // input
    eStreamTypeSpeaker = 4,     // output
};
typedef _StreamType StreamType;

// Position of a stream on the receiver's screen; readers take 0 to 14.
enum _StreamLayoutPosition : int32_t {
    eStreamLayoutPositionNone = 0,
    eStreamLayoutPositionDefault = 1,
    eStreamLayoutPositionMax = 14,
};

// 0 means no video (or audio) channel; other values travel as the opener
// of the stream gives them.
enum _VideoCodec : int32_t {
    eVideoCodecNone = 0,
    eVideoCodecH264 = 2,
};
enum _AudioCodec : int32_t {
    eAudioCodecNone = 0,
    eAudioCodecPCM = 1,
};

struct StreamLayoutRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

struct StreamConfig {
    _StreamType type;        // 0..4
    char name[256];          // optional, Base64 on the wire
    int32_t encryptionType;  // 0 none, 1 ChaCha20, 2 Salsa20
    _VideoCodec videoCodec;  // 0..2
    int32_t width;
    int32_t height;
    _AudioCodec audioCodec;  // 0..1
    int32_t sampleRate;
    int32_t numOfChannels;
    int32_t bitsPerChannel;
    int32_t framesPerChunk;
    _StreamLayoutPosition position;  // 0..14
    uint64_t videoNonce;
    uint64_t audioNonce;
};

// result: 0, the code of an error response, or -992 when the request timed out.
struct ResultOfOpenStream {
    int32_t result;
    uint32_t streamId;
    uint64_t videoNonce;
    uint64_t audioNonce;
};

// result travels as "ERROR_CODE".
struct ResultOfStartStream {
    int32_t result;
    uint32_t streamId;
};
struct ResultOfResumeStream {
    int32_t result;
    uint32_t streamId;
};
struct ResultOfUnmuteStream {
    int32_t result;
    uint32_t streamId;
};

struct StreamLayoutChangedParams {
    uint32_t streamId;
    _StreamLayoutPosition position;
    StreamLayoutRect rect;
    int32_t numOfProjectings;
    int32_t fpsMaximum;  // optional on the wire
};

struct SetStreamNameParams {
    uint32_t streamId;
    char name[256];  // optional, Base64 on the wire
};
struct StreamErrorParams {
    uint32_t streamId;
    int32_t errorCode;
};
struct CloseStreamParams {
    uint32_t streamId;
    int32_t reason;
};

struct StartStreamParams {
    uint32_t streamId;
    _StreamLayoutPosition position;
};
// position is optional on the wire and reads as 1 when missing or bad.
struct ResumeStreamParams {
    uint32_t streamId;
    _StreamLayoutPosition position;
};
// Method 22, "SetStreamLayoutPostition" on the wire.
struct SetStreamLayoutPostitionParams {
    uint32_t streamId;
    _StreamLayoutPosition position;
};
struct ReqStartStream {
    uint32_t streamId;
    _StreamLayoutPosition position;
};
struct ReqSetStreamLayoutPositionParams {
    uint32_t streamId;
    _StreamLayoutPosition position;
};

// VOLUME is read as a u32 and kept in its low 8 bits.
struct SetStreamVolumeParams {
    uint32_t streamId;
    uint8_t volume;
};

struct StreamReadyParams { uint32_t streamId; };
struct StopStreamParams { uint32_t streamId; };
struct PauseStreamParams { uint32_t streamId; };
struct MuteStreamParams { uint32_t streamId; };
struct UnmuteStreamParams { uint32_t streamId; };
struct FullScreenParams { uint32_t streamId; };
struct AutoLayoutParams { uint32_t streamId; };
struct ReqStopStream { uint32_t streamId; };
struct ReqPauseStream { uint32_t streamId; };
struct ReqResumeStream { uint32_t streamId; };
// Two records of method 34, the receiver's (ReqKeyFrame) and the client's.
struct ReqKeyFrame { uint32_t streamId; };
struct ReqKeyFrameParams { uint32_t streamId; };
struct ReqMuteStreamParams { uint32_t streamId; };
struct ReqUnmuteStreamParams { uint32_t streamId; };

void Reset(StreamConfig* r);
void Reset(ResultOfOpenStream* r);
void Reset(ResultOfStartStream* r);
void Reset(ResultOfResumeStream* r);
void Reset(ResultOfUnmuteStream* r);
void Reset(StreamLayoutChangedParams* r);
void Reset(SetStreamNameParams* r);
void Reset(StreamErrorParams* r);
void Reset(CloseStreamParams* r);
void Reset(StartStreamParams* r);
void Reset(ResumeStreamParams* r);
void Reset(SetStreamLayoutPostitionParams* r);
void Reset(ReqStartStream* r);
void Reset(ReqSetStreamLayoutPositionParams* r);
void Reset(StreamReadyParams* r);
void Reset(StopStreamParams* r);
void Reset(PauseStreamParams* r);
void Reset(MuteStreamParams* r);
void Reset(UnmuteStreamParams* r);
void Reset(FullScreenParams* r);
void Reset(AutoLayoutParams* r);
void Reset(ReqStopStream* r);
void Reset(ReqPauseStream* r);
void Reset(ReqResumeStream* r);
void Reset(ReqKeyFrame* r);
void Reset(ReqKeyFrameParams* r);
void Reset(ReqMuteStreamParams* r);
void Reset(ReqUnmuteStreamParams* r);

// Requests (with the request id).
int ToJsonString(const StreamConfig* r, int id, char* out, int size);
int ToJsonString(const StartStreamParams* r, int id, char* out, int size);
int ToJsonString(const ResumeStreamParams* r, int id, char* out, int size);
int ToJsonString(const UnmuteStreamParams* r, int id, char* out, int size);
// Responses (with the id of their request). A negative OpenStream result is
// written as the plain error response.
int ToJsonString(const ResultOfOpenStream* r, int id, char* out, int size);
int ToJsonString(const ResultOfStartStream* r, int id, char* out, int size);
int ToJsonString(const ResultOfResumeStream* r, int id, char* out, int size);
int ToJsonString(const ResultOfUnmuteStream* r, int id, char* out, int size);
// Notifications.
int ToJsonString(const SetStreamNameParams* r, char* out, int size);
int ToJsonString(const StreamReadyParams* r, char* out, int size);
int ToJsonString(const StreamErrorParams* r, char* out, int size);
int ToJsonString(const CloseStreamParams* r, char* out, int size);
int ToJsonString(const StopStreamParams* r, char* out, int size);
int ToJsonString(const PauseStreamParams* r, char* out, int size);
int ToJsonString(const MuteStreamParams* r, char* out, int size);
int ToJsonString(const SetStreamVolumeParams* r, char* out, int size);
int ToJsonString(const FullScreenParams* r, char* out, int size);
int ToJsonString(const AutoLayoutParams* r, char* out, int size);
int ToJsonString(const SetStreamLayoutPostitionParams* r, char* out, int size);
int ToJsonString(const StreamLayoutChangedParams* r, char* out, int size);
int ToJsonString(const ReqStartStream* r, char* out, int size);
int ToJsonString(const ReqStopStream* r, char* out, int size);
int ToJsonString(const ReqPauseStream* r, char* out, int size);
int ToJsonString(const ReqResumeStream* r, char* out, int size);
int ToJsonString(const ReqKeyFrame* r, char* out, int size);
int ToJsonString(const ReqKeyFrameParams* r, char* out, int size);
int ToJsonString(const ReqMuteStreamParams* r, char* out, int size);
int ToJsonString(const ReqUnmuteStreamParams* r, char* out, int size);
int ToJsonString(const ReqSetStreamLayoutPositionParams* r, char* out, int size);

int JsonTo(JsonMessage* m, StreamConfig* r);
// An error response is no failure: its code becomes the result, 0 returned.
int JsonTo(JsonMessage* m, ResultOfOpenStream* r);
int JsonTo(JsonMessage* m, ResultOfStartStream* r);
int JsonTo(JsonMessage* m, ResultOfResumeStream* r);
int JsonTo(JsonMessage* m, ResultOfUnmuteStream* r);
int JsonTo(JsonMessage* m, SetStreamNameParams* r);
int JsonTo(JsonMessage* m, StreamReadyParams* r);
int JsonTo(JsonMessage* m, StreamErrorParams* r);
int JsonTo(JsonMessage* m, CloseStreamParams* r);
int JsonTo(JsonMessage* m, StartStreamParams* r);
int JsonTo(JsonMessage* m, StopStreamParams* r);
int JsonTo(JsonMessage* m, PauseStreamParams* r);
int JsonTo(JsonMessage* m, ResumeStreamParams* r);
int JsonTo(JsonMessage* m, MuteStreamParams* r);
int JsonTo(JsonMessage* m, UnmuteStreamParams* r);
int JsonTo(JsonMessage* m, SetStreamVolumeParams* r);
int JsonTo(JsonMessage* m, FullScreenParams* r);
int JsonTo(JsonMessage* m, AutoLayoutParams* r);
int JsonTo(JsonMessage* m, SetStreamLayoutPostitionParams* r);
int JsonTo(JsonMessage* m, StreamLayoutChangedParams* r);
int JsonTo(JsonMessage* m, ReqStartStream* r);
int JsonTo(JsonMessage* m, ReqStopStream* r);
int JsonTo(JsonMessage* m, ReqPauseStream* r);
int JsonTo(JsonMessage* m, ReqResumeStream* r);
int JsonTo(JsonMessage* m, ReqKeyFrame* r);
int JsonTo(JsonMessage* m, ReqKeyFrameParams* r);
int JsonTo(JsonMessage* m, ReqMuteStreamParams* r);
int JsonTo(JsonMessage* m, ReqUnmuteStreamParams* r);
int JsonTo(JsonMessage* m, ReqSetStreamLayoutPositionParams* r);

// Single members of "PARAMS", all required; a pointer receives its member
// only when it counts. -998 also for a null pointer.
int GetStreamId(JsonMessage* m, uint32_t* streamId);
int GetClientId(JsonMessage* m, uint32_t* clientId);
int GetStreamIdAndLayoutPosition(JsonMessage* m, uint32_t* streamId, _StreamLayoutPosition* position);

}  // namespace VXP
