// TCPClient against an independent receiver on loopback: the channel
// handshake in all its variants and the command channel's TLS checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/base/protocol_settings.h"
#include "protocol/base/vxp_base.h"
#include "protocol/channels/tcp_client.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"

namespace {

using kivo_test::HandshakeSecrets;
using kivo_test::Hex;
using kivo_test::ReceiverObservation;
using kivo_test::ReceiverScript;
using kivo_test::TestPkiFile;
using kivo_test::TestReceiver;
using VXP::TCPClient;

constexpr int kClientLimitMs = 2000;  // connect and handshake budget in these tests

// Both ends draw on this one set: SetUp writes it into the client's settings file and the tests
// hand it to TestReceiver. Ciphertext and checksums therefore agree unless a test alters its own
// copy.
HandshakeSecrets DeviceSecrets() { return kivo_test::PatternSecrets(0x11, 7, 0xA5, 13, "Kivo-test-salt/18!"); }

// Byte i is seed + 31 * i modulo 256, so Pattern(3, 0x40) gives 0x40, 0x5F, 0x7E. As 31 is odd,
// the sequence repeats after 256 bytes and not sooner, which makes a shifted or dropped piece show
// up in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + 31 * i);
    return v;
}

// Reads the system clock rather than the steady one because the result is compared with the
// timestamp in the client's extension, which counts milliseconds since the epoch.
uint64_t WallMillis() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// Settings file for the device side, with copies of the PEM files beside it.
class ReceiverFixture : public ::testing::Test {
protected:
    // The variable has to be set before Reload, so that the settings loaded are those just written
    // into this test's own directory. A fatal failure here keeps the test body from running, which
    // would otherwise fail later for want of secrets.
    void SetUp() override {
        const HandshakeSecrets s = DeviceSecrets();
        ::setenv(VXP::ProtocolSettings::kEnvPath, kivo_test::WriteDeviceSettings(dir_, s).c_str(), 1);
        std::string error;
        ASSERT_EQ(0, VXP::ProtocolSettings::Reload(&error)) << error;

        // These limits are static members of TCPClient and so hold for every client in the
        // process. A test may lower one after SetUp, as the late-result case does, because
        // TearDown restores them.
        TCPClient::sConnectTimeoutMs = kClientLimitMs;
        TCPClient::sHandshakeTimeoutMs = kClientLimitMs;
        TCPClient::sReadWaitMs = 20;
        TCPClient::sReadTimeoutReportMs = 200;
    }

    // Undoes the process-wide changes of SetUp: limits, loaded settings and environment variable.
    // Leaving one behind would let the next test run with this test's secrets or its short limits.
    void TearDown() override {
        TCPClient::ResetTimeouts();
        VXP::ProtocolSettings::Reset();
        ::unsetenv(VXP::ProtocolSettings::kEnvPath);
    }

    kivo_test::TempDir dir_;
};

// ---------------------------------------------------------------------------
// Handshake
// ---------------------------------------------------------------------------

constexpr int kNullExtension = -1000;  // clientExt: pass a null pointer

// One row drives both ends: the first group goes to open, the second becomes the ReceiverScript
// and the third is what both sides must report. Rows are initialised by position, so a new field
// has to be added at the same place in each row.
struct HandshakeCase {
    const char* name;
    uint32_t tag;
    uint32_t id1, id2;
    int clientExt;  // length handed to open (kNullExtension: null pointer)
    // receiver
    int32_t result;
    // In the rows, 0x8000 tells the client that extensions are exchanged and 0x4000 that the
    // receiver has one to send. 0xC000 means both, 0x8000 lets only the client send, and 0 ends
    // the handshake with the result. Channels other than the command channel exchange nothing,
    // whatever is set here.
    uint16_t resultFlags;
    int receiverExt;  // bytes of the receiver's extension, -1 none
    bool corruptChecksum;
    // Zero accepts the tag the client sends. In the row that sets it, the client opens a data
    // channel against an expected command tag and gets 0x7A back, although the scripted result is
    // 0.
    uint32_t expectTag;
    int resultDelayMs;
    int budgetMs;        // client handshake budget, 0 = fixture default
    bool foreignSalt;    // receiver computes checksums with another salt
    // expected
    int open;
    // Flags in the client's own record: 0xC000 on a command channel with an extension it can send,
    // 0x8000 on a command channel without one, 0 on the other channels.
    uint16_t recordFlags;
    // Zero and -1 differ here and in storedExt: zero is an extension that was exchanged with an
    // empty body, -1 means that no extension passed.
    int clientExtSeen;   // size the receiver got, -1 when none was sent
    int storedExt;       // size the client kept, -1 when none
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of a dump of the struct's bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

// The length rows pin both limits. The client sends up to 1023 bytes; at 1024, or with a negative
// length, it drops the extension and open still succeeds. In the other direction 1024 bytes are
// accepted and 1025 make open fail with -998. A non-zero result from the receiver comes back from
// open unchanged, as with 5 and -42.
const HandshakeCase kHandshakeCases[] = {
    // name                                tag                    id1 id2         ext  result flags   rext  bad  expect              delay budget salt   open  rflags  seen  stored
    {"command_full_exchange",              kivo_test::kTagCommand, 0, 0,            6,  0,     0xC000,  6,   false, 0,                 0,   0,     false, 0,    0xC000,  6,   6},
    {"command_exchange_no_receiver_ext",   kivo_test::kTagCommand, 0, 0,            6,  0,     0x8000,  -1,  false, 0,                 0,   0,     false, 0,    0xC000,  6,   -1},
    {"command_no_exchange",                kivo_test::kTagCommand, 0, 0,            6,  0,     0x0000,  -1,  false, 0,                 0,   0,     false, 0,    0xC000,  -1,  -1},
    {"command_null_extension",             kivo_test::kTagCommand, 0, 0, kNullExtension, 0,   0xC000,  6,   false, 0,                 0,   0,     false, 0,    0x8000,  -1,  6},
    {"command_extension_0",                kivo_test::kTagCommand, 0, 0,            0,  0,     0x8000,  -1,  false, 0,                 0,   0,     false, 0,    0xC000,  0,   -1},
    {"command_extension_1023",             kivo_test::kTagCommand, 0, 0,         1023,  0,     0x8000,  -1,  false, 0,                 0,   0,     false, 0,    0xC000,  1023, -1},
    {"command_extension_1024_not_sent",    kivo_test::kTagCommand, 0, 0,         1024,  0,     0x8000,  -1,  false, 0,                 0,   0,     false, 0,    0x8000,  -1,  -1},
    {"command_negative_length_not_sent",   kivo_test::kTagCommand, 0, 0,           -1,  0,     0x8000,  -1,  false, 0,                 0,   0,     false, 0,    0x8000,  -1,  -1},
    {"receiver_extension_0",               kivo_test::kTagCommand, 0, 0,            6,  0,     0xC000,  0,   false, 0,                 0,   0,     false, 0,    0xC000,  6,   0},
    {"receiver_extension_1024",            kivo_test::kTagCommand, 0, 0,            6,  0,     0xC000,  1024, false, 0,                0,   0,     false, 0,    0xC000,  6,   1024},
    {"receiver_extension_1025",            kivo_test::kTagCommand, 0, 0,            6,  0,     0xC000,  1025, false, 0,                0,   0,     false, -998, 0xC000,  -1,  -1},
    {"bad_result_checksum",                kivo_test::kTagCommand, 0, 0,            6,  0,     0xC000,  6,   true,  0,                 0,   0,     false, -998, 0xC000,  -1,  -1},
    {"rejected_5",                         kivo_test::kTagCommand, 0, 0,            6,  5,     0xC000,  6,   false, 0,                 0,   0,     false, 5,    0xC000,  -1,  -1},
    {"rejected_negative",                  kivo_test::kTagCommand, 0, 0,            6,  -42,   0x8000,  -1,  false, 0,                 0,   0,     false, -42,  0xC000,  -1,  -1},
    {"wrong_tag_rejected",                 kivo_test::kTagData,    1, 2,            6,  0,     0xC000,  6,   false, kivo_test::kTagCommand, 0, 0,  false, 0x7A, 0x0000,  -1,  -1},
    {"foreign_salt",                       kivo_test::kTagCommand, 0, 0,            6,  0,     0xC000,  6,   false, 0,                 0,   0,     true,  -998, 0xC000,  -1,  -1},
    {"late_result",                        kivo_test::kTagCommand, 0, 0,            6,  0,     0xC000,  6,   false, 0,                 600, 150,   false, -992, 0xC000,  -1,  -1},
    {"data_channel_never_exchanges",       kivo_test::kTagData,    7, 9,            6,  0,     0xC000,  6,   false, 0,                 0,   0,     false, 0,    0x0000,  -1,  -1},
    {"video_ack_mode",                     kivo_test::kTagVideo,   3, 12,  kNullExtension, 0,  0x8000,  -1,  false, 0,                 0,   0,     false, 0,    0x0000,  -1,  -1},
    {"audio",                              kivo_test::kTagAudio,   3, 13,  kNullExtension, 0,  0x0000,  -1,  false, 0,                 0,   0,     false, 0,    0x0000,  -1,  -1},
    {"hid",                                kivo_test::kTagHid,     3, 0xFFFFFFFF, kNullExtension, 0, 0x0000, -1, false, 0,              0,   0,     false, 0,    0x0000,  -1,  -1},
    {"media",                              kivo_test::kTagMedia,   3, 0xFFFFFFFE, kNullExtension, 0, 0x0000, -1, false, 0,              0,   0,     false, 0,    0x0000,  -1,  -1},
};

// The peer is only a judge if its own codec is right: anchor it to published values.
TEST(ReceiverCodec, MatchesKnownValues) {
    using namespace kivo_test::receiver_codec;
    const uint8_t abc[] = {'a', 'b', 'c'};
    // Worked by hand: the big-endian words 0x6162 and 0x6300 (the odd byte is padded with zero)
    // add up to 0xC462, whose complement is 0x3B9D. With no data the sum is 0 and the complement
    // 0xFFFF.
    EXPECT_EQ(0x3B9D, Checksum(abc, 3, 0));
    EXPECT_EQ(0xFFFF, Checksum(abc, 0, 0));

    // NIST SP 800-38A, F.3.13 (CFB128-AES256, first block).
    HandshakeSecrets s;
    const uint8_t key[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                             0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                             0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
    std::copy(key, key + 32, s.key.begin());
    for (int i = 0; i < 16; ++i) s.iv[size_t(i)] = uint8_t(i);
    const uint8_t plain[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                               0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
    uint8_t out[16], back[16];
    ASSERT_TRUE(Encipher(s, plain, 16, out));
    EXPECT_EQ("dc7e84bfda79164b7ecd8486985d3860", Hex(out, 16));
    // The receiver deciphers the client's record and enciphers its own answer, so both directions
    // need checking.
    ASSERT_TRUE(Decipher(s, out, 16, back));
    EXPECT_EQ(Hex(plain, 16), Hex(back, 16));
}

// Combines the settings fixture with the table, so each row starts from freshly loaded settings
// and default test limits.
class HandshakeMatrix : public ReceiverFixture, public ::testing::WithParamInterface<HandshakeCase> {};

// Runs one row: script the receiver, open the client against it, check what the client kept, then
// close and check what the receiver saw. The receiver's observations are read after waitDone, when
// its side of the connection is finished.
TEST_P(HandshakeMatrix, ReceiverAndClientAgree) {
    const HandshakeCase& c = GetParam();
    HandshakeSecrets receiverSecrets = DeviceSecrets();
    // Key and IV stay equal, so both sides still decipher each other's records and the tag and ids
    // match. The checksums alone disagree, which the receiver notes in checksumOk and the client
    // answers with -998.
    if (c.foreignSalt) receiverSecrets.salt[17] ^= 0x5A;
    // The late-result row gives the client 150 ms against an answer delayed by 600 ms, so the
    // time-out has a margin of 450 ms.
    if (c.budgetMs) TCPClient::sHandshakeTimeoutMs = c.budgetMs;

    ReceiverScript script;
    script.expectTag = c.expectTag;
    script.result = c.result;
    script.resultFlags = c.resultFlags;
    script.corruptResultChecksum = c.corruptChecksum;
    script.resultDelayMs = c.resultDelayMs;
    // Kept apart from the extension's bytes because a length of 0 still sends an extension, while
    // -1 sends none.
    script.sendExtension = c.receiverExt >= 0;
    script.extensionFlags = 0x0042;
    script.extensionTimestamp = 0x0123456789ABCDEFull;
    if (c.receiverExt > 0) script.extension = Pattern(size_t(c.receiverExt), 0x40);
    TestReceiver receiver(receiverSecrets);
    ASSERT_TRUE(receiver.start(script)) << receiver.observed().error;

    // Holds at least one byte so that data() is not null for the lengths 0 and -1. Those rows then
    // test the length alone, not a null pointer.
    const std::vector<uint8_t> ext = Pattern(c.clientExt > 0 ? size_t(c.clientExt) : 1, 0x07);
    const void* extPtr = c.clientExt == kNullExtension ? nullptr : ext.data();
    // The null pointer comes with a usable length of 6, so it is the pointer that must keep the
    // client from announcing an extension.
    const int extLen = c.clientExt == kNullExtension ? 6 : c.clientExt;

    TCPClient client;
    // The two clock readings enclose open, and the timestamp the client puts into its extension
    // has to lie between them.
    const uint64_t before = WallMillis();
    const int rc = client.open("127.0.0.1", receiver.port(), c.tag, c.id1, c.id2, false, extPtr, extLen);
    const uint64_t after = WallMillis();
    EXPECT_EQ(c.open, rc);

    if (rc == 0) {
        EXPECT_EQ(c.resultFlags, client.getResultPacketFlags());
        // Without an extension the size is 0 and the timestamp has all bits set. Size alone cannot
        // tell this from an empty extension, for which the receiver's timestamp is kept.
        if (c.storedExt < 0) {
            EXPECT_EQ(0, client.getHandshakeExtensionDataSize());
            EXPECT_EQ(~uint64_t(0), client.getHandshakeExtensionDataTimestamp());
        } else {
            ASSERT_EQ(c.storedExt, client.getHandshakeExtensionDataSize());
            EXPECT_EQ(0x0042, client.getHandshakeExtensionDataFlags());
            EXPECT_EQ(0x0123456789ABCDEFull, client.getHandshakeExtensionDataTimestamp());
            if (c.storedExt > 0) {
                ASSERT_NE(nullptr, client.getHandshakeExtensionData());
                EXPECT_EQ(script.extension,
                          std::vector<uint8_t>(client.getHandshakeExtensionData(),
                                               client.getHandshakeExtensionData() + c.storedExt));
            }
        }
        // Closing comes before waitDone because the receiver is expected to see the connection
        // end, and to have counted the bytes that came before that.
        client.close();
    } else {
        char b;
        EXPECT_EQ(-997, client.recv(&b, 1, 0)) << "a failed open leaves the client closed";
    }
    ASSERT_TRUE(receiver.waitDone());

    const ReceiverObservation o = receiver.observed();
    ASSERT_TRUE(o.gotRecord) << o.error;
    EXPECT_EQ(c.tag, o.tag);
    EXPECT_EQ(c.id1, o.id1);
    EXPECT_EQ(c.id2, o.id2);
    EXPECT_EQ(c.recordFlags, o.flags);
    EXPECT_EQ(!c.foreignSalt, o.checksumOk);
    // In the late-result row the client may be gone before the receiver gets to answer, so an
    // unsent result is accepted there.
    EXPECT_TRUE(o.resultSent || c.resultDelayMs > 0) << o.error;

    if (c.clientExtSeen < 0) {
        EXPECT_FALSE(o.gotClientExtension);
    } else {
        ASSERT_TRUE(o.gotClientExtension) << o.error;
        EXPECT_EQ(0, o.clientExtensionFlags);
        EXPECT_GE(o.clientExtensionTimestamp, before);
        EXPECT_LE(o.clientExtensionTimestamp, after);
        ASSERT_EQ(size_t(c.clientExtSeen), o.clientExtension.size());
        // Only the first clientExtSeen bytes are compared, since the local buffer holds a spare
        // byte when the length is 0.
        EXPECT_EQ(std::vector<uint8_t>(ext.begin(), ext.begin() + c.clientExtSeen), o.clientExtension);
    }
    if (rc == 0) {
        // Anything the client sent beyond what the handshake allowed shows here.
        EXPECT_TRUE(o.received.empty()) << o.received.size() << " stray bytes after the handshake";
        EXPECT_TRUE(o.peerClosed) << o.error;
    }
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Receiver, HandshakeMatrix, ::testing::ValuesIn(kHandshakeCases),
                         [](const ::testing::TestParamInfo<HandshakeCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// TLS
// ---------------------------------------------------------------------------

struct TlsMaterial {
    // These are PEM texts, not paths, because initCert takes the text itself; the receiver's
    // script takes file paths instead. The strings must outlive the initCert call that is given
    // their c_str().
    std::string root, cert, key, pass, dh;
};

TlsMaterial DeviceMaterial() {
    return {kivo_test::ReadTextFile(TestPkiFile("root-ca.pem")), kivo_test::ReadTextFile(TestPkiFile("device.pem")),
            kivo_test::ReadTextFile(TestPkiFile("device.key")), "",
            kivo_test::ReadTextFile(TestPkiFile("dh2048.pem"))};
}

// Asks for the full extension exchange in both directions before TLS, so a TLS case also shows
// that the two stages follow each other properly. Only the receiver's chain and key vary between
// callers.
ReceiverScript TlsScript(const std::string& chain, const std::string& key) {
    ReceiverScript script;
    script.resultFlags = 0xC000;
    script.sendExtension = true;
    script.extension = Pattern(6, 0x30);
    script.tls.enabled = true;
    script.tls.certChainFile = TestPkiFile(chain);
    script.tls.keyFile = TestPkiFile(key);
    script.tls.trustFile = TestPkiFile("root-ca.pem");
    script.tls.dhFile = TestPkiFile("dh2048.pem");
    return script;
}

// The TLS tests check that this extension arrives, not what it holds.
const uint8_t kCommandExtension[6] = {1, 0x00, 0x00, 0x0B, 0x02, 3};

struct TlsCase {
    const char* name;
    const char* chain;
    const char* key;
    bool verifyPeer;
    int open;
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

// With verification on, a bad receiver fails the TLS handshake itself; with
// it off the handshake completes and the peer check after it refuses. The
// depth limit belongs to verification, so a long chain passes without it.
const TlsCase kTlsCases[] = {
    {"trusted_verify", "receiver.pem", "receiver.key", true, 0},
    {"trusted_no_verify", "receiver.pem", "receiver.key", false, 0},
    {"self_signed_verify", "selfsigned-receiver.pem", "selfsigned-receiver.key", true, -985},
    {"self_signed_no_verify", "selfsigned-receiver.pem", "selfsigned-receiver.key", false, -984},
    {"foreign_ca_verify", "foreign-receiver-chain.pem", "foreign-receiver.key", true, -985},
    {"foreign_ca_no_verify", "foreign-receiver-chain.pem", "foreign-receiver.key", false, -984},
    {"too_deep_verify", "deep-receiver-chain.pem", "deep-receiver.key", true, -985},
    {"too_deep_no_verify", "deep-receiver-chain.pem", "deep-receiver.key", false, 0},
};

class TlsMatrix : public ReceiverFixture, public ::testing::WithParamInterface<TlsCase> {};

// Each row offers one receiver chain to a client that trusts root-ca.pem. A result of -985 comes
// from within the TLS handshake, -984 from the check made once that handshake is complete.
TEST_P(TlsMatrix, PeerCheck) {
    const TlsCase& c = GetParam();
    TestReceiver receiver(DeviceSecrets());
    ASSERT_TRUE(receiver.start(TlsScript(c.chain, c.key))) << receiver.observed().error;

    const TlsMaterial m = DeviceMaterial();
    TCPClient client;
    ASSERT_EQ(0, client.initCert(m.root.c_str(), m.cert.c_str(), m.key.c_str(), nullptr, m.dh.c_str(), c.verifyPeer));
    const int rc = client.open("127.0.0.1", receiver.port(), VXP::COMMAND_PREFIX, 0, 0, false, kCommandExtension,
                               sizeof kCommandExtension);
    EXPECT_EQ(c.open, rc);
    client.close();
    ASSERT_TRUE(receiver.waitDone());

    const ReceiverObservation o = receiver.observed();
    // Holds for refused rows too, as the receiver's certificate comes into play after the
    // extensions have passed.
    ASSERT_TRUE(o.gotClientExtension) << "TLS starts only after the extension exchange; " << o.error;
    if (rc == 0) {
        EXPECT_TRUE(o.tlsDone) << o.tlsError;
        // The name comes from the client's certificate, so this shows that the client identified
        // itself as well as checking the receiver.
        EXPECT_EQ("kivo-test-device", o.clientCommonName);
    }
    // Rows expecting -984 are left out on purpose: there the TLS handshake is allowed to finish,
    // so tlsDone says nothing about the refusal.
    if (c.open == -985) {
        EXPECT_FALSE(o.tlsDone) << "the client must abort before its Finished";
    }
}

INSTANTIATE_TEST_SUITE_P(Receiver, TlsMatrix, ::testing::ValuesIn(kTlsCases),
                         [](const ::testing::TestParamInfo<TlsCase>& i) { return std::string(i.param.name); });

// The receiver learns the common name only if the client could decipher its private key with the
// pass phrase and prove in the TLS handshake that it holds it.
TEST_F(ReceiverFixture, ReceiverAcceptsEncipheredClientKey) {
    TestReceiver receiver(DeviceSecrets());
    ASSERT_TRUE(receiver.start(TlsScript("receiver.pem", "receiver.key")));
    const TlsMaterial m = DeviceMaterial();
    const std::string key = kivo_test::ReadTextFile(TestPkiFile("device-enc.key"));
    const std::string pass = kivo_test::ReadTextFile(TestPkiFile("device-enc.pass"));
    TCPClient client;
    ASSERT_EQ(0, client.initCert(m.root.c_str(), m.cert.c_str(), key.c_str(), pass.c_str(), m.dh.c_str(), true));
    EXPECT_EQ(0, client.open("127.0.0.1", receiver.port(), VXP::COMMAND_PREFIX, 0, 0, false, kCommandExtension,
                             sizeof kCommandExtension));
    client.close();
    ASSERT_TRUE(receiver.waitDone());
    EXPECT_EQ("kivo-test-device", receiver.observed().clientCommonName);
}

// Material the client context must refuse before any connection is made.
TEST_F(ReceiverFixture, ReceiverInitCertRefusesBadMaterial) {
    const TlsMaterial m = DeviceMaterial();
    const std::string encKey = kivo_test::ReadTextFile(TestPkiFile("device-enc.key"));
    const std::string otherKey = kivo_test::ReadTextFile(TestPkiFile("receiver.key"));
    const std::string weakDh = kivo_test::ReadTextFile(TestPkiFile("dh1024.pem"));
    const std::string junk = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    // Points at strings that live until the end of the test. Each row departs from the good set in
    // one respect, so a refusal can be put down to that one.
    struct Case {
        const char* name;
        const std::string* root;
        const std::string* cert;
        const std::string* key;
        const char* pass;
        const std::string* dh;
    } cases[] = {
        {"unreadable root", &junk, &m.cert, &m.key, nullptr, &m.dh},
        {"unreadable certificate", &m.root, &junk, &m.key, nullptr, &m.dh},
        {"wrong pass phrase", &m.root, &m.cert, &encKey, "not-the-pass-phrase", &m.dh},
        {"key of another certificate", &m.root, &m.cert, &otherKey, nullptr, &m.dh},
        {"1024-bit DH", &m.root, &m.cert, &m.key, nullptr, &weakDh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each row keeps a context built for one row from influencing the next.
        TCPClient client;
        EXPECT_EQ(-985, client.initCert(c.root->c_str(), c.cert->c_str(), c.key->c_str(), c.pass, c.dh->c_str(), true));
    }
}

// Collects what the receive thread hands over.
class Collector : public TCPClient::Listener {
public:
    // Runs on the client's receive thread while the test thread waits, hence the lock. Setting
    // consumed to the full length tells the client to keep nothing back for the next call.
    void onTCPClientDataReady(TCPClient*, const char* data, int len, int* consumed) override {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.insert(bytes_.end(), data, data + len);
        *consumed = len;
        cv_.notify_all();
    }
    void onTCPClientReadTimeout(TCPClient*) override {}
    // Zero stands for no error so far, which is what waitError tests. A later code replaces an
    // earlier one.
    void onTCPClientError(TCPClient*, int code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = code;
        cv_.notify_all();
    }
    // The predicate is checked before waiting, so bytes that arrived before the call count too.
    // After five seconds it returns false rather than hang the test.
    bool waitBytes(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return bytes_.size() >= n; });
    }
    bool waitError() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return error_ != 0; });
    }
    std::vector<uint8_t> bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    int error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<uint8_t> bytes_;
    int error_ = 0;
};

class TlsSession : public ReceiverFixture {
protected:
    // The base SetUp goes first because open needs its settings and limits. When this returns, the
    // TLS session is up and the receiver sends back what it gets.
    void SetUp() override {
        ReceiverFixture::SetUp();
        ReceiverScript script = TlsScript("receiver.pem", "receiver.key");
        script.echo = true;
        ASSERT_TRUE(receiver_.start(script));
        const TlsMaterial m = DeviceMaterial();
        ASSERT_EQ(0, client_.initCert(m.root.c_str(), m.cert.c_str(), m.key.c_str(), nullptr, m.dh.c_str(), true));
        ASSERT_EQ(0, client_.open("127.0.0.1", receiver_.port(), VXP::COMMAND_PREFIX, 0, 0, false,
                                  kCommandExtension, sizeof kCommandExtension));
    }

    // Reads exactly n bytes through recv.
    std::vector<uint8_t> recvExact(size_t n) {
        std::vector<uint8_t> out(n);
        size_t got = 0;
        // One recv may return less than was asked for, for instance the rest of one TLS record, so
        // it is repeated with the remaining count. Zero or an error code ends the loop, and the
        // vector is cut to what arrived so that the caller's comparison fails on real data.
        while (got < n) {
            int r = client_.recv(reinterpret_cast<char*>(out.data() + got), int(n - got), 2000);
            if (r <= 0) {
                ADD_FAILURE() << "recv gave " << r << " after " << got << " of " << n;
                out.resize(got);
                break;
            }
            got += size_t(r);
        }
        return out;
    }

    // Declared before the client, so the client is destroyed first and the receiver outlives the
    // connection.
    TestReceiver receiver_{DeviceSecrets()};
    TCPClient client_;
};

TEST_F(TlsSession, ReceiverEchoRoundTrip) {
    const std::string hello = "hello, receiver";
    ASSERT_EQ(int(hello.size()), client_.send(hello.data(), int(hello.size()), 2000));
    const std::vector<uint8_t> back = recvExact(hello.size());
    EXPECT_EQ(hello, std::string(back.begin(), back.end()));

    // Several TLS records each way.
    const std::vector<uint8_t> big = Pattern(40000, 0x55);
    // A TLS record carries at most 16384 bytes, so 40000 bytes need at least three.
    ASSERT_EQ(int(big.size()), client_.send(reinterpret_cast<const char*>(big.data()), int(big.size()), 2000));
    EXPECT_EQ(big, recvExact(big.size()));

    char b;
    // The time-out must leave the session usable; the refusal of an empty send that follows is
    // about its length, not about the connection.
    EXPECT_EQ(-992, client_.recv(&b, 1, 50)) << "silent receiver: the read times out";
    EXPECT_EQ(-998, client_.send(hello.data(), 0, 100));

    client_.close();
    ASSERT_TRUE(receiver_.waitDone());
    const ReceiverObservation o = receiver_.observed();
    // 15 + 40000 bytes: neither the timed-out read nor the refused send put anything on the wire.
    EXPECT_EQ(hello.size() + big.size(), o.received.size()) << o.error;
    EXPECT_TRUE(o.peerClosed) << o.error;
}

TEST_F(TlsSession, ReceiverFeedsListenerOnReceiveThread) {
    Collector collector;
    ASSERT_EQ(0, client_.start(&collector, 4096, nullptr));
    // A second start is refused while the receive thread runs, and the first listener stays in
    // place, as the echoed data below shows.
    EXPECT_EQ(-994, client_.start(&collector, 4096, nullptr));

    // Sends race the receive thread on the same TLS session.
    std::vector<uint8_t> sent;
    for (int i = 0; i < 20; ++i) {
        // Chunks grow from 500 to 2343 bytes and start from different seeds, so lost, repeated or
        // reordered data cannot compare equal.
        const std::vector<uint8_t> chunk = Pattern(size_t(500 + 97 * i), uint8_t(i));
        ASSERT_EQ(int(chunk.size()), client_.send(reinterpret_cast<const char*>(chunk.data()), int(chunk.size()), 2000));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    ASSERT_TRUE(collector.waitBytes(sent.size()));
    EXPECT_EQ(sent, collector.bytes());

    receiver_.stop();  // closes the connection under the client
    // The receiver's close must reach the listener as an error from the receive thread, with no
    // call from the test thread to provoke it.
    ASSERT_TRUE(collector.waitError());
    EXPECT_EQ(-991, collector.error());
    client_.close();
}

}  // namespace
