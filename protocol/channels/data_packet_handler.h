#pragma once
// Data packets of the data channels and their stream ciphers.
//
// ---------------------------------------------------------------------------
// Wire format (every multi-byte field little-endian)
// ---------------------------------------------------------------------------
//   off 0   u8  C         packet class (kDataPacketClass*)
//   off 1   u8  F         flags: bit 0 key frame / data flag, bit 1 extension
//   off 2   u64 T         timestamp or tag, chosen by the sender
//   off 10  u32 N         payload length
//   off 14  u16 checksum  CalculateChecksum(bytes 0..13, 14, 0) of the clear
//                         header
//   off 16  16 bytes      extension, in clear, only when F has bit 1: u32
//                         serial, 12 zero bytes. The sender writes it whenever
//                         F has bit 1; the receiver reads it only for C = 0.
//   off 16 or 32  N bytes payload
//
// Header (16 bytes) and payload (N bytes) are each the output of one cipher
// call. Every call with at least one byte keys the cipher afresh with the
// channel key and the direction's current 64-bit nonce (as 8 little-endian
// bytes, block counter 0) and then adds 1 to the nonce, so a packet spends
// two nonces. ChaCha20 is the original 64-bit-nonce form (20 rounds), not the
// 96-bit-nonce form of RFC 8439; Salsa20 is Salsa20/20.
// ---------------------------------------------------------------------------
#include <cstdint>
#include <memory>
#include <mutex>

#include "protocol/base/vxp_base.h"

namespace VXP {

constexpr int kDataPacketHeaderSize = 16;
constexpr int kDataPacketExtensionSize = 16;
constexpr int kDataCipherKeySize = 32;
constexpr int kDataCipherNonceSize = 8;

constexpr u8 kDataPacketClassData = 0;
constexpr u8 kDataPacketClassVideoConfig = 1;
constexpr u8 kDataPacketClassVideoAck = 2;
constexpr u8 kDataPacketClassKeepAlive = 4;
constexpr u8 kDataPacketClassEndOfData = 255;
// Classes with this bit are the channel's own business (keep-alive and the
// like), except kDataPacketClassEndOfData.
constexpr u8 kDataPacketClassInternalBit = 0x04;

constexpr u8 kDataPacketFlagKeyFrame = 0x01;
constexpr u8 kDataPacketFlagExtension = 0x02;

// The clear header in host order; the handler encodes and decodes the wire
// bytes itself.
struct DataPacketHeader {
    u8 C = 0;
    u8 F = 0;
    u64_t T = 0;
    u32_t N = 0;
    u16_t checksum = 0;
};

// Pass-through ciphers: the base classes copy. The subclasses below are the
// real ones; encryption and decryption are the same operation.
class DataEncryptor {
public:
    DataEncryptor() = default;
    DataEncryptor(const DataEncryptor&) = delete;
    DataEncryptor& operator=(const DataEncryptor&) = delete;
    virtual ~DataEncryptor();
    // key: 32 bytes, nonce: 8 bytes little-endian; either may be null to
    // keep the stored value. 0, or -994 when already initialised.
    virtual int init(const u8* key, const u8* nonce);
    virtual int release();
    // len bytes, or 0 for len < 1 (no nonce spent). out may equal in.
    virtual int encrypt(const u8* in, int len, u8* out);
};

class DataDecryptor {
public:
    DataDecryptor() = default;
    DataDecryptor(const DataDecryptor&) = delete;
    DataDecryptor& operator=(const DataDecryptor&) = delete;
    virtual ~DataDecryptor();
    virtual int init(const u8* key, const u8* nonce);
    virtual int release();
    virtual int decrypt(const u8* in, int len, u8* out);
};

// Keyed cipher state of the four classes below; defined in the .cpp so that
// users of this header do not pull in Crypto++.
class DataStreamCipher;

// The subclasses return -997 from encrypt/decrypt before init and after
// release, -998 for null buffers, -993 from init when the cipher cannot be
// created.
class DataEncryptorChaCha20 : public DataEncryptor {
public:
    DataEncryptorChaCha20();
    ~DataEncryptorChaCha20() override;
    int init(const u8* key, const u8* nonce) override;
    int release() override;
    int encrypt(const u8* in, int len, u8* out) override;

private:
    u8 mKey[kDataCipherKeySize];
    u64_t mNonce;
    std::unique_ptr<DataStreamCipher> mCipher;
};

class DataDecryptorChaCha20 : public DataDecryptor {
public:
    DataDecryptorChaCha20();
    ~DataDecryptorChaCha20() override;
    int init(const u8* key, const u8* nonce) override;
    int release() override;
    int decrypt(const u8* in, int len, u8* out) override;

private:
    u8 mKey[kDataCipherKeySize];
    u64_t mNonce;
    std::unique_ptr<DataStreamCipher> mCipher;
};

class DataEncryptorSalsa20 : public DataEncryptor {
public:
    DataEncryptorSalsa20();
    ~DataEncryptorSalsa20() override;
    int init(const u8* key, const u8* nonce) override;
    int release() override;
    int encrypt(const u8* in, int len, u8* out) override;

private:
    u8 mKey[kDataCipherKeySize];
    u64_t mNonce;
    std::unique_ptr<DataStreamCipher> mCipher;
};

class DataDecryptorSalsa20 : public DataDecryptor {
public:
    DataDecryptorSalsa20();
    ~DataDecryptorSalsa20() override;
    int init(const u8* key, const u8* nonce) override;
    int release() override;
    int decrypt(const u8* in, int len, u8* out) override;

private:
    u8 mKey[kDataCipherKeySize];
    u64_t mNonce;
    std::unique_ptr<DataStreamCipher> mCipher;
};

// Framing, checksum and cipher calls of one data connection. write() may be
// called from any thread; parse() only from the connection's receive thread.
class DataPacketHandler {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // data: 16 + N bytes ({u32 serial, 12 zero bytes} + payload) for a
        // class-0 packet with the extension flag, else the N payload bytes.
        // header and data are valid during the call only.
        virtual void onDataPacketHandlerProcessData(DataPacketHandler* handler,
                                                    DataPacketHeader* header, const char* data,
                                                    int len) = 0;
        // A write failed after its cipher calls: the two ends no longer
        // agree on the nonces, so the handler refuses every later write until
        // it is released. Called on the writing thread, no lock held.
        virtual void onDataPacketHandlerError(DataPacketHandler* handler, int status) = 0;
    };

    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Bytes written or a negative status.
        virtual int send(DataPacketHandler* handler, const char* data, int len) = 0;
    };

    DataPacketHandler();
    DataPacketHandler(const DataPacketHandler&) = delete;
    DataPacketHandler& operator=(const DataPacketHandler&) = delete;
    virtual ~DataPacketHandler();

    // size: bytes of the send and of the receive buffer. A packet to send or
    // receive must fit in it as a whole (header, extension, payload). Null
    // ciphers pass bytes through. 0, -998, -994, -993.
    virtual int init(Listener* listener, Delegate* delegate, DataEncryptor* encryptor,
                     DataDecryptor* decryptor, int size);
    virtual void release();
    // Bytes consumed (complete packets, plus a header or extension of a
    // packet still incomplete, which the next call resumes after), 0 for
    // len < 1, -998 for a bad checksum or a packet larger than the buffer,
    // -997 before init, -985 when the cipher fails.
    virtual int parse(const char* data, int len);
    // One packet. 0; -998 for null data, len < 1 or a packet larger than the
    // buffer (nothing enciphered); -997 before init; -985 once the handler is
    // broken (see Listener::onDataPacketHandlerError), for a short send or a
    // failed cipher; otherwise the failing send's status.
    virtual int write(u8 C, u8 F, u64_t T, const char* data, int len, u32_t serial);
    // Hands len bytes to the delegate until all are written: the total,
    // 0 for len < 1, -989 when the delegate wrote nothing, or its status.
    virtual int send(const char* data, int len);

    // True from a write that failed after enciphering until release.
    bool isBroken();

private:
    void resetParseState();

    Listener* mListener;
    Delegate* mDelegate;
    DataEncryptor* mEncryptor;
    DataDecryptor* mDecryptor;
    u8* mSendBuffer;
    u8* mReceiveBuffer;
    int32_t mSize;
    // Bytes of the current incoming packet already taken: 0 between packets,
    // 16 after its header, 32 after its extension.
    int32_t mTaken;
    DataPacketHeader mHeader;  // deciphered header of the current packet
    bool mHasSerial;
    u32_t mSerial;
    bool mBroken;
    std::mutex mMutex;
};

}  // namespace VXP
