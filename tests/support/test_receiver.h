#pragma once
// A stand-alone receiver for channel tests: it listens on 127.0.0.1, takes one
// connection, plays the receiver's side of the channel handshake as the test
// scripts it, optionally runs a TLS server that demands a client certificate,
// and records what the device sent.
//
// It is written against the wire format alone, with OpenSSL's EVP cipher and
// its own checksum, and includes nothing of the protocol library, so that a
// mistake shared by the library's helpers cannot hide on both ends.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo_test {

// Every wait of the receiver is bounded by these.
constexpr int kReceiverAcceptTimeoutMs = 5000;
constexpr int kReceiverIoTimeoutMs = 5000;

// Channel tags as they appear once read little-endian.
constexpr uint32_t kTagCommand = 0x434F4E44u;
constexpr uint32_t kTagData = 0x44415441u;
constexpr uint32_t kTagVideo = 0x5649454Fu;
constexpr uint32_t kTagAudio = 0x4155494Fu;
constexpr uint32_t kTagHid = 0x48494420u;
constexpr uint32_t kTagMedia = 0x4D454941u;

struct HandshakeSecrets {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> iv{};
    std::array<uint8_t, 18> salt{};
};

// A suite's own secrets from a pattern: key[i] = keyBase + keyStep * i,
// iv[i] = ivBase ^ (ivStep * i), and the salt either saltBase + saltStep * i
// or an 18-character text.
HandshakeSecrets PatternSecrets(uint8_t keyBase, uint8_t keyStep, uint8_t ivBase, uint8_t ivStep, uint8_t saltBase,
                                uint8_t saltStep);
HandshakeSecrets PatternSecrets(uint8_t keyBase, uint8_t keyStep, uint8_t ivBase, uint8_t ivStep,
                                const char (&salt)[19]);

// Independent codec of the handshake parts; tests may use it to build or
// check bytes by hand.
namespace receiver_codec {
uint32_t WordSum(const uint8_t* data, int len);  // big-endian 16-bit words
uint16_t Checksum(const uint8_t* data, int len, uint32_t initial);
uint16_t SaltedChecksum(const HandshakeSecrets& s, const uint8_t* data, int len);
// AES-256-CFB128 from the IV, one part; false when the cipher fails.
bool Encipher(const HandshakeSecrets& s, const uint8_t* in, int len, uint8_t* out);
bool Decipher(const HandshakeSecrets& s, const uint8_t* in, int len, uint8_t* out);
}  // namespace receiver_codec

struct ReceiverTls {
    bool enabled = false;
    std::string certChainFile;  // leaf first, then any intermediates it serves
    std::string keyFile;
    std::string trustFile;      // CA that client certificates must chain to
    std::string dhFile;         // empty: the library's automatic choice
};

// What the receiver does with the connection it accepts.
struct ReceiverScript {
    // Tag the record must carry; 0 accepts any. A record with another tag or
    // a wrong checksum is answered with `mismatchResult` instead of `result`.
    uint32_t expectTag = 0;
    int32_t mismatchResult = 0x7A;

    int32_t result = 0;
    uint16_t resultFlags = 0x8000;
    bool corruptResultChecksum = false;
    int resultDelayMs = 0;  // pause before the result is sent

    // Sent after an accepting result whose flags carry bits 15 and 14,
    // whatever the tag. The size field is extension.size().
    bool sendExtension = false;
    uint16_t extensionFlags = 0;
    uint64_t extensionTimestamp = 0;
    std::vector<uint8_t> extension;

    ReceiverTls tls;  // used after an accepting result
    bool echo = false;  // write every later byte back (plain or TLS)
};

struct ReceiverObservation {
    bool accepted = false;       // a connection came in
    bool gotRecord = false;
    uint32_t tag = 0;
    uint32_t id1 = 0;
    uint32_t id2 = 0;
    uint16_t flags = 0;
    uint16_t checksum = 0;
    bool checksumOk = false;
    std::array<uint8_t, 16> rawRecord{};  // as received, still enciphered

    bool resultSent = false;
    bool extensionSent = false;

    bool gotClientExtension = false;
    uint16_t clientExtensionFlags = 0;
    uint64_t clientExtensionTimestamp = 0;
    uint16_t clientExtensionSize = 0;
    std::vector<uint8_t> clientExtension;

    bool tlsDone = false;
    std::string tlsError;
    std::string clientSubject;  // one-line form, e.g. "/O=Kivo Test/CN=..."
    std::string clientCommonName;

    std::vector<uint8_t> received;  // bytes after the handshake (and TLS)
    bool peerClosed = false;
    std::string error;              // first unexpected condition, empty if none
};

class TestReceiver {
public:
    explicit TestReceiver(const HandshakeSecrets& secrets);
    ~TestReceiver();
    TestReceiver(const TestReceiver&) = delete;
    TestReceiver& operator=(const TestReceiver&) = delete;

    // Binds an ephemeral port and serves one connection on its own thread.
    // False when the socket, the TLS context or the thread cannot be set up
    // (the reason is in observed().error) or when already started.
    bool start(const ReceiverScript& script);
    uint16_t port() const;
    // Ends the session at its next wait and joins. Safe to call twice.
    void stop();
    // True once the session has ended (peer closed, rejected, failed).
    bool waitDone(int timeoutMs = kReceiverIoTimeoutMs + kReceiverAcceptTimeoutMs);
    // True once at least `n` bytes came after the handshake.
    bool waitReceived(size_t n, int timeoutMs = kReceiverIoTimeoutMs);
    ReceiverObservation observed() const;

private:
    void run();
    void fail(const std::string& what);
    template <class F>
    void update(F f);

    const HandshakeSecrets secrets_;
    ReceiverScript script_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;
    void* sslCtx_ = nullptr;  // SSL_CTX*, kept opaque to callers
    std::thread thread_;
    std::mutex lifecycle_;  // start/stop against each other
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool done_ = false;
    ReceiverObservation obs_;
};

// Directory made by make_test_pki.sh at build time, and a file in it.
std::string TestPkiDir();
std::string TestPkiFile(const std::string& name);
std::string ReadTextFile(const std::string& path);

}  // namespace kivo_test
