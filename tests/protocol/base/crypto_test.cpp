/*
 * Checks an AES-256 CFB stream cipher and an HMAC-SHA256 wrapper against published vectors, then
 * tests their handling of keys, stream position and bad arguments. Most cipher tests use a fixture
 * that loads a known key and IV, and its Run helper feeds data through one direction in pieces, so
 * that split calls can be compared with one whole call. Encrypt and decrypt each keep their own
 * place in the stream until setIv sends both back to the IV. A key set with setKey is used at
 * once, while a generated one shows in key() first and takes effect only after the update call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/base/crypto.h"

namespace {

using VXP::u8;
using Bytes = std::vector<u8>;

// Reads two digits per byte, so "603d" gives 0x60, 0x3d. Writing the bound as i + 1 < size avoids
// unsigned underflow on an empty string and ignores an odd last digit.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// NIST SP 800-38A, F.3.17 / F.3.18 (CFB128-AES256).
const Bytes kNistKey = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kNistIv = Hex("000102030405060708090a0b0c0d0e0f");
const Bytes kNistPlain = Hex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCipher = Hex(
    "dc7e84bfda79164b7ecd8486985d3860"
    "39ffed143b28b1c832113c6331e5407b"
    "df10132415e54b92a13ed0a8267ae2f9"
    "75a385741ab9cef82031623d55b1e471");

class AESCFBTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on this
        // key and IV being loaded.
        ASSERT_EQ(0, aes.setKey(kNistKey.data()));
        ASSERT_EQ(0, aes.setIv(kNistIv.data()));
    }

    // Runs one direction over the input in the given pieces.
    Bytes Run(bool enc, const Bytes& in, std::vector<int> pieces) {
        // Sized up front because each piece is written straight to its own offset.
        Bytes out(in.size(), 0);
        size_t off = 0;
        for (int n : pieces) {
            int rc = enc ? aes.encrypt(in.data() + off, n, out.data() + off)
                         : aes.decrypt(in.data() + off, n, out.data() + off);
            // Success is reported as the number of bytes processed, not as 0 as in the setters.
            EXPECT_EQ(n, rc);
            off += n;
        }
        // The pieces must add up to the input size; a smaller sum would leave zero bytes at the
        // end of out.
        EXPECT_EQ(in.size(), off);
        return out;
    }

    VXP::AESCFB aes;
};

TEST_F(AESCFBTest, MatchesNistVectorsWholeAndSplit) {
    // The splits stop inside and on 16-byte block edges: {10, 6, 48} ends its second piece exactly
    // at 16, while {1, 15, 17, 31} passes through 1, 16, 33 and 64.
    const std::vector<std::vector<int>> splits = {{64}, {10, 54}, {10, 6, 48}, {1, 15, 17, 31}};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.size());
        // Both directions have moved 64 bytes on by the end of a round, so each split has to start
        // from the IV again.
        ASSERT_EQ(0, aes.setIv(kNistIv.data()));
        EXPECT_EQ(kNistCipher, Run(true, kNistPlain, split));
        EXPECT_EQ(kNistPlain, Run(false, kNistCipher, split));
    }
}

TEST_F(AESCFBTest, InPlaceMatchesNist) {
    Bytes buf = kNistPlain;
    ASSERT_EQ(64, aes.encrypt(buf.data(), 64, buf.data()));
    EXPECT_EQ(kNistCipher, buf);
    // CFB decryption feeds the ciphertext back into the cipher, and in place the output overwrites
    // that ciphertext, so the feedback must be kept before the write.
    ASSERT_EQ(64, aes.decrypt(buf.data(), 64, buf.data()));
    EXPECT_EQ(kNistPlain, buf);
}

TEST_F(AESCFBTest, StreamContinuesUntilSetIvRestartsIt) {
    const Bytes first = Run(true, Bytes(kNistPlain.begin(), kNistPlain.begin() + 16), {16});
    // This matches the second NIST block only if the feedback from the first call was carried
    // over; a restart from the IV would give other bytes.
    const Bytes second = Run(true, Bytes(kNistPlain.begin() + 16, kNistPlain.begin() + 32), {16});
    EXPECT_EQ(Bytes(kNistCipher.begin(), kNistCipher.begin() + 16), first);
    EXPECT_EQ(Bytes(kNistCipher.begin() + 16, kNistCipher.begin() + 32), second);

    // Same message twice after setIv: both start from the IV.
    ASSERT_EQ(0, aes.setIv(kNistIv.data()));
    const Bytes again = Run(true, Bytes(kNistPlain.begin(), kNistPlain.begin() + 16), {16});
    EXPECT_EQ(first, again);

    // The decrypt direction is positioned independently of encrypt.
    EXPECT_EQ(Bytes(kNistPlain.begin(), kNistPlain.begin() + 16),
              Run(false, Bytes(kNistCipher.begin(), kNistCipher.begin() + 16), {16}));
}

TEST_F(AESCFBTest, GeneratedKeyAndIvApplyOnlyAfterUpdate) {
    ASSERT_EQ(0, aes.generateKey());
    ASSERT_EQ(0, aes.generateIv());
    // The getters already return the new values here, although the cipher still works with the old
    // ones.
    EXPECT_NE(0, std::memcmp(aes.key(), kNistKey.data(), 32));
    EXPECT_NE(0, std::memcmp(aes.iv(), kNistIv.data(), 16));
    // The NIST ciphertext shows that the old key is in use and that generating an IV did not move
    // the stream.
    EXPECT_EQ(kNistCipher, Run(true, kNistPlain, {64}));

    ASSERT_EQ(0, aes.updateKeyAndIv());
    const Bytes fresh = Run(true, kNistPlain, {64});
    EXPECT_NE(kNistCipher, fresh);

    // A second object loaded from the getters can read the data only if they report what the
    // cipher now uses and the update restarted the stream at the new IV.
    VXP::AESCFB other;
    ASSERT_EQ(0, other.setKey(aes.key()));
    ASSERT_EQ(0, other.setIv(aes.iv()));
    Bytes back(64);
    ASSERT_EQ(64, other.decrypt(fresh.data(), 64, back.data()));
    EXPECT_EQ(kNistPlain, back);
}

TEST(AESCFB, NewObjectIsKeyedWithItsOwnRandomKeyAndIv) {
    VXP::AESCFB a, b;
    // Two random 32-byte keys could match only by a negligible chance, so a match means that the
    // keys are not random.
    EXPECT_NE(0, std::memcmp(a.key(), b.key(), 32));
    EXPECT_NE(0, std::memcmp(a.iv(), b.iv(), 16));

    // A peer given the same key and IV reads what a wrote without any update call.
    VXP::AESCFB peer;
    ASSERT_EQ(0, peer.setKey(a.key()));
    ASSERT_EQ(0, peer.setIv(a.iv()));
    Bytes cipher(kNistPlain.size()), plain(kNistPlain.size());
    ASSERT_EQ(64, a.encrypt(kNistPlain.data(), 64, cipher.data()));
    EXPECT_NE(kNistPlain, cipher);
    ASSERT_EQ(64, peer.decrypt(cipher.data(), 64, plain.data()));
    EXPECT_EQ(kNistPlain, plain);
}

TEST_F(AESCFBTest, ZeroLengthWritesNothingAndKeepsStream) {
    // The 0xA5 filler makes a stray write visible, which a zero-filled buffer could hide.
    Bytes out(4, 0xA5);
    EXPECT_EQ(0, aes.encrypt(kNistPlain.data(), 0, out.data()));
    EXPECT_EQ(0, aes.decrypt(kNistCipher.data(), 0, out.data()));
    EXPECT_EQ(Bytes(4, 0xA5), out);
    EXPECT_EQ(kNistCipher, Run(true, kNistPlain, {64}));
}

TEST_F(AESCFBTest, InvalidArgumentsAreRejectedWithoutTouchingStream) {
    Bytes out(16, 0xA5);
    const u8* in = kNistPlain.data();
    // The last case differs from the zero-length test above: length 0 returns 0 with valid
    // pointers, but a null input is rejected even then.
    struct Case {
        const char* name;
        const u8* in;
        int len;
        u8* out;
    } cases[] = {
        {"null in", nullptr, 16, out.data()},
        {"null out", in, 16, nullptr},
        {"negative len", in, -1, out.data()},
        {"null in, zero len", nullptr, 0, out.data()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VXP::eErrorCodeInvalid, aes.encrypt(c.in, c.len, c.out));
        EXPECT_EQ(VXP::eErrorCodeInvalid, aes.decrypt(c.in, c.len, c.out));
    }
    EXPECT_EQ(Bytes(16, 0xA5), out);
    EXPECT_EQ(VXP::eErrorCodeInvalid, aes.setKey(nullptr));
    EXPECT_EQ(VXP::eErrorCodeInvalid, aes.setIv(nullptr));
    // A refused setter must leave the old key and IV in place, both in the getters and in the
    // stream checked below.
    EXPECT_EQ(0, std::memcmp(aes.key(), kNistKey.data(), 32));
    EXPECT_EQ(0, std::memcmp(aes.iv(), kNistIv.data(), 16));
    EXPECT_EQ(kNistCipher, Run(true, kNistPlain, {64}));
}

// RFC 4231 cases whose key fits the wrapper's 32-byte key. Zero-padding a
// short HMAC key to the block size is part of HMAC itself, so the padded key
// must give the published MAC.
TEST(Hmac, MatchesRfc4231WithZeroPaddedKey) {
    struct Case {
        const char* name;
        Bytes key;
        Bytes data;
        Bytes mac;
    } cases[] = {
        {"case 1", Bytes(20, 0x0b), Bytes({'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'}),
         Hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
        {"case 2", Bytes({'J', 'e', 'f', 'e'}),
         [] {
             const std::string s = "what do ya want for nothing?";
             return Bytes(s.begin(), s.end());
         }(),
         Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
        {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
         Hex("773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe")},
        {"case 4", Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         Hex("82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b")},
    };
    // One object serves all the cases, so a key or hash state left over from the previous case
    // would spoil the next MAC.
    VXP::Hmac hmac;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes key = c.key;
        // setKey gets no length, so the buffer must really hold 32 bytes; the 4-byte key of case 2
        // becomes those 4 bytes and 28 zeros.
        key.resize(32, 0);
        ASSERT_EQ(0, hmac.setKey(key.data()));
        EXPECT_EQ(0, std::memcmp(hmac.key(), key.data(), 32));
        Bytes mac(32);
        ASSERT_EQ(0, hmac.calculateDigest(reinterpret_cast<const char*>(c.data.data()),
                                          static_cast<int>(c.data.size()), mac.data()));
        EXPECT_EQ(c.mac, mac);
    }
}

TEST(Hmac, EachDigestIsIndependent) {
    VXP::Hmac hmac;
    const std::string a = "first message", b = "second";
    Bytes d1(32), d2(32), d3(32);
    ASSERT_EQ(0, hmac.calculateDigest(a.data(), static_cast<int>(a.size()), d1.data()));
    ASSERT_EQ(0, hmac.calculateDigest(b.data(), static_cast<int>(b.size()), d2.data()));
    // Hashing the first message again after another one shows that no state is carried from digest
    // to digest.
    ASSERT_EQ(0, hmac.calculateDigest(a.data(), static_cast<int>(a.size()), d3.data()));
    EXPECT_EQ(d1, d3);
    EXPECT_NE(d1, d2);
}

TEST(Hmac, RandomKeyIsAppliedAtOnceButGeneratedKeyOnlyOnUpdate) {
    const std::string msg = "Hi There";
    auto digest = [&](VXP::Hmac& h) {
        Bytes d(32);
        // EXPECT is needed here, since a failing ASSERT does a bare return and this lambda returns
        // a value.
        EXPECT_EQ(0, h.calculateDigest(msg.data(), static_cast<int>(msg.size()), d.data()));
        return d;
    };
    VXP::Hmac a, b;
    EXPECT_NE(0, std::memcmp(a.key(), b.key(), 32));
    // From here b holds the old key of a, which gives a reference to compare with once a generates
    // a new one.
    ASSERT_EQ(0, b.setKey(a.key()));
    const Bytes original = digest(a);
    EXPECT_EQ(original, digest(b));

    ASSERT_EQ(0, a.generateKey());
    EXPECT_NE(0, std::memcmp(a.key(), b.key(), 32));
    // key() has changed but the digest has not: the generated key waits for updateKey.
    EXPECT_EQ(original, digest(a));
    ASSERT_EQ(0, a.updateKey());
    EXPECT_NE(original, digest(a));
    ASSERT_EQ(0, b.setKey(a.key()));
    EXPECT_EQ(digest(a), digest(b));
}

TEST(Hmac, InvalidArgumentsAreRejected) {
    VXP::Hmac hmac;
    Bytes out(32, 0xA5);
    const char data[] = "abc";
    // Each case breaks one argument only. Unlike the cipher, the digest call refuses length 0 even
    // with valid pointers.
    struct Case {
        const char* name;
        const char* data;
        int len;
        u8* out;
    } cases[] = {
        {"zero len", data, 0, out.data()},
        {"negative len", data, -1, out.data()},
        {"null data", nullptr, 3, out.data()},
        {"null out", data, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VXP::eErrorCodeInvalid, hmac.calculateDigest(c.data, c.len, c.out));
    }
    EXPECT_EQ(Bytes(32, 0xA5), out);
    EXPECT_EQ(VXP::eErrorCodeInvalid, hmac.setKey(nullptr));
}

}  // namespace
