// Data packet ciphers and the packet handler, without a network: the
// library's output is checked against an independent receiver (OpenSSL's
// ChaCha20, a Salsa20 written in the test), which is itself checked against
// published test vectors first.
#include "protocol/channels/data_packet_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/channels/data_packet_reference.h"

namespace {

using data_ref::Bytes;
using data_ref::Decoded;
using data_ref::Key;
using data_ref::Packet;
using data_ref::PeerCipher;
using VXP::DataDecryptor;
using VXP::DataEncryptor;
using VXP::DataPacketHandler;
using VXP::DataPacketHeader;
using VXP::u8;

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 8));
    return b;
}

Key MakeKey(uint8_t seed) {
    Key k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed ^ (i * 29));
    return k;
}

Key FillKey(uint8_t v) {
    Key k;
    k.fill(v);
    return k;
}

Bytes LeNonce(uint64_t nonce) {
    Bytes b(8);
    data_ref::Put64(b.data(), nonce);
    return b;
}

// ---------------------------------------------------------------------------
// The independent ciphers against published vectors
// ---------------------------------------------------------------------------

struct VectorCase {
    const char* name;
    data_ref::Cipher cipher;
    Key key;
    uint64_t nonce;  // the IV's 8 bytes read little-endian
    size_t offset;   // key-stream position of the expected bytes
    const char* expected;
};

void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

Key Set3Vector243Key() {
    Key k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0xF3 + i);
    return k;
}

// ChaCha20: draft-strombergson-chacha-test-vectors (TC1, TC3 with 256-bit
// keys) and Bernstein's reference code (all ones), 20 rounds, 64-bit IV.
// Salsa20/20: eSTREAM verified vectors, set 3 vector 243.
const VectorCase kVectors[] = {
    {"chacha20_tc1_zero", data_ref::kChaCha20, FillKey(0), 0, 0,
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
     "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"chacha20_tc3_iv_bit", data_ref::kChaCha20, FillKey(0), 1, 0,
     "ef3fdfd6c61578fbf5cf35bd3dd33b8009631634d21e42ac33960bd138e50d32"
     "111e4caf237ee53ca8ad6426194a88545ddc497a0b466e7d6bbdb0041b2f586b"},
    {"chacha20_all_ones_two_blocks", data_ref::kChaCha20, FillKey(0xFF), ~uint64_t{0}, 0,
     "D9BF3F6BCE6ED0B54254557767FB57443DD4778911B606055C39CC25E674B836"
     "3FEABC57FDE54F790C52C8AE43240B79D49042B777BFD6CB80E931270B7F50EB"
     "5BAC2ACD86A836C5DC98C116C1217EC31D3A63A9451319F097F3B4D6DAB07787"
     "19477D24D24B403A12241D7CCA064F790F1D51CCAFF6B1667D4BBCA1958C4306"},
    {"salsa20_set3_243_start", data_ref::kSalsa20, Set3Vector243Key(), 0, 0,
     "B4C0AFA503BE7FC29A62058166D56F8F5D27DC246F75B9AD8760C8C39DFD8749"
     "2D3B76D5D9637F009EADA14458A52DFB09815337E72672681DDDC24633750D83"},
    {"salsa20_set3_243_at_448", data_ref::kSalsa20, Set3Vector243Key(), 0, 448,
     "5A5FB5C8F0AFEA471F0318A4A2792F7AA5C67B6D6E0F0DDB79961C34E3A564BA"
     "2EECE78D9AFF45E510FEAB1030B102D39DFCECB77F5798F7D2793C0AB09C7A04"},
};

class ReferenceCipherTest : public ::testing::TestWithParam<VectorCase> {};

TEST_P(ReferenceCipherTest, KeyStreamMatchesPublishedVector) {
    const VectorCase& c = GetParam();
    const Bytes expected = FromHex(c.expected);
    PeerCipher cipher;
    cipher.type = c.cipher;
    cipher.key = c.key;
    cipher.nonce = c.nonce;
    const Bytes zeros(c.offset + expected.size(), 0);
    const Bytes stream = cipher.process(zeros.data(), zeros.size());
    EXPECT_EQ(expected, Bytes(stream.begin() + long(c.offset), stream.end()));
}

INSTANTIATE_TEST_SUITE_P(Published, ReferenceCipherTest, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<VectorCase>& i) { return std::string(i.param.name); });

// Set 6 vector 3: a non-zero IV over 2048 blocks, given as the XOR of all
// 64-byte blocks of the key stream.
TEST(ReferenceCipherSalsa20, LongStreamWithIvMatchesDigest) {
    Key key;
    const Bytes k = FromHex("0F62B5085BAE0154A7FA4DA0F34699EC3F92E5388BDE3184D72A7DD02376C91C");
    std::memcpy(key.data(), k.data(), key.size());
    const uint64_t nonce = data_ref::Get64(FromHex("288FF65DC42B92F9").data());
    const Bytes zeros(131072, 0);
    Bytes stream(zeros.size());
    kivo_test::data_codec::Salsa20Xor(key.data(), nonce, zeros.data(), zeros.size(), stream.data());
    Bytes digest(64, 0);
    for (size_t i = 0; i < stream.size(); ++i) digest[i % 64] ^= stream[i];
    EXPECT_EQ(FromHex("E00EBCCD70D69152725F9987982178A2E2E139C7BCBE04CA8A0E99E318D9AB76"
                      "F988C8549F75ADD790BA4F81C176DA653C1A043F11A958E169B6D2319F4EEC1A"),
              digest);
}

// ---------------------------------------------------------------------------
// The library's ciphers
// ---------------------------------------------------------------------------

struct CipherKind {
    const char* name;
    data_ref::Cipher type;
    std::unique_ptr<DataEncryptor> (*makeEncryptor)();
    std::unique_ptr<DataDecryptor> (*makeDecryptor)();
};

void PrintTo(const CipherKind& c, std::ostream* os) { *os << c.name; }

const CipherKind kCipherKinds[] = {
    {"ChaCha20", data_ref::kChaCha20,
     [] { return std::unique_ptr<DataEncryptor>(new VXP::DataEncryptorChaCha20()); },
     [] { return std::unique_ptr<DataDecryptor>(new VXP::DataDecryptorChaCha20()); }},
    {"Salsa20", data_ref::kSalsa20,
     [] { return std::unique_ptr<DataEncryptor>(new VXP::DataEncryptorSalsa20()); },
     [] { return std::unique_ptr<DataDecryptor>(new VXP::DataDecryptorSalsa20()); }},
    {"PassThrough", data_ref::kNone, [] { return std::unique_ptr<DataEncryptor>(new DataEncryptor()); },
     [] { return std::unique_ptr<DataDecryptor>(new DataDecryptor()); }},
};

class CipherTest : public ::testing::TestWithParam<CipherKind> {};

// Each call starts the key stream afresh at the current nonce and then
// spends it; lengths around the 64-byte block and nonces at the edges.
TEST_P(CipherTest, EveryCallUsesTheNextNonceFromCounterZero) {
    const CipherKind& kind = GetParam();
    const Key key = MakeKey(0x5C);
    for (uint64_t first : {uint64_t{0}, uint64_t{1}, uint64_t{0x0123456789ABCDEF}, ~uint64_t{0}}) {
        SCOPED_TRACE(first);
        auto enc = kind.makeEncryptor();
        auto dec = kind.makeDecryptor();
        const Bytes nonce = LeNonce(first);
        ASSERT_EQ(0, enc->init(key.data(), nonce.data()));
        ASSERT_EQ(0, dec->init(key.data(), nonce.data()));
        PeerCipher ref;
        ref.type = kind.type;
        ref.key = key;
        ref.nonce = first;
        for (size_t len : {size_t{1}, size_t{16}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}, size_t{4103}}) {
            const Bytes plain = Pattern(len, uint8_t(len));
            Bytes out(len);
            ASSERT_EQ(int(len), enc->encrypt(plain.data(), int(len), out.data()));
            const Bytes expected = ref.process(plain.data(), len);
            ASSERT_EQ(expected, out) << "length " << len;
            // Nothing happens, and no nonce is spent, for an empty call.
            EXPECT_EQ(0, enc->encrypt(plain.data(), 0, out.data()));
            EXPECT_EQ(0, dec->decrypt(plain.data(), -3, out.data()));
            // Deciphering is the same operation, in place here.
            Bytes back = out;
            ASSERT_EQ(int(len), dec->decrypt(back.data(), int(len), back.data()));
            EXPECT_EQ(plain, back);
        }
    }
}

TEST_P(CipherTest, LifecycleAndArguments) {
    const CipherKind& kind = GetParam();
    if (kind.type == data_ref::kNone) {
        DataEncryptor enc;
        EXPECT_EQ(0, enc.init(nullptr, nullptr));
        EXPECT_EQ(0, enc.init(nullptr, nullptr));
        EXPECT_EQ(0, enc.release());
        return;
    }
    const Key key = MakeKey(0x11);
    const Bytes nonce = LeNonce(40);
    auto enc = kind.makeEncryptor();
    u8 buf[8] = {};
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, enc->encrypt(buf, 8, buf));
    ASSERT_EQ(0, enc->init(key.data(), nonce.data()));
    EXPECT_EQ(VXP::eErrorCodeBusy, enc->init(key.data(), nonce.data()));
    EXPECT_EQ(VXP::eErrorCodeInvalid, enc->encrypt(nullptr, 8, buf));
    EXPECT_EQ(VXP::eErrorCodeInvalid, enc->encrypt(buf, 8, nullptr));
    ASSERT_EQ(8, enc->encrypt(buf, 8, buf));  // spends nonce 40
    ASSERT_EQ(0, enc->release());
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, enc->encrypt(buf, 8, buf));

    // Key and nonce outlive release: init without them goes on with key
    // 0x11 at nonce 41; given ones start a fresh sequence.
    const Bytes plain = Pattern(100, 3);
    Bytes out(plain.size());
    PeerCipher ref;
    ref.type = kind.type;
    ref.key = key;
    ref.nonce = 41;
    ASSERT_EQ(0, enc->init(nullptr, nullptr));
    ASSERT_EQ(100, enc->encrypt(plain.data(), 100, out.data()));
    EXPECT_EQ(ref.process(plain.data(), plain.size()), out);

    ASSERT_EQ(0, enc->release());
    ref.key = MakeKey(0x22);
    ref.nonce = 7;
    const Bytes nonce2 = LeNonce(7);
    ASSERT_EQ(0, enc->init(ref.key.data(), nonce2.data()));
    ASSERT_EQ(100, enc->encrypt(plain.data(), 100, out.data()));
    EXPECT_EQ(ref.process(plain.data(), plain.size()), out);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CipherTest, ::testing::ValuesIn(kCipherKinds),
                         [](const ::testing::TestParamInfo<CipherKind>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Packet handler
// ---------------------------------------------------------------------------

struct Received {
    DataPacketHeader header;
    Bytes data;
};

// Records what the handler delivers and what it writes. The delegate's
// results can be scripted: each entry is the result of one call (a positive
// value is a count written, capped at what was offered); when the script is
// exhausted every call writes everything.
class Recorder : public DataPacketHandler::Listener, public DataPacketHandler::Delegate {
public:
    void onDataPacketHandlerProcessData(DataPacketHandler*, DataPacketHeader* header, const char* data,
                                        int len) override {
        Received r;
        r.header = *header;
        r.data.assign(data, data + len);
        packets.push_back(r);
    }
    void onDataPacketHandlerError(DataPacketHandler*, int status) override { errors.push_back(status); }
    int send(DataPacketHandler*, const char* data, int len) override {
        ++sendCalls;
        int n = len;
        if (next < script.size()) n = script[next++];
        if (n > len) n = len;
        if (n > 0) wire.insert(wire.end(), data, data + n);
        return n;
    }

    std::vector<Received> packets;
    std::vector<int> errors;
    std::vector<int> script;
    size_t next = 0;
    int sendCalls = 0;
    Bytes wire;
};

// Counts cipher calls, to show that a header split over reads is deciphered
// once.
class CountingDecryptor : public VXP::DataDecryptorChaCha20 {
public:
    int decrypt(const u8* in, int len, u8* out) override {
        if (len > 0) ++calls;
        return VXP::DataDecryptorChaCha20::decrypt(in, len, out);
    }
    int calls = 0;
};

// What TCPClient does with a listener: unconsumed bytes stay and come again
// in front of the next read.
struct ConnectionBuffer {
    Bytes pending;
    int feed(DataPacketHandler& handler, const Bytes& piece) {
        pending.insert(pending.end(), piece.begin(), piece.end());
        // A heap copy of exactly the unconsumed bytes, so that ASan sees any
        // read past them.
        std::unique_ptr<char[]> exact(new char[pending.size()]);
        std::memcpy(exact.get(), pending.data(), pending.size());
        const int consumed = handler.parse(exact.get(), int(pending.size()));
        if (consumed > 0) pending.erase(pending.begin(), pending.begin() + consumed);
        return consumed;
    }
};

constexpr int kBufferSize = 4096;
constexpr uint64_t kTxNonce = 0x1122334455667788ull;
constexpr uint64_t kRxNonce = 0x0000000100000005ull;

class DataPacketHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = MakeKey(0xA7);
        const Bytes tx = LeNonce(kTxNonce);
        const Bytes rx = LeNonce(kRxNonce);
        ASSERT_EQ(0, encryptor_.init(key_.data(), tx.data()));
        ASSERT_EQ(0, decryptor_.init(key_.data(), rx.data()));
        ASSERT_EQ(0, handler_.init(&rec_, &rec_, &encryptor_, &decryptor_, kBufferSize));
        device_.type = data_ref::kChaCha20;
        device_.key = key_;
        device_.nonce = kTxNonce;
        receiver_.type = data_ref::kChaCha20;
        receiver_.key = key_;
        receiver_.nonce = kRxNonce;
    }

    int write(const Packet& p) {
        return handler_.write(p.C, p.F, p.T, reinterpret_cast<const char*>(p.payload.data()),
                              int(p.payload.size()), p.serial);
    }

    std::vector<Decoded> decodeWire() {
        std::vector<Decoded> out;
        size_t at = 0;
        Decoded d;
        while (data_ref::DecodeFromDevice(device_, rec_.wire, &at, &d)) out.push_back(d);
        EXPECT_EQ(rec_.wire.size(), at) << "bytes left over on the wire";
        return out;
    }

    Bytes fromReceiver(const Packet& p, int64_t lengthOverride = -1) {
        return data_ref::EncodeFromReceiver(receiver_, p, lengthOverride);
    }

    Key key_;
    VXP::DataEncryptorChaCha20 encryptor_;
    CountingDecryptor decryptor_;
    Recorder rec_;
    DataPacketHandler handler_;
    PeerCipher device_;    // what the receiver uses to read the device
    PeerCipher receiver_;  // what the receiver uses to write to the device
};

TEST(DataPacketHandlerInit, ChecksArgumentsAndState) {
    Recorder rec;
    DataPacketHandler h;
    EXPECT_EQ(VXP::eErrorCodeInvalid, h.init(nullptr, &rec, nullptr, nullptr, 64));
    EXPECT_EQ(VXP::eErrorCodeInvalid, h.init(&rec, nullptr, nullptr, nullptr, 64));
    EXPECT_EQ(VXP::eErrorCodeInvalid, h.init(&rec, &rec, nullptr, nullptr, 16));
    const char byte = 1;
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, h.write(0, 0, 0, &byte, 1, 0));
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, h.parse(&byte, 1));
    ASSERT_EQ(0, h.init(&rec, &rec, nullptr, nullptr, 17));
    EXPECT_EQ(VXP::eErrorCodeBusy, h.init(&rec, &rec, nullptr, nullptr, 17));
    // The smallest buffer carries one payload byte; null ciphers pass through.
    EXPECT_EQ(0, h.write(9, 0, 0, &byte, 1, 0));
    ASSERT_EQ(17u, rec.wire.size());
    EXPECT_EQ(9, rec.wire[0]);
    EXPECT_EQ(1, rec.wire[16]);
    h.release();
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, h.write(0, 0, 0, &byte, 1, 0));
    EXPECT_EQ(0, h.init(&rec, &rec, nullptr, nullptr, 17));
}

// First packet: header with the configured nonce, payload with + 1; the
// second packet + 2 and + 3. The decoder checks checksum and layout.
TEST_F(DataPacketHandlerTest, WritesHeaderAndPayloadWithConsecutiveNonces) {
    Packet a{0, 0x01, 0x0102030405060708ull, Pattern(50, 1)};
    Packet b{3, 0x00, 42, Pattern(700, 2)};
    ASSERT_EQ(0, write(a));
    ASSERT_EQ(0, write(b));
    const std::vector<Decoded> got = decodeWire();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(kTxNonce + 4, device_.nonce);
    EXPECT_TRUE(got[0].checksumOk);
    EXPECT_EQ(0, got[0].C);
    EXPECT_EQ(0x01, got[0].F);
    EXPECT_EQ(a.T, got[0].T);
    EXPECT_EQ(50u, got[0].N);
    EXPECT_EQ(a.payload, got[0].payload);
    EXPECT_TRUE(got[1].checksumOk);
    EXPECT_EQ(3, got[1].C);
    EXPECT_EQ(b.payload, got[1].payload);
    EXPECT_EQ(16u + 50 + 16 + 700, rec_.wire.size());
    EXPECT_EQ(2, rec_.sendCalls) << "one send per packet";

    // Byte-exact check of the first header against the reference cipher.
    uint8_t clear[16];
    data_ref::AppendClearHeader(a, 50, clear);
    PeerCipher first;
    first.type = data_ref::kChaCha20;
    first.key = key_;
    first.nonce = kTxNonce;
    EXPECT_EQ(first.process(clear, 16), Bytes(rec_.wire.begin(), rec_.wire.begin() + 16));
}

// The extension travels in clear after the header: serial, then zeros;
// the payload follows at offset 32 and N counts the payload only.
TEST_F(DataPacketHandlerTest, ExtensionCarriesTheSerialInClear) {
    Packet p{0, 0x03, 99, Pattern(33, 4), 7};
    ASSERT_EQ(0, write(p));
    ASSERT_EQ(16u + 16 + 33, rec_.wire.size());
    const Bytes ext(rec_.wire.begin() + 16, rec_.wire.begin() + 32);
    EXPECT_EQ(Bytes({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ext);
    const std::vector<Decoded> got = decodeWire();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(33u, got[0].N);
    EXPECT_EQ(p.payload, got[0].payload);
}

// Refused writes encipher nothing: the next packet still starts at the
// configured nonce (the decoder would fail otherwise).
TEST_F(DataPacketHandlerTest, RefusedWritesSpendNoNonce) {
    const Bytes big(kBufferSize, 0x5A);
    const char* raw = reinterpret_cast<const char*>(big.data());
    EXPECT_EQ(VXP::eErrorCodeInvalid, handler_.write(0, 0, 0, raw, 0, 0));
    EXPECT_EQ(VXP::eErrorCodeInvalid, handler_.write(0, 0, 0, nullptr, 5, 0));
    EXPECT_EQ(VXP::eErrorCodeInvalid, handler_.write(0, 0, 0, raw, -1, 0));
    EXPECT_EQ(VXP::eErrorCodeInvalid, handler_.write(0, 0, 0, raw, kBufferSize - 15, 0));
    EXPECT_EQ(VXP::eErrorCodeInvalid, handler_.write(0, 0x02, 0, raw, kBufferSize - 31, 0));
    EXPECT_EQ(0, rec_.sendCalls);
    EXPECT_TRUE(rec_.errors.empty());
    // The largest payloads that fit.
    EXPECT_EQ(0, handler_.write(0, 0, 0, raw, kBufferSize - 16, 0));
    EXPECT_EQ(0, handler_.write(0, 0x02, 0, raw, kBufferSize - 32, 9));
    const std::vector<Decoded> got = decodeWire();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(Bytes(big.begin(), big.end() - 16), got[0].payload);
    EXPECT_EQ(9u, got[1].serial);
}

struct SendFailureCase {
    const char* name;
    std::vector<int> script;  // delegate results, one per call
    int expected;             // write's status
};

void PrintTo(const SendFailureCase& c, std::ostream* os) { *os << c.name; }

class DataPacketSendFailureTest : public DataPacketHandlerTest, public ::testing::WithParamInterface<SendFailureCase> {};

// Once a packet has been enciphered, any failure to put all of it on the
// wire breaks the stream: reported once, every later write refused without
// touching the cipher or the delegate, until the handler is released.
TEST_P(DataPacketSendFailureTest, FailureAfterEncipheringBreaksTheStream) {
    const SendFailureCase& c = GetParam();
    rec_.script = c.script;
    Packet p{0, 0x01, 5, Pattern(200, 8)};
    EXPECT_EQ(c.expected, write(p));
    ASSERT_EQ(std::vector<int>{c.expected}, rec_.errors);
    EXPECT_TRUE(handler_.isBroken());
    const int calls = rec_.sendCalls;
    EXPECT_EQ(VXP::eErrorCodeFault, write(p));
    EXPECT_EQ(VXP::eErrorCodeFault, write(p));
    EXPECT_EQ(calls, rec_.sendCalls);
    EXPECT_EQ(1u, rec_.errors.size()) << "reported once";

    handler_.release();
    EXPECT_FALSE(handler_.isBroken());
    ASSERT_EQ(0, handler_.init(&rec_, &rec_, &encryptor_, &decryptor_, kBufferSize));
    rec_.script.clear();
    EXPECT_EQ(0, write(p));
}

const SendFailureCase kSendFailures[] = {
    {"nothing_written", {0}, VXP::eErrorCodeTryAgain},
    {"timeout", {VXP::eErrorCodeTimeout}, VXP::eErrorCodeTimeout},
    {"eof_after_part", {100, VXP::eErrorCodeEof}, VXP::eErrorCodeEof},
    {"io_error", {VXP::eErrorCodeIO}, VXP::eErrorCodeIO},
    {"stalls_after_part", {16, 3, 0}, VXP::eErrorCodeTryAgain},
};

INSTANTIATE_TEST_SUITE_P(Delegate, DataPacketSendFailureTest, ::testing::ValuesIn(kSendFailures),
                         [](const ::testing::TestParamInfo<SendFailureCase>& i) { return std::string(i.param.name); });

TEST_F(DataPacketHandlerTest, PartialSendsAreContinuedUntilComplete) {
    rec_.script = {1, 15, 7, 100};
    Packet p{2, 0, 77, Pattern(300, 6)};
    ASSERT_EQ(0, write(p));
    EXPECT_GE(rec_.sendCalls, 5);
    const std::vector<Decoded> got = decodeWire();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(p.payload, got[0].payload);
    EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(DataPacketHandlerTest, ParsesWholePacketAndPassesClassesOn) {
    // The handler delivers every class; filtering is the channel's business.
    const Packet packets[] = {
        {0, 0x01, 1000, Pattern(60, 1)},
        {4, 0, 0, Pattern(16, 2)},
        {255, 0x02, 0, Pattern(3, 3)},  // not class 0: no extension
        {1, 0x03, 5, Pattern(16, 4)},   // configuration with bit 1: no extension
    };
    for (const Packet& p : packets) {
        const Bytes wire = fromReceiver(p);
        ASSERT_EQ(int(wire.size()), handler_.parse(reinterpret_cast<const char*>(wire.data()), int(wire.size())));
    }
    ASSERT_EQ(4u, rec_.packets.size());
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].C, rec_.packets[i].header.C);
        EXPECT_EQ(packets[i].F, rec_.packets[i].header.F);
        EXPECT_EQ(packets[i].T, rec_.packets[i].header.T);
        EXPECT_EQ(packets[i].payload.size(), rec_.packets[i].header.N);
        EXPECT_EQ(packets[i].payload, rec_.packets[i].data);
    }
    EXPECT_EQ(8, decryptor_.calls);
}

// A video packet in acknowledged mode arrives as {serial, 12 zeros} followed
// by the payload, whatever the sender put in the rest of the extension.
TEST_F(DataPacketHandlerTest, ExtensionIsDeliveredAsSerialBlock) {
    Packet p{0, 0x03, 12345, Pattern(40, 9), 7};
    p.extensionFill = 0xEE;
    const Bytes wire = fromReceiver(p);
    ASSERT_EQ(16 + 16 + 40, int(wire.size()));
    ASSERT_EQ(int(wire.size()), handler_.parse(reinterpret_cast<const char*>(wire.data()), int(wire.size())));
    ASSERT_EQ(1u, rec_.packets.size());
    const Bytes& d = rec_.packets[0].data;
    ASSERT_EQ(16u + 40, d.size());
    EXPECT_EQ(Bytes({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes(d.begin(), d.begin() + 16));
    EXPECT_EQ(p.payload, Bytes(d.begin() + 16, d.end()));
    EXPECT_EQ(40u, rec_.packets[0].header.N);
}

struct SplitCase {
    const char* name;
    Packet packet;
    std::vector<size_t> cuts;  // offsets into the packet where a read ends
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class DataPacketSplitTest : public DataPacketHandlerTest, public ::testing::WithParamInterface<SplitCase> {};

// Delivered once and whole however the bytes arrive; the header is
// deciphered once (two cipher calls for the packet).
TEST_P(DataPacketSplitTest, FragmentedPacketIsDeliveredOnce) {
    const SplitCase& c = GetParam();
    const Bytes wire = fromReceiver(c.packet);
    ConnectionBuffer conn;
    size_t from = 0;
    std::vector<size_t> cuts = c.cuts;
    cuts.push_back(wire.size());
    for (size_t cut : cuts) {
        ASSERT_GE(conn.feed(handler_, Bytes(wire.begin() + long(from), wire.begin() + long(cut))), 0);
        from = cut;
        if (cut < wire.size()) {
            EXPECT_TRUE(rec_.packets.empty()) << "delivered early at " << cut;
        }
    }
    EXPECT_TRUE(conn.pending.empty());
    ASSERT_EQ(1u, rec_.packets.size());
    const bool ext = c.packet.C == 0 && (c.packet.F & 0x02);
    Bytes expected;
    if (ext) {
        expected.assign(16, 0);
        data_ref::Put32(expected.data(), c.packet.serial);
    }
    expected.insert(expected.end(), c.packet.payload.begin(), c.packet.payload.end());
    EXPECT_EQ(expected, rec_.packets[0].data);
    EXPECT_EQ(2, decryptor_.calls);
}

const SplitCase kSplits[] = {
    // 10 bytes, then the rest of the header and half the payload, then the rest.
    {"header_then_half_payload", {0, 0x01, 7, Pattern(1000, 1)}, {10, 16 + 500}},
    {"video_extension_split_at_20", {0, 0x03, 8, Pattern(500, 2), 3}, {20}},
    {"byte_by_byte_header_and_extension",
     {0, 0x02, 9, Pattern(40, 3), 11},
     {1, 2, 3, 5, 8, 13, 15, 16, 17, 24, 31, 32, 33, 60}},
    {"payload_one_byte_short", {2, 0, 9, Pattern(16, 4)}, {31}},
};

INSTANTIATE_TEST_SUITE_P(Reads, DataPacketSplitTest, ::testing::ValuesIn(kSplits),
                         [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

TEST_F(DataPacketHandlerTest, TwoPacketsInOneReadAndAPartialThird) {
    Bytes wire = fromReceiver({0, 0x01, 1, Pattern(100, 1)});
    const Bytes second = fromReceiver({0, 0x03, 2, Pattern(20, 2), 44});
    const Bytes third = fromReceiver({0, 0x01, 3, Pattern(64, 3)});
    wire.insert(wire.end(), second.begin(), second.end());
    const size_t two = wire.size();
    wire.insert(wire.end(), third.begin(), third.begin() + 20);  // header + 4 payload bytes
    ConnectionBuffer conn;
    // Both complete packets, plus the third's header, which is taken.
    EXPECT_EQ(int(two + 16), conn.feed(handler_, wire));
    ASSERT_EQ(2u, rec_.packets.size());
    EXPECT_EQ(1u, rec_.packets[0].header.T);
    EXPECT_EQ(2u, rec_.packets[1].header.T);
    EXPECT_EQ(44u, data_ref::Get32(rec_.packets[1].data.data()));
    EXPECT_EQ(4u, conn.pending.size());
    conn.feed(handler_, Bytes(third.begin() + 20, third.end()));
    ASSERT_EQ(3u, rec_.packets.size());
    EXPECT_EQ(Pattern(64, 3), rec_.packets[2].data);
}

// N = 0: delivered empty; the empty payload spends no nonce on either end.
TEST_F(DataPacketHandlerTest, ZeroLengthPayload) {
    Bytes wire = fromReceiver({255, 0, 0, {}});
    const Bytes after = fromReceiver({0, 0x03, 4, {}, 6});
    const Bytes last = fromReceiver({0, 0x01, 5, Pattern(10, 5)});
    EXPECT_EQ(kRxNonce + 4, receiver_.nonce);
    wire.insert(wire.end(), after.begin(), after.end());
    wire.insert(wire.end(), last.begin(), last.end());
    ASSERT_EQ(int(wire.size()), handler_.parse(reinterpret_cast<const char*>(wire.data()), int(wire.size())));
    ASSERT_EQ(3u, rec_.packets.size());
    EXPECT_TRUE(rec_.packets[0].data.empty());
    EXPECT_EQ(16u, rec_.packets[1].data.size());
    EXPECT_EQ(6u, data_ref::Get32(rec_.packets[1].data.data()));
    EXPECT_EQ(Pattern(10, 5), rec_.packets[2].data);
}

TEST_F(DataPacketHandlerTest, CorruptedHeaderIsRefused) {
    Bytes wire = fromReceiver({0, 0x01, 1, Pattern(30, 1)});
    wire[11] ^= 0x40;  // a bit of N, under the cipher
    EXPECT_EQ(VXP::eErrorCodeInvalid, handler_.parse(reinterpret_cast<const char*>(wire.data()), int(wire.size())));
    EXPECT_TRUE(rec_.packets.empty());
}

TEST_F(DataPacketHandlerTest, HeaderWithTheWrongNonceIsRefused) {
    receiver_.nonce += 1;
    const Bytes wire = fromReceiver({0, 0x01, 1, Pattern(30, 1)});
    EXPECT_EQ(VXP::eErrorCodeInvalid, handler_.parse(reinterpret_cast<const char*>(wire.data()), int(wire.size())));
    EXPECT_TRUE(rec_.packets.empty());
}

struct OversizeCase {
    const char* name;
    Packet packet;  // payload holds the bytes actually sent
    int64_t n;      // N written in the header
    bool accepted;
};

void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }

class DataPacketOversizeTest : public DataPacketHandlerTest, public ::testing::WithParamInterface<OversizeCase> {};

// A packet must fit the buffer as a whole. One byte over is refused from
// the header alone, before any payload byte is deciphered (ASan guards the
// receive buffer here; the input buffer is exact too).
TEST_P(DataPacketOversizeTest, PacketMustFitTheBuffer) {
    const OversizeCase& c = GetParam();
    const Bytes wire = fromReceiver(c.packet, c.n);
    ConnectionBuffer conn;
    const int rc = conn.feed(handler_, wire);
    if (c.accepted) {
        EXPECT_EQ(int(wire.size()), rc);
        ASSERT_EQ(1u, rec_.packets.size());
    } else {
        EXPECT_EQ(VXP::eErrorCodeInvalid, rc);
        EXPECT_TRUE(rec_.packets.empty());
        EXPECT_EQ(1, decryptor_.calls) << "only the header was deciphered";
    }
}

const OversizeCase kOversize[] = {
    {"fits_exactly", {0, 0x01, 1, Bytes(kBufferSize - 16, 1)}, kBufferSize - 16, true},
    {"one_byte_over", {0, 0x01, 1, Bytes(kBufferSize - 15, 1)}, kBufferSize - 15, false},
    {"extension_fits_exactly", {0, 0x03, 1, Bytes(kBufferSize - 32, 1), 1}, kBufferSize - 32, true},
    {"extension_one_byte_over", {0, 0x03, 1, Bytes(kBufferSize - 31, 1), 1}, kBufferSize - 31, false},
    {"huge_n_header_only", {0, 0x01, 1, {}}, 0xFFFFFFFFll, false},
    {"n_just_below_2_31", {0, 0x01, 1, {}}, 0x7FFFFFF0ll, false},
};

INSTANTIATE_TEST_SUITE_P(Lengths, DataPacketOversizeTest, ::testing::ValuesIn(kOversize),
                         [](const ::testing::TestParamInfo<OversizeCase>& i) { return std::string(i.param.name); });

}  // namespace
