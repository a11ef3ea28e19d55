/*
 * Implements a TCP client that connects, can run an enciphered packet handshake and, if initCert
 * has made a context, puts TLS on the same socket. The order is initCert (for TLS), open, start,
 * then close; close also drops the TLS context, so the next TLS connection needs initCert again.
 * mTransport is set as the last step of opening and tells send, recv and the receive loop which
 * path to take. The receive loop runs on its own thread, gathers bytes in one buffer and lets the
 * listener say how many it used. TLS reads and writes share mSslLock on a non-blocking socket, and
 * waits for the socket happen outside that lock.
 */
#include "protocol/channels/tcp_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "protocol/base/crypto.h"
#include "protocol/base/logger.h"
#include "protocol/base/protocol_settings.h"
#include "protocol/base/sync.h"

namespace VXP {

namespace {

// SSL_CTX_set_cipher_list covers TLS 1.2 and below; the TLS 1.3 suites are configured separately
// and are not narrowed by this list.
constexpr const char* kCipherList =
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256";
// DH below 2048 bits (and RSA below 2048) is refused even where the system's
// default security level would take it.
constexpr int kMinSecurityLevel = 2;
// Longest single wait while a TLS call wants the other direction; another
// thread may be the one that makes progress for it.
constexpr int kTlsRetrySliceMs = 50;

Logger* logger() { return Logger::SharedInstance(); }

// Integers go out lowest byte first, written one by one, so the wire form does not depend on host
// byte order or struct padding: 0x1234 becomes 34 12.
void put16(u8* p, u16_t v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void put32(u8* p, u32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void put64(u8* p, u64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now 0x10 give
// 32 ms. Spans must stay below 2^31 ms, or the int turns negative.
int elapsedSince(uint32_t start) { return static_cast<int>(TickMillis() - start); }

// Fills the secrets the caller left null from the settings; `hold` keeps
// them alive for the call.
int resolveSecrets(const u8** key, const u8** iv, const u8** salt,
                   std::shared_ptr<const ProtocolSettings>* hold) {
    // A null outer pointer means the caller has no use for that secret; a null inner pointer means
    // it is wanted from the settings. When nothing is wanted the settings are not touched, so
    // calls that bring their own secrets work without them.
    bool need = (key != nullptr && *key == nullptr) || (iv != nullptr && *iv == nullptr) ||
                (salt != nullptr && *salt == nullptr);
    if (!need) return eErrorCodeSuccess;
    *hold = ProtocolSettings::Shared();
    if (!*hold) return eErrorCodeNotInitialized;
    if (key != nullptr && *key == nullptr) *key = (*hold)->handshakeKey;
    if (iv != nullptr && *iv == nullptr) *iv = (*hold)->handshakeIv;
    if (salt != nullptr && *salt == nullptr) *salt = (*hold)->checksumSalt;
    return eErrorCodeSuccess;
}

// Every part starts the key stream afresh, so every part gets its own cipher.
int runCipher(bool encrypt, const u8* in, int len, u8* out, const u8* key, const u8* iv) {
    // in and out may be the same buffer; doHandshake deciphers and enciphers the extension in
    // place that way.
    if (in == nullptr || out == nullptr || len < 0) return eErrorCodeInvalid;
    std::shared_ptr<const ProtocolSettings> hold;
    int rc = resolveSecrets(&key, &iv, nullptr, &hold);
    if (rc != eErrorCodeSuccess) return rc;
    // Checked after the secrets, so even an empty input reports missing settings.
    if (len == 0) return 0;
    AESCFB cipher;
    if ((rc = cipher.setKey(key)) < 0 || (rc = cipher.setIv(iv)) < 0) return rc;
    return encrypt ? cipher.encrypt(in, len, out) : cipher.decrypt(in, len, out);
}

// salt is a by-value copy, so a null one can be replaced here without the caller noticing. The
// salt is not run through as data: CalcuateSum reduces it to one value that is passed along with
// the wire bytes. Callers choose len so that the checksum field itself is left out.
int saltedChecksum(const u8* wire, int len, const u8* salt) {
    std::shared_ptr<const ProtocolSettings> hold;
    int rc = resolveSecrets(nullptr, nullptr, &salt, &hold);
    if (rc != eErrorCodeSuccess) return rc;
    return static_cast<int>(
        CalculateChecksum(wire, len, CalcuateSum(salt, ProtocolSettings::kChecksumSaltSize)));
}

// The TLS library's last error, consumed.
struct TlsError {
    unsigned long code = 0;
    char text[256] = {};
    TlsError() {
        // Peek takes the newest entry of this thread's error queue. Clearing the rest matters
        // because SSL_get_error looks at the same queue, and a stale entry would make a later
        // harmless result look fatal.
        code = ERR_peek_last_error();
        ERR_error_string_n(code, text, sizeof(text));
        ERR_clear_error();
    }
};

// Nothing is ever typed in: an enciphered key without a pass phrase fails.
int noPassphrase(char*, int, int, void*) { return 0; }

// OpenSSL calls this while it checks the chain. Returning ok unchanged keeps the library's
// verdict, so the callback adds a log line and nothing else; returning 1 would accept a failed
// check.
int verifyCallback(int ok, X509_STORE_CTX*) {
    if (!ok) logger()->log(4, "VERIFY: %d.", ok);
    return ok;
}

// Frees the BIO on every way out of its block in initCert, including the returns through fail.
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
typedef std::unique_ptr<BIO, BioDeleter> BioPtr;

}  // namespace

// ---------------------------------------------------------------------------
// Records

void EncodeHandshakePacket(const _HandshakePacket* packet, u8* out) {
    // Wire layout: prefix at 0, id1 at 4, id2 at 8, flags at 12, checksum at 14, 16 bytes in all.
    // The checksum stands last so that it can cover everything before it. DecodeHandshakePacket
    // must use the same offsets.
    put32(out, packet->prefix);
    put32(out + 4, packet->id1);
    put32(out + 8, packet->id2);
    put16(out + 12, packet->flags);
    put16(out + 14, packet->checksum);
}

void DecodeHandshakePacket(const u8* in, _HandshakePacket* packet) {
    packet->prefix = u32(in);
    packet->id1 = u32(in + 4);
    packet->id2 = u32(in + 8);
    packet->flags = u16(in + 12);
    packet->checksum = u16(in + 14);
}

void EncodeHandshakeResultPacket(const _HandshakeResultPacket* packet, u8* out) {
    // The signed result travels as its two's complement bits: -1 goes out as FF FF FF FF and
    // decodes back to -1.
    put32(out, static_cast<u32_t>(packet->result));
    put16(out + 4, packet->flags);
    put16(out + 6, packet->checksum);
}

void DecodeHandshakeResultPacket(const u8* in, _HandshakeResultPacket* packet) {
    packet->result = static_cast<int32_t>(u32(in));
    packet->flags = u16(in + 4);
    packet->checksum = u16(in + 6);
}

// The fields are packed without gaps: flags at 0, timestamp at 2, size at 10. The timestamp is
// therefore unaligned, so the header cannot simply be copied from a struct.
void EncodeHandshakeExtensionHeader(const _HandshakeExtensionHeader* header, u8* out) {
    put16(out, header->flags);
    put64(out + 2, header->timestamp);
    put16(out + 10, header->size);
}

void DecodeHandshakeExtensionHeader(const u8* in, _HandshakeExtensionHeader* header) {
    header->flags = u16(in);
    header->timestamp = u64(in + 2);
    header->size = u16(in + 10);
}

// Sums the encoded bytes except the last two, which hold the checksum itself, so the current value
// of that field has no effect. A null salt is taken from the settings. Returns the checksum or a
// negative error code, so test the sign before narrowing the result.
int CalculateHandshakePacketCheckSum(const _HandshakePacket* packet, const u8* salt) {
    if (packet == nullptr) return eErrorCodeInvalid;
    u8 wire[kHandshakePacketSize];
    EncodeHandshakePacket(packet, wire);
    return saltedChecksum(wire, kHandshakePacketSize - 2, salt);
}

int CalculateHandshakeResultPacketCheckSum(const _HandshakeResultPacket* packet, const u8* salt) {
    if (packet == nullptr) return eErrorCodeInvalid;
    u8 wire[kHandshakeResultPacketSize];
    EncodeHandshakeResultPacket(packet, wire);
    return saltedChecksum(wire, kHandshakeResultPacketSize - 2, salt);
}

// out needs room for kHandshakePacketSize bytes. Whatever non-negative value the cipher returns
// becomes 0, so 0 is the one success value here.
int EncryptHandshakePacket(const _HandshakePacket* in, u8* out, const u8* key, const u8* iv) {
    if (in == nullptr || out == nullptr) return eErrorCodeInvalid;
    u8 wire[kHandshakePacketSize];
    EncodeHandshakePacket(in, wire);
    int rc = runCipher(true, wire, kHandshakePacketSize, out, key, iv);
    return rc < 0 ? rc : 0;
}

// Deciphers into a local buffer first, so *out is untouched on failure. The checksum is not
// compared here; that is left to the caller.
int DecryptHandshakePacket(const u8* in, _HandshakePacket* out, const u8* key, const u8* iv) {
    if (in == nullptr || out == nullptr) return eErrorCodeInvalid;
    u8 wire[kHandshakePacketSize];
    int rc = runCipher(false, in, kHandshakePacketSize, wire, key, iv);
    if (rc < 0) return rc;
    DecodeHandshakePacket(wire, out);
    return 0;
}

int EncryptHandshakeResultPacket(const _HandshakeResultPacket* in, u8* out, const u8* key,
                                 const u8* iv) {
    if (in == nullptr || out == nullptr) return eErrorCodeInvalid;
    u8 wire[kHandshakeResultPacketSize];
    EncodeHandshakeResultPacket(in, wire);
    int rc = runCipher(true, wire, kHandshakeResultPacketSize, out, key, iv);
    return rc < 0 ? rc : 0;
}

// Gives back the decoded fields without judging them; doHandshake compares the checksum before it
// looks at the result code.
int DecryptHandshakeResultPacket(const u8* in, _HandshakeResultPacket* out, const u8* key,
                                 const u8* iv) {
    if (in == nullptr || out == nullptr) return eErrorCodeInvalid;
    u8 wire[kHandshakeResultPacketSize];
    int rc = runCipher(false, in, kHandshakeResultPacketSize, wire, key, iv);
    if (rc < 0) return rc;
    DecodeHandshakeResultPacket(wire, out);
    return 0;
}

// Passes the cipher's own return value on, unlike the packet functions, so callers test for less
// than 0. Header and payload go through separate calls, and since each call starts the key stream
// afresh, the other side has to split the data at the same point.
int EncryptHandshakeExtensionData(const u8* in, int len, u8* out, const u8* key, const u8* iv) {
    return runCipher(true, in, len, out, key, iv);
}

int DecryptHandshakeExtensionData(const u8* in, int len, u8* out, const u8* key, const u8* iv) {
    return runCipher(false, in, len, out, key, iv);
}

// ---------------------------------------------------------------------------
// TCPClient

std::atomic<int> TCPClient::sConnectTimeoutMs{TCPClient::kDefaultConnectTimeoutMs};
std::atomic<int> TCPClient::sHandshakeTimeoutMs{TCPClient::kDefaultHandshakeTimeoutMs};
std::atomic<int> TCPClient::sReadTimeoutReportMs{TCPClient::kDefaultReadTimeoutReportMs};
std::atomic<int> TCPClient::sReadWaitMs{TCPClient::kDefaultReadWaitMs};

// The limits are static, so this changes them for all clients of the process. A running receive
// loop loads its limits again as it goes and picks up the new values.
void TCPClient::ResetTimeouts() {
    sConnectTimeoutMs = kDefaultConnectTimeoutMs;
    sHandshakeTimeoutMs = kDefaultHandshakeTimeoutMs;
    sReadTimeoutReportMs = kDefaultReadTimeoutReportMs;
    sReadWaitMs = kDefaultReadWaitMs;
}

// The ids and the extension timestamp start at the all-ones values that close restores, so a
// closed client can be opened again like a new one.
TCPClient::TCPClient()
    : mListener(nullptr),
      mId1(0xFFFFFFFFu),
      mId2(0xFFFFFFFFu),
      mSslContext(nullptr),
      mSsl(nullptr),
      mSocket(nullptr),
      mRunning(false),
      mWakeFd(-1),
      mBufferSupplied(false),
      mBuffer(nullptr),
      mBufferSize(0),
      mBufferOffset(0),
      mBufferDataSize(0),
      mResultFlags(0),
      mExtensionData(nullptr),
      mExtensionCapacity(0),
      mExtensionSize(0),
      mExtensionFlags(0),
      mExtensionTimestamp(~0ull),
      mTransport(kTransportNone),
      mKey(),
      mIv(),
      mSalt(),
      mBudgetStart(0) {}

// Must run on a thread other than the receive thread: close goes through stop, and stop cannot
// join the thread it runs on.
TCPClient::~TCPClient() {
    close();
    freeContext();
    logger()->log(7, "TCPClient %p: RELEASED.", static_cast<void*>(this));
}

// Nulling the pointer makes repeated calls harmless. It also decides the next open, because
// openConnection takes a null context to mean a plain connection.
void TCPClient::freeContext() {
    if (mSslContext != nullptr) {
        SSL_CTX_free(mSslContext);
        mSslContext = nullptr;
    }
}

// Builds the TLS context from PEM texts; each required text that is null is taken from the
// settings. The old context is dropped first and the new one is stored only at the very end, so
// after a failure the client has none.
int TCPClient::initCert(const char* rootCaPem, const char* certificatePem, const char* keyPem,
                        const char* keyPassphrase, const char* dhParamsPem, bool verifyPeerFlag) {
    void* self = static_cast<void*>(this);
    freeContext();

    // Declared at function level because the PEM pointers taken from it below point into its
    // strings and are used until the end.
    std::shared_ptr<const ProtocolSettings> settings;
    if (rootCaPem == nullptr || certificatePem == nullptr || keyPem == nullptr ||
        dhParamsPem == nullptr) {
        int status = 0;
        std::string why;
        settings = ProtocolSettings::Shared(&status, &why);
        if (!settings) {
            logger()->log(4, "TCPClient %p: NO TLS SETTINGS. (%d - %s)", self, status, why.c_str());
            return eErrorCodeNotInitialized;
        }
        if (rootCaPem == nullptr) rootCaPem = settings->rootCaPem.c_str();
        if (certificatePem == nullptr) certificatePem = settings->clientCertPem.c_str();
        // The pass phrase of the settings belongs to the key of the settings. A caller who brings
        // a key but no phrase does not get the stored phrase for it.
        if (keyPem == nullptr) {
            keyPem = settings->clientKeyPem.c_str();
            if (keyPassphrase == nullptr) keyPassphrase = settings->clientKeyPassphrase.c_str();
        }
        if (dhParamsPem == nullptr) dhParamsPem = settings->dhParamsPem.c_str();
    }
    // An empty phrase counts as none, which sends the key read below through noPassphrase.
    if (keyPassphrase != nullptr && keyPassphrase[0] == '\0') keyPassphrase = nullptr;

    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        TlsError e;
        logger()->log(4, "TCPClient %p: Could not create SSL/TLS context: %s.", self, e.text);
        return eErrorCodeNoMem;
    }
    // fmt is one of the literals below, each taking (self, code, text).
    auto fail = [&](int code, const char* fmt) {
        // The error is captured before the context is freed. ctx is released here, so each failure
        // between its creation and its storing in mSslContext has to leave through this lambda and
        // return at once.
        TlsError e;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        logger()->log(4, fmt, self, e.code, e.text);
#pragma GCC diagnostic pop
        SSL_CTX_free(ctx);
        return code;
    };
    // Only raises the level: a system default of 3 stays 3.
    if (SSL_CTX_get_security_level(ctx) < kMinSecurityLevel)
        SSL_CTX_set_security_level(ctx, kMinSecurityLevel);

    if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1)
        return fail(eErrorCodeFault, "TCPClient %p: Could not set cipher list. (%lu - %s)");
    SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);

    // Trust store: every certificate and revocation list of the bundle.
    {
        // The length -1 makes OpenSSL measure the string up to its terminating NUL. The BIO reads
        // the caller's memory in place, so the text must outlive it.
        BioPtr bio(BIO_new_mem_buf(rootCaPem, -1));
        if (!bio) return fail(eErrorCodeNoMem, "TCPClient %p: Could not create the BIO instance. (%lu - %s)");
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, noPassphrase, nullptr);
        // An entry may hold just a private key, which is of no use to the store, so certificates
        // and revocation lists are counted. infos is null when the read failed; the count then
        // stays 0 and both cases share one exit, as freeing a null stack is allowed.
        int usable = 0;
        for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 != nullptr || info->crl != nullptr) ++usable;
        }
        if (usable == 0) {
            sk_X509_INFO_pop_free(infos, X509_INFO_free);
            return fail(eErrorCodeFault,
                        "TCPClient %p: Could not read the information of X509. (%lu - %s)");
        }
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        if (store == nullptr) {
            sk_X509_INFO_pop_free(infos, X509_INFO_free);
            return fail(eErrorCodeNotExist, "TCPClient %p: Could not read X509 STORE. (%lu - %s)");
        }
        // The store takes its own references, so the objects survive the release of infos below.
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
            if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        ERR_clear_error();  // duplicates in a bundle are not an error
    }

    {
        BioPtr bio(BIO_new_mem_buf(certificatePem, -1));
        if (!bio) return fail(eErrorCodeNoMem, "TCPClient %p: Could not create the BIO instance. (%lu - %s)");
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr);
        if (cert == nullptr)
            return fail(eErrorCodeFault, "TCPClient %p: Could not read the PEM data from BIO. (%lu - %s)");
        // The context takes its own reference on the certificate, so cert is freed here whether or
        // not the call worked.
        int ok = SSL_CTX_use_certificate(ctx, cert);
        X509_free(cert);
        if (ok != 1) return fail(eErrorCodeFault, "TCPClient %p: Could not setup the certificate. (%lu - %s)");
    }

    {
        BioPtr bio(BIO_new_mem_buf(keyPem, -1));
        if (!bio) return fail(eErrorCodeNoMem, "TCPClient %p: Could not create the BIO instance. (%lu - %s)");
        // With a null callback OpenSSL takes the last argument as a NUL-terminated pass phrase.
        // That is why the phrase goes there in the first form, while the second form passes the
        // callback instead.
        EVP_PKEY* key =
            keyPassphrase != nullptr
                ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(keyPassphrase))
                : PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
        if (key == nullptr)
            return fail(eErrorCodeFault, "TCPClient %p: Could not read the PEM data from BIO. (%lu - %s)");
        int ok = SSL_CTX_use_PrivateKey(ctx, key);
        EVP_PKEY_free(key);
        if (ok != 1) return fail(eErrorCodeFault, "TCPClient %p: Could not setup the private key. (%lu - %s)");
        // Compares the key with the certificate already set in the context, so the certificate
        // block has to come before this one.
        if (SSL_CTX_check_private_key(ctx) != 1)
            return fail(eErrorCodeFault, "TCPClient %p: The private key is invalid. (%lu - %s)");
    }

    if (dhParamsPem != nullptr && dhParamsPem[0] != '\0') {
        BioPtr bio(BIO_new_mem_buf(dhParamsPem, -1));
        if (!bio) return fail(eErrorCodeNoMem, "TCPClient %p: Could not create the BIO instance. (%lu - %s)");
        EVP_PKEY* dh = PEM_read_bio_Parameters(bio.get(), nullptr);
        // PEM_read_bio_Parameters also accepts other parameter kinds, such as EC, so the type is
        // checked. EVP_PKEY_free takes null, which lets a failed read and a wrong type share the
        // exit.
        if (dh == nullptr || EVP_PKEY_get_base_id(dh) != EVP_PKEY_DH) {
            EVP_PKEY_free(dh);
            return fail(eErrorCodeFault, "TCPClient %p: Could not read the PEM data from BIO. (%lu - %s)");
        }
        // On success the context owns dh and it must not be freed here; on failure it is still
        // ours, hence the free below.
        if (SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) {
            EVP_PKEY_free(dh);
            return fail(eErrorCodeFault, "TCPClient %p: Could not setup the DH. (%lu - %s)");
        }
    }

    // With the flag, a bad chain already makes SSL_connect fail. Without it OpenSSL still checks
    // the chain and records the outcome, and verifyPeer refuses the connection after the TLS
    // handshake.
    if (verifyPeerFlag) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);
        // Depth 1 allows at most one intermediate certificate between the peer's certificate and
        // the trust anchor.
        SSL_CTX_set_verify_depth(ctx, 1);
    }
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
    mSslContext = ctx;
    return eErrorCodeSuccess;
}

void TCPClient::releaseCert() { freeContext(); }

// Opens without the packet handshake, so the tag and ids given here are never read. TLS still
// follows if a context exists.
int TCPClient::open(const char* host, uint16_t port, bool ipv6) {
    return openConnection(host, port, ipv6, false, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, nullptr, 0);
}

// Besides the local error codes this can return the peer's own rejection code, which doHandshake
// passes through unchanged.
int TCPClient::open(const char* host, uint16_t port, u32_t tag, u32_t id1, u32_t id2, bool ipv6,
                    const void* extension, int extensionLen) {
    return openConnection(host, port, ipv6, true, tag, id1, id2, extension, extensionLen);
}

int TCPClient::openConnection(const char* host, uint16_t port, bool ipv6, bool handshake, u32_t tag,
                              u32_t id1, u32_t id2, const void* extension, int extensionLen) {
    void* self = static_cast<void*>(this);
    if (host == nullptr || host[0] == '\0' || port == 0) return eErrorCodeInvalid;
    // These two checks return before anything has changed. Failures after them end in close, so a
    // client that is already open must be caught here or its connection would be torn down.
    if (mSocket != nullptr || mTransport.load() != kTransportNone) return eErrorCodeBusy;

    int rc = eErrorCodeSuccess;
    if (handshake) {
        int status = 0;
        std::string why;
        auto settings = ProtocolSettings::Shared(&status, &why);
        if (!settings) {
            logger()->log(4, "TCPClient %p: NO HANDSHAKE SETTINGS. (%d - %s)", self, status, why.c_str());
            rc = eErrorCodeNotInitialized;
        } else {
            // The settings object is held only within this block, so the secrets are copied into
            // members for the handshake. close wipes the copies.
            std::memcpy(mKey, settings->handshakeKey, sizeof(mKey));
            std::memcpy(mIv, settings->handshakeIv, sizeof(mIv));
            std::memcpy(mSalt, settings->checksumSalt, sizeof(mSalt));
        }
    }
    if (rc == eErrorCodeSuccess) {
        logger()->log(7, "TCPClient %p: CONNECTING TO %s:%u...", self, host, static_cast<unsigned>(port));
        rc = connectSocket(host, port, ipv6);
    }
    if (rc == eErrorCodeSuccess) {
        if (handshake) {
            mId1 = id1;
            mId2 = id2;
            logger()->log(7, "TCPClient %p: HANDSHAKE BEGIN", self);
            rc = doHandshake(tag, extension, extensionLen);
            logger()->log(7, "TCPClient %p: HANDSHAKE END. (%d)", self, rc);
        } else {
            // One budget covers the packet handshake and TLS together, and doHandshake starts it
            // otherwise. With a limit of 10000 ms and 3000 spent on the packet handshake, startTls
            // has 7000 left; here it gets the whole amount.
            mBudgetStart = TickMillis();
        }
    }
    if (rc == eErrorCodeSuccess) {
        // A plain connection is ready at this point. startTls sets mTransport itself, after the
        // peer has been verified.
        if (mSslContext != nullptr) {
            rc = startTls();
        } else {
            mTransport = kTransportPlain;
        }
    }
    // A failed open is undone completely. Since close also frees the TLS context, a new attempt
    // over TLS has to call initCert first.
    if (rc != eErrorCodeSuccess) {
        logger()->log(4, "TCPClient %p: OPEN FAILED. (%d)", self, rc);
        close();
        return rc;
    }
    logger()->log(7, "TCPClient %p: OPENED.", self);
    return eErrorCodeSuccess;
}

int TCPClient::connectSocket(const char* host, uint16_t port, bool ipv6) {
    void* self = static_cast<void*>(this);
    // Stored in the member at once, so the early returns below can leave the socket to the close
    // in openConnection.
    mSocket = new Socket();
    int rc = mSocket->open(ipv6 ? Socket::eAddressFamilyIPv6 : Socket::eAddressFamilyIPv4,
                           Socket::eSocketTypeStream, Socket::eProtocolTcp);
    if (rc != eErrorCodeSuccess) return rc;
    logger()->log(7, "TCPClient %p: SOCKET - OPEN", self);
    if ((rc = mSocket->setReuseAddrFlag(true)) != eErrorCodeSuccess) return rc;
    logger()->log(7, "TCPClient %p: SOCKET - SET REUSE ADDRESS", self);
    if ((rc = mSocket->setNoSigPipeFlag(true)) != eErrorCodeSuccess) return rc;
    logger()->log(7, "TCPClient %p: SOCKET - SET NO SIG PIPE", self);
    // Has to come before the connect: it lets connectToHost answer "in progress", so that the wait
    // is bounded by sConnectTimeoutMs.
    if ((rc = mSocket->setNonblockFlag(true)) != eErrorCodeSuccess) return rc;
    logger()->log(7, "TCPClient %p: SOCKET - SET NONBLOCK", self);
    if ((rc = mSocket->setTcpNoDelayFlag(true)) != eErrorCodeSuccess) return rc;
    logger()->log(7, "TCPClient %p: SOCKET - SET TCP NO DELAY", self);
    logger()->log(7, "TCPClient %p: SOCKET OPENED.", self);
    logger()->log(7, "TCPClient %p: CONNECTING...", self);

    uint32_t t0 = TickMillis();
    rc = mSocket->connectToHost(host, port);
    if (rc == eErrorCodeInProgress) {
        // The time spent inside connectToHost counts too: with a limit of 5000 ms and 1200 already
        // gone, 3800 are left for the wait.
        int left = sConnectTimeoutMs.load() - elapsedSince(t0);
        if (left <= 0) {
            logger()->log(4, "TCPClient %p: TIMEOUT.", self);
            return eErrorCodeTimeout;
        }
        rc = mSocket->checkInprogressState(left);
        if (rc == eErrorCodeTimeout) logger()->log(4, "TCPClient %p: TIMEOUT.", self);
    }
    if (rc != eErrorCodeSuccess) return rc;
    logger()->log(7, "TCPClient %p: CONNECTED. (%u)", self, static_cast<unsigned>(elapsedSince(t0)));
    return eErrorCodeSuccess;
}

// Goes negative once the time is overrun. doHandshake and receiveExact give up below 0, while
// startTls gives up at 0 already.
int TCPClient::remainingBudget() const {
    return sHandshakeTimeoutMs.load() - elapsedSince(mBudgetStart);
}

// Delivers exactly len bytes or an error; a short read counts as a time-out, so callers never have
// to deal with part of a record.
int TCPClient::receiveExact(u8* buffer, int len) {
    int left = remainingBudget();
    if (left < 0) return eErrorCodeTimeout;
    int rc = mSocket->isReadyToRead(left);
    if (rc != eErrorCodeSuccess) return rc;
    // The wait above used part of the budget, so it is measured again. Exactly 0 left is raised to
    // 1 for the receive call, because 0 would ask for no wait.
    left = remainingBudget();
    if (left < 0) return eErrorCodeTimeout;
    // A positive time-out makes the socket collect the whole count.
    rc = mSocket->recv(reinterpret_cast<char*>(buffer), len, std::max(left, 1));
    if (rc < 0) return rc;
    return rc == len ? eErrorCodeSuccess : eErrorCodeTimeout;
}

// The order on the wire is: packet out, result in, the peer's extension in, our extension out. The
// two extension steps happen only for the COMMAND_PREFIX tag and when the result carries the
// exchange flag. Both ends have to keep this order, since nothing else marks where a part begins.
int TCPClient::doHandshake(u32_t tag, const void* extension, int extensionLen) {
    void* self = static_cast<void*>(this);
    mBudgetStart = TickMillis();
    const bool command = tag == COMMAND_PREFIX;
    // An extension that is too long is no error: it is left out and the packet does not announce
    // one. The largest length sent is one below kHandshakeExtensionMaxSize. A non-null pointer
    // with length 0 still sends a header, with size 0.
    const bool sendExtension = command && extension != nullptr && extensionLen >= 0 &&
                               extensionLen <= kHandshakeExtensionMaxSize - 1;

    _HandshakePacket packet;
    packet.prefix = tag;
    packet.id1 = mId1;
    packet.id2 = mId2;
    packet.flags = command ? (sendExtension ? kHandshakeFlagExchange | kHandshakeFlagExtension
                                            : kHandshakeFlagExchange)
                           : 0;
    // Gives the field a defined value, because the checksum calculation encodes the whole packet
    // even though it leaves this field out of the sum.
    packet.checksum = 0;
    int rc = CalculateHandshakePacketCheckSum(&packet, mSalt);
    if (rc < 0) return rc;
    packet.checksum = static_cast<u16_t>(rc);
    u8 wire[kHandshakePacketSize];
    if ((rc = EncryptHandshakePacket(&packet, wire, mKey, mIv)) < 0) return rc;

    int left = remainingBudget();
    if (left < 0) return eErrorCodeTimeout;
    rc = mSocket->send(reinterpret_cast<const char*>(wire), kHandshakePacketSize, left);
    if (rc < 0) return rc;
    if (rc != kHandshakePacketSize) return eErrorCodeTimeout;

    u8 resultWire[kHandshakeResultPacketSize];
    if ((rc = receiveExact(resultWire, kHandshakeResultPacketSize)) != eErrorCodeSuccess) return rc;
    if (remainingBudget() < 0) return eErrorCodeTimeout;
    _HandshakeResultPacket result;
    if ((rc = DecryptHandshakeResultPacket(resultWire, &result, mKey, mIv)) < 0) return rc;
    int expected = CalculateHandshakeResultPacketCheckSum(&result, mSalt);
    // A negative error code from the calculation fails this comparison as well, since the decoded
    // checksum lies between 0 and 65535.
    if (expected != result.checksum) {
        logger()->log(4, "TCPClient %p: HANDSHAKE - CHECKSUM ERROR. %u != %u", self,
                      static_cast<unsigned>(expected), static_cast<unsigned>(result.checksum));
        return eErrorCodeInvalid;
    }
    // Looked at only after the checksum matched, so damaged bytes are not taken for a rejection
    // code.
    if (result.result != 0) {
        logger()->log(4, "TCPClient %p: REJECT. (%d)", self, result.result);
        return result.result;
    }
    mResultFlags = result.flags;
    // The flags are stored first, so getResultPacketFlags works for all accepted connections. If
    // the peer does not answer with the exchange flag, our own extension is not sent even though
    // the packet announced it.
    if (!command || (mResultFlags & kHandshakeFlagExchange) == 0) return eErrorCodeSuccess;

    if ((mResultFlags & kHandshakeFlagExtension) != 0) {
        u8 headerWire[kHandshakeExtensionHeaderSize];
        if ((rc = receiveExact(headerWire, kHandshakeExtensionHeaderSize)) != eErrorCodeSuccess) return rc;
        if ((rc = DecryptHandshakeExtensionData(headerWire, kHandshakeExtensionHeaderSize, headerWire,
                                                mKey, mIv)) < 0)
            return rc;
        _HandshakeExtensionHeader header;
        DecodeHandshakeExtensionHeader(headerWire, &header);
        if (header.size != 0) {
            // The size comes from the peer, so it is limited before memory is allocated for it.
            if (header.size > kHandshakeExtensionMaxSize) return eErrorCodeInvalid;
            // Rounds up to whole KiB: 1 gives 1024, 1024 stays 1024, 1025 gives 2048.
            int capacity = (header.size + 1023) / 1024 * 1024;
            u8* data = new (std::nothrow) u8[capacity];
            if (data == nullptr) return eErrorCodeNoMem;
            delete[] mExtensionData;
            mExtensionData = data;
            mExtensionCapacity = capacity;
            if ((rc = receiveExact(mExtensionData, header.size)) != eErrorCodeSuccess) return rc;
            if ((rc = DecryptHandshakeExtensionData(mExtensionData, header.size, mExtensionData, mKey,
                                                    mIv)) < 0)
                return rc;
        }
        // Set last, so the size never speaks of bytes that have not been received and deciphered.
        // A header with size 0 brings no buffer, but its flags and timestamp are still kept.
        mExtensionFlags = header.flags;
        mExtensionTimestamp = header.timestamp;
        mExtensionSize = header.size;
    }

    if (sendExtension) {
        if (remainingBudget() < 0) return eErrorCodeTimeout;
        const int len = std::max(extensionLen, 0);
        _HandshakeExtensionHeader header;
        header.flags = 0;
        header.timestamp = TimeSinceEpochMillis();
        header.size = static_cast<u16_t>(len);
        // Header and payload go out in one send but are enciphered separately, because the reader
        // deciphers the header alone first to learn the size.
        u8 block[kHandshakeExtensionHeaderSize + kHandshakeExtensionMaxSize];
        EncodeHandshakeExtensionHeader(&header, block);
        if ((rc = EncryptHandshakeExtensionData(block, kHandshakeExtensionHeaderSize, block, mKey, mIv)) < 0)
            return rc;
        if (len > 0 &&
            (rc = EncryptHandshakeExtensionData(static_cast<const u8*>(extension), len,
                                                block + kHandshakeExtensionHeaderSize, mKey, mIv)) < 0)
            return rc;
        left = remainingBudget();
        if (left < 0) return eErrorCodeTimeout;
        if ((rc = mSocket->isReadyToWrite(left)) != eErrorCodeSuccess) return rc;
        const int total = kHandshakeExtensionHeaderSize + len;
        // Clamped at 0 so that an overrun budget does not become a negative time-out.
        rc = mSocket->send(reinterpret_cast<const char*>(block), total, std::max(remainingBudget(), 0));
        if (rc < 0) return rc;
        if (rc != total) return eErrorCodeTimeout;
    }
    return eErrorCodeSuccess;
}

// The TLS loops call this after releasing mSslLock, so one thread can wait for the socket while
// another uses the session.
int TCPClient::waitSocket(bool forRead, int timeoutMs) {
    if (mSocket == nullptr) return eErrorCodeNotInitialized;
    return forRead ? mSocket->isReadyToRead(timeoutMs) : mSocket->isReadyToWrite(timeoutMs);
}

// Drives SSL_connect until it finishes, fails or the shared budget runs out. mTransport changes
// only after verifyPeer agrees, so send and recv stay refused until then.
int TCPClient::startTls() {
    void* self = static_cast<void*>(this);
    // The socket stays non-blocking: the TLS calls run under mSslLock and must
    // never sit in the kernel while holding it.
    SSL* ssl = createSSL();
    if (ssl == nullptr) return eErrorCodeNoMem;
    {
        std::lock_guard<std::mutex> lock(mSslLock);
        // Partial writes let SSL_write report a finished record, which tlsSend counts. The second
        // mode lets a repeated write use another buffer address, as long as the bytes are the
        // same.
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_set_fd(ssl, mSocket->fd()) != 1) {
            TlsError e;
            SSL_free(ssl);
            logger()->log(4, "TCPClient %p: TLS HANDSHAKE FAILED. (%lu - %s)", self, e.code, e.text);
            return eErrorCodeFault;
        }
        // From here on close frees the session, so the failure returns below do not; before this
        // point it has to be freed by hand.
        mSsl = ssl;
    }
    for (;;) {
        int error;
        {
            std::lock_guard<std::mutex> lock(mSslLock);
            // SSL_get_error consults the thread's error queue, so the queue must be empty before
            // the call it is asked about.
            ERR_clear_error();
            int r = SSL_connect(mSsl);
            if (r == 1) break;
            error = SSL_get_error(mSsl, r);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                TlsError e;
                logger()->log(4, "TCPClient %p: TLS HANDSHAKE FAILED. (%lu - %s)", self, e.code,
                              e.code != 0 ? e.text : "connection closed");
                return eErrorCodeFault;
            }
        }
        int left = remainingBudget();
        if (left <= 0) {
            logger()->log(4, "TCPClient %p: TIMEOUT.", self);
            return eErrorCodeTimeout;
        }
        int rc = waitSocket(error == SSL_ERROR_WANT_READ, left);
        if (rc == eErrorCodeTimeout) continue;  // the budget check above reports it
        if (rc != eErrorCodeSuccess) return rc;
    }
    if (!verifyPeer(mSsl)) {
        logger()->log(4, "TCPClient %p: VERIFICATION FAILED.", self);
        return eErrorCodeAccess;
    }
    logger()->log(7, "TCPClient %p: VERIFIED.", self);
    mTransport = kTransportTls;
    return eErrorCodeSuccess;
}

SSL* TCPClient::createSSL() {
    if (mSslContext == nullptr) return nullptr;
    ERR_clear_error();
    SSL* ssl = SSL_new(mSslContext);
    if (ssl == nullptr) {
        TlsError e;
        logger()->log(4, "TCPClient %p: Could not create SSL/TLS session object. (%lu - %s)",
                      static_cast<void*>(this), e.code, e.text);
    }
    return ssl;
}

// The caller must have taken ssl out of mSsl first, as close does, so that no other thread can
// pick it up again. Taking the lock waits out a read or write that is still in progress.
void TCPClient::releaseSSL(SSL* ssl) {
    if (ssl == nullptr) return;
    std::lock_guard<std::mutex> lock(mSslLock);
    // Non-blocking: close_notify goes out if the socket takes it, no wait for the peer's.
    SSL_shutdown(ssl);
    SSL_clear(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

bool TCPClient::verifyPeer(SSL* ssl) {
    void* self = static_cast<void*>(this);
    if (ssl == nullptr) return false;
    X509* peer;
    long result;
    {
        std::lock_guard<std::mutex> lock(mSslLock);
        peer = SSL_get1_peer_certificate(ssl);
        result = SSL_get_verify_result(ssl);
    }
    // Has to come before the result is judged: OpenSSL also reports X509_V_OK when the peer
    // presented no certificate at all.
    if (peer == nullptr) {
        logger()->log(4, "TCPClient %p: There is no peer certificate.", self);
        return false;
    }
    // The get1 call returned a counted reference; only its presence mattered, so it is given back
    // right away.
    X509_free(peer);
    if (result == X509_V_OK) {
        logger()->log(7, "TCPClient %p: Verify: OK.", self);
        return true;
    }
    if (result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
        logger()->log(4, "TCPClient %p: It is a self signed certificate. (%ld)", self, result);
        return false;
    }
    logger()->log(4, "TCPClient %p: Incorrect certificate. (%ld)", self, result);
    return false;
}

// The order matters: stop joins the receive thread before the things it uses go away, and the
// session is released before the socket because its shutdown still writes to it. Calling it again
// is harmless. mSocket is not locked, so calls to send and recv on other threads must have ended.
void TCPClient::close() {
    stop();
    SSL* ssl;
    {
        std::lock_guard<std::mutex> lock(mSslLock);
        // Swapped out under the lock, so a later tlsSend or tlsRecv finds null and stops.
        // releaseSSL takes the same non-recursive lock, which is why it is called after this
        // block.
        ssl = mSsl;
        mSsl = nullptr;
    }
    releaseSSL(ssl);
    freeContext();
    if (mSocket != nullptr) {
        mSocket->close();
        delete mSocket;
        mSocket = nullptr;
    }
    mResultFlags = 0;
    mTransport = kTransportNone;
    delete[] mExtensionData;
    mExtensionData = nullptr;
    mExtensionCapacity = 0;
    mExtensionSize = 0;
    mExtensionFlags = 0;
    mExtensionTimestamp = ~0ull;
    std::memset(mKey, 0, sizeof(mKey));
    std::memset(mIv, 0, sizeof(mIv));
    std::memset(mSalt, 0, sizeof(mSalt));
    logger()->log(7, "TCPClient %p: CLOSED.", static_cast<void*>(this));
    mListener = nullptr;
    mId1 = 0xFFFFFFFFu;
    mId2 = 0xFFFFFFFFu;
}

// Needs an open connection and allows one listener at a time, until stop clears it. A buffer
// passed in stays the caller's and must live until stop; otherwise one of size bytes is allocated
// here and freed by stop.
int TCPClient::start(Listener* listener, int size, char* buffer) {
    void* self = static_cast<void*>(this);
    if (listener == nullptr) return eErrorCodeInvalid;
    if (mListener != nullptr) return eErrorCodeBusy;
    if (mTransport.load() == kTransportNone) return eErrorCodeNotInitialized;
    if (size <= 0) return eErrorCodeInvalid;
    if (buffer != nullptr) {
        mBufferSupplied = true;
        mBuffer = buffer;
    } else {
        mBufferSupplied = false;
        mBuffer = new (std::nothrow) char[size];
        if (mBuffer == nullptr) return eErrorCodeNoMem;
    }
    // All that the receive loop reads has to be in place before the thread starts, as it may run
    // at once.
    mListener = listener;
    mBufferSize = size;
    mBufferOffset = 0;
    mBufferDataSize = 0;
    mRunning = true;
    // If this fails, mWakeFd is -1 and waitReadable waits on the socket alone; stop is then
    // noticed when the current wait ends.
    mWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!ThreadLauncher::start(mThread, [this] { dataReceiverTask(); })) {
        logger()->log(4, "TCPClient %p: START FAILED. (%d)", self, eErrorCodeNoMem);
        // There is no thread to join in this case; stop closes the event descriptor, frees the
        // buffer if it is ours and clears the listener.
        stop();
        return eErrorCodeNoMem;
    }
    logger()->log(7, "TCPClient %p: STARTED.", self);
    return eErrorCodeSuccess;
}

// Neither wakes nor joins the receive thread, so it can be called from a listener callback. A stop
// from another thread must still follow to release the buffer and the descriptor.
void TCPClient::preStop() {
    mRunning = false;
    logger()->log(7, "TCPClient %p: PRE-STOPPED.", static_cast<void*>(this));
}

void TCPClient::wakeReceiver() {
    if (mWakeFd < 0) return;
    // An eventfd takes values of exactly 8 bytes. The counter is never read back, so the
    // descriptor stays readable until stop closes it, and start makes a new one.
    const uint64_t one = 1;
    ssize_t n = ::write(mWakeFd, &one, sizeof(one));
    (void)n;  // a counter that is already set wakes the wait as well
}

void TCPClient::stop() {
    // Cleared before the wake-up, because the woken loop looks at the flag to decide whether to
    // end.
    mRunning = false;
    if (mThread.joinable()) {
        if (mThread.get_id() == std::this_thread::get_id()) {
            // Joining itself would never return; the loop ends on its own.
            logger()->log(4, "TCPClient %p: STOP ON RECEIVE THREAD.", static_cast<void*>(this));
            return;
        }
        wakeReceiver();
        mThread.join();
        logger()->log(7, "TCPClient %p: STOPPED.", static_cast<void*>(this));
    }
    // Reached only when no receive thread is left, so the descriptor and the buffer can go without
    // a lock.
    if (mWakeFd >= 0) {
        ::close(mWakeFd);
        mWakeFd = -1;
    }
    if (!mBufferSupplied) delete[] mBuffer;
    mBuffer = nullptr;
    mBufferSupplied = false;
    mBufferSize = 0;
    mBufferOffset = 0;
    mBufferDataSize = 0;
    mListener = nullptr;
}

int TCPClient::send(const char* data, int len, int timeoutMs) {
    if (data == nullptr || len <= 0) return eErrorCodeInvalid;
    switch (mTransport.load()) {
        case kTransportPlain:
            return mSocket->send(data, len, timeoutMs);
        case kTransportTls:
            return tlsSend(data, len, timeoutMs);
        default:
            return eErrorCodeNotInitialized;
    }
}

int TCPClient::recv(char* buffer, int len, int timeoutMs) {
    switch (mTransport.load()) {
        case kTransportPlain:
            return mSocket->recv(buffer, len, timeoutMs);
        case kTransportTls:
            if (buffer == nullptr && len > 0) return eErrorCodeInvalid;
            // The false makes "nothing yet" come back as 0 when no wait is asked for; the receive
            // loop passes true and gets eErrorCodeTryAgain, because it takes 0 for a close.
            return tlsRecv(buffer, len, timeoutMs, false);
        default:
            return eErrorCodeNotInitialized;
    }
}

namespace {

// Peer went away: close_notify, reset, broken pipe or EOF without close_notify.
bool closedByPeer(int error, unsigned long code, int savedErrno) {
    if (error == SSL_ERROR_ZERO_RETURN) return true;
    // Depending on the OpenSSL release, an end of the stream without close_notify shows up here
    // with errno 0 or as the reason tested below. The errno test works only because the callers
    // set errno to 0 before the TLS call.
    if (error == SSL_ERROR_SYSCALL)
        return savedErrno == 0 || savedErrno == EPIPE || savedErrno == ECONNRESET;
    if (error == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return true;
    return false;
}

}  // namespace

// Sends until everything is out, the time is up or an error occurs. timeoutMs 0 tries once, a
// positive value limits the whole call, a negative one sets no limit. The returned count can be
// below len, and the caller then has to send the rest.
int TCPClient::tlsSend(const char* data, int len, int timeoutMs) {
    if (len < 1) return 0;
    uint32_t start = TickMillis();
    int count = 0;
    for (;;) {
        int r;
        int error = SSL_ERROR_NONE;
        unsigned long code = 0;
        int savedErrno = 0;
        {
            std::lock_guard<std::mutex> lock(mSslLock);
            // close may take the session away between two rounds; bytes that already went out are
            // still reported.
            if (mSsl == nullptr) return count > 0 ? count : eErrorCodeNotInitialized;
            ERR_clear_error();
            errno = 0;
            // After a "want" result OpenSSL requires the same bytes again. count moves only on
            // success, so the repeated call passes the same start and length.
            r = SSL_write(mSsl, data + count, len - count);
            if (r <= 0) {
                // errno is saved first, since the calls that follow may change it. The error queue
                // belongs to the thread and the session to the lock, so both are read before
                // leaving this block.
                savedErrno = errno;
                error = SSL_get_error(mSsl, r);
                code = ERR_peek_last_error();
                ERR_clear_error();
            }
        }
        if (r > 0) {
            count += r;
            if (count == len || timeoutMs == 0) return count;
            // With partial writes, a 40000 byte send whose time ends after the first full record
            // returns 16384.
            if (timeoutMs > 0 && elapsedSince(start) >= timeoutMs) return count;
            continue;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (timeoutMs == 0) return count;
            int slice = kTlsRetrySliceMs;
            if (timeoutMs > 0) {
                int left = timeoutMs - elapsedSince(start);
                // eErrorCodeTimeout therefore means that nothing was sent; after some progress the
                // count is returned instead.
                if (left <= 0) return count > 0 ? count : eErrorCodeTimeout;
                // A time-out of 120 ms with no progress is waited out in slices of at most 50, 50
                // and 20 ms. After each slice the TLS call is tried again, since another thread
                // may have moved the session on.
                slice = std::min(slice, left);
            }
            int rc = waitSocket(error == SSL_ERROR_WANT_READ, slice);
            if (rc != eErrorCodeSuccess && rc != eErrorCodeTimeout) return rc;
            continue;
        }
        // An error outweighs bytes already sent in this call: their count is not returned.
        if (r == 0 || closedByPeer(error, code, savedErrno)) return eErrorCodeEof;
        return eErrorCodeFault;
    }
}

// Returns as soon as some application data is there, at most len bytes; it does not wait to fill
// the buffer.
int TCPClient::tlsRecv(char* buffer, int len, int timeoutMs, bool quiet) {
    if (len < 1) return 0;
    uint32_t start = TickMillis();
    for (;;) {
        int r;
        int error = SSL_ERROR_NONE;
        unsigned long code = 0;
        int savedErrno = 0;
        {
            std::lock_guard<std::mutex> lock(mSslLock);
            if (mSsl == nullptr) return eErrorCodeNotInitialized;
            ERR_clear_error();
            errno = 0;
            r = SSL_read(mSsl, buffer, len);
            if (r <= 0) {
                savedErrno = errno;
                error = SSL_get_error(mSsl, r);
                code = ERR_peek_last_error();
                ERR_clear_error();
            }
        }
        if (r > 0) return r;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // No application data yet (a partial record or a post-handshake message).
            if (timeoutMs == 0) return quiet ? eErrorCodeTryAgain : 0;
            int slice = kTlsRetrySliceMs;
            if (timeoutMs > 0) {
                int left = timeoutMs - elapsedSince(start);
                if (left <= 0) return eErrorCodeTimeout;
                slice = std::min(slice, left);
            }
            // The direction comes from OpenSSL, because a read may first need to write, for
            // example to answer a post-handshake message. A slice that runs out is no failure and
            // leads to another try.
            int rc = waitSocket(error == SSL_ERROR_WANT_READ, slice);
            if (rc != eErrorCodeSuccess && rc != eErrorCodeTimeout) return rc;
            continue;
        }
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        logger()->log(7, "TCPClient %p read:%s", static_cast<void*>(this),
                      code != 0 ? text : (savedErrno != 0 ? std::strerror(savedErrno) : "EOF"));
        if (closedByPeer(error, code, savedErrno)) return eErrorCodeEof;
        return eErrorCodeFault;
    }
}

int TCPClient::plainRecv(char* buffer, int len, int timeoutMs) {
    int n = mSocket->recv(buffer, len, timeoutMs);
    // With no wait, 0 means "nothing there yet"; a close is -991.
    return n == 0 ? eErrorCodeTryAgain : n;
}

// Answers success when there may be something to read, eErrorCodeTimeout when nothing came,
// eErrorCodeCancel when stop woke it, and other codes for a broken socket.
int TCPClient::waitReadable(int timeoutMs) {
    if (mTransport.load() == kTransportTls) {
        std::lock_guard<std::mutex> lock(mSslLock);
        // Bytes already deciphered and kept by the TLS layer never show on the socket.
        if (mSsl != nullptr && SSL_has_pending(mSsl) == 1) return eErrorCodeSuccess;
    }
    if (mWakeFd < 0 || mSocket == nullptr || mSocket->fd() < 0) return waitSocket(true, timeoutMs);
    // The socket and the stop signal together; a signal's EINTR is retried
    // with the time left.
    const uint32_t begin = TickMillis();
    for (;;) {
        // Measured again in each round: with 1000 ms asked for and a signal after 300, the second
        // poll gets 700.
        const int left = timeoutMs - static_cast<int>(TickMillis() - begin);
        pollfd fds[2] = {{mSocket->fd(), POLLIN, 0}, {mWakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, left > 0 ? left : 0);
        if (n < 0) {
            if (errno == EINTR && left > 0) continue;
            return eErrorCodeEof;
        }
        if (n == 0) return eErrorCodeTimeout;
        if ((fds[0].revents & POLLNVAL) != 0) return eErrorCodeEof;
        // Hang-up and error bits count as readable too, so that the receive call finds the exact
        // cause. The socket is tested before the wake-up, so data that arrives together with a
        // stop is still delivered once.
        if (fds[0].revents != 0) return eErrorCodeSuccess;
        return eErrorCodeCancel;  // woken by stop: the loop sees the cleared flag
    }
}

// Unused bytes lie at mBuffer + mBufferOffset, mBufferDataSize of them, and offset plus size never
// exceeds mBufferSize. New bytes are appended behind them and the listener sees the whole run, so
// it can leave a partial message until the rest arrives.
void TCPClient::dataReceiverTask() {
    void* self = static_cast<void*>(this);
    logger()->log(7, "TCPClient %p: RUNLOOP BEGIN. (OFFSET=%d, DATA_SIZE=%d)", self, mBufferOffset,
                  mBufferDataSize);
    int idle = 0;
    while (mRunning.load()) {
        const int wait = sReadWaitMs.load();
        int rc = waitReadable(wait);
        if (rc == eErrorCodeSuccess) {
            // A full buffer whose bytes do not start at 0 gets its room back first.
            if (mBufferOffset > 0 && mBufferOffset + mBufferDataSize >= mBufferSize) {
                // The ranges can overlap, hence memmove: 900 bytes at offset 100 of a 1000 byte
                // buffer move down by 100.
                std::memmove(mBuffer, mBuffer + mBufferOffset, static_cast<size_t>(mBufferDataSize));
                mBufferOffset = 0;
            }
            char* free = mBuffer + mBufferOffset + mBufferDataSize;
            int room = mBufferSize - mBufferOffset - mBufferDataSize;
            int n = 0;
            // When unused bytes fill the whole buffer, n stays 0 and the loop ends below with
            // eErrorCodeEof. The buffer must therefore be larger than the longest piece the
            // listener leaves waiting.
            if (room > 0) {
                n = mTransport.load() == kTransportTls ? tlsRecv(free, room, 0, true)
                                                       : plainRecv(free, room, 0);
            }
            if (n >= 1) {
                mBufferDataSize += n;
                // Starts at 0, so a listener that sets nothing keeps all its bytes. It is called
                // only when new bytes arrive, so it should use up every complete message in one
                // call; one left over waits for the next arrival.
                int consumed = 0;
                mListener->onTCPClientDataReady(this, mBuffer + mBufferOffset, mBufferDataSize,
                                                &consumed);
                if (consumed > mBufferDataSize) {
                    logger()->log(4, "TCPClient %p: DATA ERROR. (RET=%d, OFFSET=%d, DATA_SIZE=%d)", self,
                                  consumed, mBufferOffset, mBufferDataSize);
                    // As in the other error branches, the flag is cleared before the callback. The
                    // loop then ends after it, so a run reports at most one error.
                    preStop();
                    mListener->onTCPClientError(this, eErrorCodeFault);
                } else if (consumed < 0) {
                    logger()->log(4, "TCPClient %p: DATA ERROR. (%d)", self, consumed);
                    preStop();
                    // The listener can end the connection this way: its negative value comes back
                    // to it as the error code.
                    mListener->onTCPClientError(this, consumed);
                } else if (consumed > 0) {
                    // With 300 bytes and 120 consumed, the offset is 120 and 180 remain in place.
                    // Consuming 100 more gives offset 220 with 80 left, which are then moved to
                    // the front.
                    mBufferOffset += consumed;
                    mBufferDataSize -= consumed;
                    if (mBufferDataSize == 0) {
                        mBufferOffset = 0;
                    } else if (mBufferOffset >= mBufferDataSize) {
                        // The offset is at least the size here, so the ranges cannot overlap and
                        // memcpy is allowed. Moving only in this case keeps the copied amount at
                        // or below the space gained in front.
                        std::memcpy(mBuffer, mBuffer + mBufferOffset, static_cast<size_t>(mBufferDataSize));
                        mBufferOffset = 0;
                    }
                }
            } else if (n == 0 || n == eErrorCodeEof) {
                logger()->log(4, "TCPClient %p: RECV ERROR. (EOF)", self);
                preStop();
                mListener->onTCPClientError(this, eErrorCodeEof);
            } else if (n != eErrorCodeTryAgain) {
                logger()->log(4, "TCPClient %p: RECV ERROR. (%d)", self, n);
                preStop();
                mListener->onTCPClientError(this, n);
            }
            // Any turn with a readable socket restarts the idle count, even if it brought no
            // application data.
            idle = 0;
        } else if (rc == eErrorCodeCancel) {
            continue;
        } else if (rc == eErrorCodeTimeout) {
            // Adds up the waits asked for, not clock time. With a wait of 500 ms and a limit of
            // 2000, the fourth silent wait in a row reports, and the count starts over, so the
            // report repeats while the silence lasts. The connection stays open.
            idle += wait;
            if (idle >= sReadTimeoutReportMs.load()) {
                mListener->onTCPClientReadTimeout(this);
                idle = 0;
            }
        } else {
            if (rc == eErrorCodeEof) {
                logger()->log(4, "TCPClient %p: ERROR. (EOF)", self);
            } else {
                logger()->log(4, "TCPClient %p: ERROR. (%d)", self, rc);
            }
            preStop();
            mListener->onTCPClientError(this, rc);
        }
    }
    logger()->log(7, "TCPClient %p: RUNLOOP END.", self);
}

u16_t TCPClient::getResultPacketFlags() { return mResultFlags; }
u16_t TCPClient::getHandshakeExtensionDataFlags() { return mExtensionFlags; }
// Stays all ones when the peer sent no extension header.
u64_t TCPClient::getHandshakeExtensionDataTimestamp() { return mExtensionTimestamp; }
u16_t TCPClient::getHandshakeExtensionDataSize() { return mExtensionSize; }
// Points into memory owned by the client: null when no data came, and valid only until close.
const u8* TCPClient::getHandshakeExtensionData() { return mExtensionData; }

}  // namespace VXP
