#pragma once
// Bottom of the protocol library: status codes, clocks, the Internet
// checksum, random bytes, little-endian readers and small text helpers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VXP {

typedef uint8_t u8;
typedef uint16_t u16_t;
typedef uint32_t u32_t;
typedef uint64_t u64_t;

enum _ErrorCode : int32_t {
    eErrorCodeSuccess = 0,
    eErrorCodeUnknown = -999,
    eErrorCodeInvalid = -998,
    eErrorCodeNotInitialized = -997,
    eErrorCodeNotImplemented = -996,
    eErrorCodeNotSupported = -995,
    eErrorCodeBusy = -994,
    eErrorCodeNoMem = -993,
    eErrorCodeTimeout = -992,
    eErrorCodeEof = -991,
    eErrorCodeCancel = -990,
    eErrorCodeTryAgain = -989,
    eErrorCodeIO = -988,
    eErrorCodeNotExist = -987,
    eErrorCodeExist = -986,
    eErrorCodeFault = -985,
    eErrorCodeAccess = -984,
    eErrorCodeInProgress = -983,
    eErrorCodeOverflow = -982,
    eErrorCodeUnderflow = -981,
    eErrorCodeNoBuffers = -980,
    eErrorCodeInterrupted = -979,
    eErrorCodeNoResources = -978,
    eErrorCodeOutOfRange = -977,
    eErrorCodeOutOfOrder = -976,
    eErrorCodeIsEmpty = -975,
    eErrorCodeIsFull = -974,
};

// Entry c + 1000 names code c; entry 0 names success.
extern const char* const ErrorCodeString[27];
const char* GetErrorString(int code);

int GetOSType();
uint32_t GetVersion();

extern const uint8_t kInvalidSessionId[16];

// Clocks. Ticks count from gTimeBase, taken once at static initialisation.
extern const uint64_t gTimeBase;
uint32_t TickMillis();
uint64_t TickMicros();
uint64_t TickNanos();
uint64_t TimeSinceEpochMillis();
uint64_t TimeSinceEpochMicros();
uint64_t TimeSinceEpochNanos();
std::string CurrentLocalDateString();
std::string CurrentLocalDateTimeString();
std::string CurrentUTCDateTimeString();

// Internet checksum (RFC 1071) over big-endian 16-bit words.
uint32_t CalcuateSum(const void* data, int len);
uint32_t CalculateChecksum(const void* data, int len, uint32_t initial);

// Fills n bytes; every call is seeded afresh from the system's random device.
void GenerateRandom(void* buf, int n);

// Little-endian readers of unaligned input.
uint16_t u16(const void* p);
uint32_t u32(const void* p);
uint64_t u64(const void* p);
float f32(const void* p);

// Text helpers; only the space character counts as blank.
char* TrimHead(char* s);
char* TrimTail(char* s);
char* Trim(char* s);
std::string Trim(const std::string& s);
std::vector<std::string> Split(const std::string& text, char delimiter);
// Copies at most capacity - 1 bytes of `src` and always terminates `dst`;
// returns the bytes copied. A deliberate cut, unlike strncpy's.
size_t CopyText(char* dst, size_t capacity, const char* src);
int FindLineEndCrLf(const void* buf, int len, int start);
int FindFirstCharOffset(char c, const void* buf, int len, int start);
std::string GetInput(const char* prompt);

void HexDump(const void* data, int len, uint32_t base);

// Records of encoded media handed around by the media pipeline.
struct VideoData {
    uint8_t* data = nullptr;
    int size = 0;
};
struct AudioData {
    uint8_t* data = nullptr;
    int size = 0;
};
void releaseVideoData(VideoData** data);
void releaseAudioData(AudioData** data);

// The certificate used by VerifySignature is a setting: a PEM file path.
void SetSigningCertificatePath(const std::string& path);
std::string SigningCertificatePath();
bool VerifySignature(const char* data, int len, const char* signature, int signatureLen);

}  // namespace VXP
