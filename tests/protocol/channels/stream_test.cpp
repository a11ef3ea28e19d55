// Streams with their video and audio channels against the independent test
// receiver on loopback: which channels open, the packets and nonces on the
// wire, the video configuration packets, acknowledged mode in both
// directions, closing under load, audio, keep-alive and channel replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/protocol_settings.h"
#include "protocol/base/vxp_base.h"
#include "protocol/channels/media_channels.h"
#include "protocol/channels/stream.h"
#include "protocol/channels/tcp_client.h"
#include "support/receiver_data.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"
#include "support/wait.h"

namespace {

using kivo_test::AckAction;
using kivo_test::DataCipher;
using kivo_test::DataPacket;
using kivo_test::DataReceiver;
using kivo_test::EndpointScript;
using kivo_test::HandshakeSecrets;
using kivo_test::Hex;
using kivo_test::kTagAudio;
using kivo_test::kTagVideo;
using VXP::InputStream;
using VXP::OutputStream;
using VXP::Stream;
using VXP::StreamConfig;
using VXP::TCPClient;
using VXP::VideoChannel;
using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An upper bound for events that should happen, so a passing test normally returns long before it.
// The connect and handshake limits of the client use the same value.
constexpr int kWaitMs = 3000;       // bound of every wait for an expected event
// SetUp() installs this as the channel's acknowledgement limit, and tests measure against it: a
// send that returns in under 400 ms was released by an answer, one that takes at least 400 ms ran
// into the limit.
constexpr int kAckTimeoutMs = 400;  // shortened acknowledgement wait
constexpr uint32_t kPeerClientId = 0x123456;
constexpr uint32_t kStreamId = 7;
constexpr uint32_t kPeerStreamId = 0x55;
// Handed to Stream::open() and also written into the endpoint script, so both ends must get the
// same value. Video starts at 1000 and audio at 5000, which makes a mix-up of the two channels
// visible in the header nonces.
constexpr uint64_t kVideoSendNonce = 1000;     // the receiver's answer: device sends with it
constexpr uint64_t kAudioSendNonce = 5000;
constexpr uint64_t kVideoReceiveNonce = 0x1122334455667788ull;  // the device's request
constexpr uint64_t kAudioReceiveNonce = 42;

// Fixed secrets, built once per fixture and shared by the settings file and the receiver; the
// handshake needs the same values on both sides.
HandshakeSecrets Secrets() { return kivo_test::PatternSecrets(0x31, 5, 0x5A, 11, "stream-test-salt18"); }

// Byte i is seed + 7 * i modulo 256, so Pattern(4, 0) is 0, 7, 14, 21. Since 7 is odd the sequence
// repeats only after 256 bytes, and two different seeds differ at every position, so shifted or
// exchanged payloads do not compare equal.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + 7 * i);
    return v;
}

// Writes each word as four bytes, lowest first: 1280 is 0x500 and becomes 00 05 00 00. Four words
// make the 16-byte payload of a configuration packet.
std::vector<uint8_t> Le32s(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> v;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(w >> (8 * i)));
    return v;
}

// Each byte is widened before its shift; a plain p[3] << 24 would be a signed int shift and could
// reach the sign bit for values from 0x80 on.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Uses the steady clock, so a change of the system time during a test cannot distort the limits
// checked with it.
long ElapsedMs(Clock::time_point since) {
    return long(std::chrono::duration_cast<Ms>(Clock::now() - since).count());
}

// What the stream reported to its data listeners.
struct Event {
    // Holds the callback's short name, such as "VideoData". Tests look events up by exact string
    // match, so a renamed kind must be changed in the tests as well; fields a callback does not
    // supply keep their defaults.
    std::string kind;
    int status = 0;
    uint64_t t = 0;
    bool keyFrame = false;
    std::vector<uint8_t> data;
    uint32_t serial = 0;
    int codec = 0, width = 0, height = 0;
    // The thread the callback ran on. Tests compare it with their own thread to tell callbacks
    // made inside open() or sendVideo() from those made while receiving.
    std::thread::id thread;
};

// Callbacks may arrive on the test's own thread, a sending thread or a receiving one, so the event
// list is guarded by mutex_. The query methods return copies, which lets a test inspect a result
// while further events are being added.
class Recorder : public Stream::VideoDataListener, public Stream::AudioDataListener {
public:
    void onStreamHandleVideoConnectionFailed(Stream*, int status) override { add(ev("VideoConnectionFailed", status)); }
    void onStreamHandleVideoConfigChanged(Stream*, VXP::_VideoCodec codec, int w, int h) override {
        Event e = ev("VideoConfig");
        e.codec = codec;
        e.width = w;
        e.height = h;
        add(e);
    }
    void onStreamHandleVideoData(Stream*, uint64_t t, bool key, const char* data, int len) override {
        Event e = ev("VideoData");
        e.t = t;
        e.keyFrame = key;
        // Copies the bytes, so the event does not depend on the caller's buffer once the callback
        // has returned.
        e.data.assign(data, data + len);
        add(e);
    }
    void onStreamHandleVideoDataEnded(Stream*) override { add(ev("VideoEnded")); }
    void onStreamHandleVideoDataTimeout(Stream*) override { add(ev("VideoTimeout")); }
    void onStreamHandleVideoDataError(Stream*, int status) override { add(ev("VideoError", status)); }
    void onStreamHandleVideoDataAckReady(Stream*, uint32_t serial) override {
        Event e = ev("AckReady");
        e.serial = serial;
        add(e);
    }
    void onStreamHandleVideoDataAckTimeout(Stream*, uint32_t serial) override {
        Event e = ev("AckTimeout");
        e.serial = serial;
        add(e);
    }
    void onStreamHandleAudioConnectionFailed(Stream*, int status) override { add(ev("AudioConnectionFailed", status)); }
    void onStreamHandleAudioData(Stream*, uint64_t t, const void* data, int len) override {
        Event e = ev("AudioData");
        e.t = t;
        const uint8_t* p = static_cast<const uint8_t*>(data);
        e.data.assign(p, p + len);
        add(e);
    }
    void onStreamHandleAudioDataEnded(Stream*) override { add(ev("AudioEnded")); }
    void onStreamHandleAudioDataTimeout(Stream*) override { add(ev("AudioTimeout")); }
    void onStreamHandleAudioDataError(Stream*, int status) override { add(ev("AudioError", status)); }

    // Here n is the total since the recorder was created, not a number of new events, so events
    // that already arrived satisfy the wait at once. Returns false when the time runs out first.
    bool waitFor(const std::string& kind, size_t n = 1, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, Ms(timeoutMs), [&] { return countLocked(kind) >= n; });
    }
    // Gives the matching events in order of arrival. It does not wait, so call waitFor() first
    // when the events come from another thread.
    std::vector<Event> of(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    size_t count(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(kind);
    }
    // The order across all kinds, which lets a test check in one comparison that nothing extra was
    // reported between the expected events.
    std::vector<std::string> kinds() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.kind);
        return out;
    }
    // Only counts from now on: frames of a flood are not kept.
    std::atomic<bool> countOnly{false};
    // Counts video frames whether or not they are stored, so it keeps rising while countOnly is
    // set. In that mode waitFor("VideoData") sees no new frames, and this counter has to be polled
    // instead.
    std::atomic<size_t> frames{0};

private:
    // Records the calling thread's id, so it has to run inside the callback itself and not later
    // on the thread that evaluates the event.
    static Event ev(const char* kind, int status = 0) {
        Event e;
        e.kind = kind;
        e.status = status;
        e.thread = std::this_thread::get_id();
        return e;
    }
    void add(const Event& e) {
        if (e.kind == "VideoData") ++frames;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!(countOnly && e.kind == "VideoData")) events_.push_back(e);
        }
        // Notifies after the inner block has released the mutex, so a woken waiter can take it
        // straight away. The list was changed under the lock, so a waiter cannot miss the event
        // between its check and its sleep.
        changed_.notify_all();
    }
    // The caller must hold mutex_. waitFor() uses this in its predicate, where count() would try
    // to lock the same non-recursive mutex a second time.
    size_t countLocked(const std::string& kind) const {
        size_t n = 0;
        for (const auto& e : events_) n += e.kind == kind ? 1 : 0;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Stream::open() answers -998 when it gets no listener, so tests that do not care about stream
// errors still have to pass an object like this one.
class NullListener : public Stream::Listener {
public:
    void onStreamError(Stream*, int) override {}
};

// Settings file for the device side, the receiver, and a stream
// configuration with both codecs.
class StreamTest : public ::testing::Test {
protected:
    // secrets_ is declared before receiver_ and is therefore constructed first, which the
    // receiver's initializer relies on. Keep that order of the members.
    StreamTest() : secrets_(Secrets()), receiver_(secrets_) {}

    void SetUp() override {
        ::setenv(VXP::ProtocolSettings::kEnvPath, kivo_test::WriteDeviceSettings(dir_, secrets_).c_str(), 1);
        std::string error;
        // A fatal failure in SetUp() makes the framework skip the test body, but TearDown() still
        // runs, so it has to cope with a receiver that was never started.
        ASSERT_EQ(0, VXP::ProtocolSettings::Reload(&error)) << error;

        // These limits are static members and so apply to the whole process. TearDown() puts them
        // back, otherwise a later test would inherit the shortened values.
        TCPClient::sConnectTimeoutMs = kWaitMs;
        TCPClient::sHandshakeTimeoutMs = kWaitMs;
        TCPClient::sReadWaitMs = 20;
        VideoChannel::sAckTimeoutMs = kAckTimeoutMs;

        // Gives 0xC0, 0xC3, 0xC6 and so on. The largest product is 3 * 31 = 93, which still fits
        // in a byte, so no two key bytes are equal and a reordered key would be noticed.
        for (size_t i = 0; i < key_.size(); ++i) key_[i] = uint8_t(0xC0 ^ (3 * i));
        // Tests adjust config_ before they open a stream. The encryption type must be set before
        // serveBoth() too, because the endpoint scripts take their cipher from this structure at
        // that moment.
        VXP::Reset(&config_);
        config_.type = VXP::eStreamTypeScreen;
        std::strcpy(config_.name, "screen");
        config_.encryptionType = VXP::kEncryptionTypeChaCha20;
        config_.videoCodec = VXP::eVideoCodecH264;
        config_.width = 1920;
        config_.height = 1080;
        config_.audioCodec = VXP::eAudioCodecPCM;
        config_.sampleRate = 48000;
        config_.numOfChannels = 2;
        config_.bitsPerChannel = 16;
        // The device announces the nonces it wants to receive with, and the scripts repeat them as
        // deviceReceiveNonce, so the receiver encrypts with the numbers the device expects.
        config_.videoNonce = kVideoReceiveNonce;
        config_.audioNonce = kAudioReceiveNonce;
        ASSERT_TRUE(receiver_.start());
    }

    void TearDown() override {
        // The streams are locals of the test bodies and are already destroyed here, so the
        // receiver stops after its clients, and the time-outs and settings are reset when no
        // stream uses them any more.
        receiver_.stop();
        VideoChannel::ResetTimeouts();
        TCPClient::ResetTimeouts();
        VXP::ProtocolSettings::Reset();
        ::unsetenv(VXP::ProtocolSettings::kEnvPath);
    }

    DataCipher cipher() const { return DataCipher(config_.encryptionType); }

    // Describes the receiver's side of the video channel: same cipher and key as the stream,
    // nonces named from the device's point of view. The flags go out with the handshake result;
    // kResultFlagVideoAck there is what puts the channel into acknowledged mode.
    EndpointScript videoScript(uint16_t flags = 0) const {
        EndpointScript s;
        s.resultFlags = flags;
        s.cipher = cipher();
        std::copy(key_.begin(), key_.end(), s.key.begin());
        s.deviceSendNonce = kVideoSendNonce;
        s.deviceReceiveNonce = kVideoReceiveNonce;
        return s;
    }
    EndpointScript audioScript() const {
        EndpointScript s;
        s.cipher = cipher();
        std::copy(key_.begin(), key_.end(), s.key.begin());
        s.deviceSendNonce = kAudioSendNonce;
        s.deviceReceiveNonce = kAudioReceiveNonce;
        return s;
    }
    // Must run before a stream with codecs is opened, and again if config_.encryptionType changes,
    // since the scripts are snapshots. The audio endpoint gets no flags; acknowledgement concerns
    // video.
    void serveBoth(uint16_t videoFlags = 0) {
        receiver_.setEndpoint(kTagVideo, videoScript(videoFlags));
        receiver_.setEndpoint(kTagAudio, audioScript());
    }

    // Runs the two steps in their required order and returns the first failure, so a status may
    // come from either. recorder_ serves as both data listeners, which puts video and audio events
    // into one common order.
    int open(Stream& stream) {
        int status = stream.preOpen(kPeerClientId, kStreamId, key_.data(), &config_);
        if (status != 0) return status;
        return stream.open("127.0.0.1", receiver_.port(), kPeerStreamId, kVideoSendNonce,
                           kAudioSendNonce, &listener_, &recorder_, &recorder_);
    }

    // Width and height go along with every frame; the channel compares them with the previous size
    // to decide whether a configuration packet has to go first.
    int sendFrame(Stream& stream, uint64_t t, int width, int height, const std::vector<uint8_t>& data,
                  bool key = false) {
        return stream.sendVideo(t, key, width, height, reinterpret_cast<const char*>(data.data()),
                                int(data.size()), 0);
    }

    // Drops configuration and other packets, so index 0 is the first frame sent and not the
    // configuration in front of it.
    std::vector<DataPacket> videoFrames(int index = -1) {
        std::vector<DataPacket> out;
        for (auto& p : receiver_.packets(kTagVideo, index))
            if (p.c == kivo_test::kDataClassData) out.push_back(p);
        return out;
    }

    kivo_test::TempDir dir_;
    HandshakeSecrets secrets_;
    DataReceiver receiver_;
    std::array<uint8_t, 32> key_{};
    StreamConfig config_{};
    // The streams get raw pointers to the recorder and the listener. As fixture members both
    // outlive the streams created in the test bodies, so a late callback still finds them.
    Recorder recorder_;
    NullListener listener_;
};

// ---------------------------------------------------------------------------
// The receiver's own ciphers, against published vectors: the original
// ChaCha20 (zero key and nonce; and RFC 8439's section 2.4.2 sunscreen text,
// whose 96-bit nonce 00:00:00:00 00:00:00:4a 00:00:00:00 with counter 1 is the
// 64-bit nonce 0x4a000000 from block 1) and Salsa20/20 (Bernstein's
// expansion example and eSTREAM's 256-bit set 1 vector 0).
// ---------------------------------------------------------------------------

TEST(ReceiverCipherTest, MatchesPublishedVectors) {
    uint8_t zeroKey[32] = {};
    // Encrypting zeros yields the bare keystream, because x XOR 0 is x, so the output can be
    // compared with the published keystream directly.
    std::vector<uint8_t> zeros(64, 0), out(64);
    ASSERT_TRUE(kivo_test::data_codec::ChaCha20Xor(zeroKey, 0, zeros.data(), 64, out.data()));
    EXPECT_EQ("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
              "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586",
              Hex(out.data(), 64));

    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.";
    // The cipher starts at block 0 while the published text starts at block 1. The 64 leading zero
    // bytes use up block 0, and the comparison therefore begins at offset 64 of the output.
    std::vector<uint8_t> in(64, 0);
    in.insert(in.end(), text.begin(), text.end());
    std::vector<uint8_t> sun(in.size());
    ASSERT_TRUE(kivo_test::data_codec::ChaCha20Xor(key, 0x4a000000ull, in.data(), in.size(), sun.data()));
    EXPECT_EQ("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
              "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
              "5af90bbf74a35be6b40b8eedf2785e42874d",
              Hex(sun.data() + 64, text.size()));

    // The key bytes are 1 to 16 followed by 201 to 216, and the input bytes 101 to 116. This
    // checks the block function alone, before any XOR with data.
    uint8_t k[32], n[16], block[64];
    for (int i = 0; i < 16; ++i) {
        k[i] = uint8_t(1 + i);
        k[16 + i] = uint8_t(201 + i);
        n[i] = uint8_t(101 + i);
    }
    kivo_test::data_codec::Salsa20Expand32(k, n, block);
    const uint8_t expansion[64] = {69,  37,  68,  39,  41,  15,  107, 193, 255, 139, 122, 6,   170,
                                   233, 217, 98,  89,  144, 182, 106, 21,  51,  200, 65,  239, 49,
                                   222, 34,  215, 114, 40,  126, 104, 197, 7,   225, 197, 153, 31,
                                   2,   102, 78,  76,  176, 84,  245, 246, 184, 177, 160, 133, 130,
                                   6,   72,  149, 119, 192, 195, 132, 236, 234, 103, 246, 74};
    EXPECT_EQ(Hex(expansion, 64), Hex(block, 64));

    // The first key byte is 0x80 and the initializer sets the other 31 to zero. The output buffer
    // is reused, as all 64 bytes are overwritten.
    uint8_t setKey[32] = {0x80};
    kivo_test::data_codec::Salsa20Xor(setKey, 0, zeros.data(), 64, out.data());
    EXPECT_EQ("e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
              "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117",
              Hex(out.data(), 64));
}

// ---------------------------------------------------------------------------
// Identity and state, without channels
// ---------------------------------------------------------------------------

TEST_F(StreamTest, PreOpenChecksIdsAndRefusesASecondCall) {
    // The rows mark both edges of the ranges: peer ids from 1 to 0xFFFFFF, so 0x1000000 fails, and
    // stream ids from 1 to 65535, so 65536 fails. A missing key or configuration gives the same
    // -998 as a bad id.
    struct Case {
        uint32_t peer, stream;
        bool key, config;
        int expect;
    } cases[] = {
        {0, 1, true, true, -998},        {0x1000000, 1, true, true, -998}, {1, 0, true, true, -998},
        {1, 65536, true, true, -998},    {1, 1, false, true, -998},        {1, 1, true, false, -998},
        {0xFFFFFF, 65535, true, true, 0}, {1, 1, true, true, 0},
    };
    for (const Case& c : cases) {
        // Each row needs its own stream, because one successful preOpen() makes the next call on
        // that object fail with -994.
        OutputStream s;
        EXPECT_EQ(c.expect, s.preOpen(c.peer, c.stream, c.key ? key_.data() : nullptr, c.config ? &config_ : nullptr))
            << c.peer << "/" << c.stream;
        if (c.expect == 0) {
            EXPECT_EQ(c.peer, s.peerClientId());
            EXPECT_EQ(c.stream, s.streamId());
            EXPECT_EQ(-994, s.preOpen(c.peer, c.stream, key_.data(), &config_));
        } else {
            // A refused preOpen() leaves the peer id at its unset value, so no half-initialized
            // identity remains.
            EXPECT_EQ(0xFFFFFFFFu, s.peerClientId());
        }
    }
    // A valid listener is passed here, so that -997 can only stem from the missing preOpen(). The
    // following stream is the reverse: prepared, but without a listener, which gives -998.
    OutputStream notPreOpened;
    EXPECT_EQ(-997, notPreOpened.open("127.0.0.1", receiver_.port(), 1, 0, 0, &listener_, nullptr, nullptr));
    OutputStream s;
    ASSERT_EQ(0, s.preOpen(kPeerClientId, kStreamId, key_.data(), &config_));
    EXPECT_EQ(-998, s.open("127.0.0.1", receiver_.port(), 1, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_STREQ("screen", s.streamName());
    EXPECT_EQ(VXP::eStreamTypeScreen, s.type());
}

TEST_F(StreamTest, StateTransitionsFollowTheTable) {
    // Without codecs open() makes no connection, so the state machine can be exercised although no
    // endpoint is set up. The final check of the connection counts confirms it.
    config_.videoCodec = VXP::eVideoCodecNone;
    config_.audioCodec = VXP::eAudioCodecNone;
    using VXP::_StreamState;
    enum Op { kStart, kResume, kStop, kPause, kPreClose, kSetPaused };
    struct Case {
        _StreamState from;
        Op op;
        _StreamState to;
        int result;  // of start/resume
    } cases[] = {
        {VXP::eStreamStateClosed, kStart, VXP::eStreamStateClosed, -998},
        {VXP::eStreamStateClosed, kResume, VXP::eStreamStateClosed, -998},
        {VXP::eStreamStateClosed, kSetPaused, VXP::eStreamStateClosed, 0},
        {VXP::eStreamStateStopped, kStart, VXP::eStreamStatePlaying, 0},
        {VXP::eStreamStateStopped, kResume, VXP::eStreamStatePlaying, 0},
        {VXP::eStreamStateStopped, kPause, VXP::eStreamStateStopped, 0},
        {VXP::eStreamStateStopped, kStop, VXP::eStreamStateStopped, 0},
        {VXP::eStreamStatePaused, kStart, VXP::eStreamStatePlaying, 0},
        {VXP::eStreamStatePaused, kStop, VXP::eStreamStateStopped, 0},
        {VXP::eStreamStatePaused, kPause, VXP::eStreamStatePaused, 0},
        {VXP::eStreamStatePlaying, kStart, VXP::eStreamStatePlaying, 0},
        {VXP::eStreamStatePlaying, kPause, VXP::eStreamStatePaused, 0},
        {VXP::eStreamStatePlaying, kStop, VXP::eStreamStateStopped, 0},
        {VXP::eStreamStatePlaying, kPreClose, VXP::eStreamStateClosed, 0},
        {VXP::eStreamStateStopped, kSetPaused, VXP::eStreamStatePaused, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " op " << c.op);
        InputStream s;
        // A closed stream ignores setStreamState(), as the table's third row shows, so the other
        // starting states have to be reached through open(). That leaves the stream stopped, and
        // from there the state is set directly.
        if (c.from != VXP::eStreamStateClosed) {
            ASSERT_EQ(0, open(s));
            ASSERT_EQ(VXP::eStreamStateStopped, s.streamState());
            s.setStreamState(c.from);
        } else {
            ASSERT_EQ(0, s.preOpen(kPeerClientId, kStreamId, key_.data(), &config_));
        }
        // Stays 0 for the operations that return nothing, which is why their rows expect 0 as
        // well.
        int result = 0;
        switch (c.op) {
            case kStart: result = s.start(); break;
            case kResume: result = s.resume(); break;
            case kStop: s.stop(); break;
            case kPause: s.pause(); break;
            case kPreClose: s.preClose(); break;
            case kSetPaused: s.setStreamState(VXP::eStreamStatePaused); break;
        }
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.to, s.streamState());
    }
    EXPECT_EQ(0, receiver_.connectionCount(kTagVideo) + receiver_.connectionCount(kTagAudio));
}

TEST_F(StreamTest, CloseResetsFieldsAndAllowsANewPreOpen) {
    config_.videoCodec = VXP::eVideoCodecNone;
    config_.audioCodec = VXP::eAudioCodecNone;
    OutputStream s;
    // The defaults hold from construction on, before any preOpen(). Further down, mute state and
    // layout are changed so that close() has something to reset.
    EXPECT_TRUE(s.isMuted());
    EXPECT_EQ(50, s.volume());
    ASSERT_EQ(0, open(s));
    EXPECT_EQ(-994, s.open("127.0.0.1", receiver_.port(), 1, 0, 0, &listener_, nullptr, nullptr));
    s.unmute();
    s.setVolume(80);
    VXP::StreamLayoutRect rect{1, 2, 3, 4};
    s.setStreamLayout(VXP::_StreamLayoutPosition(3), &rect);
    EXPECT_FALSE(s.isMuted());
    EXPECT_EQ(3, s.streamLayoutPosition());
    EXPECT_EQ(3, s.streamLayoutRect().width);
    int source;
    // Only the address matters: it is attached, refused a second time with -994, handed back by
    // detachSource() and then gone. The int is not a real source, so this works as long as neither
    // call looks inside the object.
    auto* src = reinterpret_cast<VXP::Source*>(&source);
    EXPECT_EQ(0, s.attachSource(src));
    EXPECT_EQ(-994, s.attachSource(src));
    EXPECT_EQ(src, s.detachSource());
    EXPECT_EQ(nullptr, s.source());
    s.setUid(nullptr);
    EXPECT_EQ("", s.uid());
    s.setUid("uid-1");
    EXPECT_EQ("uid-1", s.uid());

    s.close();
    EXPECT_EQ(VXP::eStreamStateClosed, s.streamState());
    EXPECT_TRUE(s.isMuted());
    EXPECT_EQ(0, s.streamLayoutPosition());
    EXPECT_EQ(0, s.streamLayoutRect().width);
    EXPECT_EQ(0xFFFFFFFFu, s.peerClientId());
    EXPECT_EQ(kStreamId, s.streamId());  // kept, like key and configuration
    // The helper starts with preOpen(), which would return -994 if close() had left the old
    // identity in place. Success here shows that one object can be used for several sessions in
    // turn.
    EXPECT_EQ(0, open(s));
}

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

TEST_F(StreamTest, OnlyChannelsWithACodecOpen) {
    serveBoth();
    struct Case {
        VXP::_VideoCodec video;
        VXP::_AudioCodec audio;
    } cases[] = {
        {VXP::eVideoCodecH264, VXP::eAudioCodecPCM},
        {VXP::eVideoCodecH264, VXP::eAudioCodecNone},
        {VXP::eVideoCodecNone, VXP::eAudioCodecPCM},
        {VXP::eVideoCodecNone, VXP::eAudioCodecNone},
    };
    // The receiver's counts add up over the four rows, so these totals do too: video goes 1, 2, 2,
    // 2 and audio 1, 1, 2, 2.
    int videos = 0, audios = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "video " << c.video << " audio " << c.audio);
        config_.videoCodec = c.video;
        config_.audioCodec = c.audio;
        OutputStream s;
        ASSERT_EQ(0, open(s));
        EXPECT_EQ(VXP::eStreamStateStopped, s.streamState());
        videos += c.video ? 1 : 0;
        audios += c.audio ? 1 : 0;
        ASSERT_TRUE(receiver_.waitConnections(kTagVideo, videos));
        ASSERT_TRUE(receiver_.waitConnections(kTagAudio, audios));
        // The wait above accepts a count that has been reached; the exact comparison then catches
        // a channel that opened although its codec was none.
        EXPECT_EQ(videos, receiver_.connectionCount(kTagVideo));
        EXPECT_EQ(audios, receiver_.connectionCount(kTagAudio));
        for (uint32_t tag : {kTagVideo, kTagAudio}) {
            if (receiver_.connectionCount(tag) == 0) continue;
            auto info = receiver_.info(tag);
            EXPECT_TRUE(info.checksumOk);
            EXPECT_EQ(kPeerClientId, info.id1);
            EXPECT_EQ(kPeerStreamId, info.id2);
        }
        const std::vector<uint8_t> frame = Pattern(100, 1);
        // Sending on a channel that was not opened gives -997 even though the stream itself is
        // open, so a caller can tell a missing channel from a failed send.
        EXPECT_EQ(c.video ? 0 : -997, sendFrame(s, 1, 640, 480, frame));
        EXPECT_EQ(c.audio ? 0 : -997, s.sendAudio(1, reinterpret_cast<const char*>(frame.data()), 100));
        s.close();
        for (uint32_t tag : {kTagVideo, kTagAudio}) {
            if (receiver_.connectionCount(tag) > 0) {
                // Waits for the old connections to end before the next row opens new ones, so the
                // connections of two rows do not overlap.
                EXPECT_TRUE(receiver_.waitDone(tag));
            }
        }
    }
}

TEST_F(StreamTest, RejectedVideoChannelFailsTheOpenAndClosesTheStream) {
    EndpointScript rejecting = videoScript();
    // The handshake itself works, but the receiver answers with result 5. That number comes back
    // unchanged from open() and in the failure callback.
    rejecting.result = 5;
    receiver_.setEndpoint(kTagVideo, rejecting);
    receiver_.setEndpoint(kTagAudio, audioScript());
    OutputStream s;
    EXPECT_EQ(5, open(s));
    auto failed = recorder_.of("VideoConnectionFailed");
    // No wait is needed: the callback runs inside open() on the calling thread, so it has been
    // recorded by the time open() returns.
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(5, failed[0].status);
    EXPECT_EQ(std::this_thread::get_id(), failed[0].thread);
    EXPECT_EQ(0xFFFFFFFFu, s.peerClientId());
    EXPECT_EQ(VXP::eStreamStateClosed, s.streamState());
    // Video is connected first, and its failure ends the attempt before audio is tried. The peer
    // id is also back at its unset value, as after close().
    EXPECT_EQ(0, receiver_.connectionCount(kTagAudio));
    EXPECT_EQ(-997, sendFrame(s, 1, 8, 8, Pattern(8, 0)));
}

// The configuration packet goes before the first frame and before a frame
// whose size changed; every cipher gives the same clear packets and spends
// two nonces per packet from the receiver's answer on.
class StreamCipherTest : public StreamTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(StreamCipherTest, ConfigurationPacketBeforeFirstFrameAndAfterASizeChange) {
    // Has to come before serveBoth(), which copies the cipher into the scripts. In the other order
    // the two ends would use different ciphers.
    config_.encryptionType = GetParam();
    serveBoth();
    OutputStream s;
    ASSERT_EQ(0, open(s));
    const auto f1 = Pattern(300, 1), f2 = Pattern(200, 2), f3 = Pattern(1000, 3), f4 = Pattern(50, 4);
    // Four frames with three configurations make seven packets: one before the first frame, one
    // when the width alone changes from 1280 to 1920, and one when the height alone changes from
    // 720 to 1080. The second frame keeps its size and gets none.
    ASSERT_EQ(0, sendFrame(s, 100, 1280, 720, f1, true));
    ASSERT_EQ(0, sendFrame(s, 133, 1280, 720, f2));
    ASSERT_EQ(0, sendFrame(s, 166, 1920, 720, f3, true));
    ASSERT_EQ(0, sendFrame(s, 200, 1920, 1080, f4));
    ASSERT_TRUE(receiver_.waitPackets(kTagVideo, 7));
    auto got = receiver_.packets(kTagVideo);
    ASSERT_EQ(7u, got.size());
    struct Want {
        // Class 1 is a configuration and class 0 a frame. Flag 0x01 marks a key frame and is set
        // on every configuration, even the one before the non-key frame at 200. A configuration
        // carries the timestamp of the frame it precedes.
        uint8_t c, f;
        uint64_t t;
        std::vector<uint8_t> payload;
    } want[] = {
        {1, 0x01, 100, Le32s({2, 1280, 720, 0})}, {0, 0x01, 100, f1},
        {0, 0x00, 133, f2},
        {1, 0x01, 166, Le32s({2, 1920, 720, 0})}, {0, 0x01, 166, f3},
        {1, 0x01, 200, Le32s({2, 1920, 1080, 0})}, {0, 0x00, 200, f4},
    };
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].c, got[i].c);
        EXPECT_EQ(want[i].f, got[i].f);
        EXPECT_EQ(want[i].t, got[i].t);
        EXPECT_FALSE(got[i].hasSerial);
        EXPECT_EQ(want[i].payload, got[i].payload);
        // With a start of 1000 the seven headers use 1000, 1002 and so on up to 1012.
        // Configurations and frames share this one sequence, so a packet lost or sent twice would
        // shift all later numbers.
        EXPECT_EQ(kVideoSendNonce + 2 * i, got[i].headerNonce);
    }
    EXPECT_TRUE(receiver_.info(kTagVideo).error.empty()) << receiver_.info(kTagVideo).error;
}

INSTANTIATE_TEST_SUITE_P(Ciphers, StreamCipherTest, ::testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int32_t>& i) {
                             // The framework requires these suffixes to be unique and free of
                             // punctuation, since they become part of the test names.
                             return std::string(i.param == 1 ? "ChaCha20" : i.param == 2 ? "Salsa20" : "None");
                         });

TEST_F(StreamTest, VideoFromTheReceiverReachesTheDataListener) {
    config_.type = VXP::eStreamTypeRemoteView;
    config_.encryptionType = VXP::kEncryptionTypeSalsa20;
    serveBoth();
    InputStream s;
    ASSERT_EQ(0, open(s));
    ASSERT_TRUE(receiver_.waitConnections(kTagVideo, 1));
    const auto frame = Pattern(5000, 9);
    // The fourth word, 77, has no counterpart in the callback, which reports codec, width and
    // height.
    ASSERT_TRUE(receiver_.send(kTagVideo, 1, 0x01, 10, Le32s({2, 800, 600, 77})));
    ASSERT_TRUE(receiver_.send(kTagVideo, 0, 0x01, 10, frame));
    ASSERT_TRUE(receiver_.send(kTagVideo, 1, 0x01, 11, std::vector<uint8_t>(11, 0)));  // too short
    ASSERT_TRUE(receiver_.send(kTagVideo, 3, 0x00, 12, Pattern(4, 0)));  // no such class
    ASSERT_TRUE(receiver_.send(kTagVideo, 4, 0x00, 0, Pattern(16, 0)));  // keep-alive: consumed
    ASSERT_TRUE(receiver_.send(kTagVideo, 255, 0x00, 13, Pattern(1, 0)));
    ASSERT_TRUE(receiver_.send(kTagVideo, 0, 0x00, 14, frame));  // after the end
    // The third error belongs to the last packet sent. Packets are handled in order, so once it
    // has arrived the whole list of events is complete and can be compared exactly.
    ASSERT_TRUE(recorder_.waitFor("VideoError", 3));
    EXPECT_EQ((std::vector<std::string>{"VideoConfig", "VideoData", "VideoError", "VideoError", "VideoEnded",
                                        "VideoError"}),
              recorder_.kinds());
    auto config = recorder_.of("VideoConfig");
    EXPECT_EQ(2, config[0].codec);
    EXPECT_EQ(800, config[0].width);
    EXPECT_EQ(600, config[0].height);
    auto data = recorder_.of("VideoData");
    EXPECT_EQ(10u, data[0].t);
    EXPECT_TRUE(data[0].keyFrame);
    EXPECT_EQ(frame, data[0].data);
    auto errors = recorder_.of("VideoError");
    // Malformed or unknown packets give -998 and leave the channel running, as the end marker
    // behind them is still reported. Data after that marker gives -985 and is not delivered.
    EXPECT_EQ(-998, errors[0].status);
    EXPECT_EQ(-998, errors[1].status);
    EXPECT_EQ(-985, errors[2].status);
    EXPECT_NE(std::this_thread::get_id(), data[0].thread);
    // Not in acknowledged mode, frames are not answered.
    EXPECT_EQ(0u, receiver_.packets(kTagVideo).size());
}

TEST_F(StreamTest, AudioBothWays) {
    config_.encryptionType = VXP::kEncryptionTypeSalsa20;
    serveBoth();
    OutputStream s;
    ASSERT_EQ(0, open(s));
    const auto pcm1 = Pattern(1920, 5), pcm2 = Pattern(64, 6);
    EXPECT_EQ(0, s.sendAudio(1000, reinterpret_cast<const char*>(pcm1.data()), int(pcm1.size())));
    EXPECT_EQ(0, s.sendAudio(1020, reinterpret_cast<const char*>(pcm2.data()), int(pcm2.size())));
    // An empty buffer is refused, and so is the next one, whose payload alone is as large as the
    // whole channel buffer. Neither reaches the wire: the receiver holds exactly the two good
    // packets.
    EXPECT_EQ(-998, s.sendAudio(1040, reinterpret_cast<const char*>(pcm2.data()), 0));
    std::vector<uint8_t> big(VXP::kAudioChannelBufferSize, 1);
    EXPECT_NE(0, s.sendAudio(1040, reinterpret_cast<const char*>(big.data()), int(big.size())));
    ASSERT_TRUE(receiver_.waitPackets(kTagAudio, 2));
    auto got = receiver_.packets(kTagAudio);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0, got[0].c);
    EXPECT_EQ(0x01, got[0].f);
    EXPECT_EQ(1000u, got[0].t);
    EXPECT_EQ(pcm1, got[0].payload);
    EXPECT_EQ(kAudioSendNonce, got[0].headerNonce);
    EXPECT_EQ(pcm2, got[1].payload);
    // Two nonces are spent per audio packet as well, so the second header uses 5002. The count is
    // separate from that of the video channel.
    EXPECT_EQ(kAudioSendNonce + 2, got[1].headerNonce);
    EXPECT_EQ(0u, receiver_.packets(kTagVideo).size());  // audio stays on its own channel

    ASSERT_TRUE(receiver_.send(kTagAudio, 0, 0x01, 77, pcm2));
    ASSERT_TRUE(receiver_.send(kTagAudio, 1, 0x01, 78, pcm2));  // no class of audio
    ASSERT_TRUE(receiver_.send(kTagAudio, 255, 0x00, 79, Pattern(1, 0)));
    ASSERT_TRUE(receiver_.send(kTagAudio, 0, 0x01, 80, pcm2));
    // The second error answers the packet sent after the end marker, the last of the four, so the
    // event list compared next is complete.
    ASSERT_TRUE(recorder_.waitFor("AudioError", 2));
    EXPECT_EQ((std::vector<std::string>{"AudioData", "AudioError", "AudioEnded", "AudioError"}), recorder_.kinds());
    auto data = recorder_.of("AudioData");
    EXPECT_EQ(77u, data[0].t);
    EXPECT_EQ(pcm2, data[0].data);
    auto errors = recorder_.of("AudioError");
    EXPECT_EQ(-998, errors[0].status);
    EXPECT_EQ(-985, errors[1].status);
}

TEST_F(StreamTest, KeepAliveGoesOnBothChannelsAndCloseStopsCallbacks) {
    serveBoth();
    OutputStream s;
    ASSERT_EQ(0, open(s));
    // The two values travel as 64-bit little-endian numbers in a 16-byte payload: the first
    // appears as 08 07 down to 01, and 9 as 09 followed by seven zero bytes. The packet's own
    // timestamp stays 0.
    s.sendKeepAlive(0x0102030405060708ull, 9);
    ASSERT_TRUE(receiver_.waitPackets(kTagVideo, 1));
    ASSERT_TRUE(receiver_.waitPackets(kTagAudio, 1));
    for (uint32_t tag : {kTagVideo, kTagAudio}) {
        auto p = receiver_.packets(tag);
        ASSERT_EQ(1u, p.size());
        EXPECT_EQ(4, p[0].c);
        EXPECT_EQ(0u, p[0].t);
        EXPECT_EQ("0807060504030201" "0900000000000000", Hex(p[0].payload.data(), p[0].payload.size()));
    }
    s.close();
    EXPECT_TRUE(receiver_.waitDone(kTagVideo));
    EXPECT_TRUE(receiver_.waitDone(kTagAudio));
    EXPECT_TRUE(receiver_.info(kTagVideo).peerClosed);
    s.sendKeepAlive(1, 2);  // no channels: nothing, no crash
    // Neither the keep-alives nor the close may reach the data listeners. In particular a local
    // close is not reported as an end or an error.
    EXPECT_TRUE(recorder_.kinds().empty());
}

TEST_F(StreamTest, ResetVideoChannelReconnectsAndSendsTheConfigurationAgain) {
    serveBoth();
    OutputStream s;
    ASSERT_EQ(0, open(s));
    const auto frame = Pattern(64, 3);
    ASSERT_EQ(0, sendFrame(s, 1, 640, 480, frame));
    ASSERT_TRUE(receiver_.waitPackets(kTagVideo, 2));

    // The new channel's handshake is held back: senders get -989 meanwhile.
    EndpointScript slow = videoScript();
    // Holding the result back for 400 ms opens a window in which the new connection exists but is
    // not yet usable. The script has to be replaced before the reset starts, or the handshake
    // could finish first.
    slow.resultDelayMs = 400;
    receiver_.setEndpoint(kTagVideo, slow);
    // Starts at a value that is not success, so a 0 below proves that resetVideoChannel() returned
    // it. The reset needs its own thread because it blocks until the delayed handshake is over.
    std::atomic<int> resetStatus{1};
    std::thread resetter([&] { resetStatus = s.resetVideoChannel(); });
    ASSERT_TRUE(receiver_.waitDone(kTagVideo, kWaitMs, 0));
    int during = 0;
    // The second connection showing up means that the old channel has ended and the new one is
    // waiting for its result, so the send below falls into the 400 ms window.
    auto begin = Clock::now();
    while (receiver_.connectionCount(kTagVideo) < 2 && ElapsedMs(begin) < kWaitMs) std::this_thread::yield();
    during = sendFrame(s, 2, 640, 480, frame);
    resetter.join();
    EXPECT_EQ(-989, during);
    EXPECT_EQ(0, resetStatus.load());
    // The size is still 640 by 480, so the old channel would have sent no configuration. The new
    // one starts without a remembered size and sends it again.
    ASSERT_EQ(0, sendFrame(s, 3, 640, 480, frame));
    ASSERT_TRUE(receiver_.waitPackets(kTagVideo, 2, -1, kWaitMs, 1));
    auto again = receiver_.packets(kTagVideo, 1);
    EXPECT_EQ(1, again[0].c);  // configuration first on the new channel
    EXPECT_EQ(kVideoSendNonce, again[0].headerNonce);
    // The first frame on the new channel is the one stamped 3. The frame refused with -989 was not
    // queued for later, so a caller that needs it must send it again.
    EXPECT_EQ(3u, again[1].t);
}

// ---------------------------------------------------------------------------
// Acknowledged mode, the device sending
// ---------------------------------------------------------------------------

TEST_F(StreamTest, AcknowledgedFramesCarrySerialsAndWaitForTheirAnswer) {
    serveBoth(kivo_test::kResultFlagVideoAck);
    // The plan lists actions for single frames and then a default for the rest. Being empty here,
    // it gives each frame the default action, a prompt answer with the frame's own serial.
    receiver_.setAckPlan(kTagVideo, {}, AckAction{});
    OutputStream s;
    ASSERT_EQ(0, open(s));
    const auto frame = Pattern(700, 8);
    for (int i = 0; i < 3; ++i) {
        auto begin = Clock::now();
        ASSERT_EQ(0, sendFrame(s, 10 + i, 640, 480, frame, i == 0));
        // Returned on the answer, not on the time-out.
        EXPECT_LT(ElapsedMs(begin), kAckTimeoutMs);
    }
    // No wait is needed: each send returned on its answer, so the receiver must already have had
    // the frame.
    auto frames = videoFrames();
    ASSERT_EQ(3u, frames.size());
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(frames[i].hasSerial);
        // Serials start at 1. The block is 16 bytes long, four for the serial and twelve of zeros,
        // and the receiver keeps it apart from the payload.
        EXPECT_EQ(i + 1, frames[i].serial);
        EXPECT_EQ(std::string(24, '0'), Hex(frames[i].serialBlock.data() + 4, 12));
        EXPECT_EQ(frame, frames[i].payload);
        // Bit 0x02 says that a serial block is present and bit 0x01 marks a key frame, so the
        // first frame has 0x03 and the others 0x02.
        EXPECT_EQ(i == 0 ? 0x03 : 0x02, frames[i].f);
    }
    auto acks = recorder_.of("AckReady");
    ASSERT_EQ(3u, acks.size());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, acks[i].serial);
    EXPECT_EQ(0u, recorder_.count("AckTimeout"));

    // start() on a stopped stream goes back to serial 1; on a playing one it
    // changes nothing.
    ASSERT_EQ(0, s.start());
    // Three frames were sent, so the next serial would have been 4. open() had left the stream
    // stopped, hence the first start() resets the count and this frame gets 1; the second start()
    // finds it playing and the next frame gets 2.
    ASSERT_EQ(0, sendFrame(s, 20, 640, 480, frame));
    ASSERT_EQ(0, s.start());
    ASSERT_EQ(0, sendFrame(s, 21, 640, 480, frame));
    frames = videoFrames();
    ASSERT_EQ(5u, frames.size());
    EXPECT_EQ(1u, frames[3].serial);
    EXPECT_EQ(2u, frames[4].serial);
}

TEST_F(StreamTest, AnswerWithAnotherSerialIsTakenAsTheExpectedOne) {
    struct Case {
        // Sending continues from the serial that was answered: 1 + 4 reports 5 and the next frame
        // is 6. In the last row 1 + 0xFFFFFFFE is 0xFFFFFFFF, whose successor would wrap to 0;
        // that value is skipped and counting resumes at 1.
        int64_t delta;    // added to serial 1 by the receiver
        uint32_t acked;   // reported
        uint32_t next;    // serial of the next frame
    } cases[] = {{0, 1, 2}, {4, 5, 6}, {0xFFFFFFFEll, 0xFFFFFFFFu, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta);
        // A receiver of its own for each row keeps the packet list free of earlier rows, so the
        // indexes below can be fixed. It shares the fixture's secrets because the settings file
        // holds just those.
        DataReceiver receiver(secrets_);
        EndpointScript script = videoScript(kivo_test::kResultFlagVideoAck);
        script.ackFrames = true;
        script.ackPlan = {AckAction{true, 0, c.delta}};
        receiver.setEndpoint(kTagVideo, script);
        ASSERT_TRUE(receiver.start());
        config_.audioCodec = VXP::eAudioCodecNone;
        // Declared before the stream and so destroyed after it, which keeps the listener pointers
        // valid until the stream is gone.
        Recorder recorder;
        OutputStream s;
        ASSERT_EQ(0, s.preOpen(kPeerClientId, kStreamId, key_.data(), &config_));
        ASSERT_EQ(0, s.open("127.0.0.1", receiver.port(), kPeerStreamId, kVideoSendNonce, 0, &listener_,
                            &recorder, &recorder));
        const auto frame = Pattern(10, 1);
        auto begin = Clock::now();
        // Returns 0 within the limit in all rows, so an answer ends the wait whatever serial it
        // carries.
        ASSERT_EQ(0, sendFrame(s, 1, 64, 64, frame));
        EXPECT_LT(ElapsedMs(begin), kAckTimeoutMs);
        ASSERT_EQ(0, sendFrame(s, 2, 64, 64, frame));
        auto acks = recorder.of("AckReady");
        ASSERT_EQ(2u, acks.size());
        EXPECT_EQ(c.acked, acks[0].serial);
        EXPECT_EQ(c.next, acks[1].serial);
        auto packets = receiver.packets(kTagVideo);
        ASSERT_EQ(3u, packets.size());  // configuration, two frames
        EXPECT_EQ(1u, packets[1].serial);
        EXPECT_EQ(c.next, packets[2].serial);
        EXPECT_EQ(0u, recorder.count("AckTimeout"));
        s.close();
        receiver.stop();
    }
}

TEST_F(StreamTest, LateAnswerTimesOutThenCountsAndReleasesTheNextWait) {
    serveBoth(kivo_test::kResultFlagVideoAck);
    // Frame 1 is answered after its wait is over; frame 2 never.
    receiver_.setAckPlan(kTagVideo, {AckAction{true, 2 * kAckTimeoutMs, 0}, AckAction{false, 0, 0}},
                         AckAction{});
    OutputStream s;
    ASSERT_EQ(0, open(s));
    const auto frame = Pattern(10, 1);
    auto begin = Clock::now();
    // Returns 0 although no answer came in time: the frame was sent, and the time-out is reported
    // through the callback alone. The answer follows after 800 ms, twice the limit.
    ASSERT_EQ(0, sendFrame(s, 1, 64, 64, frame));
    EXPECT_GE(ElapsedMs(begin), kAckTimeoutMs);
    auto timeouts = recorder_.of("AckTimeout");
    ASSERT_EQ(1u, timeouts.size());
    EXPECT_EQ(1u, timeouts[0].serial);
    EXPECT_EQ(std::this_thread::get_id(), timeouts[0].thread);  // on the sending thread

    // Waiting here matters for the second send, which depends on the late answer having been
    // processed before it begins.
    ASSERT_TRUE(recorder_.waitFor("AckReady"));
    EXPECT_EQ(1u, recorder_.of("AckReady")[0].serial);
    begin = Clock::now();
    ASSERT_EQ(0, sendFrame(s, 2, 64, 64, frame));
    // The late answer's signal was kept: this wait ended at once.
    EXPECT_LT(ElapsedMs(begin), kAckTimeoutMs / 2);
    EXPECT_EQ(1u, recorder_.count("AckTimeout"));
    // The second send did not wait for an answer of its own, so unlike after an acknowledged frame
    // the packet may still be on its way to the receiver.
    ASSERT_TRUE(receiver_.waitPackets(kTagVideo, 2, kivo_test::kDataClassData));
    auto frames = videoFrames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(2u, frames[1].serial);
}

TEST_F(StreamTest, CloseDuringTheAcknowledgementWaitEndsItAtOnce) {
    // A long wait that a broken close would have to sit out.
    VideoChannel::sAckTimeoutMs = 4 * kWaitMs;
    serveBoth(kivo_test::kResultFlagVideoAck);
    receiver_.setAckPlan(kTagVideo, {}, AckAction{false, 0, 0});
    OutputStream s;
    ASSERT_EQ(0, open(s));
    std::atomic<int> sent{1};
    std::atomic<long> sendMs{-1};
    std::thread sender([&] {
        auto begin = Clock::now();
        sent = sendFrame(s, 1, 64, 64, Pattern(10, 1));
        sendMs = ElapsedMs(begin);
    });
    // Once the receiver has the frame, the sending thread has written it and is in its wait or
    // about to enter it. Closing earlier could hit the send before the wait and test something
    // else.
    ASSERT_TRUE(receiver_.waitPackets(kTagVideo, 1, kivo_test::kDataClassData));
    auto begin = Clock::now();
    s.close();
    const long closeMs = ElapsedMs(begin);
    sender.join();
    EXPECT_LT(closeMs, 1000);
    // A send released by close() still counts as done, as the frame had gone out, and no time-out
    // is reported for it. The send after the close gets -997 because the channel is gone.
    EXPECT_EQ(0, sent.load());
    EXPECT_LT(sendMs.load(), 1500);
    EXPECT_EQ(0u, recorder_.count("AckTimeout"));
    EXPECT_EQ(-997, sendFrame(s, 2, 64, 64, Pattern(10, 1)));
}

// ---------------------------------------------------------------------------
// Acknowledged mode, the receiver sending
// ---------------------------------------------------------------------------

TEST_F(StreamTest, ReceivedFramesWithASerialAreStrippedAndAnswered) {
    config_.type = VXP::eStreamTypeVC;
    serveBoth(kivo_test::kResultFlagVideoAck);
    InputStream s;
    ASSERT_EQ(0, open(s));
    ASSERT_TRUE(receiver_.waitConnections(kTagVideo, 1));
    const auto frame = Pattern(3000, 4);
    // The last argument is the serial, and flags 0x03 combine key frame and serial block. The next
    // frame uses serial 1 after 9, which shows that the device answers with what it received and
    // asks for no rising order.
    ASSERT_TRUE(receiver_.send(kTagVideo, 0, 0x03, 555, frame, 9));
    ASSERT_TRUE(receiver_.send(kTagVideo, 0, 0x03, 556, std::vector<uint8_t>(1, 0xAB), 1));
    // Without the block: delivered whole, not answered.
    ASSERT_TRUE(receiver_.send(kTagVideo, 0, 0x01, 557, frame));
    ASSERT_TRUE(recorder_.waitFor("VideoData", 3));
    auto data = recorder_.of("VideoData");
    EXPECT_EQ(frame, data[0].data);
    EXPECT_EQ(555u, data[0].t);
    EXPECT_TRUE(data[0].keyFrame);
    EXPECT_EQ(std::vector<uint8_t>(1, 0xAB), data[1].data);
    EXPECT_EQ(frame, data[2].data);
    ASSERT_TRUE(receiver_.waitPackets(kTagVideo, 2, kivo_test::kDataClassVideoAck));
    auto acks = receiver_.packets(kTagVideo);
    // Three frames were delivered but two answers came back, for the two with a serial block. An
    // answer is class 2 with no flags and repeats the frame's timestamp and serial, the latter
    // again in a 16-byte block with twelve zero bytes.
    ASSERT_EQ(2u, acks.size());
    EXPECT_EQ(2, acks[0].c);
    EXPECT_EQ(0, acks[0].f);
    EXPECT_EQ(555u, acks[0].t);
    ASSERT_EQ(16u, acks[0].payload.size());
    EXPECT_EQ(9u, Le32(acks[0].payload.data()));
    EXPECT_EQ(std::string(24, '0'), Hex(acks[0].payload.data() + 4, 12));
    EXPECT_EQ(556u, acks[1].t);
    EXPECT_EQ(1u, Le32(acks[1].payload.data()));
    EXPECT_EQ(0u, recorder_.count("VideoError"));
}

TEST_F(StreamTest, CloseWhileTheReceiverFloodsAcknowledgedFramesIsQuick) {
    config_.type = VXP::eStreamTypeRemoteView;
    serveBoth(kivo_test::kResultFlagVideoAck);
    InputStream s;
    ASSERT_EQ(0, open(s));
    ASSERT_TRUE(receiver_.waitConnections(kTagVideo, 1));
    // Set before the flood begins, since otherwise each 16 KB frame would be copied into the event
    // list.
    recorder_.countOnly = true;
    ASSERT_TRUE(receiver_.startFlood(kTagVideo, 16 * 1024));
    // Two hundred delivered frames show that receiving and answering are in full swing before
    // close() is called, so the close has to stop a busy channel and not an idle one.
    kivo_test::WaitUntil([&] { return recorder_.frames.load() >= 200u; }, kWaitMs);
    ASSERT_GE(recorder_.frames.load(), 200u);
    auto begin = Clock::now();
    s.close();
    const long closeMs = ElapsedMs(begin);
    EXPECT_LT(closeMs, 2000);
    // Stopped after close() has returned, so that the close is measured against live traffic.
    receiver_.stopFlood();
    // Taken once close() is back. If the count still moved in the next 50 ms, callbacks would be
    // reaching a listener that its owner may already have destroyed.
    const size_t after = recorder_.frames.load();
    std::this_thread::sleep_for(Ms(50));
    EXPECT_EQ(after, recorder_.frames.load());  // nothing after close returned
    auto acks = receiver_.packets(kTagVideo);
    // Asks for fewer than the 200 delivered frames, because the last answers may not have reached
    // the receiver when the connection closed.
    ASSERT_GE(acks.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(2, acks[i].c);
        // The flood numbers its frames with timestamps from 0 and serials from 1, so answer i
        // carries serial i + 1. This shows that no frame was skipped, answered twice or answered
        // out of order.
        ASSERT_EQ(i + 1, Le32(acks[i].payload.data()));
        ASSERT_EQ(uint64_t(i), acks[i].t);
    }
    EXPECT_TRUE(receiver_.waitDone(kTagVideo));
}

}  // namespace
