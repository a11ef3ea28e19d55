#pragma once
// One TCP connection of the protocol, used by every channel: connect, the
// channel handshake, TLS on the command channel, timed send/recv and a
// receive thread that hands unconsumed bytes to a listener.
//
// ---------------------------------------------------------------------------
// Wire format of the channel handshake (every multi-byte field little-endian)
// ---------------------------------------------------------------------------
// Secrets (from the protocol settings file, protocol/base/protocol_settings.h;
// a test points $VEXARO_SETTINGS at its own file and calls
// ProtocolSettings::Reload() or Reset()):
//   K    = handshake_key, 32 bytes      IV = handshake_iv, 16 bytes
//   SALT = checksum_salt, 18 bytes
//
// Cipher: AES-256-CFB with full 128-bit feedback (OpenSSL EVP_aes_256_cfb128),
// key K, IV IV. Each part below (record, result, extension header, extension
// data) is enciphered on its own with a fresh cipher, i.e. every part starts
// the key stream again at IV. CFB is a stream mode: ciphertext length equals
// plaintext length, no padding.
//
// Checksum: CalculateChecksum(bytes, n, CalcuateSum(SALT, 18)) from
// base/vxp_base.h, i.e. the one's-complement Internet checksum over
// big-endian 16-bit words of the *plain little-endian wire bytes* before the
// checksum field, starting from the (unfolded) word sum of SALT. The 16-bit
// result is then stored little-endian. It is computed before encipherment.
//
// Client -> receiver, handshake record (16 bytes, enciphered as one part):
//   off 0  u32 tag       COMMAND_PREFIX / DATA_PREFIX / ... (table below)
//   off 4  u32 id1       command 0; HID, media, video, audio: client id
//   off 8  u32 id2       command 0; HID 0xFFFFFFFF; media 0xFFFFFFFE;
//                        video/audio: stream id
//   off 12 u16 flags     command tag: 0x8000, or 0xC000 when the client sends
//                        an extension (extension given and 0 <= len <= 1023);
//                        any other tag: 0
//   off 14 u16 checksum  over bytes 0..13
//
// Receiver -> client, result (8 bytes, enciphered as one part):
//   off 0  i32 result    0 accepted, anything else is the rejection code
//   off 4  u16 flags     command channel: bit 15 = extension exchange takes
//                        place, bit 14 = the receiver sends an extension;
//                        video channel: bit 15 = acknowledged mode
//   off 6  u16 checksum  over bytes 0..5
//
// Command channel only, when the result's bit 15 is set:
//   1. receiver -> client, if result bit 14: header, then `size` data bytes
//   2. client -> receiver, if the client's record had bit 14: header + data,
//      sent as one block of 12 + len bytes
// Extension header (12 bytes, enciphered as one part):
//   off 0  u16 flags      0 in the client's header
//   off 2  u64 timestamp  sender's TimeSinceEpochMillis()
//   off 10 u16 size       data bytes that follow, at most 1024
// Extension data (`size` bytes, enciphered as a separate part). The command
// channel's own data is 6 bytes: u8 app type, u32 version (LE), u8 OS type.
//
// Tag values and their bytes on the wire:
//   COMMAND 0x434F4E44 "DNOC"  44 4E 4F 43     DATA  0x44415441  41 54 41 44
//   VIDEO   0x5649454F         4F 45 49 56     AUDIO 0x4155494F  4F 49 55 41
//   HID     0x48494420         20 44 49 48     MEDIA 0x4D454941  41 49 45 4D
//
// After the handshake (command channel, when a TLS context exists) a TLS
// client handshake runs on the same socket; the client presents its
// certificate and checks the receiver's (verify depth 1).
// ---------------------------------------------------------------------------
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "protocol/base/socket.h"
#include "protocol/base/vxp_base.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace VXP {

constexpr u32_t COMMAND_PREFIX = 0x434F4E44u;
constexpr u32_t DATA_PREFIX = 0x44415441u;
constexpr u32_t VIDEO_PREFIX = 0x5649454Fu;
constexpr u32_t AUDIO_PREFIX = 0x4155494Fu;
constexpr u32_t HID_PREFIX = 0x48494420u;
constexpr u32_t MEDIA_PREFIX = 0x4D454941u;

// Host-order views of the records; the Encode/Decode helpers below produce
// and read the little-endian wire bytes whatever the host's byte order.
#pragma pack(push, 1)
struct _HandshakePacket {
    u32_t prefix;
    u32_t id1;
    u32_t id2;
    u16_t flags;
    u16_t checksum;
};
struct _HandshakeResultPacket {
    int32_t result;
    u16_t flags;
    u16_t checksum;
};
struct _HandshakeExtensionHeader {
    u16_t flags;
    u64_t timestamp;
    u16_t size;
};
#pragma pack(pop)
static_assert(sizeof(_HandshakePacket) == 16, "handshake record is 16 bytes on the wire");
static_assert(sizeof(_HandshakeResultPacket) == 8, "handshake result is 8 bytes on the wire");
static_assert(sizeof(_HandshakeExtensionHeader) == 12, "extension header is 12 bytes on the wire");

constexpr int kHandshakePacketSize = 16;
constexpr int kHandshakeResultPacketSize = 8;
constexpr int kHandshakeExtensionHeaderSize = 12;
constexpr int kHandshakeExtensionMaxSize = 1024;
constexpr u16_t kHandshakeFlagExchange = 0x8000;   // bit 15
constexpr u16_t kHandshakeFlagExtension = 0x4000;  // bit 14

// Wire encoding, no cipher. `out`/`in` hold exactly the record's size.
void EncodeHandshakePacket(const _HandshakePacket* packet, u8* out);
void DecodeHandshakePacket(const u8* in, _HandshakePacket* packet);
void EncodeHandshakeResultPacket(const _HandshakeResultPacket* packet, u8* out);
void DecodeHandshakeResultPacket(const u8* in, _HandshakeResultPacket* packet);
void EncodeHandshakeExtensionHeader(const _HandshakeExtensionHeader* header, u8* out);
void DecodeHandshakeExtensionHeader(const u8* in, _HandshakeExtensionHeader* header);

// Key, IV and salt default to the protocol settings when null; -997 when the
// settings are needed but cannot be loaded, -998 for null records.
//
// The salted checksums over the wire bytes before the checksum field
// (result 0..0xFFFF, or a negative code).
int CalculateHandshakePacketCheckSum(const _HandshakePacket* packet, const u8* salt = nullptr);
int CalculateHandshakeResultPacketCheckSum(const _HandshakeResultPacket* packet,
                                           const u8* salt = nullptr);
// Encode + encipher into 16 / 8 bytes, and decipher + decode from them (the
// checksum field is copied, not checked). 0 or a negative code.
int EncryptHandshakePacket(const _HandshakePacket* in, u8* out, const u8* key = nullptr,
                           const u8* iv = nullptr);
int DecryptHandshakePacket(const u8* in, _HandshakePacket* out, const u8* key = nullptr,
                           const u8* iv = nullptr);
int EncryptHandshakeResultPacket(const _HandshakeResultPacket* in, u8* out, const u8* key = nullptr,
                                 const u8* iv = nullptr);
int DecryptHandshakeResultPacket(const u8* in, _HandshakeResultPacket* out, const u8* key = nullptr,
                                 const u8* iv = nullptr);
// Any byte run (extension header bytes or extension data); `out` may equal
// `in`. Returns len or a negative code.
int EncryptHandshakeExtensionData(const u8* in, int len, u8* out, const u8* key = nullptr,
                                  const u8* iv = nullptr);
int DecryptHandshakeExtensionData(const u8* in, int len, u8* out, const u8* key = nullptr,
                                  const u8* iv = nullptr);

class TCPClient {
public:
    class Listener {
    public:
        virtual ~Listener() {}
        // Called on the receive thread with all unconsumed bytes; set
        // *consumed to the bytes used (0 keeps them for the next pass, a
        // negative value ends the connection with that code).
        virtual void onTCPClientDataReady(TCPClient* client, const char* data, int len,
                                          int* consumed) = 0;
        virtual void onTCPClientReadTimeout(TCPClient* client) = 0;
        virtual void onTCPClientError(TCPClient* client, int code) = 0;
    };

    // Time limits, process-wide; tests shorten them.
    static constexpr int kDefaultConnectTimeoutMs = 15000;
    static constexpr int kDefaultHandshakeTimeoutMs = 30000;  // handshake + TLS
    static constexpr int kDefaultReadTimeoutReportMs = 10000;
    static constexpr int kDefaultReadWaitMs = 1000;  // one pass of the receive thread
    static std::atomic<int> sConnectTimeoutMs;
    static std::atomic<int> sHandshakeTimeoutMs;
    static std::atomic<int> sReadTimeoutReportMs;
    static std::atomic<int> sReadWaitMs;
    // Puts the four limits back to their defaults.
    static void ResetTimeouts();

    TCPClient();
    TCPClient(const TCPClient&) = delete;
    TCPClient& operator=(const TCPClient&) = delete;

    virtual ~TCPClient();

    // PEM texts, NUL-terminated. A null root, certificate, key or DH text is
    // taken from the protocol settings (-997 when they cannot be loaded); a
    // null pass phrase means the settings' one when the key came from the
    // settings too, otherwise none. An empty DH text means no DH parameters.
    virtual int initCert(const char* rootCaPem, const char* certificatePem, const char* keyPem,
                         const char* keyPassphrase, const char* dhParamsPem, bool verifyPeer);
    virtual void releaseCert();
    // Connect (and TLS when initCert succeeded) without the channel handshake.
    virtual int open(const char* host, uint16_t port, bool ipv6);
    // Connect, channel handshake, then TLS when initCert succeeded. 0, a
    // negative code, or the receiver's non-zero rejection code. -997 when the
    // handshake secrets are not available. Any failure leaves it closed.
    virtual int open(const char* host, uint16_t port, u32_t tag, u32_t id1, u32_t id2, bool ipv6,
                     const void* extension, int extensionLen);
    virtual void close();
    // buffer null: `size` bytes are allocated here.
    virtual int start(Listener* listener, int size, char* buffer);
    // Safe on the receive thread.
    virtual void preStop();
    // Joins the receive thread: never call it from a listener callback.
    virtual void stop();
    // Bytes written or a negative code. timeoutMs < 0 waits without limit.
    virtual int send(const char* data, int len, int timeoutMs);
    // Bytes read (0: nothing yet with timeoutMs 0) or a negative code.
    virtual int recv(char* buffer, int len, int timeoutMs);
    virtual u16_t getResultPacketFlags();
    virtual u16_t getHandshakeExtensionDataFlags();
    virtual u64_t getHandshakeExtensionDataTimestamp();  // all ones when none
    virtual u16_t getHandshakeExtensionDataSize();
    virtual const u8* getHandshakeExtensionData();

protected:
    virtual int doHandshake(u32_t tag, const void* extension, int extensionLen);
    virtual void dataReceiverTask();
    virtual SSL* createSSL();
    virtual void releaseSSL(SSL* ssl);
    virtual bool verifyPeer(SSL* ssl);

private:
    enum Transport : int { kTransportNone = 0, kTransportPlain = 1, kTransportTls = 2 };

    int openConnection(const char* host, uint16_t port, bool ipv6, bool handshake, u32_t tag,
                       u32_t id1, u32_t id2, const void* extension, int extensionLen);
    int connectSocket(const char* host, uint16_t port, bool ipv6);
    int startTls();
    int remainingBudget() const;
    int tlsSend(const char* data, int len, int timeoutMs);
    int tlsRecv(char* buffer, int len, int timeoutMs, bool quiet);
    int plainRecv(char* buffer, int len, int timeoutMs);
    int waitReadable(int timeoutMs);
    int waitSocket(bool forRead, int timeoutMs);
    void wakeReceiver();
    int receiveExact(u8* buffer, int len);
    void freeContext();

    Listener* mListener;
    u32_t mId1;
    u32_t mId2;
    SSL_CTX* mSslContext;
    SSL* mSsl;
    Socket* mSocket;
    std::atomic<bool> mRunning;
    std::thread mThread;
    // Written by stop so the receive thread's wait ends at once instead of
    // at the end of its read slice.
    int mWakeFd;
    bool mBufferSupplied;
    char* mBuffer;
    int32_t mBufferSize;
    int32_t mBufferOffset;
    int32_t mBufferDataSize;
    u16_t mResultFlags;
    u8* mExtensionData;
    int32_t mExtensionCapacity;
    u16_t mExtensionSize;
    u16_t mExtensionFlags;
    u64_t mExtensionTimestamp;
    std::atomic<int> mTransport;

    // Serialises every call into the TLS session; never held while waiting
    // for the socket.
    std::mutex mSslLock;
    // Handshake secrets of the current open.
    u8 mKey[32];
    u8 mIv[16];
    u8 mSalt[18];
    uint32_t mBudgetStart;
};

}  // namespace VXP
