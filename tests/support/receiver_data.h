#pragma once
// The data endpoints of the stand-alone test receiver: it listens on
// 127.0.0.1, accepts any number of connections, plays the receiver's side of
// the channel handshake, and then serves each connection by the tag of its
// handshake record (video, audio, HID, media): it deciphers and records the
// packets the device sends, enciphers packets the test sends, and on video
// connections can answer frames with acknowledgements (on time, late, with a
// wrong serial, or not at all) or flood the device with acknowledged frames.
//
// Like the handshake side (support/test_receiver.h, whose codec it uses) it
// is written against the wire format alone: its own packet header codec and
// checksum, OpenSSL's original 64-bit-nonce ChaCha20 and its own Salsa20/20.
// Nothing of the protocol library is included.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_receiver.h"

namespace kivo_test {

// Packet layout (little-endian): C u8, F u8, T u64, N u32, checksum u16 over
// bytes 0..13 with initial value 0; for C = 0 with F bit 1 a 16-byte block
// {u32 serial, 12 zero bytes} in clear; then N payload bytes. Header and
// payload are separate cipher calls, each keyed afresh with the next nonce.
constexpr int kDataHeaderBytes = 16;
constexpr int kDataSerialBlockBytes = 16;
constexpr uint8_t kDataClassData = 0;
constexpr uint8_t kDataClassVideoConfig = 1;
constexpr uint8_t kDataClassVideoAck = 2;
constexpr uint8_t kDataClassKeepAlive = 4;
constexpr uint8_t kDataClassEndOfData = 255;
constexpr uint8_t kDataFlagKeyFrame = 0x01;
constexpr uint8_t kDataFlagSerial = 0x02;
constexpr uint16_t kResultFlagVideoAck = 0x8000;
// Largest packet the receiver takes; anything longer fails the connection.
constexpr uint32_t kDataMaxPayload = 4u << 20;

enum class DataCipher : uint32_t { kNone = 0, kChaCha20 = 1, kSalsa20 = 2 };

namespace data_codec {
struct Header {
    uint8_t c = 0;
    uint8_t f = 0;
    uint64_t t = 0;
    uint32_t n = 0;
    uint16_t checksum = 0;
};
// Internet checksum of the clear header's bytes 0..13, initial value 0.
uint16_t HeaderChecksum(const uint8_t* header);
// Writes 16 clear bytes with a correct checksum (header.checksum ignored).
void WriteHeader(const Header& header, uint8_t* out);
Header ReadHeader(const uint8_t* in);
bool HasSerialBlock(uint8_t c, uint8_t f);

// One cipher call: key stream of (key, nonce, block counter 0) XORed over
// len bytes; out may equal in. False when OpenSSL fails.
bool ChaCha20Xor(const uint8_t* key, uint64_t nonce, const uint8_t* in, size_t len, uint8_t* out);
void Salsa20Xor(const uint8_t* key, uint64_t nonce, const uint8_t* in, size_t len, uint8_t* out);
// The Salsa20 expansion of a 32-byte key and a 16-byte input (nonce, then
// block counter): 64 bytes. Exposed for the published test vectors.
void Salsa20Expand32(const uint8_t* key, const uint8_t* input16, uint8_t* out64);
bool Xor(DataCipher cipher, const uint8_t* key, uint64_t nonce, const uint8_t* in, size_t len,
         uint8_t* out);
// Key of the data channels after a log-in: HMAC-SHA256 keyed with the four
// values little-endian (a, b, c, d) over them in reverse (d, c, b, a).
std::array<uint8_t, 32> ChannelKey(uint64_t a, uint64_t b, uint64_t c, uint64_t d);
}  // namespace data_codec

// What the receiver does with a video frame that carries a serial.
struct AckAction {
    bool send = true;
    int delayMs = 0;          // pause (on the connection's thread) before answering
    int64_t serialDelta = 0;  // added to the frame's serial in the answer
};

// How an endpoint answers the handshake and speaks afterwards.
struct EndpointScript {
    int32_t result = 0;
    uint16_t resultFlags = 0;  // video: kResultFlagVideoAck for acknowledged mode
    int resultDelayMs = 0;     // pause before the result is sent
    DataCipher cipher = DataCipher::kNone;
    std::array<uint8_t, 32> key{};
    uint64_t deviceSendNonce = 0;  // the device's encrypt nonce (what we decipher with)
    uint64_t deviceReceiveNonce = 0;  // the device's decrypt nonce (what we encipher with)
    // Answer frames that carry a serial. The plan is used frame by frame,
    // then `ackDefault` for the rest.
    bool ackFrames = false;
    std::deque<AckAction> ackPlan;
    AckAction ackDefault;
    // False: payloads are deciphered and dropped, only the headers recorded
    // (long runs of large frames).
    bool keepPayloads = true;
};

struct DataPacket {
    uint8_t c = 0;
    uint8_t f = 0;
    uint64_t t = 0;
    uint32_t n = 0;
    bool hasSerial = false;
    uint32_t serial = 0;
    std::array<uint8_t, 16> serialBlock{};
    uint64_t headerNonce = 0;  // nonce the header was deciphered with
    std::vector<uint8_t> payload;
};

struct DataConnectionInfo {
    uint32_t tag = 0;
    uint32_t id1 = 0;
    uint32_t id2 = 0;
    bool checksumOk = false;
    bool accepted = false;      // answered with result 0
    bool peerClosed = false;
    bool done = false;          // the connection's thread has finished
    std::string error;          // first unexpected condition, empty if none
    uint64_t acksSent = 0;      // acknowledgements we sent
    uint64_t floodFramesSent = 0;
};

class DataReceiver {
public:
    explicit DataReceiver(const HandshakeSecrets& secrets);
    ~DataReceiver();
    DataReceiver(const DataReceiver&) = delete;
    DataReceiver& operator=(const DataReceiver&) = delete;

    // The script for connections whose record carries `tag`; a tag without
    // a script is rejected with result 0x7A. Takes effect for connections
    // accepted later. Before or after start.
    void setEndpoint(uint32_t tag, const EndpointScript& script);
    // Changes the acknowledgement plan of the latest connection with that
    // tag and of later ones; a tag without a script gets a default one.
    void setAckPlan(uint32_t tag, const std::deque<AckAction>& plan, const AckAction& fallback,
                    bool ackFrames = true);

    // Binds an ephemeral port and accepts on its own thread. False when the
    // socket cannot be set up or when already started.
    bool start();
    uint16_t port() const;
    // Ends every connection at its next wait and joins all threads.
    void stop();

    // Connections by tag, in the order they came; index -1 is the latest.
    int connectionCount(uint32_t tag) const;
    bool waitConnections(uint32_t tag, int count, int timeoutMs = kReceiverIoTimeoutMs);
    DataConnectionInfo info(uint32_t tag, int index = -1) const;
    std::vector<DataPacket> packets(uint32_t tag, int index = -1) const;
    // True once the connection has recorded at least n packets (of class c
    // when c >= 0).
    bool waitPackets(uint32_t tag, size_t n, int c = -1, int timeoutMs = kReceiverIoTimeoutMs,
                     int index = -1);
    bool waitDone(uint32_t tag, int timeoutMs = kReceiverIoTimeoutMs, int index = -1);
    // Every connection of every tag has finished.
    bool waitAllDone(int timeoutMs = kReceiverIoTimeoutMs);

    // One packet toward the device on a live connection; serial only for
    // C = 0 with F bit 1. False when there is no such connection or the write
    // fails.
    bool send(uint32_t tag, uint8_t c, uint8_t f, uint64_t t, const std::vector<uint8_t>& payload,
              uint32_t serial = 0, int index = -1);
    // Bytes exactly as given (no cipher, no nonce spent).
    bool sendRaw(uint32_t tag, const std::vector<uint8_t>& bytes, int index = -1);
    // Closes the connection from our side.
    bool hangUp(uint32_t tag, int index = -1);
    // Sends acknowledged frames (C 0, F 0x03, serials from 1) of frameBytes
    // as fast as the socket takes them until stopFlood, the connection ends
    // or maxFrames were sent (0: no limit). Acknowledgements are recorded.
    bool startFlood(uint32_t tag, size_t frameBytes, uint64_t maxFrames = 0, int index = -1);
    void stopFlood();

private:
    struct Connection;

    void acceptLoop();
    void serve(std::shared_ptr<Connection> conn);
    bool handshake(const std::shared_ptr<Connection>& self);
    void readLoop(Connection& conn);
    void answerFrame(Connection& conn, const DataPacket& packet);
    bool writePacket(Connection& conn, uint8_t c, uint8_t f, uint64_t t, const uint8_t* payload,
                     size_t n, uint32_t serial);
    bool writeBytes(Connection& conn, const uint8_t* data, size_t n);
    void floodLoop(std::shared_ptr<Connection> conn, size_t frameBytes, uint64_t maxFrames);
    std::shared_ptr<Connection> find(uint32_t tag, int index) const;
    void fail(Connection& conn, const std::string& what);

    const HandshakeSecrets secrets_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;
    std::thread acceptThread_;
    std::mutex lifecycle_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    std::map<uint32_t, EndpointScript> scripts_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;       // accept-side: one per connection
    std::vector<std::thread> floodThreads_;  // under floodLock_
    std::mutex floodLock_;
    std::atomic<bool> floodStop_{false};
};

}  // namespace kivo_test
