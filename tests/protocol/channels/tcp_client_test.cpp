/*
 * Checks the TCPClient at three levels: the handshake records as bytes, the TLS context built from
 * PEM texts, and whole connections over loopback. Expected ciphertext and checksums come from a
 * second implementation here, so the client is not measured against its own output. In the
 * connection tests a Peer thread plays the receiver: it reads the client's record, answers with a
 * result and then runs the test's own script, with TLS on top where needed. SettingsFixture
 * supplies the secrets through the environment, and a Collector gathers what the client's receive
 * thread delivers. Settings and time limits are process-wide and are restored after each test.
 */
#include <gtest/gtest.h>

#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/protocol_settings.h"
#include "protocol/base/vxp_base.h"
#include "protocol/channels/tcp_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using VXP::TCPClient;
using VXP::u8;

// ---------------------------------------------------------------------------
// Secrets and test PKI

const u8 kKey[32] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45,
                     0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5,
                     0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
const u8 kIv[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                    0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
// The checksum takes the salt as nine big-endian words, so its length has to stay even.
const u8 kSalt[18] = {'k', 'i', 'v', 'o', '-', 't', 'e', 's', 't',
                      '-', 's', 'a', 'l', 't', '-', '1', '8', '!'};
// Serves twice: it enciphers the client key in Pki and is written beside that key in the settings
// file, so the two must match.
const char kPassphrase[] = "open sesame";

// Produces the form in which the settings file holds binary secrets: two lower-case digits a byte,
// high half first.
std::string hex(const u8* p, int n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Takes over the BIO and frees it. The text is copied first because data points into memory that
// belongs to the BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
}

// Without a pass phrase the key is written in the clear; with one it is enciphered with
// AES-256-CBC. The length is passed explicitly, without the terminating zero.
std::string keyPem(EVP_PKEY* key, const char* passphrase = nullptr) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (passphrase != nullptr) {
        PEM_write_bio_PrivateKey(bio, key, EVP_aes_256_cbc(),
                                 reinterpret_cast<const unsigned char*>(passphrase),
                                 static_cast<int>(std::strlen(passphrase)), nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    return bioText(bio);
}

std::string certPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return bioText(bio);
}

// Without an issuer the certificate is self-signed: it names itself as issuer and is signed with
// its own key. The caller owns the result.
X509* makeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting a minute in the past keeps the certificate from counting as not yet valid when it
    // is used right after being made.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                              ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    // Only the CA gets the right to sign certificates; the receiver and client certificates are
    // marked as not being a CA.
    if (ca) {
        ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above. A change made
    // after it would invalidate the certificate.
    X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
}

// Uses a named group instead of searching for a prime, which makes it fast and gives the same
// parameters on each run.
std::string dhPem(const char* group) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(ctx);
    EVP_PKEY_CTX_set_group_name(ctx, group);
    EVP_PKEY_paramgen(ctx, &params);
    EVP_PKEY_CTX_free(ctx);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_Parameters(bio, params);
    EVP_PKEY_free(params);
    return bioText(bio);
}

// One CA with a receiver and a client certificate, made once: key
// generation is the slow part.
struct Pki {
    // The raw pointers stay valid for the whole process, because the one instance from pki() is
    // not freed. Tests may therefore pass them to peer threads without taking references.
    EVP_PKEY* caKey;
    X509* ca;
    EVP_PKEY* serverKey;
    X509* server;
    EVP_PKEY* clientKey;
    X509* client;
    EVP_PKEY* strayKey;
    X509* selfSignedServer;
    std::string caPem, clientCertPem, clientKeyPem, clientKeyEncPem, strayKeyPem;
    std::string dh2048Pem, dh1024Pem;

    Pki() {
        caKey = EVP_RSA_gen(2048);
        serverKey = EVP_RSA_gen(2048);
        clientKey = EVP_RSA_gen(2048);
        strayKey = EVP_RSA_gen(2048);
        ca = makeCert("kivo test CA", caKey, nullptr, nullptr, true, 1);
        server = makeCert("receiver", serverKey, ca, caKey, false, 2);
        client = makeCert("presenter", clientKey, ca, caKey, false, 3);
        // Shares the key of the proper receiver certificate, so TlsServer can load either
        // certificate with the same private key. The difference that remains is who signed it.
        selfSignedServer = makeCert("rogue receiver", serverKey, nullptr, nullptr, false, 4);
        caPem = certPem(ca);
        clientCertPem = certPem(client);
        clientKeyPem = keyPem(clientKey);
        clientKeyEncPem = keyPem(clientKey, kPassphrase);
        strayKeyPem = keyPem(strayKey);
        dh2048Pem = dhPem("ffdhe2048");
        dh1024Pem = dhPem("dh_1024_160");
    }
};

// The instance is made on first use and left to the end of the process, so no destructor can run
// while something still holds its keys.
Pki& pki() {
    static Pki* p = new Pki();
    return *p;
}

// Writes the settings file with the secrets above and makes it current.
class SettingsFixture {
public:
    // Remembers an existing value of the variable so that the destructor can put it back. hadOld_
    // tells a variable that was not set from one that was set but empty.
    SettingsFixture() {
        const char* old = std::getenv(VXP::ProtocolSettings::kEnvPath);
        if (old != nullptr) old_ = old, hadOld_ = true;
        Pki& p = pki();
        put("ca.pem", p.caPem);
        put("client.pem", p.clientCertPem);
        // The key in the settings is the enciphered one, so it can be loaded only together with
        // the pass phrase from the same JSON. The initCert tests depend on this.
        put("client.key", p.clientKeyEncPem);
        put("dh.pem", p.dh2048Pem);
        // The PEM files are named without a directory and lie beside protocol.json, in the same
        // temporary directory.
        std::string json = std::string("{") + "\"handshake_key\":\"" + hex(kKey, 32) + "\"," +
                           "\"handshake_iv\":\"" + hex(kIv, 16) + "\"," + "\"checksum_salt\":\"" +
                           hex(kSalt, 18) + "\"," + "\"root_ca\":\"ca.pem\",\"client_cert\":\"client.pem\"," +
                           "\"client_key\":\"client.key\",\"client_key_passphrase\":\"" + kPassphrase +
                           "\"," + "\"dh_params\":\"dh.pem\"}";
        put("protocol.json", json);
        setenv(VXP::ProtocolSettings::kEnvPath, dir_.file("protocol.json").c_str(), 1);
        // Drops settings loaded earlier. Without this the new path would have no effect on a
        // process that had already read another file.
        VXP::ProtocolSettings::Reset();
    }
    // Runs before dir_ is destroyed, so the environment no longer points into the temporary
    // directory when that goes away.
    ~SettingsFixture() {
        if (hadOld_) {
            setenv(VXP::ProtocolSettings::kEnvPath, old_.c_str(), 1);
        } else {
            unsetenv(VXP::ProtocolSettings::kEnvPath);
        }
        VXP::ProtocolSettings::Reset();
    }
    // The process has no usable settings file until the fixture ends.
    void makeUnavailable() {
        // No file of this name is written, so the next attempt to load the settings fails. The
        // reset is needed because the good settings may already be in memory.
        setenv(VXP::ProtocolSettings::kEnvPath, dir_.file("absent.json").c_str(), 1);
        VXP::ProtocolSettings::Reset();
    }

private:
    void put(const std::string& name, const std::string& text) {
        dir_.write(name, text);
        // Restricts the file to its owner, as the set includes a private key, its pass phrase and
        // the handshake secrets.
        chmod(dir_.file(name).c_str(), 0600);
    }
    kivo_test::TempDir dir_;
    std::string old_;
    bool hadOld_ = false;
};

// ---------------------------------------------------------------------------
// Reference computations, written from the wire description only

std::vector<u8> cfb(const u8* in, int len, bool encrypt) {
    // Each call starts a new context at kIv, so two calls give two separately enciphered parts and
    // not one stream. CFB keeps the length, so 18 bytes in give 18 bytes out; the extra 16 are
    // room for the OpenSSL calls and are cut off at the end.
    std::vector<u8> out(static_cast<size_t>(len) + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, kKey, kIv, encrypt ? 1 : 0);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in, len);
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Ones' complement sum over the salt and then the data, both taken as big-endian words, with an
// odd last byte used as the high half. Carries are folded in until the sum fits 16 bits: 0x1FFFF
// becomes 0x10000, then 1, and the result is 0xFFFE. One fold would not be enough there.
uint16_t refChecksum(const u8* data, int len) {
    uint32_t sum = 0;
    for (int i = 0; i < 18; i += 2) sum += static_cast<uint32_t>(kSalt[i] << 8 | kSalt[i + 1]);
    for (int i = 0; i < len; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | (i + 1 < len ? data[i + 1] : 0));
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(~sum);
}

// Writes the low byte first whatever the byte order of the machine, so 0xC000 becomes 00 C0.
void le16(u8* p, uint16_t v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

// ---------------------------------------------------------------------------
// Records

TEST(HandshakeRecords, EncodingIsLittleEndianAndByteExact) {
    // The values have distinct bytes, so a field swapped or written in the wrong byte order shows.
    // On the wire come tag, both ids, flags and checksum, 4 + 4 + 4 + 2 + 2 = 16 bytes.
    VXP::_HandshakePacket packet{VXP::COMMAND_PREFIX, 0x11223344u, 0xFFFFFFFEu, 0xC000, 0xBEEF};
    u8 wire[16];
    VXP::EncodeHandshakePacket(&packet, wire);
    const u8 expected[16] = {0x44, 0x4E, 0x4F, 0x43, 0x44, 0x33, 0x22, 0x11,
                             0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xEF, 0xBE};
    EXPECT_EQ(0, std::memcmp(expected, wire, 16));
    VXP::_HandshakePacket back{};
    VXP::DecodeHandshakePacket(wire, &back);
    EXPECT_EQ(0, std::memcmp(&packet, &back, sizeof(back)));

    // A negative result travels in two's complement: -5 is 0xFFFFFFFB, sent as FB FF FF FF.
    VXP::_HandshakeResultPacket result{-5, 0x8000, 0x1234};
    u8 rwire[8];
    VXP::EncodeHandshakeResultPacket(&result, rwire);
    const u8 rexpected[8] = {0xFB, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0x34, 0x12};
    EXPECT_EQ(0, std::memcmp(rexpected, rwire, 8));
    VXP::_HandshakeResultPacket rback{};
    VXP::DecodeHandshakeResultPacket(rwire, &rback);
    const int32_t code = rback.result;
    const uint16_t flags = rback.flags;
    EXPECT_EQ(-5, code);
    EXPECT_EQ(0x8000, flags);

    // Flags, timestamp and size take 2 + 8 + 2 = 12 bytes, with no gap before the 64-bit field.
    VXP::_HandshakeExtensionHeader header{0x0102, 0x0807060504030201ull, 0x0406};
    u8 hwire[12];
    VXP::EncodeHandshakeExtensionHeader(&header, hwire);
    const u8 hexpected[12] = {0x02, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x06, 0x04};
    EXPECT_EQ(0, std::memcmp(hexpected, hwire, 12));
    VXP::_HandshakeExtensionHeader hback{};
    VXP::DecodeHandshakeExtensionHeader(hwire, &hback);
    // Packed fields: copy before binding them to references.
    const uint64_t timestamp = hback.timestamp;
    const uint16_t size = hback.size;
    EXPECT_EQ(0x0807060504030201ull, timestamp);
    EXPECT_EQ(0x0406, size);

    // Tags as the peer sees them.
    const struct {
        uint32_t tag;
        u8 bytes[4];
    } tags[] = {{VXP::COMMAND_PREFIX, {0x44, 0x4E, 0x4F, 0x43}}, {VXP::DATA_PREFIX, {0x41, 0x54, 0x41, 0x44}},
                {VXP::VIDEO_PREFIX, {0x4F, 0x45, 0x49, 0x56}},   {VXP::AUDIO_PREFIX, {0x4F, 0x49, 0x55, 0x41}},
                {VXP::HID_PREFIX, {0x20, 0x44, 0x49, 0x48}},     {VXP::MEDIA_PREFIX, {0x41, 0x49, 0x45, 0x4D}}};
    for (const auto& t : tags) {
        VXP::_HandshakePacket p{t.tag, 0, 0, 0, 0};
        VXP::EncodeHandshakePacket(&p, wire);
        EXPECT_EQ(0, std::memcmp(t.bytes, wire, 4)) << std::hex << t.tag;
    }
}

TEST(HandshakeRecords, ChecksumsCoverLeadingBytesFromSaltedStart) {
    // The stored checksums differ, one being 0xFFFF, to show that the value already in the record
    // has no influence on the calculated one.
    const VXP::_HandshakePacket packets[] = {{VXP::COMMAND_PREFIX, 0, 0, 0x8000, 0},
                                             {VXP::VIDEO_PREFIX, 0x01020304u, 0x7fu, 0, 0xFFFF},
                                             {VXP::HID_PREFIX, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}};
    for (const auto& p : packets) {
        u8 wire[16];
        VXP::EncodeHandshakePacket(&p, wire);
        // 14 of the 16 bytes are covered, which leaves out the checksum at the end. For the result
        // record below it is 6 of 8.
        EXPECT_EQ(refChecksum(wire, 14), VXP::CalculateHandshakePacketCheckSum(&p, kSalt));
    }
    VXP::_HandshakeResultPacket r{0, 0xC000, 0x5555};
    u8 rwire[8];
    VXP::EncodeHandshakeResultPacket(&r, rwire);
    int sum = VXP::CalculateHandshakeResultPacketCheckSum(&r, kSalt);
    EXPECT_EQ(refChecksum(rwire, 6), sum);
    // The stored checksum itself is not covered; the salt is.
    r.checksum = 0;
    EXPECT_EQ(sum, VXP::CalculateHandshakeResultPacketCheckSum(&r, kSalt));
    u8 otherSalt[18];
    std::memcpy(otherSalt, kSalt, 18);
    // Flipping the lowest bit of the last salt byte changes the ninth salt word by one, which must
    // be enough to change the checksum.
    otherSalt[17] ^= 1;
    EXPECT_NE(sum, VXP::CalculateHandshakeResultPacketCheckSum(&r, otherSalt));
}

TEST(HandshakeRecords, EveryPartIsEncipheredFromTheIvAfresh) {
    VXP::_HandshakePacket packet{VXP::DATA_PREFIX, 5, 6, 0, 0x4242};
    u8 plain[16];
    VXP::EncodeHandshakePacket(&packet, plain);
    u8 cipher[16];
    ASSERT_EQ(0, VXP::EncryptHandshakePacket(&packet, cipher, kKey, kIv));
    std::vector<u8> ref = cfb(plain, 16, true);
    EXPECT_EQ(0, std::memcmp(ref.data(), cipher, 16));
    VXP::_HandshakePacket back{};
    ASSERT_EQ(0, VXP::DecryptHandshakePacket(cipher, &back, kKey, kIv));
    EXPECT_EQ(0, std::memcmp(&packet, &back, 16));

    VXP::_HandshakeResultPacket result{7, 0x8000, 0x0102};
    u8 rplain[8], rcipher[8];
    VXP::EncodeHandshakeResultPacket(&result, rplain);
    ASSERT_EQ(0, VXP::EncryptHandshakeResultPacket(&result, rcipher, kKey, kIv));
    EXPECT_EQ(0, std::memcmp(cfb(rplain, 8, true).data(), rcipher, 8));
    VXP::_HandshakeResultPacket rback{};
    // Deciphers the reference ciphertext instead of the client's own, so an error made alike in
    // both directions cannot cancel out.
    ASSERT_EQ(0, VXP::DecryptHandshakeResultPacket(cfb(rplain, 8, true).data(), &rback, kKey, kIv));
    const int32_t code = rback.result;
    EXPECT_EQ(7, code);

    // Header and data of an extension: two parts, not one stream.
    u8 block[12 + 6] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 6, 0, 9, 8, 7, 6, 5, 4};
    u8 out[18];
    // These two calls return the number of bytes handled, unlike the record functions above, which
    // return 0 on success.
    ASSERT_EQ(12, VXP::EncryptHandshakeExtensionData(block, 12, out, kKey, kIv));
    ASSERT_EQ(6, VXP::EncryptHandshakeExtensionData(block + 12, 6, out + 12, kKey, kIv));
    EXPECT_EQ(0, std::memcmp(cfb(block, 12, true).data(), out, 12));
    EXPECT_EQ(0, std::memcmp(cfb(block + 12, 6, true).data(), out + 12, 6));
    // Enciphering all 18 bytes in one go gives different data bytes, because at byte 12 the cipher
    // state is no longer the IV. A client that did so could not be read by a peer treating header
    // and data as separate parts.
    EXPECT_NE(0, std::memcmp(cfb(block, 18, true).data() + 12, out + 12, 6));
    // Input and output are the same buffer, so deciphering in place has to work.
    ASSERT_EQ(6, VXP::DecryptHandshakeExtensionData(out + 12, 6, out + 12, kKey, kIv));
    EXPECT_EQ(0, std::memcmp(block + 12, out + 12, 6));

    // A null record and a negative length are refused with an error code before anything is
    // enciphered.
    EXPECT_EQ(VXP::eErrorCodeInvalid, VXP::EncryptHandshakePacket(nullptr, cipher, kKey, kIv));
    EXPECT_EQ(VXP::eErrorCodeInvalid, VXP::EncryptHandshakeExtensionData(block, -1, out, kKey, kIv));
}

TEST(HandshakeRecords, SecretsDefaultToTheSettingsFile) {
    // Compares calls with explicit secrets to calls without them. Equal output shows that the
    // defaults are the key, IV and salt from the settings file.
    SettingsFixture settings;
    VXP::_HandshakePacket packet{VXP::MEDIA_PREFIX, 1, 0xFFFFFFFEu, 0, 0};
    u8 explicitOut[16], defaultOut[16];
    ASSERT_EQ(0, VXP::EncryptHandshakePacket(&packet, explicitOut, kKey, kIv));
    ASSERT_EQ(0, VXP::EncryptHandshakePacket(&packet, defaultOut));
    EXPECT_EQ(0, std::memcmp(explicitOut, defaultOut, 16));
    EXPECT_EQ(VXP::CalculateHandshakePacketCheckSum(&packet, kSalt),
              VXP::CalculateHandshakePacketCheckSum(&packet));

    // Without settings, calls that depend on the defaults report NotInitialized, while the call
    // given its own key and IV still works.
    settings.makeUnavailable();
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, VXP::EncryptHandshakePacket(&packet, defaultOut));
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, VXP::CalculateHandshakePacketCheckSum(&packet));
    EXPECT_EQ(0, VXP::EncryptHandshakePacket(&packet, defaultOut, kKey, kIv));
}

// ---------------------------------------------------------------------------
// TLS context

TEST(TcpClientInitCert, PemTable) {
    // Each row builds a context from its own set of PEM texts. The enciphered key appears with the
    // right pass phrase, a wrong one and none, and of these only the first may succeed.
    Pki& p = pki();
    const std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* what;
        std::string root, cert, key;
        const char* passphrase;
        std::string dh;
        int expected;
    };
    const std::vector<Case> cases = {
        {"good", p.caPem, p.clientCertPem, p.clientKeyPem, nullptr, p.dh2048Pem, 0},
        {"bad root", garbage, p.clientCertPem, p.clientKeyPem, nullptr, p.dh2048Pem, VXP::eErrorCodeFault},
        {"empty root", "", p.clientCertPem, p.clientKeyPem, nullptr, p.dh2048Pem, VXP::eErrorCodeFault},
        {"bad certificate", p.caPem, garbage, p.clientKeyPem, nullptr, p.dh2048Pem, VXP::eErrorCodeFault},
        {"bad key", p.caPem, p.clientCertPem, "nothing", nullptr, p.dh2048Pem, VXP::eErrorCodeFault},
        {"key of another certificate", p.caPem, p.clientCertPem, p.strayKeyPem, nullptr, p.dh2048Pem,
         VXP::eErrorCodeFault},
        {"enciphered key, right pass phrase", p.caPem, p.clientCertPem, p.clientKeyEncPem, kPassphrase,
         p.dh2048Pem, 0},
        {"enciphered key, wrong pass phrase", p.caPem, p.clientCertPem, p.clientKeyEncPem, "open sesame!",
         p.dh2048Pem, VXP::eErrorCodeFault},
        {"enciphered key, no pass phrase", p.caPem, p.clientCertPem, p.clientKeyEncPem, nullptr,
         p.dh2048Pem, VXP::eErrorCodeFault},
        {"DH 1024 is too weak", p.caPem, p.clientCertPem, p.clientKeyPem, nullptr, p.dh1024Pem,
         VXP::eErrorCodeFault},
        {"bad DH", p.caPem, p.clientCertPem, p.clientKeyPem, nullptr, garbage, VXP::eErrorCodeFault},
        {"no DH", p.caPem, p.clientCertPem, p.clientKeyPem, nullptr, "", 0},
    };
    for (const Case& c : cases) {
        TCPClient client;
        EXPECT_EQ(c.expected, client.initCert(c.root.c_str(), c.cert.c_str(), c.key.c_str(), c.passphrase,
                                              c.dh.c_str(), true))
            << c.what;
        // OpenSSL keeps its error queue per thread, and an entry left there could make a later TLS
        // call on the same thread look failed. The queue must be empty after refusals as well as
        // after success.
        EXPECT_EQ(0, ERR_peek_error()) << c.what << ": error queue left behind";
    }
}

// A null text is looked up in the settings, while a text that is given is used as it stands. The
// same client is initialised several times, so a call must not depend on the outcome of the one
// before.
TEST(TcpClientInitCert, MissingTextsComeFromSettings) {
    SettingsFixture settings;
    TCPClient client;
    // The settings' key is enciphered; its pass phrase comes along with it.
    EXPECT_EQ(0, client.initCert(nullptr, nullptr, nullptr, nullptr, nullptr, true));
    // A key of the caller's own does not get the settings' pass phrase.
    EXPECT_EQ(VXP::eErrorCodeFault,
              client.initCert(nullptr, nullptr, pki().clientKeyEncPem.c_str(), nullptr, nullptr, true));
    // The settings still offer a pass phrase for their own key; it must not get in the way of a
    // plain key supplied by the caller.
    EXPECT_EQ(0, client.initCert(nullptr, nullptr, pki().clientKeyPem.c_str(), nullptr, nullptr, false));
    settings.makeUnavailable();
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, client.initCert(nullptr, nullptr, nullptr, nullptr, nullptr, true));
    // With nothing left to look up, the absent settings file must not matter.
    EXPECT_EQ(0, client.initCert(pki().caPem.c_str(), pki().clientCertPem.c_str(), pki().clientKeyPem.c_str(),
                                 nullptr, "", true));
}

// ---------------------------------------------------------------------------
// Loopback peer: a plain socket with the receiver's side of the handshake
// written independently, optionally followed by an OpenSSL server.

bool waitFd(int fd, short events, int ms) {
    // True also when the connection has ended or failed, since poll reports that as well; the recv
    // that follows tells the difference. A time-out and a failed poll both give false.
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0;
}

// TCP may deliver the bytes in pieces, so reading goes on until len are there. The limit applies
// to each wait and not to the whole call. False means a time-out, an error or a connection closed
// too early, and part of the buffer may be filled by then.
bool readAll(int fd, void* buf, int len, int ms = 5000) {
    u8* p = static_cast<u8*>(buf);
    int got = 0;
    while (got < len) {
        if (!waitFd(fd, POLLIN, ms)) return false;
        ssize_t n = ::recv(fd, p + got, static_cast<size_t>(len - got), 0);
        if (n <= 0) return false;
        got += static_cast<int>(n);
    }
    return true;
}

bool writeAll(int fd, const void* buf, int len) {
    const u8* p = static_cast<const u8*>(buf);
    int done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test process.
        ssize_t n = ::send(fd, p + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<int>(n);
    }
    return true;
}

// Blocks until the client goes away (or 5 s).
void waitForClose(int fd) {
    char c;
    // Bytes that still arrive are read and dropped, and the five seconds start again with each of
    // them. Peer bodies end with this because returning would close the socket while the client is
    // still being tested.
    while (waitFd(fd, POLLIN, 5000) && ::recv(fd, &c, 1, 0) > 0) {
    }
}

// ok stays false until a whole record has arrived and its checksum matches, so the zero defaults
// cannot be taken for a client's values.
struct ClientRecord {
    bool ok = false;
    uint32_t tag = 0, id1 = 0, id2 = 0;
    uint16_t flags = 0;
};

// Deciphers the 16 bytes and takes tag, ids, flags and checksum from offsets 0, 4, 8, 12 and 14.
// The fields are filled in even when the checksum is wrong, so a test has to look at ok as well.
ClientRecord peerReadRecord(int fd) {
    ClientRecord r;
    u8 cipher[16];
    if (!readAll(fd, cipher, 16)) return r;
    std::vector<u8> plain = cfb(cipher, 16, false);
    r.tag = VXP::u32(plain.data());
    r.id1 = VXP::u32(plain.data() + 4);
    r.id2 = VXP::u32(plain.data() + 8);
    r.flags = VXP::u16(plain.data() + 12);
    r.ok = VXP::u16(plain.data() + 14) == refChecksum(plain.data(), 14);
    return r;
}

// Builds the eight-byte answer: result, flags, then the checksum over the six bytes before it,
// enciphered last. Converting the result to unsigned before shifting yields the two's complement
// bytes of a negative code.
bool peerSendResult(int fd, int32_t result, uint16_t flags) {
    u8 plain[8];
    for (int i = 0; i < 4; ++i) plain[i] = static_cast<u8>(static_cast<uint32_t>(result) >> (8 * i));
    le16(plain + 4, flags);
    le16(plain + 6, refChecksum(plain, 6));
    std::vector<u8> c = cfb(plain, 8, true);
    return writeAll(fd, c.data(), 8);
}

class Peer {
public:
    // Binds to port 0, so the system picks a free port, and reads it back with getsockname. The
    // socket is already listening when the constructor returns, so a client can connect before the
    // thread has reached accept. One connection is served; body must not close the descriptor, as
    // the thread does that afterwards.
    explicit Peer(std::function<void(int)> body, int acceptWaitMs = 5000) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(listenFd_, 4) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no loopback listener";
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, body, acceptWaitMs] {
            // The bounded wait lets the thread end, and the destructor return, even when no client
            // connects.
            if (!waitFd(listenFd_, POLLIN, acceptWaitMs)) return;
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) return;
            accepted_ = true;
            int one = 1;
            // Sends small writes at once instead of holding them back to be merged, so the scripts
            // keep their timing.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            body(fd);
            ::close(fd);
        });
    }
    // The thread uses the listening socket, so it has to be finished before that is closed.
    ~Peer() {
        join();
        ::close(listenFd_);
    }
    // What the peer saw may be read only after this.
    void join() {
        // The check lets a test join early to read results and the destructor call this again.
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }
    // May be read while the peer's thread is still running, which is why the flag is atomic.
    bool accepted() const { return accepted_; }

private:
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

// The receiver's TLS side on an accepted socket.
struct TlsServer {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // Presents the given certificate and trusts the test CA for the client's. The key is that of
    // both receiver certificates in Pki, so either can be passed.
    explicit TlsServer(X509* cert) {
        Pki& p = pki();
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, p.serverKey);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), p.ca);
        // Makes the client certificate compulsory: a client that sends none, or one not signed by
        // the CA, fails the handshake here.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // Runs on the blocking socket and returns true only for a completed handshake. The SSL object
    // is created here, so body code may use ssl after this call and not before.
    bool accept(int fd) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_accept(ssl) == 1;
    }
    // The shutdown sends close_notify while the socket is still open; Peer closes the descriptor
    // later, since SSL_set_fd does not take it over.
    ~TlsServer() {
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        SSL_CTX_free(ctx);
    }
};

// Collects what the receive thread hands over; consumes it all unless told
// to take one fixed-size packet per call.
class Collector : public TCPClient::Listener {
public:
    // Zero takes whatever is offered. The receive thread reads this value, so it has to be set
    // before the client is started.
    int packetSize = 0;

    void onTCPClientDataReady(TCPClient*, const char* data, int len, int* consumed) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        int take = len;
        // With fewer bytes than one packet it takes none, which leaves them with the client until
        // more have arrived. The call is counted even then.
        if (packetSize > 0) take = len >= packetSize ? packetSize : 0;
        bytes_.append(data, static_cast<size_t>(take));
        *consumed = take;
        cv_.notify_all();
    }
    void onTCPClientReadTimeout(TCPClient*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++timeouts_;
        cv_.notify_all();
    }
    void onTCPClientError(TCPClient*, int code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(code);
        cv_.notify_all();
    }

    // The predicate runs with the mutex held, so it must read the fields ending in an underscore
    // directly. Calling bytes() or errors() from it would lock the same mutex again and deadlock.
    bool waitFor(const std::function<bool()>& done, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), done);
    }
    std::string bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    std::vector<int> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    int timeouts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeouts_;
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    // Fields read by waitFor predicates (under the lock).
    std::string bytes_;
    std::vector<int> errors_;
    int timeouts_ = 0;
    int calls_ = 0;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Byte i is (131 * i + seed) modulo 256, so pattern(3, 7) gives 7, 138, 13. The sequence repeats
// after 256 bytes, which exposes data moved by less than that.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return s;
}

class TcpClientNet : public ::testing::Test {
protected:
    // A short receive pass keeps close() (which joins the thread) quick.
    void SetUp() override { TCPClient::sReadWaitMs = 50; }
    void TearDown() override { TCPClient::ResetTimeouts(); }
    // As a member it is built before SetUp and destroyed after TearDown, so the secrets are
    // available during the whole test.
    SettingsFixture settings_;
};

// Follows a data channel from the handshake through the receive thread to close, and then checks
// how the closed client answers.
TEST_F(TcpClientNet, DataChannelHandshakeThenReceiveThread) {
    const std::string payload = pattern(3000, 7);
    ClientRecord seen;
    // Writes seen from the peer's thread, so the test must not read it before peer.join().
    Peer peer([&](int fd) {
        seen = peerReadRecord(fd);
        // Exchange flags are ignored on a data channel.
        peerSendResult(fd, 0, 0xC000);
        // The payload follows the result at once and may arrive together with it. The client must
        // take just the eight bytes of the result and leave the rest to the receive thread.
        writeAll(fd, payload.data(), static_cast<int>(payload.size()));
        waitForClose(fd);
    });
    TCPClient client;
    // An extension is passed although this is not a command channel. The record must still carry
    // flags 0, as checked below, and nothing of it may be sent.
    ASSERT_EQ(0, client.open("127.0.0.1", peer.port(), VXP::VIDEO_PREFIX, 0x01020304u, 42, false, "x", 1));
    EXPECT_EQ(0xC000, client.getResultPacketFlags());
    EXPECT_EQ(0, client.getHandshakeExtensionDataSize());
    EXPECT_EQ(~0ull, client.getHandshakeExtensionDataTimestamp());

    Collector collector;
    // The refused call must leave no trace: the next start succeeds, and only the third finds the
    // client busy.
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.start(nullptr, 4096, nullptr));
    ASSERT_EQ(0, client.start(&collector, 4096, nullptr));
    EXPECT_EQ(VXP::eErrorCodeBusy, client.start(&collector, 4096, nullptr));
    EXPECT_TRUE(collector.waitFor([&] { return collector.bytes_.size() >= payload.size(); }));
    EXPECT_EQ(payload, collector.bytes());
    EXPECT_TRUE(collector.errors().empty());
    client.close();
    peer.join();

    EXPECT_TRUE(seen.ok) << "client checksum";
    EXPECT_EQ(VXP::VIDEO_PREFIX, seen.tag);
    EXPECT_EQ(0x01020304u, seen.id1);
    EXPECT_EQ(42u, seen.id2);
    EXPECT_EQ(0, seen.flags);
    char b;
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, client.recv(&b, 1, 0));
    // An empty send is refused for its length even on a closed client, so that check comes before
    // the one for a connection.
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.send(&b, 0, 0));
}

// The peer sends its extension and then reads the client's, and both are checked byte for byte.
// Agreement needs the header and the data enciphered apart, each starting from the IV.
TEST_F(TcpClientNet, CommandChannelExchangesExtensions) {
    const u8 mine[6] = {3, 0x0d, 0x00, 0x01, 0x01, 2};
    const u8 theirs[3] = {0xAA, 0xBB, 0xCC};
    ClientRecord seen;
    std::vector<u8> header, data;
    Peer peer([&](int fd) {
        seen = peerReadRecord(fd);
        peerSendResult(fd, 0, 0xC000);
        u8 h[12];
        le16(h, 0x0007);
        for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<u8>(0x1122334455667788ull >> (8 * i));
        le16(h + 10, 3);
        // Header and data are enciphered separately but sent in one write, so the client has to
        // split them by the size of 3 in the header.
        std::vector<u8> block = cfb(h, 12, true);
        std::vector<u8> d = cfb(theirs, 3, true);
        block.insert(block.end(), d.begin(), d.end());
        writeAll(fd, block.data(), static_cast<int>(block.size()));
        u8 in[12 + 6];
        // Reads 12 + 6 = 18 bytes. If they do not come, header and data stay empty and the size
        // checks after the join stop the test before it reads from them.
        if (readAll(fd, in, 18)) {
            header = cfb(in, 12, false);
            data = cfb(in + 12, 6, false);
        }
        waitForClose(fd);
    });
    TCPClient client;
    // Lower bound for the client's timestamp. The upper bound is taken at the check itself, after
    // the connection has ended.
    uint64_t before = VXP::TimeSinceEpochMillis();
    ASSERT_EQ(0, client.open("127.0.0.1", peer.port(), VXP::COMMAND_PREFIX, 0, 0, false, mine, 6));
    EXPECT_EQ(0x0007, client.getHandshakeExtensionDataFlags());
    EXPECT_EQ(0x1122334455667788ull, client.getHandshakeExtensionDataTimestamp());
    ASSERT_EQ(3, client.getHandshakeExtensionDataSize());
    EXPECT_EQ(0, std::memcmp(theirs, client.getHandshakeExtensionData(), 3));
    client.close();
    peer.join();

    EXPECT_TRUE(seen.ok);
    EXPECT_EQ(0xC000, seen.flags);
    ASSERT_EQ(12u, header.size());
    EXPECT_EQ(0, VXP::u16(header.data()));
    uint64_t ts = VXP::u64(header.data() + 2);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, VXP::TimeSinceEpochMillis());
    EXPECT_EQ(6, VXP::u16(header.data() + 10));
    ASSERT_EQ(6u, data.size());
    EXPECT_EQ(0, std::memcmp(mine, data.data(), 6));
}

TEST_F(TcpClientNet, RefusesToConnectWithoutHandshakeSecrets) {
    settings_.makeUnavailable();
    // The peer gives up after 200 ms, and the test looks at accepted() after 300 ms. By then a
    // connection would have been noticed, so false does not merely mean not yet.
    Peer peer([](int) {}, 200);
    TCPClient client;
    EXPECT_EQ(VXP::eErrorCodeNotInitialized,
              client.open("127.0.0.1", peer.port(), VXP::DATA_PREFIX, 1, 2, false, nullptr, 0));
    char b = 0;
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, client.send(&b, 1, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(peer.accepted()) << "nothing may reach the network";
}

// A read with no room left asks for zero bytes and returns 0, which looks like the end of the
// stream. The client has to move the 60 waiting bytes to the front first, which frees 40.
TEST_F(TcpClientNet, FullBufferWithOffsetIsCompactedNotEof) {
    // One 40-byte packet consumed per pass in a 100-byte buffer: after the
    // first pass 60 bytes sit at offset 40 and the buffer has no room left.
    const std::string stream = pattern(160, 3);
    // Declared before the peer, like firstSeen, because the peer's thread uses both; the peer is
    // destroyed first and its destructor joins that thread.
    Collector collector;
    collector.packetSize = 40;
    std::atomic<bool> firstSeen{false};
    Peer peer([&](int fd) {
        peerReadRecord(fd);
        peerSendResult(fd, 0, 0);
        writeAll(fd, stream.data(), 100);
        // Holds the next bytes back until the first packet has been taken. Each later write waits
        // in the same way, so every pass starts from a known fill level.
        kivo_test::WaitUntil([&] { return firstSeen.load(); }, 5000);
        writeAll(fd, stream.data() + 100, 20);
        collector.waitFor([&] { return collector.calls_ >= 2; }, 5000);
        writeAll(fd, stream.data() + 120, 40);
        waitForClose(fd);
    });
    TCPClient client;
    ASSERT_EQ(0, client.open("127.0.0.1", peer.port(), VXP::DATA_PREFIX, 1, 2, false, nullptr, 0));
    ASSERT_EQ(0, client.start(&collector, 100, nullptr));
    ASSERT_TRUE(collector.waitFor([&] { return collector.calls_ >= 1; }));
    firstSeen = true;
    // Passes hold 100, 60 + 20 = 80 and 40 + 40 = 80 bytes, and each takes 40. That makes 120
    // bytes delivered, with the last 40 of the stream left in the buffer. An error also ends the
    // wait, so a failure shows at once.
    EXPECT_TRUE(collector.waitFor([&] { return collector.bytes_.size() >= 120 || !collector.errors_.empty(); }));
    EXPECT_TRUE(collector.errors().empty()) << testing::PrintToString(collector.errors());
    EXPECT_EQ(stream.substr(0, 120), collector.bytes().substr(0, 120));
    client.close();
}

TEST_F(TcpClientNet, SilentConnectionReportsReadTimeoutsAndStaysOpen) {
    // Replaces the value from SetUp. Five silent slices of 20 ms make up one reporting interval of
    // 100 ms.
    TCPClient::sReadWaitMs = 20;
    TCPClient::sReadTimeoutReportMs = 100;
    std::atomic<bool> done{false};
    Peer peer([&](int fd) {
        peerReadRecord(fd);
        peerSendResult(fd, 0, 0);
        // Keeps the peer silent until two time-outs have been counted; the data sent afterwards
        // shows that the connection is still usable.
        kivo_test::WaitUntil([&] { return done.load(); }, 5000);
        writeAll(fd, "late", 4);
        waitForClose(fd);
    });
    TCPClient client;
    ASSERT_EQ(0, client.open("127.0.0.1", peer.port(), VXP::HID_PREFIX, 9, 0xFFFFFFFFu, false, nullptr, 0));
    Collector collector;
    // Taken before the receive thread exists, so two intervals of 100 ms cannot appear shorter
    // than 200 ms from here.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, client.start(&collector, 256, nullptr));
    ASSERT_TRUE(collector.waitFor([&] { return collector.timeouts_ >= 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    done = true;
    EXPECT_TRUE(collector.waitFor([&] { return collector.bytes_.size() >= 4; }));
    EXPECT_EQ("late", collector.bytes());
    EXPECT_TRUE(collector.errors().empty());
    client.close();
}

// Stops the client three times and starts it again after the first two. The peer stays connected
// and silent throughout, so stopping must leave the connection open.
TEST_F(TcpClientNet, StopDoesNotWaitForTheReadSlice) {
    // With a read slice far beyond the test's time-out, only the stop signal
    // can end the receive thread's wait.
    TCPClient::sReadWaitMs = 600000;
    TCPClient::sReadTimeoutReportMs = 600000;
    Peer peer([&](int fd) {
        peerReadRecord(fd);
        peerSendResult(fd, 0, 0);
        waitForClose(fd);
    });
    TCPClient client;
    ASSERT_EQ(0, client.open("127.0.0.1", peer.port(), VXP::HID_PREFIX, 9, 0xFFFFFFFFu, false, nullptr, 0));
    Collector collector;
    ASSERT_EQ(0, client.start(&collector, 256, nullptr));
    for (int round = 0; round < 3; ++round) {
        // Runs on another thread so that the test can put a limit on it. Twenty seconds is
        // generous for a slow machine, yet far below the ten-minute read slice.
        auto stopped = std::async(std::launch::async, [&client] { client.stop(); });
        ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(20)));
        if (round < 2) {
            ASSERT_EQ(0, client.start(&collector, 256, nullptr));  // restartable
        }
    }
    // Being stopped is not a failure of the connection, so the listener must not hear of it as
    // one.
    EXPECT_TRUE(collector.errors().empty());
    client.close();
}

// ---------------------------------------------------------------------------
// TLS over loopback

// Channel handshake, then the TLS server; `body` runs on the TLS session.
std::function<void(int)> tlsPeer(std::function<void(SSL*)> body, X509* cert = nullptr) {
    // Captures by value because the returned function runs on the peer's thread, after tlsPeer has
    // returned. Objects that body itself refers to must outlive the Peer.
    return [body, cert](int fd) {
        peerReadRecord(fd);
        // Flags 0 mean no extension exchange, so the TLS handshake follows directly after the
        // result.
        peerSendResult(fd, 0, 0);
        TlsServer server(cert != nullptr ? cert : pki().server);
        if (server.accept(fd)) {
            body(server.ssl);
        } else {
            // Clears what the failed handshake left in this thread's queue, then keeps the socket
            // open until the client leaves. The client's result thus comes from its own check and
            // not from a connection closed under it.
            ERR_clear_error();
            waitForClose(fd);
        }
    };
}

// Leaves verification on and uses the unenciphered key. The result is returned, not checked, so
// callers assert on it before they open.
int initDefaultCert(TCPClient& client) {
    Pki& p = pki();
    return client.initCert(p.caPem.c_str(), p.clientCertPem.c_str(), p.clientKeyPem.c_str(), nullptr,
                           p.dh2048Pem.c_str(), true);
}

TEST_F(TcpClientNet, TlsConcurrentSendAndReceive) {
    // The peer echoes; the caller's thread writes while the receive thread reads.
    Peer peer(tlsPeer([](SSL* ssl) {
        char buf[4096];
        int n;
        // Echoes what it reads until the client closes, when SSL_read returns zero or less and the
        // body ends.
        while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) {
            if (SSL_write(ssl, buf, n) != n) break;
        }
    }));
    TCPClient client;
    ASSERT_EQ(0, initDefaultCert(client));
    ASSERT_EQ(0, client.open("127.0.0.1", peer.port(), VXP::COMMAND_PREFIX, 0, 0, false, nullptr, 0));
    Collector collector;
    ASSERT_EQ(0, client.start(&collector, 8192, nullptr));
    // 300 messages of 997 bytes make 299100 bytes. The length does not divide the 8192-byte
    // buffer, so messages cross its boundaries.
    const std::string message = pattern(997, 11);
    const int rounds = 300;
    std::thread sender([&] {
        for (int i = 0; i < rounds; ++i) {
            // A fatal assertion returns from the lambda alone: a failed send ends this thread's
            // loop, and the test goes on to the wait below, which then fails too.
            ASSERT_EQ(static_cast<int>(message.size()),
                      client.send(message.data(), static_cast<int>(message.size()), 5000));
        }
    });
    sender.join();
    ASSERT_TRUE(collector.waitFor([&] { return collector.bytes_.size() >= message.size() * rounds; }, 20000));
    std::string got = collector.bytes();
    for (int i = 0; i < rounds; ++i) {
        // Compares message by message, so a failure names the first one that is damaged or out of
        // place.
        ASSERT_EQ(message, got.substr(static_cast<size_t>(i) * message.size(), message.size())) << i;
    }
    EXPECT_TRUE(collector.errors().empty());
    client.close();
}

TEST_F(TcpClientNet, TlsRecordLargerThanBufferIsDeliveredWithoutMoreTraffic) {
    // One 16000-byte record into a 1000-byte buffer: the rest waits inside
    // the TLS layer, where no socket poll can see it.
    const std::string big = pattern(16000, 5);
    std::atomic<bool> done{false};
    Peer peer(tlsPeer([&](SSL* ssl) {
        // 16000 bytes fit in one TLS record, whose limit is 16384. The client needs at least 16
        // reads of up to 1000 bytes to empty it.
        SSL_write(ssl, big.data(), static_cast<int>(big.size()));
        // The peer sends nothing more until the test has all the data, so no new traffic can wake
        // a client that waits on the socket alone.
        kivo_test::WaitUntil([&] { return done.load(); }, 10000);
        SSL_shutdown(ssl);  // close_notify ends the stream
        // Waits for the client's side to close, so the socket is not shut before the client has
        // seen the end of the stream.
        char c;
        SSL_read(ssl, &c, 1);
    }));
    TCPClient client;
    ASSERT_EQ(0, initDefaultCert(client));
    ASSERT_EQ(0, client.open("127.0.0.1", peer.port(), VXP::COMMAND_PREFIX, 0, 0, false, nullptr, 0));
    Collector collector;
    ASSERT_EQ(0, client.start(&collector, 1000, nullptr));
    EXPECT_TRUE(collector.waitFor([&] { return collector.bytes_.size() >= big.size(); }, 5000));
    EXPECT_EQ(big, collector.bytes());
    // Post-handshake messages and partial records were "no data yet", not EOF.
    EXPECT_TRUE(collector.errors().empty());
    done = true;
    ASSERT_TRUE(collector.waitFor([&] { return !collector.errors_.empty(); }));
    // The peer's orderly end of the TLS session is reported as Eof, and must be the first error
    // the listener gets.
    EXPECT_EQ(VXP::eErrorCodeEof, collector.errors()[0]);
    client.close();
}

// The budget of 300 ms has to cover TLS too, not just the channel records. The peer keeps the
// socket open for up to five seconds, so a result within three cannot come from its closing.
TEST_F(TcpClientNet, TlsHandshakeBoundedByHandshakeBudget) {
    TCPClient::sHandshakeTimeoutMs = 300;
    // Answers the channel handshake, then never speaks TLS.
    Peer peer([](int fd) {
        peerReadRecord(fd);
        peerSendResult(fd, 0, 0);
        waitForClose(fd);
    });
    TCPClient client;
    ASSERT_EQ(0, initDefaultCert(client));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VXP::eErrorCodeTimeout,
              client.open("127.0.0.1", peer.port(), VXP::COMMAND_PREFIX, 0, 0, false, nullptr, 0));
    auto took = std::chrono::steady_clock::now() - start;
    // Allows 50 ms below the budget for differences in how the time is measured, but still rules
    // out an immediate failure.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// A self-signed receiver is refused either way: with verification the TLS handshake itself fails
// with Fault, without it the later check of the peer answers Access.
TEST_F(TcpClientNet, TlsPeerChecks) {
    struct Case {
        const char* what;
        X509* serverCert;
        bool verify;
        int expected;
    };
    const Case cases[] = {
        {"signed by the trusted CA", pki().server, true, 0},
        {"self-signed, verification required", pki().selfSignedServer, true, VXP::eErrorCodeFault},
        {"self-signed, verification not required", pki().selfSignedServer, false, VXP::eErrorCodeAccess},
    };
    for (const Case& c : cases) {
        // The body waits in SSL_read until the client goes away, so the server does not end an
        // accepted session first.
        Peer peer(tlsPeer([](SSL* ssl) {
                      char b;
                      SSL_read(ssl, &b, 1);
                  },
                          c.serverCert));
        TCPClient client;
        Pki& p = pki();
        ASSERT_EQ(0, client.initCert(p.caPem.c_str(), p.clientCertPem.c_str(), p.clientKeyPem.c_str(),
                                     nullptr, "", c.verify));
        EXPECT_EQ(c.expected,
                  client.open("127.0.0.1", peer.port(), VXP::COMMAND_PREFIX, 0, 0, false, nullptr, 0))
            << c.what;
        // Ends the connection, which releases the peer's body; otherwise joining its thread at the
        // end of the round could not finish.
        client.close();
    }
}

}  // namespace
