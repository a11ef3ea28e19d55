/*
 * Supplies the basic services the rest of the protocol code builds on: error names, clocks, a
 * checksum, random bytes, byte-order readers, text helpers, a hex dump and one stored setting.
 * Most are free functions that work on their arguments alone. The ticks share gTimeBase, while the
 * random device, the dump output and the certificate path each have their own mutex. The two
 * buffer searches report failure as a negative code, so their result needs a sign check before it
 * is used as an index.
 */
#include "protocol/base/vxp_base.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

namespace VXP {

const char* const ErrorCodeString[27] = {
    "eErrorCodeSuccess",
    "eErrorCodeUnknown",
    "eErrorCodeInvalid",
    "eErrorCodeNotInitialized",
    "eErrorCodeNotImplemented",
    "eErrorCodeNotSupported",
    "eErrorCodeBusy",
    "eErrorCodeNoMem",
    "eErrorCodeTimeout",
    "eErrorCodeEof",
    "eErrorCodeCancel",
    "eErrorCodeTryAgain",
    "eErrorCodeIO",
    "eErrorCodeNotExist",
    "eErrorCodeExist",
    "eErrorCodeFault",
    "eErrorCodeAccess",
    "eErrorCodeInProgress",
    "eErrorCodeOverflow",
    "eErrorCodeUnderflow",
    "eErrorCodeNoBuffers",
    "eErrorCodeInterrupted",
    "eErrorCodeNoResources",
    "eErrorCodeOutOfRange",
    "eErrorCodeOutOfOrder",
    "eErrorCodeIsEmpty",
    "eErrorCodeIsFull",
};

const char* GetErrorString(int code) {
    if (code == 0) return ErrorCodeString[0];
    // Table and enum are tied by position alone: -999 gives entry 1 and -974 gives entry 26, the
    // last. A new code needs its name at the matching place and a new upper bound here.
    if (code >= eErrorCodeUnknown && code <= eErrorCodeIsFull) return ErrorCodeString[code + 1000];
    return "UNKNOWN ERROR CODE";
}

int GetOSType() { return 3; }
uint32_t GetVersion() { return 0x020B0000u; }

const uint8_t kInvalidSessionId[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {

uint64_t MonotonicNanos() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t WallNanos() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

std::string FormatTime(const char* format, bool utc) {
    std::time_t now = std::time(nullptr);
    struct tm parts;
    if (utc) {
        gmtime_r(&now, &parts);
    } else {
        localtime_r(&now, &parts);
    }
    char buf[64];
    // The formats are this file's own literals, passed through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    size_t n = std::strftime(buf, sizeof(buf), format, &parts);
#pragma GCC diagnostic pop
    return std::string(buf, n);
}

}  // namespace

const uint64_t gTimeBase = MonotonicNanos();

// The cast keeps the low 32 bits, so this tick starts over at zero after 2^32 ms, about 49.7 days.
// Code that compares two of these ticks has to allow for that.
uint32_t TickMillis() { return static_cast<uint32_t>((MonotonicNanos() - gTimeBase) / 1000000u); }
uint64_t TickMicros() { return (MonotonicNanos() - gTimeBase) / 1000u; }
uint64_t TickNanos() { return MonotonicNanos() - gTimeBase; }
uint64_t TimeSinceEpochMillis() { return WallNanos() / 1000000u; }
uint64_t TimeSinceEpochMicros() { return WallNanos() / 1000u; }
uint64_t TimeSinceEpochNanos() { return WallNanos(); }

std::string CurrentLocalDateString() { return FormatTime("%F", false); }
std::string CurrentLocalDateTimeString() { return FormatTime("%F %T %Z", false); }
std::string CurrentUTCDateTimeString() { return FormatTime("%F %T %Z", true); }

// Adds the words without folding the carries, which CalculateChecksum does afterwards. The bytes
// 01 02 03 give 0x0102 + 0x0300 = 0x0402. Up to 131074 bytes the 32-bit sum cannot overflow.
uint32_t CalcuateSum(const void* data, int len) {
    if (data == nullptr || len <= 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2) sum += (static_cast<uint32_t>(p[i]) << 8) | p[i + 1];
    // A lone byte, whether the whole input or the odd last one, is the high
    // byte of a word whose low byte is zero.
    if (i < len) sum += static_cast<uint32_t>(p[i]) << 8;
    return sum;
}

uint32_t CalculateChecksum(const void* data, int len, uint32_t initial) {
    uint32_t s = initial;
    if (len > 0) s += CalcuateSum(data, len);
    if (s > 0xFFFF) {
        // One fold leaves at most 0x1FFFE, so the second carry is at most one: 0x1FFFF becomes
        // 0x10000, then 1, and the result is 0xFFFE.
        s = (s >> 16) + (s & 0xFFFF);
        if (s > 0xFFFF) s = (s & 0xFFFF) + 1;
    }
    return ~s & 0xFFFFu;
}

void GenerateRandom(void* buf, int n) {
    if (buf == nullptr || n <= 0) return;
    static std::mutex deviceLock;
    // Never deleted, so calls made during static destruction still find it. The lock covers just
    // the draw from this shared device; the generator state below is local to the call.
    static std::random_device* device = new std::random_device();
    uint32_t seed;
    {
        std::lock_guard<std::mutex> guard(deviceLock);
        seed = (*device)();
    }
    // A state of zero would stay zero, and x - 1 would then wrap to a huge value that the loop
    // rejects for ever. A seed divisible by the modulus therefore starts from 1.
    uint64_t x = seed % 2147483647u;
    if (x == 0) x = 1;
    uint8_t* out = static_cast<uint8_t*>(buf);
    for (int i = 0; i < n;) {
        x = (x * 16807u) % 2147483647u;
        uint64_t v = x - 1;
        // 0x7FFFFF00 is 256 * 0x7FFFFF, so the accepted values fall into 256 equal ranges and the
        // quotient is 0 to 255. The few values above would give 256; they are skipped without
        // advancing i.
        if (v >= 0x7FFFFF00u) continue;
        out[i++] = static_cast<uint8_t>(v / 0x7FFFFFu);
    }
}

uint16_t u16(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t u32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

uint64_t u64(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint64_t>(u32(b)) | (static_cast<uint64_t>(u32(b + 4)) << 32);
}

float f32(const void* p) {
    uint32_t bits = u32(p);
    // memcpy moves the bit pattern without breaking the aliasing rules. The bytes 00 00 80 3F read
    // as 0x3F800000, which is 1.0f.
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// Returns a pointer into the caller's buffer, so memory from the heap must still be freed through
// the original pointer.
char* TrimHead(char* s) {
    if (s == nullptr) return s;
    while (*s == ' ') ++s;
    return s;
}

char* TrimTail(char* s) {
    if (s == nullptr) return s;
    size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == ' ') s[--n] = '\0';
    return s;
}

char* Trim(char* s) { return TrimHead(TrimTail(s)); }

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// Blank pieces are dropped, so "a, ,b" gives "a" and "b". For the last piece end is the string's
// size, and end + 1 then stops the loop.
std::vector<std::string> Split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::string whole = Trim(text);
    size_t start = 0;
    while (start <= whole.size()) {
        size_t end = whole.find(delimiter, start);
        if (end == std::string::npos) end = whole.size();
        std::string piece = Trim(whole.substr(start, end - start));
        if (!piece.empty()) pieces.push_back(piece);
        start = end + 1;
    }
    return pieces;
}

size_t CopyText(char* dst, size_t capacity, const char* src) {
    if (dst == nullptr || capacity == 0) return 0;
    // strnlen looks at no more than capacity - 1 bytes, so `src` needs no terminator within that
    // span. With capacity 4, "hello" is stored as "hel" and 3 is returned.
    size_t n = src == nullptr ? 0 : strnlen(src, capacity - 1);
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

// The result counts from the beginning of `buf`, not from `start`: "ab\r\n" gives 2. A CR in the
// last byte is no match, because its LF may still be to come.
int FindLineEndCrLf(const void* buf, int len, int start) {
    if (buf == nullptr || len < 1 || start < 0) return eErrorCodeInvalid;
    if (start >= len) return eErrorCodeNotExist;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    for (int i = start; i + 1 < len; ++i) {
        if (p[i] == '\r' && p[i + 1] == '\n') return i;
    }
    return eErrorCodeNotExist;
}

int FindFirstCharOffset(char c, const void* buf, int len, int start) {
    if (buf == nullptr || len < 1 || start < 0) return eErrorCodeInvalid;
    if (start >= len) return eErrorCodeNotExist;
    const char* p = static_cast<const char*>(buf);
    for (int i = start; i < len; ++i) {
        if (p[i] == c) return i;
    }
    return eErrorCodeNotExist;
}

std::string GetInput(const char* prompt) {
    // The static buffer limits this function to one thread at a time. A line over 4095 bytes comes
    // back in parts from successive calls, and an empty result means a blank line or the end of
    // input.
    static char line[4096];
    if (prompt != nullptr) {
        std::fputs(prompt, stdout);
        std::fflush(stdout);
    }
    if (std::fgets(line, sizeof(line), stdin) == nullptr) return std::string();
    char* nl = std::strchr(line, '\n');
    if (nl != nullptr) *nl = '\0';
    return std::string(Trim(line));
}

void HexDump(const void* data, int len, uint32_t base) {
    static std::mutex dumpLock;
    if (data == nullptr || len <= 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> guard(dumpLock);
    std::fputs("HEX DUMP:\n", stdout);
    for (int row = 0; row < len; row += 16) {
        int count = len - row < 16 ? len - row : 16;
        // The address takes 12 columns and 16 bytes take 48, so padding to column 60 aligns the
        // text part of short rows. A full row is 79 characters long.
        char line[128];
        uint32_t a = base + static_cast<uint32_t>(row);
        int pos = std::snprintf(line, sizeof(line), "[%04X:%04X] ", a >> 16, a & 0xFFFF);
        for (int i = 0; i < count; ++i) {
            bool separator = (i == 7 && i + 1 < count);
            pos += std::snprintf(line + pos, sizeof(line) - pos, separator ? "%02X-" : "%02X ", p[row + i]);
        }
        while (pos < 60) line[pos++] = ' ';
        line[pos++] = '|';
        for (int i = 0; i < count; ++i) {
            if (i == 8) line[pos++] = ' ';
            uint8_t c = p[row + i];
            line[pos++] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
        }
        line[pos++] = '|';
        line[pos] = '\0';
        std::printf("%s\n", line);
        std::fflush(stdout);
    }
}

// The record must come from new and its buffer from new[]. The caller's pointer is cleared, so a
// second call does nothing.
void releaseVideoData(VideoData** data) {
    if (data == nullptr || *data == nullptr) return;
    delete[] (*data)->data;
    delete *data;
    *data = nullptr;
}

void releaseAudioData(AudioData** data) {
    if (data == nullptr || *data == nullptr) return;
    delete[] (*data)->data;
    delete *data;
    *data = nullptr;
}

namespace {
std::mutex& SigningPathLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
std::string& SigningPath() {
    static std::string* path = new std::string();
    return *path;
}
}  // namespace

void SetSigningCertificatePath(const std::string& path) {
    std::lock_guard<std::mutex> guard(SigningPathLock());
    SigningPath() = path;
}

// Returns a copy made under the lock, since a reference could be read while the setter changes the
// string.
std::string SigningCertificatePath() {
    std::lock_guard<std::mutex> guard(SigningPathLock());
    return SigningPath();
}

}  // namespace VXP
