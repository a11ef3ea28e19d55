#include "protocol/channels/login_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "protocol/base/crypto.h"

namespace VXP {
namespace codec {

int Format(char* out, int size, const char* fmt, ...) {
    if (out == nullptr || size < 1 || fmt == nullptr) return eErrorCodeInvalid;
    out[size - 1] = '\0';
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(out, static_cast<size_t>(size - 1), fmt, ap);
    va_end(ap);
    if (n < 0 || n > size - 2) {
        // A cut message would still go out as a frame; leave nothing to send.
        std::memset(out, 0, static_cast<size_t>(size));
        return eErrorCodeNoBuffers;
    }
    return n;
}

const char* MethodName(int id) {
    if (id < 0 || id >= eMethodIdCount) return "";
    return kMethodIdString[id];
}

int FieldLength(const char* text, int capacity) {
    if (text == nullptr || capacity < 1) return 0;
    const void* nul = std::memchr(text, '\0', static_cast<size_t>(capacity - 1));
    return nul == nullptr ? capacity - 1 : static_cast<int>(static_cast<const char*>(nul) - text);
}

void EscapeText(const char* text, int capacity, char* out) {
    static const char kHex[] = "0123456789abcdef";
    const int len = FieldLength(text, capacity);
    char* o = out;
    for (int i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': *o++ = '\\'; *o++ = '"'; break;
            case '\\': *o++ = '\\'; *o++ = '\\'; break;
            case '\b': *o++ = '\\'; *o++ = 'b'; break;
            case '\f': *o++ = '\\'; *o++ = 'f'; break;
            case '\n': *o++ = '\\'; *o++ = 'n'; break;
            case '\r': *o++ = '\\'; *o++ = 'r'; break;
            case '\t': *o++ = '\\'; *o++ = 't'; break;
            default:
                if (c < 0x20) {
                    *o++ = '\\'; *o++ = 'u'; *o++ = '0'; *o++ = '0';
                    *o++ = kHex[c >> 4]; *o++ = kHex[c & 0x0F];
                } else {
                    *o++ = static_cast<char>(c);
                }
        }
    }
    *o = '\0';
}

void EncodeText(const char* text, int capacity, char* out) {
    std::memset(out, 0, kBase64TextBufferSize);
    const int len = FieldLength(text, capacity);
    if (len > 0 && Base64::Encode(text, len, out, kBase64TextBufferSize - 1) < 0) out[0] = '\0';
}

int WriteCompact(const JsonValue& value, char* out, int size) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    const size_t len = buffer.GetSize();
    if (out == nullptr || size < 1) return -1;
    const size_t room = static_cast<size_t>(size - 1);
    const size_t n = len < room ? len : room;
    std::memcpy(out, buffer.GetString(), n);
    out[n] = '\0';
    return len <= room ? static_cast<int>(len) : -1;
}

MemberReader::MemberReader(const JsonValue& object) : object_(object) {}

const JsonValue* MemberReader::find(const char* key) const {
    if (key == nullptr || !object_.IsObject()) return nullptr;
    const size_t len = std::strlen(key);
    for (auto it = object_.MemberBegin(); it != object_.MemberEnd(); ++it) {
        if (it->name.GetStringLength() == len && std::memcmp(it->name.GetString(), key, len) == 0) {
            return &it->value;
        }
    }
    return nullptr;
}

bool MemberReader::hasMembers() const { return object_.IsObject() && object_.MemberCount() > 0; }

bool MemberReader::missing(Need need) {
    if (need == kRequired) fail();
    return false;
}

bool MemberReader::readU64(const char* key, uint64_t* field, Need need) {
    const JsonValue* v = find(key);
    if (v == nullptr || !v->IsUint64()) return missing(need);
    *field = v->GetUint64();
    return true;
}

bool MemberReader::readU32(const char* key, uint32_t* field, Need need) {
    const JsonValue* v = find(key);
    if (v == nullptr || !v->IsUint()) return missing(need);
    *field = v->GetUint();
    return true;
}

bool MemberReader::readI32(const char* key, int32_t* field, int64_t lo, int64_t hi, Need need) {
    const JsonValue* v = find(key);
    if (v == nullptr || !v->IsInt()) return missing(need);
    const int32_t value = v->GetInt();
    if (value < lo || value > hi) return missing(need);
    *field = value;
    return true;
}

bool MemberReader::readBool(const char* key, bool* field, Need need) {
    const JsonValue* v = find(key);
    if (v == nullptr || !v->IsBool()) return missing(need);
    *field = v->IsTrue();
    return true;
}

bool MemberReader::readText(const char* key, char* field, int capacity, Need need) {
    const JsonValue* v = find(key);
    if (v == nullptr || !v->IsString()) return missing(need);
    std::memset(field, 0, static_cast<size_t>(capacity));
    const char* s = v->GetString();
    const size_t len = v->GetStringLength();
    if (len == 0) return missing(need);
    size_t n = len;
    if (n > static_cast<size_t>(capacity - 1)) {
        n = static_cast<size_t>(capacity - 1);
        // Never leave half a UTF-8 sequence at the end.
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, s, n);
    return true;
}

bool MemberReader::readBase64Text(const char* key, char* field, int capacity, Need need) {
    const JsonValue* v = find(key);
    if (v == nullptr || !v->IsString()) return missing(need);
    std::memset(field, 0, static_cast<size_t>(capacity));
    const size_t len = v->GetStringLength();
    if (len == 0) return missing(need);
    // The frame bounds every text far below INT_MAX; a longer one cannot fit.
    if (len > static_cast<size_t>(capacity) * 2) return true;
    if (Base64::Decode(v->GetString(), static_cast<int>(len), field, capacity - 1) < 0) {
        std::memset(field, 0, static_cast<size_t>(capacity));
    }
    return true;
}

bool MemberReader::readObjectText(const char* key, char* out, int size) {
    if (out == nullptr || size < 1) return false;
    out[0] = '\0';
    const JsonValue* v = find(key);
    if (v == nullptr || !v->IsObject()) return false;
    return WriteCompact(*v, out, size) >= 0;
}

}  // namespace codec

using codec::Format;
using codec::MemberReader;
using codec::MethodName;
using codec::ull;

namespace {

constexpr int kPinBase64BufferSize = 61;

void PutLE(uint8_t* p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void Reset(ClientCapabilities* r) { if (r) std::memset(r, 0, sizeof(*r)); }
void Reset(ServerCapabilities* r) { if (r) std::memset(r, 0, sizeof(*r)); }
void Reset(PinCodeConfig* r) { if (r) std::memset(r, 0, sizeof(*r)); }
void Reset(ClientInformations* r) { if (r) std::memset(r, 0, sizeof(*r)); }
void Reset(ServerInformations* r) { if (r) std::memset(r, 0, sizeof(*r)); }
void Reset(LogInParams* r) { if (r) std::memset(r, 0, sizeof(*r)); }
void Reset(ResultOfLogin* r) { if (r) std::memset(r, 0, sizeof(*r)); }
void Reset(LogOutParams* r) { if (r) std::memset(r, 0, sizeof(*r)); }
void Reset(ClientKeepAliveParams* r) { if (r) std::memset(r, 0, sizeof(*r)); }
void Reset(ServerKeepAliveParams* r) { if (r) std::memset(r, 0, sizeof(*r)); }

// ---- writers ---------------------------------------------------------------

int ToJsonString(const ClientCapabilities* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%llu,\"%s\":%u,\"%s\":%d,\"%s\":%u,\"%s\":%llu,\"%s\":%llu}}",
                  MethodName(eMethodIdSetCapabilities), kJsonKeyFeatures, ull(r->features), kJsonKeyFlags,
                  r->flags, kJsonKeyOSType, r->osType, kJsonKeyVersion, r->version, kJsonKeyNonce,
                  ull(r->nonce), kJsonKeyTimestamp, ull(r->timestamp));
}

int ToJsonString(const ServerCapabilities* r, const char* opt, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    if (opt == nullptr || std::strlen(opt) < 2) opt = "{}";
    return Format(out, size,
                  "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%llu,\"%s\":%u,\"%s\":%u,\"%s\":%u,\"%s\":%u,\"%s\":%llu,\"%s\":%llu,\"%s\":%s}}",
                  MethodName(eMethodIdSetCapabilities), kJsonKeyFeatures, ull(r->features), kJsonKeyFlags,
                  r->flags, kJsonKeyVersion, r->version, kJsonKeyWidth, r->width, kJsonKeyHeight, r->height,
                  kJsonKeyNonce, ull(r->nonce), kJsonKeyTimestamp, ull(r->timestamp), kJsonKeyOpt, opt);
}

int ToJsonString(const ServerCapabilities* r, char* out, int size) { return ToJsonString(r, nullptr, out, size); }

int ToJsonString(const ClientInformations* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    char name[codec::kBase64TextBufferSize];
    char appVersion[codec::EscapedSize(sizeof(r->appVersion))];
    char model[codec::EscapedSize(sizeof(r->model))];
    char vendor[codec::EscapedSize(sizeof(r->vendor))];
    codec::EncodeText(r->appName, sizeof(r->appName), name);
    codec::EscapeText(r->appVersion, sizeof(r->appVersion), appVersion);
    codec::EscapeText(r->model, sizeof(r->model), model);
    codec::EscapeText(r->vendor, sizeof(r->vendor), vendor);
    return Format(out, size,
                  "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":\"%s\",\"%s\":\"%s\",\"%s\":\"%s\",\"%s\":\"%s\",\"%s\":%d,\"%s\":%u,\"%s\":%d}}",
                  MethodName(eMethodIdUpdateClientInformations), kJsonKeyAppName, name, kJsonKeyAppVersion,
                  appVersion, kJsonKeyModel, model, kJsonKeyVendor, vendor, kJsonKeyOSType, r->osType,
                  kJsonKeyVersion, r->version, kJsonKeyAppType, r->appType);
}

int ToJsonString(const ServerInformations* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    char hostname[codec::kBase64TextBufferSize];
    char mac[codec::EscapedSize(sizeof(r->mac))];
    char model[codec::EscapedSize(sizeof(r->model))];
    char vendor[codec::EscapedSize(sizeof(r->vendor))];
    codec::EncodeText(r->hostname, sizeof(r->hostname), hostname);
    codec::EscapeText(r->mac, sizeof(r->mac), mac);
    codec::EscapeText(r->model, sizeof(r->model), model);
    codec::EscapeText(r->vendor, sizeof(r->vendor), vendor);
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":\"%s\",\"%s\":\"%s\",\"%s\":\"%s\",\"%s\":\"%s\"}}",
                  MethodName(eMethodIdUpdateServerInformations), kJsonKeyHostname, hostname, kJsonKeyMAC, mac,
                  kJsonKeyModel, model, kJsonKeyVendor, vendor);
}

int ToJsonString(const PinCodeConfig* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%d,\"%s\":%d,\"%s\":%llu,\"%s\":%llu}}",
                  MethodName(eMethodIdSetPinCodeConfig), kJsonKeyPinCodeType, r->pinCodeType, kJsonKeyPinCodeLen,
                  r->pinCodeLen, kJsonKeyNonce, ull(r->nonce), kJsonKeyTimestamp, ull(r->timestamp));
}

int ToJsonString(const LogInParams* r, int id, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    char user[codec::kBase64TextBufferSize];
    codec::EncodeText(r->username, sizeof(r->username), user);
    char pin[kPinBase64BufferSize] = {};
    // A length past the field would read beyond it: send no proof instead.
    if (r->pinCodeLength > 0 && r->pinCodeLength <= kPinCodeSize &&
        Base64::Encode(r->pinCode, r->pinCodeLength, pin, kPinBase64BufferSize - 1) < 0) {
        pin[0] = '\0';
    }
    return Format(out, size,
                  "{\"METHOD\":\"%s\",\"ID\":%d,\"PARAMS\":{\"%s\":\"%s\",\"%s\":\"%s\",\"%s\":%llu,\"%s\":%llu,\"%s\":%llu,\"%s\":%llu}}",
                  MethodName(eMethodIdLogIn), id, kJsonKeyUsername, user, kJsonKeyPinCode, pin, kJsonKeyNonce,
                  ull(r->nonce), kJsonKeyTimestamp, ull(r->timestamp), kJsonKeyHIDNonce, ull(r->hidNonce),
                  kJsonKeyMediaNonce, ull(r->mediaNonce));
}

int ToJsonString(const ResultOfLogin* r, int id, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    if (r->result >= 0) {
        return Format(out, size,
                      "{\"ID\":%d,\"RESULT\":{\"%s\":%d,\"%s\":%u,\"%s\":%llu,\"%s\":%llu,\"%s\":%llu,\"%s\":%llu}}", id,
                      kJsonKeyResult, r->result, kJsonKeyClientId, r->clientId, kJsonKeyNonce, ull(r->nonce),
                      kJsonKeyTimestamp, ull(r->timestamp), kJsonKeyHIDNonce, ull(r->hidNonce), kJsonKeyMediaNonce,
                      ull(r->mediaNonce));
    }
    const PinCodeConfig& pc = r->pinCodeConfig;
    return Format(out, size, "{\"ID\":%d,\"RESULT\":{\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%llu,\"%s\":%llu}}", id,
                  kJsonKeyResult, r->result, kJsonKeyPinCodeType, pc.pinCodeType, kJsonKeyPinCodeLen, pc.pinCodeLen,
                  kJsonKeyNonce, ull(pc.nonce), kJsonKeyTimestamp, ull(pc.timestamp));
}

int ToJsonString(const LogOutParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%llu}}", MethodName(eMethodIdLogOut),
                  kJsonKeyTimestamp, ull(r->timestamp));
}

namespace {

int KeepAliveToJsonString(uint64_t sync, uint64_t ack, char* out, int size) {
    return Format(out, size, "{\"METHOD\":\"%s\",\"PARAMS\":{\"%s\":%llu,\"%s\":%llu}}", MethodName(eMethodIdKeepAlive),
                  kJsonKeySYNC, ull(sync), kJsonKeyACK, ull(ack));
}

}  // namespace

int ToJsonString(const ClientKeepAliveParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return KeepAliveToJsonString(r->sync, r->ack, out, size);
}

int ToJsonString(const ServerKeepAliveParams* r, char* out, int size) {
    if (r == nullptr) return eErrorCodeInvalid;
    return KeepAliveToJsonString(r->sync, r->ack, out, size);
}

int IntResultToJsonString(int id, int value, char* out, int size) {
    return Format(out, size, "{\"ID\":%d,\"RESULT\":%d}", id, value);
}

int ErrorResultToJsonString(int id, int code, const char* message, char* out, int size) {
    if (message != nullptr && message[0] != '\0' && strnlen(message, 256) < 256) {
        char encoded[codec::kBase64TextBufferSize];
        codec::EncodeText(message, 256, encoded);
        return Format(out, size, "{\"ID\":%d,\"ERROR\":{\"CODE\":%d,\"MESSAGE\":\"%s\"}}", id, code, encoded);
    }
    return Format(out, size, "{\"ID\":%d,\"ERROR\":%d}", id, code);
}

// ---- readers ---------------------------------------------------------------

int JsonTo(JsonMessage* m, ClientCapabilities* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU64(kJsonKeyFeatures, &r->features);
    in.readU32(kJsonKeyFlags, &r->flags);
    in.readI32(kJsonKeyOSType, &r->osType, 0, 7);
    in.readU32(kJsonKeyVersion, &r->version);
    in.readU64(kJsonKeyNonce, &r->nonce);
    in.readU64(kJsonKeyTimestamp, &r->timestamp);
    return in.result();
}

int JsonTo(JsonMessage* m, ServerCapabilities* r, char* opt, int optSize) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU64(kJsonKeyFeatures, &r->features);
    in.readU32(kJsonKeyFlags, &r->flags);
    in.readU32(kJsonKeyVersion, &r->version);
    in.readU32(kJsonKeyWidth, &r->width);
    in.readU32(kJsonKeyHeight, &r->height);
    in.readU64(kJsonKeyNonce, &r->nonce);
    in.readU64(kJsonKeyTimestamp, &r->timestamp);
    if (opt != nullptr && optSize > 0) in.readObjectText(kJsonKeyOpt, opt, optSize);
    return in.result();
}

int JsonTo(JsonMessage* m, ServerCapabilities* r) { return JsonTo(m, r, nullptr, 0); }

int JsonTo(JsonMessage* m, ClientInformations* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    std::memset(r->appName, 0, sizeof(r->appName));
    std::memset(r->appVersion, 0, sizeof(r->appVersion));
    std::memset(r->model, 0, sizeof(r->model));
    std::memset(r->vendor, 0, sizeof(r->vendor));
    in.readBase64Text(kJsonKeyAppName, r->appName, sizeof(r->appName));
    in.readText(kJsonKeyAppVersion, r->appVersion, sizeof(r->appVersion));
    in.readText(kJsonKeyModel, r->model, sizeof(r->model));
    in.readText(kJsonKeyVendor, r->vendor, sizeof(r->vendor));
    r->osType = 0;
    in.readI32(kJsonKeyOSType, &r->osType, 0, 7);
    r->version = 0;
    in.readU32(kJsonKeyVersion, &r->version, MemberReader::kOptional);
    r->appType = 2;
    in.readI32(kJsonKeyAppType, &r->appType, 0, 8);
    return in.result();
}

int JsonTo(JsonMessage* m, ServerInformations* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    std::memset(r, 0, sizeof(*r));
    in.readBase64Text(kJsonKeyHostname, r->hostname, sizeof(r->hostname));
    in.readText(kJsonKeyMAC, r->mac, sizeof(r->mac));
    in.readText(kJsonKeyModel, r->model, sizeof(r->model));
    in.readText(kJsonKeyVendor, r->vendor, sizeof(r->vendor));
    return in.result();
}

namespace {

void ReadPinCodeConfig(MemberReader& in, PinCodeConfig* r) {
    in.readI32(kJsonKeyPinCodeType, &r->pinCodeType, 1, 4);
    in.readI32(kJsonKeyPinCodeLen, &r->pinCodeLen);
    in.readU64(kJsonKeyNonce, &r->nonce);
    in.readU64(kJsonKeyTimestamp, &r->timestamp);
}

}  // namespace

int JsonTo(JsonMessage* m, PinCodeConfig* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    ReadPinCodeConfig(in, r);
    return in.result();
}

int JsonTo(JsonMessage* m, LogInParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readBase64Text(kJsonKeyUsername, r->username, sizeof(r->username), MemberReader::kOptional);
    const JsonValue* pin = in.find(kJsonKeyPinCode);
    if (pin != nullptr && pin->IsString()) {
        std::memset(r->pinCode, 0, sizeof(r->pinCode));
        const size_t len = pin->GetStringLength();
        if (len > static_cast<size_t>(kPinBase64BufferSize)) {
            r->pinCodeLength = eErrorCodeNoBuffers;
        } else if (len > 0) {
            // A bad text gives a negative length, which the caller sees; the
            // decoder writes nothing then.
            r->pinCodeLength = Base64::Decode(pin->GetString(), static_cast<int>(len), r->pinCode, kPinCodeSize);
        }
    } else {
        in.fail();
    }
    in.readU64(kJsonKeyNonce, &r->nonce);
    in.readU64(kJsonKeyTimestamp, &r->timestamp);
    in.readU64(kJsonKeyHIDNonce, &r->hidNonce);
    in.readU64(kJsonKeyMediaNonce, &r->mediaNonce, MemberReader::kOptional);
    return in.result();
}

int JsonTo(JsonMessage* m, ResultOfLogin* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getResult());
    in.readI32(kJsonKeyResult, &r->result);
    if (r->result < 0) {
        ReadPinCodeConfig(in, &r->pinCodeConfig);
    } else {
        in.readU32(kJsonKeyClientId, &r->clientId);
        in.readU64(kJsonKeyNonce, &r->nonce);
        in.readU64(kJsonKeyTimestamp, &r->timestamp);
        in.readU64(kJsonKeyHIDNonce, &r->hidNonce);
        in.readU64(kJsonKeyMediaNonce, &r->mediaNonce, MemberReader::kOptional);
    }
    return in.result();
}

int JsonTo(JsonMessage* m, LogOutParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU64(kJsonKeyTimestamp, &r->timestamp);
    return in.result();
}

int JsonTo(JsonMessage* m, ClientKeepAliveParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU64(kJsonKeySYNC, &r->sync);
    in.readU64(kJsonKeyACK, &r->ack);
    return in.result();
}

int JsonTo(JsonMessage* m, ServerKeepAliveParams* r) {
    if (m == nullptr || r == nullptr) return eErrorCodeInvalid;
    MemberReader in(m->getParams());
    in.readU64(kJsonKeySYNC, &r->sync);
    in.readU64(kJsonKeyACK, &r->ack);
    return in.result();
}

// ---- key derivation --------------------------------------------------------

int GenerateKey(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint8_t* out) {
    if (out == nullptr) return eErrorCodeInvalid;
    uint8_t key[32];
    uint8_t message[32];
    const uint64_t order[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) {
        PutLE(key + 8 * i, order[i], 8);
        PutLE(message + 8 * i, order[3 - i], 8);
    }
    Hmac mac;
    int rc = mac.setKey(key);
    if (rc == eErrorCodeSuccess) rc = mac.calculateDigest(reinterpret_cast<const char*>(message), sizeof(message), out);
    return rc;
}

namespace {

// Block hashed for the PIN proof, 387 bytes, all little-endian:
//   0  ClientCapabilities: 0 features u64, 8 flags u32, 12 osType i32,
//      16 version u32, 20 nonce u64, 28 timestamp u64            (36 bytes)
//  36  ServerCapabilities: 36 features u64, 44 flags u32, 48 version u32,
//      52 width u32, 56 height u32, 60 nonce u64, 68 timestamp u64 (40 bytes)
//  76  PinCodeConfig: 76 pinCodeType i32, 80 pinCodeLen i32, 84 nonce u64,
//      92 timestamp u64                                          (24 bytes)
// 100  user name (L bytes, no NUL), then the PIN bytes, then zeros to 386.
// These offsets are what the receiver hashes, whatever the records' own
// layout in memory.
constexpr int kDigestBlockSize = 387;
constexpr int kMaxUserNameLength = 255;

void PutImage(const ClientCapabilities& r, uint8_t* p) {
    PutLE(p + 0, r.features, 8);
    PutLE(p + 8, r.flags, 4);
    PutLE(p + 12, static_cast<uint32_t>(r.osType), 4);
    PutLE(p + 16, r.version, 4);
    PutLE(p + 20, r.nonce, 8);
    PutLE(p + 28, r.timestamp, 8);
}

void PutImage(const ServerCapabilities& r, uint8_t* p) {
    PutLE(p + 0, r.features, 8);
    PutLE(p + 8, r.flags, 4);
    PutLE(p + 12, r.version, 4);
    PutLE(p + 16, r.width, 4);
    PutLE(p + 20, r.height, 4);
    PutLE(p + 24, r.nonce, 8);
    PutLE(p + 32, r.timestamp, 8);
}

void PutImage(const PinCodeConfig& r, uint8_t* p) {
    PutLE(p + 0, static_cast<uint32_t>(r.pinCodeType), 4);
    PutLE(p + 4, static_cast<uint32_t>(r.pinCodeLen), 4);
    PutLE(p + 8, r.nonce, 8);
    PutLE(p + 16, r.timestamp, 8);
}

}  // namespace

int CalculatePinCodeDigest(const ClientCapabilities* cc, const ServerCapabilities* sc, const PinCodeConfig* pc,
                           const char* userName, const uint8_t* pin, int pinLength, uint64_t loginNonce,
                           uint64_t loginTimestamp, uint8_t* out) {
    if (cc == nullptr || sc == nullptr || pc == nullptr || userName == nullptr || out == nullptr) {
        return eErrorCodeInvalid;
    }
    const size_t nameLength = strnlen(userName, kMaxUserNameLength + 1);
    if (nameLength > static_cast<size_t>(kMaxUserNameLength) || pinLength > kPinCodeSize) return eErrorCodeInvalid;
    if (pinLength > 0 && pin == nullptr) return eErrorCodeInvalid;

    uint8_t block[kDigestBlockSize] = {};
    PutImage(*cc, block);
    PutImage(*sc, block + kClientCapabilitiesImageSize);
    PutImage(*pc, block + kClientCapabilitiesImageSize + kServerCapabilitiesImageSize);
    const int textOffset = kClientCapabilitiesImageSize + kServerCapabilitiesImageSize + kPinCodeConfigImageSize;
    std::memcpy(block + textOffset, userName, nameLength);
    if (pinLength > 0) std::memcpy(block + textOffset + nameLength, pin, static_cast<size_t>(pinLength));

    uint8_t key[32];
    PutLE(key + 0, pc->nonce, 8);
    PutLE(key + 8, pc->timestamp, 8);
    PutLE(key + 16, loginNonce, 8);
    PutLE(key + 24, loginTimestamp, 8);

    Hmac mac;
    int rc = mac.setKey(key);
    if (rc == eErrorCodeSuccess) rc = mac.calculateDigest(reinterpret_cast<const char*>(block), sizeof(block), out);
    return rc;
}

}  // namespace VXP
