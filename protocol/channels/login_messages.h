#pragma once
// Records of the connection and log-in methods, their codecs, and the two
// key derivations of a log-in.
//
// Every codec of the command channel follows the same rules:
// - Reset(X*) zeroes the record.
// - ToJsonString(const X*, [id,] out, size) writes one whole message and
//   returns its length, or -980 when it does not fit in size - 1 bytes (the
//   buffer then holds the empty text, never a cut message), -998 for a null
//   argument or a size below 1.
// - JsonTo(JsonMessage*, X*) stores every member that is present and of the
//   right kind and range, and returns 0, or -998 when a required one was not.
// Free texts travel Base64-encoded; fixed texts travel as they are, escaped
// as JSON strings need.
#include <cstdint>

#include "protocol/base/json.h"
#include "protocol/base/vxp_base.h"
#include "protocol/channels/json_message.h"

namespace VXP {

// Byte images of the three records below that are hashed by
// CalculatePinCodeDigest (see there for the offsets).
inline constexpr int kClientCapabilitiesImageSize = 36;
inline constexpr int kServerCapabilitiesImageSize = 40;
inline constexpr int kPinCodeConfigImageSize = 24;

inline constexpr int kPinCodeSize = 32;
inline constexpr int kGeneratedKeySize = 32;
inline constexpr int kPinCodeDigestSize = 32;

struct ClientCapabilities {
    uint64_t features;
    uint32_t flags;
    int32_t osType;     // 0..7
    uint32_t version;
    uint64_t nonce;
    uint64_t timestamp;  // ms since the Unix epoch
};

struct ServerCapabilities {
    uint64_t features;  // bit 1: the receiver takes the media channel
    uint32_t flags;
    uint32_t version;
    uint32_t width;
    uint32_t height;
    uint64_t nonce;
    uint64_t timestamp;
};

// The receiver's feature bit for the media channel.
inline constexpr uint64_t kServerFeatureMediaChannel = 2;

struct PinCodeConfig {
    int32_t pinCodeType;  // 1..4
    int32_t pinCodeLen;
    uint64_t nonce;
    uint64_t timestamp;
};

struct ClientInformations {
    char appName[256];  // Base64 on the wire
    char appVersion[64];
    char model[256];
    char vendor[256];
    int32_t osType;   // 0..7
    uint32_t version;
    int32_t appType;  // 0..8
};

struct ServerInformations {
    char hostname[256];  // Base64 on the wire
    char mac[24];
    char model[256];
    char vendor[256];
};

struct LogInParams {
    char username[256];         // Base64 on the wire
    uint8_t pinCode[kPinCodeSize];  // the first pinCodeLength bytes travel, Base64
    int32_t pinCodeLength;      // valid bytes of pinCode; negative after a bad PIN text
    uint64_t nonce;
    uint64_t timestamp;
    uint64_t hidNonce;
    uint64_t mediaNonce;
};

struct ResultOfLogin {
    int32_t result;  // >= 0 accepted, < 0 refused
    uint32_t clientId;
    uint64_t nonce;
    uint64_t timestamp;
    uint64_t hidNonce;
    PinCodeConfig pinCodeConfig;  // the receiver's new PIN set-up, when refused
    uint64_t mediaNonce;
};

struct LogOutParams {
    uint64_t timestamp;
};

struct ClientKeepAliveParams {
    uint64_t sync;
    uint64_t ack;
};

struct ServerKeepAliveParams {
    uint64_t sync;
    uint64_t ack;
};

void Reset(ClientCapabilities* r);
void Reset(ServerCapabilities* r);
void Reset(PinCodeConfig* r);
void Reset(ClientInformations* r);
void Reset(ServerInformations* r);
void Reset(LogInParams* r);
void Reset(ResultOfLogin* r);
void Reset(LogOutParams* r);
void Reset(ClientKeepAliveParams* r);
void Reset(ServerKeepAliveParams* r);

// Notifications "SetCapabilities" (1), "UpdateClientInformations" (2),
// "UpdateServerInformations" (3), "SetPinCodeConfig" (4), "LogOut" (6),
// "KeepAlive" (8); the request "LogIn" (5) and its response.
int ToJsonString(const ClientCapabilities* r, char* out, int size);
// opt: a JSON object text written as it is; null or shorter than 2 gives {}.
int ToJsonString(const ServerCapabilities* r, const char* opt, char* out, int size);
int ToJsonString(const ServerCapabilities* r, char* out, int size);
int ToJsonString(const ClientInformations* r, char* out, int size);
int ToJsonString(const ServerInformations* r, char* out, int size);
int ToJsonString(const PinCodeConfig* r, char* out, int size);
int ToJsonString(const LogInParams* r, int id, char* out, int size);
int ToJsonString(const ResultOfLogin* r, int id, char* out, int size);
int ToJsonString(const LogOutParams* r, char* out, int size);
int ToJsonString(const ClientKeepAliveParams* r, char* out, int size);
int ToJsonString(const ServerKeepAliveParams* r, char* out, int size);

int JsonTo(JsonMessage* m, ClientCapabilities* r);
// When opt is not null and optSize > 0 it receives the compact text of an
// "OPT" object, cut to optSize - 1 characters, or the empty text.
int JsonTo(JsonMessage* m, ServerCapabilities* r, char* opt, int optSize);
int JsonTo(JsonMessage* m, ServerCapabilities* r);
int JsonTo(JsonMessage* m, ClientInformations* r);
int JsonTo(JsonMessage* m, ServerInformations* r);
int JsonTo(JsonMessage* m, PinCodeConfig* r);
int JsonTo(JsonMessage* m, LogInParams* r);
// Reads the response's "RESULT" object.
int JsonTo(JsonMessage* m, ResultOfLogin* r);
int JsonTo(JsonMessage* m, LogOutParams* r);
int JsonTo(JsonMessage* m, ClientKeepAliveParams* r);
int JsonTo(JsonMessage* m, ServerKeepAliveParams* r);

// {"ID":id,"RESULT":value}
int IntResultToJsonString(int id, int value, char* out, int size);
// {"ID":id,"ERROR":{"CODE":code,"MESSAGE":"<Base64>"}} for a message of 1 to
// 255 characters, else {"ID":id,"ERROR":code}.
int ErrorResultToJsonString(int id, int code, const char* message, char* out, int size);

// HMAC-SHA256 keyed with a|b|c|d over d|c|b|a, each 8 bytes little-endian:
// the data-channel key of a session. 0, or -998 for a null out.
int GenerateKey(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint8_t* out);

// The PIN proof of a log-in request (32 bytes into out). 0, or -998 for a null
// record, user name or out, a user name over 255 bytes, a PIN over 32 bytes
// or a null PIN with a positive length; out is untouched then.
int CalculatePinCodeDigest(const ClientCapabilities* cc, const ServerCapabilities* sc,
                           const PinCodeConfig* pc, const char* userName, const uint8_t* pin,
                           int pinLength, uint64_t loginNonce, uint64_t loginTimestamp,
                           uint8_t* out);

// Building blocks shared by the codec files of the command channel; callers
// of the codecs have no use for them.
namespace codec {

// Room for the Base64 of a 255-byte text: 340 characters, plus slack.
inline constexpr int kBase64TextBufferSize = 358;
// Worst case of EscapeText for a field of the given capacity.
constexpr int EscapedSize(int capacity) { return (capacity - 1) * 6 + 1; }

// The message writer behind every ToJsonString (see the rules above).
int Format(char* out, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Method name, or "" for an id outside the table.
const char* MethodName(int id);
// Length of the text in a field, never past capacity - 1.
int FieldLength(const char* text, int capacity);
// The text of a field as the inside of a JSON string; out holds
// EscapedSize(capacity) bytes.
void EscapeText(const char* text, int capacity, char* out);
// Base64 of the text of a field into out (kBase64TextBufferSize bytes); an
// empty text gives "".
void EncodeText(const char* text, int capacity, char* out);

inline unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Reads the members of one object under the family's rules: first
// occurrence of an exact key; a member counts only when present and of the
// field's kind and range; a required member that does not count turns the
// result to -998, the others never touch it.
class MemberReader {
public:
    enum Need { kRequired, kOptional };

    explicit MemberReader(const JsonValue& object);

    const JsonValue* find(const char* key) const;
    bool hasMembers() const;

    bool readU64(const char* key, uint64_t* field, Need need = kRequired);
    bool readU32(const char* key, uint32_t* field, Need need = kRequired);
    bool readI32(const char* key, int32_t* field, int64_t lo = INT32_MIN, int64_t hi = INT32_MAX,
                 Need need = kRequired);
    template <typename E>
    bool readEnum(const char* key, E* field, int64_t lo, int64_t hi, Need need = kRequired) {
        int32_t v = static_cast<int32_t>(*field);
        if (!readI32(key, &v, lo, hi, need)) return false;
        *field = static_cast<E>(v);
        return true;
    }
    bool readBool(const char* key, bool* field, Need need = kRequired);
    // A string member clears the field; a non-empty one is copied, cut at
    // capacity - 1 bytes on a UTF-8 character boundary; an empty one fails.
    bool readText(const char* key, char* field, int capacity, Need need = kRequired);
    // A string member clears the field; a text that is not Base64 of
    // at most capacity - 1 bytes leaves the field empty without failing. An
    // empty string fails a required member.
    bool readBase64Text(const char* key, char* field, int capacity, Need need = kRequired);
    // Compact JSON text of an object member, cut to size - 1; "" otherwise.
    // Returns whether the member was an object that fit whole.
    bool readObjectText(const char* key, char* out, int size);

    void fail() { result_ = eErrorCodeInvalid; }
    int result() const { return result_; }

private:
    bool missing(Need need);

    const JsonValue& object_;
    int result_ = eErrorCodeSuccess;
};

// Compact JSON text of a value; the length, or -1 when it needs more than
// size - 1 bytes (out then holds the first size - 1 bytes).
int WriteCompact(const JsonValue& value, char* out, int size);

}  // namespace codec
}  // namespace VXP
