#pragma once
// The receiver's JSON side for command-channel tests: framed JSON messages
// over the test receiver's connection, played from a script of expected and
// sent messages, with a flood mode for notifications.
//
// Like the test receiver it includes nothing of the protocol library: the
// frame layout and its checksum are written here again from the wire format
// (big-endian header, 14-bit text length, Internet checksum over the header
// bytes before the checksum field followed by the text), so that a mistake
// in the library's framing cannot hide on both ends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_receiver.h"

namespace kivo_test {

// Default limit of one expectation, and the bounds of one flood.
constexpr int kSessionExpectTimeoutMs = 5000;
constexpr int kFloodMaxMessages = 200000;
constexpr int kFloodMaxMs = 10000;

namespace frame_codec {

constexpr int kShortHeaderSize = 4;
constexpr int kLongHeaderSize = 8;
constexpr int kMaxTextSize = 0x3FFF;
constexpr int kMaxBinarySize = 0x100000;

// Internet checksum of `header` (the bytes before the checksum field)
// followed by the text, both read as big-endian 16-bit words.
uint16_t Checksum(const uint8_t* header, int headerLen, const uint8_t* text, int textLen);
// Short form; a text over kMaxTextSize gives an empty vector.
std::vector<uint8_t> Frame(const std::string& text);
// Long form with a binary part (not covered by the checksum).
std::vector<uint8_t> LongFrame(const std::string& text, const std::vector<uint8_t>& binary);

// Cuts a byte stream back into frame texts (binary parts are skipped).
class Decoder {
public:
    // False once the stream is malformed; error() then says why and nothing
    // more is taken.
    bool feed(const uint8_t* data, size_t len);
    // Moves the oldest complete text into *text; false when none is ready.
    bool next(std::string* text);
    const std::string& error() const { return error_; }

private:
    std::vector<uint8_t> pending_;
    std::vector<std::string> texts_;
    size_t skipBinary_ = 0;
    std::string error_;
};

}  // namespace frame_codec

// One message the device sent.
struct SessionMessage {
    enum Kind { kRequest, kNotification, kResponse, kError, kInvalid };
    Kind kind = kInvalid;
    std::string text;    // as received
    std::string method;  // requests and notifications
    int64_t id = -1;     // requests, responses and errors; -1 when none
    std::string params;  // compact JSON of "PARAMS", empty when absent
};

// What the session needs of a connection.
class SessionLink {
public:
    virtual ~SessionLink() = default;
    // Bytes read (> 0), 0 when nothing came within timeoutMs, -1 once the
    // peer closed, -2 when the link failed or the endpoint is stopping.
    virtual int read(uint8_t* buffer, int len, int timeoutMs) = 0;
    // The whole block, or false.
    virtual bool write(const uint8_t* data, size_t len) = 0;
};

struct SessionResult {
    bool scriptDone = false;  // every step ran
    std::string error;        // first failed step or stream error, empty if none
    std::vector<SessionMessage> received;  // everything, "KeepAlive" included
    int floodSent = 0;
    bool peerClosed = false;
};

class ReceiverSession {
public:
    // Builds the text of an answer from the id of the request it answers.
    using Answer = std::function<std::string(int64_t id)>;
    // Builds the i-th message of a flood (i from 0).
    using FloodText = std::function<std::string(int i)>;

    ReceiverSession() = default;
    ReceiverSession(const ReceiverSession&) = delete;
    ReceiverSession& operator=(const ReceiverSession&) = delete;

    // Script steps, added before the session runs; they run in order.
    // The next request or notification other than "KeepAlive" must have this
    // method, within timeoutMs. "KeepAlive" messages are accepted at any
    // point and never match unless expected by name.
    ReceiverSession& expect(const std::string& method, int timeoutMs = kSessionExpectTimeoutMs);
    // A text sent as one frame, or bytes sent as they are.
    ReceiverSession& send(const std::string& text);
    ReceiverSession& sendBytes(const std::vector<uint8_t>& bytes);
    // Answers the last request matched by expect(method).
    ReceiverSession& answer(const std::string& method, Answer make);
    ReceiverSession& answerResult(const std::string& method, const std::string& resultJson);
    ReceiverSession& answerError(const std::string& method, int code, const std::string& message = "");
    // Waits, reading and recording, for the time given.
    ReceiverSession& pause(int ms);
    // Waits, reading and recording, until the test calls openGate().
    ReceiverSession& gate(int timeoutMs = kSessionExpectTimeoutMs);
    // Sends notifications as fast as the connection takes them, reading
    // between them, until maxCount are sent, maxMs passed, the peer closed
    // or stop() was called. Never a failure of the script.
    ReceiverSession& flood(FloodText make, int maxCount = kFloodMaxMessages, int maxMs = kFloodMaxMs);
    // The peer must close within timeoutMs.
    ReceiverSession& expectClosed(int timeoutMs = kSessionExpectTimeoutMs);

    // Plays the script on the link, then records until the peer closes, the
    // link fails or stop() is called. Runs on the caller's thread.
    void run(SessionLink& link);

    // From the test's thread.
    void openGate();
    void stop();
    bool waitScriptDone(int timeoutMs = 2 * kSessionExpectTimeoutMs);
    // True once `count` messages of the method (any kind) were received.
    bool waitReceived(const std::string& method, size_t count = 1, int timeoutMs = kSessionExpectTimeoutMs);
    bool waitFloodSent(int count, int timeoutMs = kSessionExpectTimeoutMs);
    bool waitEnded(int timeoutMs = kSessionExpectTimeoutMs);
    SessionResult result() const;

private:
    struct Step {
        enum Kind { kExpect, kSend, kAnswer, kPause, kGate, kFlood, kExpectClosed } kind = kExpect;
        std::string method;
        int timeoutMs = 0;
        std::vector<uint8_t> bytes;
        Answer answer;
        FloodText floodText;
        int maxCount = 0;
    };

    ReceiverSession& add(Step step);
    // Reads for at most timeoutMs, records what came and queues it for the
    // expectations. 0, or the link's negative result once it ended.
    int pump(SessionLink& link, int timeoutMs);
    bool runStep(SessionLink& link, const Step& step);
    void fail(const std::string& what);
    template <class F>
    void update(F f);

    std::vector<Step> steps_;
    frame_codec::Decoder decoder_;
    std::deque<SessionMessage> inbox_;  // received, not yet looked at by an expectation
    std::map<std::string, int64_t> lastIds_;  // method -> id of its last match
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int gates_ = 0;
    bool ended_ = false;
    SessionResult result_;
};

// Parses one text the way the session classifies what it receives.
SessionMessage ClassifyMessage(const std::string& text);

// How the endpoint answers the channel handshake.
struct EndpointOptions {
    int32_t result = 0;           // non-zero rejects the connection
    uint16_t resultFlags = 0x8000;  // bit 15 exchange, bit 14 receiver extension
    std::vector<uint8_t> extension;  // sent when resultFlags has bits 15 and 14
    uint16_t extensionFlags = 0;
    uint64_t extensionTimestamp = 0;
    ReceiverTls tls;  // enabled: the TLS server runs before the session
};

struct EndpointObservation {
    bool accepted = false;
    bool gotRecord = false;
    uint32_t tag = 0;
    uint32_t id1 = 0;
    uint32_t id2 = 0;
    uint16_t flags = 0;
    bool checksumOk = false;
    std::vector<uint8_t> clientExtension;  // data of the device's extension
    bool tlsDone = false;
    std::string error;  // first unexpected condition of the handshake or TLS
};

// Serves one command connection on 127.0.0.1 on its own thread: the channel
// handshake (receiver_codec), the TLS server and then the session.
//
// It stands in for a hand-over from TestReceiver, which keeps its TLS
// session to itself; the handshake here is the accepting path only.
class SessionEndpoint {
public:
    explicit SessionEndpoint(const HandshakeSecrets& secrets);
    ~SessionEndpoint();
    SessionEndpoint(const SessionEndpoint&) = delete;
    SessionEndpoint& operator=(const SessionEndpoint&) = delete;

    // Binds an ephemeral port and serves one connection with the session.
    // False when the socket, the TLS context or the thread cannot be set up.
    bool start(ReceiverSession* session, const EndpointOptions& options);
    uint16_t port() const { return port_; }
    // Stops the session and the connection and joins. Safe to call twice.
    void stop();
    EndpointObservation observed() const;

private:
    void run();
    void note(const std::string& what);

    const HandshakeSecrets secrets_;
    EndpointOptions options_;
    ReceiverSession* session_ = nullptr;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;
    void* sslCtx_ = nullptr;  // SSL_CTX*
    std::thread thread_;
    mutable std::mutex mutex_;
    EndpointObservation obs_;
};

}  // namespace kivo_test
