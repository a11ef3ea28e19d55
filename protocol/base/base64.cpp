/*
 * Converts between bytes and Base64 text in buffers supplied by the caller. Both directions work
 * out the exact output size first and refuse a buffer that is too small before writing anything,
 * then return that size. Neither adds a terminating zero, so callers must use the returned length.
 */
#include <cstdint>

#include "protocol/base/crypto.h"

namespace VXP {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Anything outside the alphabet decodes as 0 rather than failing: peers send
// such texts and expect them to be taken.
struct DecodeTable {
    u8 value[256] = {};
    DecodeTable() {
        for (int i = 0; i < 64; ++i) value[static_cast<u8>(kAlphabet[i])] = static_cast<u8>(i);
    }
};

const DecodeTable kDecode;

}  // namespace

int Base64::Encode(const void* in, int len, char* out, int capacity) {
    if (in == nullptr || out == nullptr || len < 1 || capacity < 0) return eErrorCodeInvalid;
    // Each started group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // The sum is done in 64 bits so that a length near the int limit cannot overflow.
    const int64_t n = (static_cast<int64_t>(len) + 2) / 3 * 4;
    if (n > capacity) return eErrorCodeNoBuffers;

    const u8* src = static_cast<const u8*>(in);
    char* dst = out;
    int i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = (uint32_t(src[i]) << 16) | (uint32_t(src[i + 1]) << 8) | src[i + 2];
        *dst++ = kAlphabet[(v >> 18) & 0x3F];
        *dst++ = kAlphabet[(v >> 12) & 0x3F];
        *dst++ = kAlphabet[(v >> 6) & 0x3F];
        *dst++ = kAlphabet[v & 0x3F];
    }
    const int rest = len - i;
    if (rest > 0) {
        // The missing bytes count as zero bits and '=' marks their places. The two bytes "Ma" give
        // v = 0x4D6100, whose sextets 19, 22 and 4 become "TWE=".
        uint32_t v = uint32_t(src[i]) << 16;
        if (rest == 2) v |= uint32_t(src[i + 1]) << 8;
        *dst++ = kAlphabet[(v >> 18) & 0x3F];
        *dst++ = kAlphabet[(v >> 12) & 0x3F];
        *dst++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *dst++ = '=';
    }
    return static_cast<int>(n);
}

int Base64::Decode(const char* in, int len, void* out, int capacity) {
    if (in == nullptr || out == nullptr || len <= 0 || len % 4 != 0 || capacity < 0) {
        return eErrorCodeInvalid;
    }
    // Padding shortens the result: 8 characters ending in "==" give 6 - 2 = 4 bytes.
    int n = len / 4 * 3;
    if (in[len - 1] == '=') --n;
    if (in[len - 2] == '=') --n;
    if (n > capacity) return eErrorCodeNoBuffers;

    u8* dst = static_cast<u8*>(out);
    int written = 0;
    for (int i = 0; i < len; i += 4) {
        const uint32_t v = (uint32_t(kDecode.value[static_cast<u8>(in[i])]) << 18) |
                           (uint32_t(kDecode.value[static_cast<u8>(in[i + 1])]) << 12) |
                           (uint32_t(kDecode.value[static_cast<u8>(in[i + 2])]) << 6) |
                           uint32_t(kDecode.value[static_cast<u8>(in[i + 3])]);
        const u8 bytes[3] = {u8(v >> 16), u8(v >> 8), u8(v)};
        // The limit n drops the filler bytes that '=' decodes to in the last group.
        for (int k = 0; k < 3 && written < n; ++k) dst[written++] = bytes[k];
    }
    return n;
}

int Base64Encode(const void* in, int len, char* out, int capacity) {
    return Base64::Encode(in, len, out, capacity);
}

int Base64Decode(const char* in, int len, void* out, int capacity) {
    return Base64::Decode(in, len, out, capacity);
}

}  // namespace VXP
