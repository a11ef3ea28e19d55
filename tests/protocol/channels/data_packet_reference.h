#pragma once
// The receiver's side of the data packets, written from the wire format
// alone: ChaCha20 through OpenSSL, Salsa20/20 written out here, the packet
// encoder and decoder and the checksum. Nothing of the library is used, so a
// mistake in it cannot hide on both ends of a test.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace data_ref {

typedef std::vector<uint8_t> Bytes;
typedef std::array<uint8_t, 32> Key;

enum Cipher : uint32_t { kNone = 0, kChaCha20 = 1, kSalsa20 = 2 };

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// RFC 1071 over big-endian words, an odd last byte padded with zero.
inline uint16_t Rfc1071(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i += 2) {
        uint32_t word = uint32_t(data[i]) << 8;
        if (i + 1 < len) word |= data[i + 1];
        sum += word;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum & 0xFFFF);
}

// Original ChaCha20 (64-bit counter in state words 12-13, 64-bit nonce in
// 14-15). OpenSSL's 16-byte IV is the RFC 8439 layout of those same four
// words: counter word 12, then words 13-15. So counter 0 and our nonce are
// 8 zero bytes followed by the nonce's 8 bytes.
inline bool OpenSslChaCha20(const Key& key, uint64_t nonce, const uint8_t* in, size_t len, uint8_t* out) {
    if (len == 0) return true;
    uint8_t iv[16] = {};
    Put64(iv + 8, nonce);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int n = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv) == 1 &&
              EVP_EncryptUpdate(ctx, out, &n, in, int(len)) == 1 && size_t(n) == len;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

inline uint32_t Rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

// Salsa20/20 as Bernstein specifies it: nonce in words 6-7, block counter in
// 8-9, little-endian throughout.
inline void Salsa20Block(const Key& key, uint64_t nonce, uint64_t counter, uint8_t out[64]) {
    uint32_t in[16];
    in[0] = 0x61707865u;
    in[5] = 0x3320646eu;
    in[10] = 0x79622d32u;
    in[15] = 0x6b206574u;
    for (int i = 0; i < 4; ++i) {
        in[1 + i] = Get32(key.data() + 4 * i);
        in[11 + i] = Get32(key.data() + 16 + 4 * i);
    }
    in[6] = uint32_t(nonce);
    in[7] = uint32_t(nonce >> 32);
    in[8] = uint32_t(counter);
    in[9] = uint32_t(counter >> 32);
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    auto qr = [&x](int a, int b, int c, int d) {
        x[b] ^= Rotl(x[a] + x[d], 7);
        x[c] ^= Rotl(x[b] + x[a], 9);
        x[d] ^= Rotl(x[c] + x[b], 13);
        x[a] ^= Rotl(x[d] + x[c], 18);
    };
    for (int round = 0; round < 20; round += 2) {
        qr(0, 4, 8, 12);
        qr(5, 9, 13, 1);
        qr(10, 14, 2, 6);
        qr(15, 3, 7, 11);
        qr(0, 1, 2, 3);
        qr(5, 6, 7, 4);
        qr(10, 11, 8, 9);
        qr(15, 12, 13, 14);
    }
    for (int i = 0; i < 16; ++i) Put32(out + 4 * i, x[i] + in[i]);
}

inline void RefSalsa20(const Key& key, uint64_t nonce, const uint8_t* in, size_t len, uint8_t* out) {
    uint8_t block[64];
    for (size_t done = 0; done < len; done += 64) {
        Salsa20Block(key, nonce, done / 64, block);
        for (size_t i = 0; i < 64 && done + i < len; ++i) out[done + i] = in[done + i] ^ block[i];
    }
}

// One direction: every call with at least one byte uses the current nonce
// from counter 0 and then spends it.
struct PeerCipher {
    uint32_t type = kNone;
    Key key{};
    uint64_t nonce = 0;

    Bytes process(const uint8_t* in, size_t len) {
        Bytes out(len);
        if (len == 0) return out;
        if (type == kChaCha20) {
            OpenSslChaCha20(key, nonce, in, len, out.data());
        } else if (type == kSalsa20) {
            RefSalsa20(key, nonce, in, len, out.data());
        } else {
            std::memcpy(out.data(), in, len);
        }
        ++nonce;
        return out;
    }
};

struct Packet {
    uint8_t C = 0;
    uint8_t F = 0;
    uint64_t T = 0;
    Bytes payload;
    uint32_t serial = 0;
    // Extension bytes 4-15 as put on the wire; the format says zeros.
    uint8_t extensionFill = 0;
};

inline void AppendClearHeader(const Packet& p, uint32_t n, uint8_t out[16]) {
    out[0] = p.C;
    out[1] = p.F;
    Put64(out + 2, p.T);
    Put32(out + 10, n);
    const uint16_t sum = Rfc1071(out, 14);
    out[14] = uint8_t(sum);
    out[15] = uint8_t(sum >> 8);
}

// As the receiver sends it: the extension only for class 0 with flag bit 1.
// lengthOverride replaces N in the header when not negative.
inline Bytes EncodeFromReceiver(PeerCipher& cipher, const Packet& p, int64_t lengthOverride = -1) {
    uint8_t header[16];
    AppendClearHeader(p, lengthOverride >= 0 ? uint32_t(lengthOverride) : uint32_t(p.payload.size()),
                      header);
    Bytes out = cipher.process(header, 16);
    if (p.C == 0 && (p.F & 0x02)) {
        uint8_t ext[16];
        std::memset(ext, p.extensionFill, sizeof ext);
        Put32(ext, p.serial);
        out.insert(out.end(), ext, ext + 16);
    }
    Bytes body = cipher.process(p.payload.data(), p.payload.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Decoded {
    uint8_t C = 0;
    uint8_t F = 0;
    uint64_t T = 0;
    uint32_t N = 0;
    bool checksumOk = false;
    bool extension = false;
    uint32_t serial = 0;
    Bytes extensionBytes;
    Bytes payload;
};

// One packet as the device writes it (extension whenever F has bit 1) from
// stream[*offset...]. False when the stream holds no complete packet yet.
inline bool DecodeFromDevice(PeerCipher& cipher, const Bytes& stream, size_t* offset, Decoded* d) {
    size_t at = *offset;
    if (stream.size() < at + 16) return false;
    // Peek without spending nonces until the whole packet is there.
    PeerCipher probe = cipher;
    Bytes header = probe.process(stream.data() + at, 16);
    Decoded r;
    r.C = header[0];
    r.F = header[1];
    r.T = Get64(&header[2]);
    r.N = Get32(&header[10]);
    r.checksumOk = Get16(&header[14]) == Rfc1071(header.data(), 14);
    r.extension = (r.F & 0x02) != 0;
    const size_t ext = r.extension ? 16 : 0;
    if (stream.size() < at + 16 + ext + r.N) return false;
    cipher.process(stream.data() + at, 16);
    at += 16;
    if (r.extension) {
        r.extensionBytes.assign(stream.begin() + long(at), stream.begin() + long(at + 16));
        r.serial = Get32(stream.data() + at);
        at += 16;
    }
    r.payload = cipher.process(stream.data() + at, r.N);
    at += r.N;
    *offset = at;
    *d = r;
    return true;
}

}  // namespace data_ref
