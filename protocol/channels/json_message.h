#pragma once
// The JSON envelope of the command channel (request, response, error,
// notification), the method names that travel in "METHOD", and the member
// names shared by every message codec.
#include <cstdint>

#include "protocol/base/json.h"
#include "protocol/base/vxp_base.h"

namespace VXP {

// Envelope members.
inline constexpr char kJsonMethod[] = "METHOD";
inline constexpr char kJsonId[] = "ID";
inline constexpr char kJsonParams[] = "PARAMS";
inline constexpr char kJsonResult[] = "RESULT";
inline constexpr char kJsonError[] = "ERROR";
inline constexpr char kJsonCode[] = "CODE";
inline constexpr char kJsonMessage[] = "MESSAGE";

// Members of the message records.
inline constexpr char kJsonKeyFlags[] = "FLAGS";
inline constexpr char kJsonKeyFeatures[] = "FEATURES";
inline constexpr char kJsonKeyTimestamp[] = "TIMESTAMP";
inline constexpr char kJsonKeyNonce[] = "NONCE";
inline constexpr char kJsonKeyVersion[] = "VERSION";
inline constexpr char kJsonKeyOSType[] = "OS_TYPE";
inline constexpr char kJsonKeyAppVersion[] = "APP_VERSION";
inline constexpr char kJsonKeyAppName[] = "APP_NAME";
inline constexpr char kJsonKeyAppType[] = "APP_TYPE";
inline constexpr char kJsonKeyVendor[] = "VENDOR";
inline constexpr char kJsonKeyModel[] = "MODEL";
inline constexpr char kJsonKeyWidth[] = "WIDTH";
inline constexpr char kJsonKeyHeight[] = "HEIGHT";
inline constexpr char kJsonKeyOpt[] = "OPT";
inline constexpr char kJsonKeyMAC[] = "MAC";
inline constexpr char kJsonKeyHostname[] = "HOSTNAME";
inline constexpr char kJsonKeyPinCodeLen[] = "PIN_CODE_LEN";
inline constexpr char kJsonKeyPinCodeType[] = "PIN_CODE_TYPE";
inline constexpr char kJsonKeyPinCode[] = "PIN_CODE";
inline constexpr char kJsonKeyUsername[] = "USERNAME";
inline constexpr char kJsonKeyMediaNonce[] = "MEDIA_NONCE";
inline constexpr char kJsonKeyHIDNonce[] = "HID_NONCE";
inline constexpr char kJsonKeyClientId[] = "CLIENT_ID";
inline constexpr char kJsonKeyResult[] = "RESULT";
inline constexpr char kJsonKeyACK[] = "ACK";
inline constexpr char kJsonKeySYNC[] = "SYNC";
inline constexpr char kJsonKeyName[] = "NAME";
inline constexpr char kJsonKeyType[] = "TYPE";
inline constexpr char kJsonKeyAudioNonce[] = "AUDIO_NONCE";
inline constexpr char kJsonKeyVideoNonce[] = "VIDEO_NONCE";
inline constexpr char kJsonKeyPosition[] = "POSITION";
inline constexpr char kJsonKeyFramesPerChunk[] = "FRAMES_PER_CHUNK";
inline constexpr char kJsonKeyBitsPerChannel[] = "BITS_PER_CHANNEL";
inline constexpr char kJsonKeyNumOfChannels[] = "NUM_OF_CHANNELS";
inline constexpr char kJsonKeySampleRate[] = "SAMPLE_RATE";
inline constexpr char kJsonKeyAudioCodec[] = "AUDIO_CODEC";
inline constexpr char kJsonKeyVideoCodec[] = "VIDEO_CODEC";
inline constexpr char kJsonKeyEncryptionType[] = "ENCRYPTION_TYPE";
inline constexpr char kJsonKeyStreamId[] = "STREAM_ID";
inline constexpr char kJsonKeyErrorCode[] = "ERROR_CODE";
inline constexpr char kJsonKeyReason[] = "REASON";
inline constexpr char kJsonKeyVolume[] = "VOLUME";
inline constexpr char kJsonKeyFPSMaximum[] = "FPS_MAXIMUM";
inline constexpr char kJsonKeyNumOfProjectings[] = "NUM_OF_PROJECTINGS";
inline constexpr char kJsonKeyY[] = "Y";
inline constexpr char kJsonKeyX[] = "X";
inline constexpr char kJsonKeyForwardMessage[] = "FORWARD_MESSAGE";
inline constexpr char kJsonKeyUVC[] = "UVC";
inline constexpr char kJsonKeyUAC[] = "UAC";
inline constexpr char kJsonKeySpeaker[] = "SPEAKER";
inline constexpr char kJsonKeyOccupy[] = "OCCUPY";
inline constexpr char kJsonKeyChannelType[] = "CHANNEL_TYPE";
inline constexpr char kJsonKeyHIDChannelOn[] = "HID_CHANNEL_ON";

// The protocol's methods; each value indexes kMethodIdString.
enum MethodId : int32_t {
    eMethodIdNop = 0,
    eMethodIdSetCapabilities = 1,
    eMethodIdUpdateClientInformations = 2,
    eMethodIdUpdateServerInformations = 3,
    eMethodIdSetPinCodeConfig = 4,
    eMethodIdLogIn = 5,
    eMethodIdLogOut = 6,
    eMethodIdByeBye = 7,
    eMethodIdKeepAlive = 8,
    eMethodIdOpenStream = 9,
    eMethodIdSetStreamName = 10,
    eMethodIdStreamReady = 11,
    eMethodIdStreamError = 12,
    eMethodIdCloseStream = 13,
    eMethodIdStartStream = 14,
    eMethodIdStopStream = 15,
    eMethodIdPauseStream = 16,
    eMethodIdResumeStream = 17,
    eMethodIdMuteStream = 18,
    eMethodIdUnmuteStream = 19,
    eMethodIdFullScreen = 20,
    eMethodIdAutoLayout = 21,
    // On the wire as "SetStreamLayoutPostition" (sic).
    eMethodIdSetStreamLayoutPosition = 22,
    eMethodIdStreamLayoutChanged = 23,
    eMethodIdLock = 24,
    eMethodIdUnlock = 25,
    eMethodIdSetRemoteViewEnable = 26,
    eMethodIdKickOut = 27,
    eMethodIdReqMuteStream = 28,
    eMethodIdReqUnmuteStream = 29,
    eMethodIdReqStartStream = 30,
    eMethodIdReqStopStream = 31,
    eMethodIdReqPauseStream = 32,
    eMethodIdReqResumeStream = 33,
    eMethodIdReqKeyFrame = 34,
    eMethodIdReqSetStreamLayoutPosition = 35,
    eMethodIdForwardMessage = 36,
    eMethodIdNotifyRemoteViewCount = 37,
    eMethodIdRefreshModeratorInformations = 38,
    eMethodIdNotifyModeratorInformations = 39,
    eMethodIdNotifyClientLogIn = 40,
    eMethodIdNotifyClientLogOut = 41,
    eMethodIdNotifyStreamOpened = 42,
    eMethodIdNotifyStreamClosed = 43,
    eMethodIdNotifyStreamStarted = 44,
    eMethodIdNotifyStreamStopped = 45,
    eMethodIdNotifyStreamPaused = 46,
    eMethodIdNotifyStreamResumed = 47,
    eMethodIdNotifyStreamMuted = 48,
    eMethodIdNotifyStreamUnmuted = 49,
    eMethodIdNotifyStreamLayoutChanged = 50,
    eMethodIdReqSetRemoteView = 51,
    eMethodIdReqSwapStreamLayoutPosition = 52,
    eMethodIdReq2KickOut = 53,
    eMethodIdReq2StartStream = 54,
    eMethodIdReq2StopStream = 55,
    eMethodIdReq2PauseStream = 56,
    eMethodIdReq2ResumeStream = 57,
    eMethodIdReq2MuteStream = 58,
    eMethodIdReq2UnmuteStream = 59,
    eMethodIdReq2SetStreamLayoutPosition = 60,
    eMethodIdReq2KickOutAll = 61,
    eMethodIdReq2StopAll = 62,
    eMethodIdReq2MuteAll = 63,
    eMethodIdReq2UnmuteAll = 64,
    eMethodIdForwardServerMessage = 65,
    eMethodIdVCAvailable = 66,
    eMethodIdVCUnavailable = 67,
    eMethodIdNotifyChannelReset = 68,
    eMethodIdSetStreamVolume = 69,
    eMethodIdCount = 70,
};

// Wire names, indexed by MethodId. Receivers match them byte for byte, so
// the misspelt entry 22 must stay as it is.
inline constexpr const char* kMethodIdString[eMethodIdCount] = {
    "Nop",
    "SetCapabilities",
    "UpdateClientInformations",
    "UpdateServerInformations",
    "SetPinCodeConfig",
    "LogIn",
    "LogOut",
    "ByeBye",
    "KeepAlive",
    "OpenStream",
    "SetStreamName",
    "StreamReady",
    "StreamError",
    "CloseStream",
    "StartStream",
    "StopStream",
    "PauseStream",
    "ResumeStream",
    "MuteStream",
    "UnmuteStream",
    "FullScreen",
    "AutoLayout",
    "SetStreamLayoutPostition",
    "StreamLayoutChanged",
    "Lock",
    "Unlock",
    "SetRemoteViewEnable",
    "KickOut",
    "ReqMuteStream",
    "ReqUnmuteStream",
    "ReqStartStream",
    "ReqStopStream",
    "ReqPauseStream",
    "ReqResumeStream",
    "ReqKeyFrame",
    "ReqSetStreamLayoutPosition",
    "ForwardMessage",
    "NotifyRemoteViewCount",
    "RefreshModeratorInformations",
    "NotifyModeratorInformations",
    "NotifyClientLogIn",
    "NotifyClientLogOut",
    "NotifyStreamOpened",
    "NotifyStreamClosed",
    "NotifyStreamStarted",
    "NotifyStreamStopped",
    "NotifyStreamPaused",
    "NotifyStreamResumed",
    "NotifyStreamMuted",
    "NotifyStreamUnmuted",
    "NotifyStreamLayoutChanged",
    "ReqSetRemoteView",
    "ReqSwapStreamLayoutPosition",
    "Req2KickOut",
    "Req2StartStream",
    "Req2StopStream",
    "Req2PauseStream",
    "Req2ResumeStream",
    "Req2MuteStream",
    "Req2UnmuteStream",
    "Req2SetStreamLayoutPosition",
    "Req2KickOutAll",
    "Req2StopAll",
    "Req2MuteAll",
    "Req2UnmuteAll",
    "ForwardServerMessage",
    "VCAvailable",
    "VCUnavailable",
    "NotifyChannelReset",
    "SetStreamVolume",
};
// A missing initialiser would leave a null name at the end of the table.
static_assert(kMethodIdString[eMethodIdCount - 1] != nullptr, "kMethodIdString lacks entries");

// One message of the command channel. Texts handed out (method, error
// message, stringify) point into the document and stay valid until the next
// parse, create or release.
class JsonMessage {
public:
    // getType() values.
    static constexpr uint32_t kTypeNone = 0;
    static constexpr uint32_t kTypeRequest = 1;
    static constexpr uint32_t kTypeResponse = 2;
    static constexpr uint32_t kTypeError = 3;
    static constexpr uint32_t kTypeNotification = 4;
    // getId() of a message without a usable identifier.
    static constexpr uint32_t kNoId = 0xFFFFFFFFu;

    JsonMessage();
    virtual ~JsonMessage();

    JsonMessage(const JsonMessage&) = delete;
    JsonMessage& operator=(const JsonMessage&) = delete;

    virtual void setUserData(void* data);
    virtual void* getUserData() const;
    // The binary part of a long frame; not owned.
    virtual void setBinaryData(const u8* data, int size);
    virtual const u8* getBinaryData() const;
    virtual int getBinaryDataSize() const;
    virtual uint32_t getType() const;
    // Null unless a request or notification.
    virtual const char* getMethod() const;
    virtual uint32_t getId() const;
    virtual int32_t getErrorCode() const;
    // Null when the error carried no message.
    virtual const char* getErrorMessage() const;

    // Classifies one NUL-terminated text: 0, or -998 for a null or too short
    // text, a text that is not a JSON object, or one that fits none of the
    // four kinds (reported on standard error; the message is then empty).
    virtual int parse(const char* text);

    // Each replaces the message held; 0, or -998 for a null method. A null
    // text value is written as JSON null.
    virtual int createRequest(const char* method, int32_t id);
    virtual int createRequest(const char* method, int32_t id, int32_t params);
    virtual int createRequest(const char* method, int32_t id, const char* params);
    virtual int createResponse(int32_t id, int32_t result);
    virtual int createResponse(int32_t id, const char* result);
    // {"ERROR": {"CODE", "MESSAGE"}} with a non-empty message, else {"ERROR": code}.
    virtual int createErrorResponse(int32_t id, int32_t code, const char* message);
    virtual int createNotification(const char* method);
    virtual int createNotification(const char* method, int32_t params);
    virtual int createNotification(const char* method, const char* params);

    virtual void release();

    // The document, null when none is held.
    virtual Json* getRoot();
    // The member, or the shared null value when absent (never write to it).
    virtual JsonValue& getParams();
    virtual JsonValue& getResult();
    // Compact text of the document, null when none is held.
    virtual const char* stringify();

private:
    Json* begin(uint32_t type);
    void setMethodMember(const char* method);
    JsonValue& member(const char* key);
    int invalid(int code, const char* text);

    Json* mJson;
    void* mUserData;
    uint32_t mType;
    uint32_t mId;
    const char* mMethod;
    int32_t mErrorCode;
    const char* mErrorMessage;
    const u8* mBinaryData;
    int mBinaryDataSize;
};

}  // namespace VXP
