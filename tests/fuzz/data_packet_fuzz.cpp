// Data packets as a data channel receives them: enciphered headers and
// payloads of every class, the clear serial block of acknowledged video, in
// pieces of any size; what the parser does not consume is handed in again
// with the next piece, as the connection does.
//
// The input describes the packets in clear; the target enciphers them with
// the sending half of the same cipher, so mutations reach the parser's
// checks behind the cipher instead of dying in the checksum.
//   byte 0: bits 0-1 cipher (0 none, 1 ChaCha20, 2 Salsa20, 3 ChaCha20),
//           bit 2 consistent packets (length and checksum made right),
//           bits 3-4 buffer size (48, 1024, 65536, 262144 bytes)
//   byte 1: shape of the pieces (fuzz_input.h)
//   then per packet: 16 header bytes (C, F, T, N, checksum, little-endian);
//           consistent: u16 payload length; with C = 0 and F bit 1 the
//           16-byte serial block; the payload (N bytes as given, or the
//           length read).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/channels/data_packet_handler.h"

namespace {

using namespace VXP;

constexpr int kBufferSizes[4] = {48, 1024, 65536, 262144};

class Listener : public DataPacketHandler::Listener, public DataPacketHandler::Delegate {
public:
    // Nothing is sent here.
    int send(DataPacketHandler*, const char*, int) override { return eErrorCodeIO; }

    void onDataPacketHandlerProcessData(DataPacketHandler*, DataPacketHeader* header, const char* data,
                                        int len) override {
        const bool serial = header->C == kDataPacketClassData && (header->F & kDataPacketFlagExtension) != 0;
        KIVO_FUZZ_CHECK(static_cast<int64_t>(len) == int64_t{header->N} + (serial ? kDataPacketExtensionSize : 0));
        if (len > 0) sink_ = sink_ + static_cast<unsigned char>(data[0] ^ data[len - 1]);
        if (serial) KIVO_FUZZ_CHECK(std::memcmp(data + 4, "\0\0\0\0\0\0\0\0\0\0\0\0", 12) == 0);
        ++packets;
    }
    void onDataPacketHandlerError(DataPacketHandler*, int) override {}

    int packets = 0;

private:
    volatile unsigned sink_ = 0;
};

template <class E, class D>
void MakeCiphers(std::unique_ptr<DataEncryptor>* e, std::unique_ptr<DataDecryptor>* d) {
    e->reset(new E());
    d->reset(new D());
}

void PutLe(uint64_t v, int n, uint8_t* out) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

KIVO_FUZZ_QUIET_LOG_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivo_fuzz::Reader in(data, size);
    const uint8_t flags = in.byte();
    const uint8_t shape = in.byte();
    const bool consistent = (flags & 4) != 0;
    const int bufferSize = kBufferSizes[(flags >> 3) & 3];

    std::unique_ptr<DataEncryptor> encryptor;
    std::unique_ptr<DataDecryptor> decryptor;
    switch (flags & 3) {
        case 0: break;
        case 2: MakeCiphers<DataEncryptorSalsa20, DataDecryptorSalsa20>(&encryptor, &decryptor); break;
        default: MakeCiphers<DataEncryptorChaCha20, DataDecryptorChaCha20>(&encryptor, &decryptor); break;
    }
    uint8_t key[kDataCipherKeySize];
    for (int i = 0; i < kDataCipherKeySize; ++i) key[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
    const uint8_t nonce[kDataCipherNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (encryptor) {
        KIVO_FUZZ_CHECK(encryptor->init(key, nonce) == eErrorCodeSuccess);
        KIVO_FUZZ_CHECK(decryptor->init(key, nonce) == eErrorCodeSuccess);
    }

    // The wire stream, enciphered part by part as the sender does.
    std::vector<uint8_t> wire;
    auto encipher = [&](std::vector<uint8_t> part) {
        if (encryptor && !part.empty())
            KIVO_FUZZ_CHECK(encryptor->encrypt(part.data(), static_cast<int>(part.size()), part.data()) ==
                            static_cast<int>(part.size()));
        wire.insert(wire.end(), part.begin(), part.end());
    };
    while (in.left() > 0) {
        std::vector<uint8_t> header = in.bytes(kDataPacketHeaderSize);
        if (header.size() < static_cast<size_t>(kDataPacketHeaderSize)) {
            encipher(header);  // a header cut short ends the stream
            break;
        }
        size_t length = header[10] | header[11] << 8 | header[12] << 16 | static_cast<size_t>(header[13]) << 24;
        if (consistent) length = in.u16();
        const bool serial = header[0] == kDataPacketClassData && (header[1] & kDataPacketFlagExtension) != 0;
        std::vector<uint8_t> block = serial ? in.bytes(kDataPacketExtensionSize) : std::vector<uint8_t>();
        if (consistent && serial) {
            block.resize(kDataPacketExtensionSize);
            std::memset(block.data() + 4, 0, kDataPacketExtensionSize - 4);
        }
        std::vector<uint8_t> payload = in.bytes(length);
        if (consistent) {
            PutLe(payload.size(), 4, header.data() + 10);
            PutLe(CalculateChecksum(header.data(), 14, 0), 2, header.data() + 14);
        }
        encipher(header);
        wire.insert(wire.end(), block.begin(), block.end());
        encipher(payload);
    }

    Listener listener;
    DataPacketHandler handler;
    KIVO_FUZZ_CHECK(handler.init(&listener, &listener, encryptor.get(), decryptor.get(), bufferSize) ==
                    eErrorCodeSuccess);
    std::vector<uint8_t> pending;
    size_t at = 0;
    for (size_t n : kivo_fuzz::Pieces(shape, wire.size())) {
        pending.insert(pending.end(), wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + n));
        at += n;
        // What is pending, in a block of its own size.
        const std::vector<char> exact(pending.begin(), pending.end());
        const int rc = handler.parse(exact.data(), static_cast<int>(exact.size()));
        if (rc < 0) break;  // the connection ends
        KIVO_FUZZ_CHECK(static_cast<size_t>(rc) <= pending.size());
        pending.erase(pending.begin(), pending.begin() + rc);
        // What stays is less than one packet the buffer holds.
        KIVO_FUZZ_CHECK(pending.size() < static_cast<size_t>(bufferSize) + kDataPacketHeaderSize);
    }
    handler.release();
    if (encryptor) {
        encryptor->release();
        decryptor->release();
    }
    return 0;
}
