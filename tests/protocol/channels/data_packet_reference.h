#pragma once
// The receiver's side of the data packets, written from the wire format
// alone: the packet encoder and decoder over the stand-alone receiver's
// codec (support/receiver_data.h: its header checksum, OpenSSL's ChaCha20
// and its own Salsa20/20). Nothing of the library is used, so a mistake in
// it cannot hide on both ends of a test.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/receiver_data.h"
#include "support/receiver_handshake.h"

namespace data_ref {

typedef std::vector<uint8_t> Bytes;
typedef std::array<uint8_t, 32> Key;

enum Cipher : uint32_t {
    kNone = uint32_t(kivo_test::DataCipher::kNone),
    kChaCha20 = uint32_t(kivo_test::DataCipher::kChaCha20),
    kSalsa20 = uint32_t(kivo_test::DataCipher::kSalsa20),
};

using kivo_test::receiver_handshake::Get16;
using kivo_test::receiver_handshake::Get32;
using kivo_test::receiver_handshake::Get64;
using kivo_test::receiver_handshake::Put32;
using kivo_test::receiver_handshake::Put64;

// One direction: every call with at least one byte uses the current nonce
// from counter 0 and then spends it.
struct PeerCipher {
    uint32_t type = kNone;
    Key key{};
    uint64_t nonce = 0;

    Bytes process(const uint8_t* in, size_t len) {
        Bytes out(len);
        if (len == 0) return out;
        const kivo_test::DataCipher cipher =
            type == kChaCha20 || type == kSalsa20 ? kivo_test::DataCipher(type) : kivo_test::DataCipher::kNone;
        kivo_test::data_codec::Xor(cipher, key.data(), nonce, in, len, out.data());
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
    const uint16_t sum = kivo_test::data_codec::HeaderChecksum(out);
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
    r.checksumOk = Get16(&header[14]) == kivo_test::data_codec::HeaderChecksum(header.data());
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
