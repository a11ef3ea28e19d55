// DataChannel over loopback against a receiver written in the test: the
// handshake answer with OpenSSL's AES-256-CFB (test support codec), then data
// packets through the independent ciphers of data_packet_reference.h.
#include "protocol/channels/data_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/protocol_settings.h"
#include "protocol/channels/data_packet_reference.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"

namespace {

using data_ref::Bytes;
using data_ref::Decoded;
using data_ref::Packet;
using data_ref::PeerCipher;
using kivo_test::HandshakeSecrets;
using VXP::ChannelConfig;
using VXP::DataChannel;
using VXP::TCPClient;

constexpr int kPeerTimeoutMs = 5000;    // every wait of the test's receiver
constexpr int kEventTimeoutMs = 5000;   // every wait for a channel callback
constexpr int kPacingMs = 30;           // gap between pieces meant to arrive apart
// Also fixes the limit in the length_beyond_buffer case: a 16-byte header plus the announced 65521
// bytes makes 65537, one more than this buffer holds.
constexpr int kBufferSize = 64 * 1024;

// Peer and SetUp both take their secrets from here, one to answer the handshake and the other to
// write the device's settings. If the two differed, neither side could decipher or checksum the
// other's record.
HandshakeSecrets DeviceSecrets() { return kivo_test::PatternSecrets(0x31, 5, 0x5A, 11, "data-channel-salt!"); }

// Deterministic test bytes, so the expected payload can be rebuilt from length and seed instead of
// being kept. 17 * i alone repeats every 256 bytes; the i >> 9 term adds one per 512-byte block,
// so a block delivered at the wrong place shows. With seed 1, b[0] is 1 and b[512] is 2.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + 17 * i + (i >> 9));
    return b;
}

// Channel and PeerCipher are both keyed from this one function, so a packet that fails to decode
// points to the nonce or the cipher, not the key. The first two bytes are 0xC0 and 0xC7.
data_ref::Key ChannelKey() {
    data_ref::Key k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0xC0 ^ (i * 7));
    return k;
}

// The nonces are named from the device's side: encryptNonce is where the receiver starts decoding
// the device's packets, and decryptNonce is where the receiver starts encoding its own.
ChannelConfig MakeConfig(uint32_t type, uint64_t encryptNonce, uint64_t decryptNonce, int size) {
    ChannelConfig c;
    c.encryptionType = type;
    const data_ref::Key k = ChannelKey();
    std::copy(k.begin(), k.end(), c.key);
    c.encryptNonce = encryptNonce;
    c.decryptNonce = decryptNonce;
    c.bufferSize = size;
    return c;
}

// Hang-up and error count as ready, so that the caller goes on to recv or send and learns the
// outcome at once instead of sitting out the timeout. A timeout or a failed poll gives false.
bool WaitFd(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

// The receiver's side of one data connection.
class Peer {
public:
    // ok turns true only after the device's checksum matched and the whole answer was sent. The
    // ids and tag may already be filled in when ok is still false.
    struct Record {
        bool ok = false;
        uint32_t tag = 0, id1 = 0, id2 = 0;
        uint16_t flags = 0;
    };

    // The socket is already listening when the constructor returns, so a device may connect before
    // serve() reaches its accept: the kernel completes the connection and queues it.
    Peer() : secrets_(DeviceSecrets()) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // sin_port is still zero here, which asks the kernel for a free port; getsockname then
        // writes the chosen one back into the same structure. That keeps tests from clashing over
        // a fixed number.
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "peer cannot listen";
        }
        port_ = ntohs(a.sin_port);
    }
    // Does not wait for a running serve(), which uses this object, so the future from serve() has
    // to be finished before the Peer goes out of scope.
    ~Peer() {
        closeConnection();
        if (listen_ >= 0) ::close(listen_);
    }
    uint16_t port() const { return port_; }

    // Accepts one connection and answers its handshake record.
    std::future<Record> serve(int32_t result = 0, uint16_t flags = 0) {
        // A thread of its own is needed because open() blocks until the answer arrives. With
        // deferred launch the handshake would run only inside get(), after open() had already
        // given up. The get() also makes fd_, set on that thread, visible to the caller, so call
        // it before sendAll or readPackets.
        return std::async(std::launch::async, [this, result, flags] { return handshake(result, flags); });
    }

    // Loops because send may take only part of a large buffer. The time limit applies to each
    // wait, not to the whole transfer.
    bool sendAll(const Bytes& b) {
        size_t done = 0;
        while (done < b.size()) {
            if (!WaitFd(fd_, POLLOUT, kPeerTimeoutMs)) return false;
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole test process.
            const ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

    // Reads until `count` packets from the device have been decoded.
    std::vector<Decoded> readPackets(PeerCipher& cipher, size_t count) {
        // Returns what was decoded so far on timeout, hang-up or error, without failing the test,
        // so callers must check the size before indexing. The cipher has to be the same object
        // across calls on one connection, since it carries the nonce forward.
        std::vector<Decoded> out;
        // One deadline covers the whole call, so a device that trickles bytes cannot extend it
        // with every receive.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
        for (;;) {
            Decoded d;
            // Decoding comes before receiving: an earlier call may have left whole packets in
            // stream_, and waiting for new bytes first could then time out for nothing. Packets
            // beyond count stay there for the next call.
            while (out.size() < count && data_ref::DecodeFromDevice(cipher, stream_, &consumed_, &d))
                out.push_back(d);
            if (out.size() >= count) return out;
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count());
            if (left <= 0 || !WaitFd(fd_, POLLIN, left)) return out;
            uint8_t buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            stream_.insert(stream_.end(), buf, buf + n);
        }
    }

    // Resetting fd_ makes a second call harmless. The destructor calls this again, and closing the
    // old number twice could hit a descriptor that has since been reused.
    void closeConnection() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Reads a 16-byte enciphered record: tag, id1 and id2 of four bytes each, two bytes of flags,
    // then a checksum over the first 14. The answer is 8 bytes: result, flags, and a checksum over
    // the first six. Any failure returns early with ok still false.
    Record handshake(int32_t result, uint16_t flags) {
        Record r;
        if (!WaitFd(listen_, POLLIN, kPeerTimeoutMs)) return r;
        fd_ = ::accept(listen_, nullptr, nullptr);
        if (fd_ < 0) return r;
        // Without TCP_NODELAY the kernel could hold back small writes and merge them, which would
        // spoil the test that sends one packet in separate pieces.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t wire[16], plain[16];
        size_t got = 0;
        // TCP may split the record, so collect until it is complete. Asking for no more than the
        // missing bytes leaves anything that follows in the socket for readPackets.
        while (got < 16) {
            if (!WaitFd(fd_, POLLIN, kPeerTimeoutMs)) return r;
            const ssize_t n = ::recv(fd_, wire + got, 16 - got, 0);
            if (n <= 0) return r;
            got += size_t(n);
        }
        namespace codec = kivo_test::receiver_codec;
        if (!codec::Decipher(secrets_, wire, 16, plain)) return r;
        r.tag = data_ref::Get32(plain);
        r.id1 = data_ref::Get32(plain + 4);
        r.id2 = data_ref::Get32(plain + 8);
        r.flags = data_ref::Get16(plain + 12);
        // A wrong checksum gets no answer at all, so the test sees a failed peer handshake rather
        // than a result code.
        if (data_ref::Get16(plain + 14) != codec::SaltedChecksum(secrets_, plain, 14)) return r;
        uint8_t answer[8];
        data_ref::Put32(answer, uint32_t(result));
        // The flags go out low byte first: 0x8000 becomes 0x00, 0x80.
        answer[4] = uint8_t(flags);
        answer[5] = uint8_t(flags >> 8);
        const uint16_t sum = codec::SaltedChecksum(secrets_, answer, 6);
        answer[6] = uint8_t(sum);
        answer[7] = uint8_t(sum >> 8);
        uint8_t enciphered[8];
        if (!codec::Encipher(secrets_, answer, 8, enciphered)) return r;
        r.ok = sendAll(Bytes(enciphered, enciphered + 8));
        return r;
    }

    const HandshakeSecrets secrets_;
    int listen_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Holds the bytes received after the handshake, and consumed_ is the decoder's position in
    // them. Both outlive a single readPackets call, so a packet cut off at the end of one receive
    // can be completed by the next.
    Bytes stream_;
    size_t consumed_ = 0;
};

// Owns a copy of the payload, made inside the callback, so tests can compare it long after the
// callback has returned.
struct Delivered {
    uint8_t C, F;
    uint64_t T;
    Bytes data;
};

// Every callback, in order, as text; delivered packets and the thread of
// each error kept apart.
class Recorder : public DataChannel::Listener {
public:
    void onDataChannelHandshakeFailed(DataChannel*, int s) override { add("HandshakeFailed(" + std::to_string(s) + ")"); }
    // Reads the flags inside the callback itself, which proves they are available at that moment
    // and not merely once open() has returned.
    void onDataChannelHandshakeDone(DataChannel* ch) override {
        std::lock_guard<std::mutex> lock(mutex_);
        flagsAtHandshake = ch->getResultPacketFlags();
        events.push_back("HandshakeDone");
        changed_.notify_all();
    }
    void onDataChannelConnectionFailed(DataChannel*, int s) override { add("ConnectionFailed(" + std::to_string(s) + ")"); }
    void onDataChannelConnected(DataChannel*) override { add("Connected"); }
    void onDataChannelDisconnected(DataChannel*) override { add("Disconnected"); }
    void onDataChannelDataReady(DataChannel* ch, uint8_t C, uint8_t F, uint64_t T, const char* data, int len) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            packets.push_back({C, F, T, Bytes(data, data + len)});
            changed_.notify_all();
        }
        // Runs after mutex_ has been released. The hook may block or call send(), and a failing
        // send reports through onDataChannelError on the same thread, which takes mutex_ again and
        // would deadlock if it were still held.
        if (onData) onData(ch, T);
    }
    void onDataChannelReadTimeout(DataChannel*) override { add("ReadTimeout"); }
    // Errors are kept out of events, so tests can compare the event list exactly. Status and
    // thread id are appended under one lock, so equal indexes in the two lists belong to the same
    // error.
    void onDataChannelError(DataChannel*, int s) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors.push_back(s);
        errorThreads.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }

    // The predicate runs with mutex_ held. It must read the public fields directly; calling
    // eventList(), packetList() or errorList() from it would lock the same mutex twice. The result
    // is false if the condition still does not hold at the timeout.
    bool waitFor(const std::function<bool()>& done, int timeoutMs = kEventTimeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    }
    // Returns a copy taken under the lock, so a comparison cannot race with a callback still
    // appending.
    std::vector<std::string> eventList() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events;
    }
    std::vector<Delivered> packetList() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets;
    }
    std::vector<int> errorList() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors;
    }

    // Read without the lock, so it has to be set before open() starts the receive thread.
    std::function<void(DataChannel*, uint64_t)> onData;  // on the receive thread
    // These fields are public for the waitFor predicates, which already hold the lock. Elsewhere,
    // prefer the list functions while callbacks can still arrive.
    std::vector<std::string> events;
    std::vector<Delivered> packets;
    std::vector<int> errors;
    std::vector<std::thread::id> errorThreads;
    uint16_t flagsAtHandshake = 0;

private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events.push_back(e);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
};

class DataChannelTest : public ::testing::Test {
protected:
    // The settings file is written and its path put in the environment before Reload, which has to
    // find it there. The time limits are static members shared by the whole process, so TearDown
    // must put them back or they would leak into later tests.
    void SetUp() override {
        const HandshakeSecrets s = DeviceSecrets();
        ::setenv(VXP::ProtocolSettings::kEnvPath, kivo_test::WriteDeviceSettings(dir_, s).c_str(), 1);
        std::string error;
        ASSERT_EQ(0, VXP::ProtocolSettings::Reload(&error)) << error;
        TCPClient::sConnectTimeoutMs = 2000;
        TCPClient::sHandshakeTimeoutMs = 2000;
        TCPClient::sReadWaitMs = 20;
        TCPClient::sReadTimeoutReportMs = 60000;  // out of the way unless a test wants it
    }
    void TearDown() override {
        TCPClient::ResetTimeouts();
        // The send limit belongs to DataChannel rather than TCPClient, so it is restored on its
        // own; FailedSendBreaksTheChannelUntilReopened lowers it.
        DataChannel::sSendTimeoutMs = DataChannel::kDefaultSendTimeoutMs;
        VXP::ProtocolSettings::Reset();
        ::unsetenv(VXP::ProtocolSettings::kEnvPath);
    }

    // Opens `channel` against `peer`; the peer has answered the handshake.
    ::testing::AssertionResult openOn(DataChannel& channel, Peer& peer, Recorder& rec, const ChannelConfig& config,
                                      uint32_t clientId = 3, uint32_t streamId = 4, uint16_t flags = 0,
                                      Peer::Record* record = nullptr) {
        // The peer must be serving before open() is called, because open() returns only when the
        // handshake is answered or has failed.
        auto served = peer.serve(0, flags);
        const int rc = channel.open(&rec, "127.0.0.1", peer.port(), clientId, streamId, &config);
        // Collected before rc is looked at, so the peer's thread has ended on every path and the
        // caller gets the record even when open() failed.
        const Peer::Record r = served.get();
        if (record != nullptr) *record = r;
        if (rc != 0) return ::testing::AssertionFailure() << "open: " << rc;
        if (!r.ok) return ::testing::AssertionFailure() << "peer handshake failed";
        return ::testing::AssertionSuccess();
    }

    kivo_test::TempDir dir_;
};

// Each call spoils exactly one argument and leaves the others usable, so a refusal can be traced
// to that argument.
TEST_F(DataChannelTest, OpenRefusesBadArgumentsWithoutCallbacks) {
    Recorder rec;
    DataChannel ch;
    const ChannelConfig cfg = MakeConfig(1, 0, 0, kBufferSize);
    EXPECT_EQ(VXP::eErrorCodeInvalid, ch.open(nullptr, "127.0.0.1", 1, 0, 0, &cfg));
    EXPECT_EQ(VXP::eErrorCodeInvalid, ch.open(&rec, nullptr, 1, 0, 0, &cfg));
    EXPECT_EQ(VXP::eErrorCodeInvalid, ch.open(&rec, "", 1, 0, 0, &cfg));
    EXPECT_EQ(VXP::eErrorCodeInvalid, ch.open(&rec, "127.0.0.1", 0, 0, 0, &cfg));
    EXPECT_EQ(VXP::eErrorCodeInvalid, ch.open(&rec, "127.0.0.1", 1, 0, 0, nullptr));
    EXPECT_TRUE(rec.eventList().empty());
    const char byte = 0;
    // Sending on a channel that is not open must give a status of its own, and close() must return
    // even when nothing was opened, also twice in a row.
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, ch.send(0, 0, 0, &byte, 1, 0));
    ch.close();
    ch.close();
}

// Only ConnectionFailed is expected, without HandshakeFailed or Disconnected, because no
// connection was begun. The peer listens but does not serve, so a channel that did connect would
// end in a different event list.
TEST_F(DataChannelTest, TypeWithoutTagFailsBeforeConnecting) {
    Recorder rec;
    DataChannel ch(static_cast<VXP::_ChannelType>(5));
    Peer peer;
    const ChannelConfig cfg = MakeConfig(1, 0, 0, kBufferSize);
    EXPECT_EQ(VXP::eErrorCodeNotSupported, ch.open(&rec, "127.0.0.1", peer.port(), 0, 0, &cfg));
    EXPECT_EQ(std::vector<std::string>{"ConnectionFailed(-995)"}, rec.eventList());
}

TEST_F(DataChannelTest, BufferTooSmallFailsTheOpen) {
    Recorder rec;
    DataChannel ch;
    Peer peer;
    // 16 bytes is the size of a packet header alone, which leaves no room for any payload.
    const ChannelConfig cfg = MakeConfig(1, 0, 0, 16);
    EXPECT_EQ(VXP::eErrorCodeInvalid, ch.open(&rec, "127.0.0.1", peer.port(), 0, 0, &cfg));
    EXPECT_EQ(std::vector<std::string>{"ConnectionFailed(-998)"}, rec.eventList());
}

// A failed connect or handshake: HandshakeFailed, ConnectionFailed,
// Disconnected, and the channel is closed again.
TEST_F(DataChannelTest, FailedConnectOrHandshakeReportsInOrder) {
    const ChannelConfig cfg = MakeConfig(1, 0, 0, kBufferSize);
    {
        SCOPED_TRACE("rejected");
        Recorder rec;
        DataChannel ch;
        Peer peer;
        // The peer completes a valid handshake but puts 5 in the result field. That number must
        // come through unchanged, both as the return value of open() and in the two failure
        // callbacks.
        auto served = peer.serve(5);
        EXPECT_EQ(5, ch.open(&rec, "127.0.0.1", peer.port(), 1, 2, &cfg));
        served.get();
        EXPECT_EQ((std::vector<std::string>{"HandshakeFailed(5)", "ConnectionFailed(5)", "Disconnected"}),
                  rec.eventList());
        // Closed again: a new open is allowed.
        Peer second;
        // A separate recorder keeps the events of the reopened channel apart from those of the
        // rejected attempt.
        Recorder rec2;
        EXPECT_TRUE(openOn(ch, second, rec2, cfg));
        ch.close();
    }
    {
        SCOPED_TRACE("refused");
        uint16_t unused;
        {
            // Takes a port the kernel just handed out and closes its listener at the end of the
            // block, so connecting to that number should be refused.
            Peer gone;
            unused = gone.port();
        }
        Recorder rec;
        DataChannel ch;
        const int rc = ch.open(&rec, "127.0.0.1", unused, 1, 2, &cfg);
        // The exact code is left open; what matters is that it is negative and that both failure
        // callbacks carry the same number open() returned.
        EXPECT_LT(rc, 0);
        const std::string s = std::to_string(rc);
        EXPECT_EQ((std::vector<std::string>{"HandshakeFailed(" + s + ")", "ConnectionFailed(" + s + ")", "Disconnected"}),
                  rec.eventList());
    }
}

struct TagCase {
    const char* name;
    VXP::_ChannelType type;
    uint32_t tag;
    uint32_t id1, id2;
};

// Makes GoogleTest print the case name in failure messages instead of the raw bytes of the
// structure.
void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class DataChannelTagTest : public DataChannelTest, public ::testing::WithParamInterface<TagCase> {};

// The handshake names the channel's kind with its tag and carries the two
// ids given to open (not the Channel's stored ids), with flags 0; the
// result flags are readable from HandshakeDone on.
TEST_P(DataChannelTagTest, HandshakeCarriesTagAndIds) {
    const TagCase& c = GetParam();
    Recorder rec;
    DataChannel ch(c.type);
    // Deliberately different from the id passed to open(). If the channel sent its stored id, the
    // record would show 77, and if open() overwrote the stored one, the check of clientId() below
    // would fail.
    ch.setClientId(77);
    Peer peer;
    Peer::Record r;
    // 0x8000 has only its top bit set, so flags read with the bytes swapped would come out as
    // 0x0080 and fail the check below.
    ASSERT_TRUE(openOn(ch, peer, rec, MakeConfig(1, 0, 0, kBufferSize), c.id1, c.id2, 0x8000, &r));
    EXPECT_EQ(c.tag, r.tag);
    EXPECT_EQ(c.id1, r.id1);
    EXPECT_EQ(c.id2, r.id2);
    EXPECT_EQ(0, r.flags);
    EXPECT_EQ(0x8000, rec.flagsAtHandshake);
    EXPECT_EQ(77u, ch.clientId());
    EXPECT_EQ(0xFFFFFFFFu, ch.streamId());
    EXPECT_EQ(0xFFFFFFFFu, ch.sessionId());
    EXPECT_EQ(c.type, ch.type());
    EXPECT_EQ((std::vector<std::string>{"HandshakeDone", "Connected"}), rec.eventList());
    const ChannelConfig cfg = MakeConfig(1, 0, 0, kBufferSize);
    // A second open() on an open channel must be refused without any callback; the final event
    // list shows that only Disconnected was added after it.
    EXPECT_EQ(VXP::eErrorCodeBusy, ch.open(&rec, "127.0.0.1", peer.port(), 1, 1, &cfg));
    ch.close();
    EXPECT_EQ((std::vector<std::string>{"HandshakeDone", "Connected", "Disconnected"}), rec.eventList());
    EXPECT_EQ(0, ch.getResultPacketFlags());
}

// The last two ids sit at the top of the unsigned 32-bit range, so a narrowing or a special case
// for such values on the way to the wire would show.
const TagCase kTags[] = {
    {"data", VXP::eChannelTypeData, 0x44415441u, 1, 2},
    {"video", VXP::eChannelTypeVideo, 0x5649454Fu, 3, 12},
    {"audio", VXP::eChannelTypeAudio, 0x4155494Fu, 3, 13},
    {"hid", VXP::eChannelTypeHID, 0x48494420u, 3, 0xFFFFFFFFu},
    {"media", VXP::eChannelTypeMedia, 0x4D454941u, 3, 0xFFFFFFFEu},
};

// The generated names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, DataChannelTagTest, ::testing::ValuesIn(kTags),
                         [](const ::testing::TestParamInfo<TagCase>& i) { return std::string(i.param.name); });

struct CipherCase {
    const char* name;
    uint32_t configured;
    uint32_t peer;  // what the receiver must use
};

void PrintTo(const CipherCase& c, std::ostream* os) { *os << c.name; }

class DataChannelExchangeTest : public DataChannelTest, public ::testing::WithParamInterface<CipherCase> {};

constexpr uint64_t kEncryptNonce = 0xFEDCBA9876543210ull;
// Chosen to cross the 32-bit boundary early. Each packet uses two nonces, so the first takes
// 0xFFFFFFFE and 0xFFFFFFFF and the second starts at 0x100000000; a counter kept in 32 bits would
// fall back to 0 and break decoding there.
constexpr uint64_t kDecryptNonce = 0x00000000FFFFFFFEull;

// Both directions through the real connection: the device's packets decode
// with the receiver's own ciphers from the configured nonce on; of the
// receiver's packets the internal classes are swallowed, end of data is
// delivered, fragments and coalesced packets come out whole and in order.
TEST_P(DataChannelExchangeTest, PacketsTravelBothWays) {
    const CipherCase& c = GetParam();
    Recorder rec;
    DataChannel ch;
    Peer peer;
    ASSERT_TRUE(openOn(ch, peer, rec, MakeConfig(c.configured, kEncryptNonce, kDecryptNonce, kBufferSize)));

    // Device to receiver.
    const Bytes frame = Pattern(5000, 1);
    ASSERT_EQ(0, ch.send(0, 0x01, 1234, reinterpret_cast<const char*>(frame.data()), int(frame.size()), 0));
    ASSERT_EQ(0, ch.sendKeepAlive(0x0102030405060708ull, 0x1112131415161718ull));
    const Bytes video = Pattern(300, 2);
    ASSERT_EQ(0, ch.send(0, 0x03, 99, reinterpret_cast<const char*>(video.data()), int(video.size()), 7));
    // One cipher decodes all three packets in turn. Its nonce moves on with each, so a packet
    // skipped or reordered by the device would spoil the ones after it.
    PeerCipher fromDevice;
    fromDevice.type = c.peer;
    fromDevice.key = ChannelKey();
    fromDevice.nonce = kEncryptNonce;
    const std::vector<Decoded> got = peer.readPackets(fromDevice, 3);
    ASSERT_EQ(3u, got.size());
    for (const Decoded& d : got) EXPECT_TRUE(d.checksumOk);
    EXPECT_EQ(frame, got[0].payload);
    EXPECT_EQ(1234u, got[0].T);
    EXPECT_EQ(4, got[1].C);
    EXPECT_EQ(0, got[1].F);
    EXPECT_EQ(0u, got[1].T);
    ASSERT_EQ(16u, got[1].payload.size());
    EXPECT_EQ(0x0102030405060708ull, data_ref::Get64(got[1].payload.data()));
    EXPECT_EQ(0x1112131415161718ull, data_ref::Get64(got[1].payload.data() + 8));
    // The 7 given as the last argument of send() comes back as the packet's serial, separate from
    // the payload.
    EXPECT_EQ(7u, got[2].serial);
    EXPECT_EQ(video, got[2].payload);
    // Three packets at two nonces each. The unenciphered cases are held to the same count.
    EXPECT_EQ(kEncryptNonce + 6, fromDevice.nonce);

    // Receiver to device.
    PeerCipher toDevice;
    toDevice.type = c.peer;
    toDevice.key = ChannelKey();
    toDevice.nonce = kDecryptNonce;
    // Every call advances toDevice's nonce, so packets must be sent in the order in which they are
    // encoded.
    auto enc = [&toDevice](const Packet& p) { return data_ref::EncodeFromReceiver(toDevice, p); };
    ASSERT_TRUE(peer.sendAll(enc({0, 0x01, 10, Pattern(100, 3)})));
    ASSERT_TRUE(peer.sendAll(enc({4, 0, 0, Pattern(16, 4)})));  // keep-alive
    ASSERT_TRUE(peer.sendAll(enc({6, 0, 0, Pattern(8, 5)})));   // another internal class
    ASSERT_TRUE(peer.sendAll(enc({0, 0x03, 11, Pattern(64, 6), 21})));
    // 10 bytes, then the rest of the header and half the payload, then the rest.
    const Bytes split = enc({0, 0x01, 12, Pattern(2000, 7)});
    // The 2016 bytes go out as 10, 1006 and 1000. The first cut falls inside the header and the
    // second inside the payload, so the channel has to resume from both states.
    ASSERT_TRUE(peer.sendAll(Bytes(split.begin(), split.begin() + 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(kPacingMs));
    ASSERT_TRUE(peer.sendAll(Bytes(split.begin() + 10, split.begin() + 16 + 1000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(kPacingMs));
    ASSERT_TRUE(peer.sendAll(Bytes(split.begin() + 16 + 1000, split.end())));
    // Two packets in one write.
    Bytes two = enc({2, 0, 13, Pattern(16, 8)});
    const Bytes more = enc({255, 0, 0, Pattern(1, 9)});
    two.insert(two.end(), more.begin(), more.end());
    ASSERT_TRUE(peer.sendAll(two));

    // Seven packets were sent and five are expected. Delivery is in order, so once the last has
    // arrived, the two internal ones before it were dropped and are not merely late. They still
    // used up nonces, or the packets behind them would not decode.
    ASSERT_TRUE(rec.waitFor([&rec] { return rec.packets.size() >= 5; }));
    const std::vector<Delivered> in = rec.packetList();
    ASSERT_EQ(5u, in.size());
    EXPECT_EQ(10u, in[0].T);
    EXPECT_EQ(Pattern(100, 3), in[0].data);
    EXPECT_EQ(11u, in[1].T);
    EXPECT_EQ(0x03, in[1].F);
    // For this packet the delivered data keeps 16 bytes in front of the 64-byte payload, with the
    // serial in the first four. The first packet, sent with 0x01 instead of 0x03, arrives as bare
    // payload.
    ASSERT_EQ(16u + 64, in[1].data.size());
    EXPECT_EQ(21u, data_ref::Get32(in[1].data.data()));
    EXPECT_EQ(Pattern(64, 6), Bytes(in[1].data.begin() + 16, in[1].data.end()));
    EXPECT_EQ(Pattern(2000, 7), in[2].data);
    EXPECT_EQ(2, in[3].C);
    EXPECT_EQ(255, in[4].C);
    EXPECT_EQ(Pattern(1, 9), in[4].data);
    EXPECT_TRUE(rec.errorList().empty());

    ch.close();
    EXPECT_EQ((std::vector<std::string>{"HandshakeDone", "Connected", "Disconnected"}), rec.eventList());
}

// configured is what the device is told and peer is what must then decode its packets; the type 9
// row pins that an unrecognised value behaves like 0.
const CipherCase kCiphers[] = {
    {"chacha20", 1, data_ref::kChaCha20},
    {"salsa20", 2, data_ref::kSalsa20},
    {"none", 0, data_ref::kNone},
    {"unknown_type_is_clear", 9, data_ref::kNone},
};

INSTANTIATE_TEST_SUITE_P(Ciphers, DataChannelExchangeTest, ::testing::ValuesIn(kCiphers),
                         [](const ::testing::TestParamInfo<CipherCase>& i) { return std::string(i.param.name); });

// The input is a function rather than fixed bytes because it has to be enciphered with the key and
// nonce of the running test.
struct BadInputCase {
    const char* name;
    std::function<Bytes(PeerCipher&)> bytes;
    int status;
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class DataChannelBadInputTest : public DataChannelTest, public ::testing::WithParamInterface<BadInputCase> {};

// Bad data ends the connection's receive thread and is reported once; what
// follows is not delivered. Closing stays the owner's call.
TEST_P(DataChannelBadInputTest, EndsTheConnection) {
    const BadInputCase& c = GetParam();
    Recorder rec;
    DataChannel ch;
    Peer peer;
    ASSERT_TRUE(openOn(ch, peer, rec, MakeConfig(1, 1, 2, kBufferSize)));
    PeerCipher toDevice;
    toDevice.type = data_ref::kChaCha20;
    toDevice.key = ChannelKey();
    // Must equal the decrypt nonce given to MakeConfig above. Otherwise valid packets would be
    // rejected too and the test would pass for the wrong reason.
    toDevice.nonce = 2;
    ASSERT_TRUE(peer.sendAll(c.bytes(toDevice)));
    ASSERT_TRUE(rec.waitFor([&rec] { return !rec.errors.empty(); }));
    EXPECT_EQ(std::vector<int>{c.status}, rec.errorList());
    EXPECT_TRUE(rec.packetList().empty());
    ch.close();
    EXPECT_EQ((std::vector<std::string>{"HandshakeDone", "Connected", "Disconnected"}), rec.eventList());
    // Checked again after close(), which must not report the same failure a second time.
    EXPECT_EQ(std::vector<int>{c.status}, rec.errorList());
}

// The first case flips one bit in the header and appends an intact packet, which would be
// delivered if the channel carried on. The second announces kBufferSize - 15 bytes but sends none,
// so a channel that waited for the payload would report nothing and the test would time out.
const BadInputCase kBadInputs[] = {
    {"corrupted_header",
     [](PeerCipher& c) {
         Bytes b = data_ref::EncodeFromReceiver(c, {0, 0x01, 1, Pattern(50, 1)});
         b[3] ^= 0x01;
         const Bytes next = data_ref::EncodeFromReceiver(c, {0, 0x01, 2, Pattern(50, 2)});
         b.insert(b.end(), next.begin(), next.end());
         return b;
     },
     VXP::eErrorCodeInvalid},
    {"length_beyond_buffer",
     [](PeerCipher& c) {
         // The header alone must be refused: the payload it announces could
         // never fit the connection's buffer.
         return data_ref::EncodeFromReceiver(c, {0, 0x01, 1, {}}, kBufferSize - 15);
     },
     VXP::eErrorCodeInvalid},
};

INSTANTIATE_TEST_SUITE_P(Receiver, DataChannelBadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInputCase>& i) { return std::string(i.param.name); });

TEST_F(DataChannelTest, PeerCloseIsReportedAsEndOfStream) {
    Recorder rec;
    DataChannel ch;
    Peer peer;
    ASSERT_TRUE(openOn(ch, peer, rec, MakeConfig(2, 0, 0, kBufferSize)));
    // The handshake has already read the device's whole record, so this close ends the stream in
    // the orderly way; closing with unread bytes could make the kernel send a reset instead.
    peer.closeConnection();
    ASSERT_TRUE(rec.waitFor([&rec] { return !rec.errors.empty(); }));
    EXPECT_EQ(std::vector<int>{VXP::eErrorCodeEof}, rec.errorList());
}

TEST_F(DataChannelTest, SilentConnectionReportsReadTimeoutAndStaysUp) {
    // Lowered before open() so that the receive thread works with the short interval from the
    // start.
    TCPClient::sReadTimeoutReportMs = 100;
    Recorder rec;
    DataChannel ch;
    Peer peer;
    ASSERT_TRUE(openOn(ch, peer, rec, MakeConfig(1, 5, 6, kBufferSize)));
    ASSERT_TRUE(rec.waitFor([&rec] {
        // Waiting for two reports shows that the timeout repeats during silence and does not stop
        // the receive thread after the first.
        return std::count(rec.events.begin(), rec.events.end(), std::string("ReadTimeout")) >= 2;
    }));
    PeerCipher toDevice;
    toDevice.type = data_ref::kChaCha20;
    toDevice.key = ChannelKey();
    toDevice.nonce = 6;
    ASSERT_TRUE(peer.sendAll(data_ref::EncodeFromReceiver(toDevice, {0, 0x01, 3, Pattern(10, 1)})));
    ASSERT_TRUE(rec.waitFor([&rec] { return rec.packets.size() == 1; }));
    EXPECT_TRUE(rec.errorList().empty());
}

// A send that fails once its packet is enciphered leaves the receiver one
// nonce pair behind, so the channel reports it through its error callback
// (on the sending thread) and refuses every later send until it is closed.
// A reopen starts the nonces again from the new configuration.
TEST_F(DataChannelTest, FailedSendBreaksTheChannelUntilReopened) {
    DataChannel::sSendTimeoutMs = 100;
    constexpr int kBig = 1 << 20;
    Recorder rec;
    DataChannel ch;
    {
        Peer stalled;  // never reads after the handshake
        ASSERT_TRUE(openOn(ch, stalled, rec, MakeConfig(1, 0, 0, kBig)));
        // The largest payload that fits: with the 16-byte header it fills the 1 MiB buffer
        // exactly.
        const Bytes frame(kBig - 16, 0x42);
        int status = 0;
        // The socket buffers absorb the first frames, so the failing one is not known in advance.
        // 200 frames, close to 200 MiB, is the upper bound before the test gives up.
        for (int i = 0; i < 200 && status == 0; ++i)
            status = ch.send(0, 0x01, uint64_t(i), reinterpret_cast<const char*>(frame.data()), int(frame.size()), 0);
        ASSERT_LT(status, 0) << "the socket buffers never filled";
        ASSERT_EQ(std::vector<int>{status}, rec.errorList());
        EXPECT_EQ(std::this_thread::get_id(), rec.errorThreads[0]);
        const char byte = 1;
        EXPECT_EQ(VXP::eErrorCodeFault, ch.send(0, 0x01, 0, &byte, 1, 0));
        EXPECT_EQ(VXP::eErrorCodeFault, ch.sendKeepAlive(1, 2));
        // The two refused sends return Fault without adding another error callback.
        EXPECT_EQ(1u, rec.errorList().size());
        ch.close();
    }
    Peer fresh;
    Recorder rec2;
    ASSERT_TRUE(openOn(ch, fresh, rec2, MakeConfig(1, 500, 0, kBig)));
    ASSERT_EQ(0, ch.sendKeepAlive(3, 4));
    PeerCipher fromDevice;
    fromDevice.type = data_ref::kChaCha20;
    fromDevice.key = ChannelKey();
    // 500 differs from both the first configuration's nonce and anything the old connection could
    // have counted up to with so few sends, so decoding succeeds only if the reopen took the new
    // value.
    fromDevice.nonce = 500;
    const std::vector<Decoded> got = fresh.readPackets(fromDevice, 1);
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(got[0].checksumOk);
    EXPECT_EQ(3u, data_ref::Get64(got[0].payload.data()));
    ch.close();
}

// close() while the receive thread is about to send an acknowledgement: the
// close must wait for that send, not deadlock on it, and the ack reaches the
// receiver before the connection goes.
TEST_F(DataChannelTest, CloseWaitsForAnAcknowledgementFromTheReceiveThread) {
    Recorder rec;
    DataChannel ch;
    Peer peer;
    std::promise<void> inCallback;
    std::promise<void> closing;
    std::shared_future<void> closingStarted = closing.get_future().share();
    // Starts at 1 so that a callback that did not reach its send cannot be mistaken for a
    // successful one, which stores 0.
    std::atomic<int> ackStatus{1};
    rec.onData = [&](DataChannel* channel, uint64_t T) {
        // A promise can be fulfilled only once, so this hook allows for a single delivered packet;
        // the test sends exactly one.
        inCallback.set_value();
        // Holds the receive thread inside its callback until the closer thread is about to call
        // close(), which forces the overlap under test instead of leaving it to chance.
        closingStarted.wait();
        // Give close() time to reach its join.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kPacingMs));
        uint8_t ack[16] = {};
        data_ref::Put32(ack, 1);
        ackStatus = channel->send(2, 0, T, reinterpret_cast<const char*>(ack), 16, 0);
    };
    ASSERT_TRUE(openOn(ch, peer, rec, MakeConfig(1, 10, 20, kBufferSize)));
    PeerCipher toDevice;
    toDevice.type = data_ref::kChaCha20;
    toDevice.key = ChannelKey();
    toDevice.nonce = 20;
    ASSERT_TRUE(peer.sendAll(data_ref::EncodeFromReceiver(toDevice, {0, 0x01, 55, Pattern(32, 1)})));
    ASSERT_EQ(std::future_status::ready, inCallback.get_future().wait_for(std::chrono::milliseconds(kEventTimeoutMs)));

    std::promise<void> closed;
    std::future<void> closedDone = closed.get_future();
    // close() runs on a thread of its own so that the test can put a time limit on it.
    std::thread closer([&] {
        closing.set_value();
        ch.close();
        closed.set_value();
    });
    if (closedDone.wait_for(std::chrono::milliseconds(kEventTimeoutMs)) != std::future_status::ready) {
        std::fprintf(stderr, "close() deadlocked against the receive thread's send\n");
        // A deadlocked closer can be neither joined nor destroyed while joinable, so ending the
        // process with a message is the only way not to hang the run.
        std::abort();
    }
    closer.join();
    EXPECT_EQ(0, ackStatus.load());
    PeerCipher fromDevice;
    fromDevice.type = data_ref::kChaCha20;
    fromDevice.key = ChannelKey();
    fromDevice.nonce = 10;
    // Read after close() has finished: bytes sent before an orderly shutdown can still be
    // received, so a missing packet means the acknowledgement was not sent in time.
    const std::vector<Decoded> got = peer.readPackets(fromDevice, 1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(2, got[0].C);
    EXPECT_EQ(55u, got[0].T);
    EXPECT_EQ((std::vector<std::string>{"HandshakeDone", "Connected", "Disconnected"}), rec.eventList());
}

// Senders on several threads: every packet arrives whole and decodes with
// one nonce sequence, so cipher order equals wire order.
TEST_F(DataChannelTest, ConcurrentSendersKeepNoncesInWireOrder) {
    Recorder rec;
    DataChannel ch;
    Peer peer;
    ASSERT_TRUE(openOn(ch, peer, rec, MakeConfig(2, 77, 0, kBufferSize)));
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&ch, &failures, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Lengths run from 100 to 1913 bytes and the seed is the thread number, so mixed
                // pieces of two packets cannot match either expected payload.
                const Bytes payload = Pattern(size_t(100 + 37 * i), uint8_t(t));
                // The thread number goes in the upper 32 bits and the packet index in the lower,
                // so thread 2's sixth packet carries 0x200000005 and the reader can tell who sent
                // what.
                if (ch.send(0, 0x01, uint64_t(t) << 32 | uint64_t(i), reinterpret_cast<const char*>(payload.data()),
                            int(payload.size()), 0) != 0)
                    ++failures;
            }
        });
    }
    PeerCipher fromDevice;
    fromDevice.type = data_ref::kSalsa20;
    fromDevice.key = ChannelKey();
    fromDevice.nonce = 77;
    // Reads while the senders are still running. Joining them first could leave them stuck on full
    // socket buffers with nobody draining the connection.
    const std::vector<Decoded> got = peer.readPackets(fromDevice, kThreads * kPerThread);
    // Joined before any ASSERT: an early return that destroyed a joinable std::thread would
    // terminate the process.
    for (std::thread& s : senders) s.join();
    EXPECT_EQ(0, failures.load());
    ASSERT_EQ(size_t(kThreads * kPerThread), got.size());
    // Holds the next index expected from each thread. Threads may interleave freely, but the
    // packets of one thread must arrive in the order it sent them.
    std::vector<int> next(kThreads, 0);
    for (const Decoded& d : got) {
        ASSERT_TRUE(d.checksumOk);
        const int t = int(d.T >> 32), i = int(d.T & 0xFFFFFFFF);
        // Keeps a wrong value from being used as an index into next.
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(next[size_t(t)]++, i) << "per-thread order";
        EXPECT_EQ(Pattern(size_t(100 + 37 * i), uint8_t(t)), d.payload);
    }
}

}  // namespace
