/*
 * Plays one scripted session on its own thread: accept, read the record, send the result, exchange
 * extensions, accept TLS, then collect and perhaps echo bytes until the peer closes. Each stage
 * can end the session early. What happens is written to obs_ under mutex_ and announced through
 * changed_, which the wait methods sleep on. stop() uses a wake pipe that the session's waits also
 * watch, so the thread can be joined without running out a timeout. The codec at the top supplies
 * the checksum and cipher.
 */
#include "support/test_receiver.h"

#include "support/receiver_handshake.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kivo_test {

HandshakeSecrets PatternSecrets(uint8_t keyBase, uint8_t keyStep, uint8_t ivBase, uint8_t ivStep, uint8_t saltBase,
                                uint8_t saltStep) {
    HandshakeSecrets s;
    // Arithmetic wraps at 256: a base of 0xF0 with step 1 gives 0x00 at index 16.
    for (size_t i = 0; i < s.key.size(); ++i) s.key[i] = uint8_t(keyBase + keyStep * i);
    for (size_t i = 0; i < s.iv.size(); ++i) s.iv[i] = uint8_t(ivBase ^ (ivStep * i));
    for (size_t i = 0; i < s.salt.size(); ++i) s.salt[i] = uint8_t(saltBase + saltStep * i);
    return s;
}

// The array type accepts a literal of exactly 18 characters plus its NUL; the loop stops at the
// salt's 18 bytes and drops the NUL.
HandshakeSecrets PatternSecrets(uint8_t keyBase, uint8_t keyStep, uint8_t ivBase, uint8_t ivStep,
                                const char (&salt)[19]) {
    HandshakeSecrets s = PatternSecrets(keyBase, keyStep, ivBase, ivStep, 0, 0);
    for (size_t i = 0; i < s.salt.size(); ++i) s.salt[i] = uint8_t(salt[i]);
    return s;
}

namespace receiver_codec {

uint32_t WordSum(const uint8_t* data, int len) {
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
    // An odd last byte counts as the high half of a word padded with zero: 01 02 03 sums to 0x0102
    // + 0x0300 = 0x0402.
    if (len > 0 && (len & 1)) sum += uint32_t(data[len - 1]) << 8;
    return sum;
}

uint16_t Checksum(const uint8_t* data, int len, uint32_t initial) {
    uint32_t s = initial + (len > 0 ? WordSum(data, len) : 0);
    // Folds the carries back in, twice because the first fold can carry again. For s = 0x2FFFF the
    // first gives 0x10001, the second 0x0002, and the complement returned is 0xFFFD. After the
    // first fold the high half is at most 1, so adding 1 is enough.
    if (s > 0xFFFF) s = (s >> 16) + (s & 0xFFFF);
    if (s > 0xFFFF) s = (s & 0xFFFF) + 1;
    return uint16_t(~s);
}

uint16_t SaltedChecksum(const HandshakeSecrets& s, const uint8_t* data, int len) {
    // Using the salt's sum as the start equals putting the salt before the data; its even length
    // keeps the data's words aligned.
    return Checksum(data, len, WordSum(s.salt.data(), int(s.salt.size())));
}

// Each call makes a fresh context, so the keystream restarts at the IV and a message split over
// two calls would not match one enciphered whole. CFB keeps the length, so out needs room for len
// bytes.
static bool Cfb(const HandshakeSecrets& s, const uint8_t* in, int len, uint8_t* out, int enc) {
    if (len < 0) return false;
    if (len == 0) return true;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int n = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, s.key.data(), s.iv.data(), enc) == 1 &&
              EVP_CipherUpdate(ctx, out, &n, in, len) == 1 && n == len;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool Encipher(const HandshakeSecrets& s, const uint8_t* in, int len, uint8_t* out) {
    return Cfb(s, in, len, out, 1);
}

bool Decipher(const HandshakeSecrets& s, const uint8_t* in, int len, uint8_t* out) {
    return Cfb(s, in, len, out, 0);
}

}  // namespace receiver_codec

namespace {

using Clock = std::chrono::steady_clock;
using namespace receiver_codec;
using namespace receiver_handshake;

int MillisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped because a negative timeout means an endless wait to poll.
    return left > 0 ? int(left) : 0;
}

}  // namespace

TestReceiver::TestReceiver(const HandshakeSecrets& secrets) : secrets_(secrets) {}

TestReceiver::~TestReceiver() {
    // The thread uses the context, so it must be joined before the context is freed.
    stop();
    if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

// f runs with mutex_ held, so it must not call fail() or observed(), which lock it again.
template <class F>
void TestReceiver::update(F f) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        f(obs_);
    }
    changed_.notify_all();
}

void TestReceiver::fail(const std::string& what) {
    update([&](ReceiverObservation& o) {
        // The first error wins, so a later consequence does not hide the cause.
        if (o.error.empty()) o.error = what;
    });
}

bool TestReceiver::start(const ReceiverScript& script) {
    // Held throughout, so a stop() from another thread waits until setup is over. Where both locks
    // are taken, lifecycle_ comes before mutex_.
    std::lock_guard<std::mutex> life(lifecycle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return false;
        // Set before anything can fail, so a failed start cannot be retried on the same object.
        started_ = true;
    }
    IgnoreSigpipeOnce();
    script_ = script;

    std::string why;
    if (script_.tls.enabled) {
        SSL_CTX* ctx = NewServerContext(script_.tls, &why);
        if (!ctx) {
            fail(why);
            return false;
        }
        sslCtx_ = ctx;
    }
    if (!OpenWakePipe(&wakeRead_, &wakeWrite_, &why) || !ListenLoopback(4, &listenFd_, &port_, &why)) {
        fail(why);
        return false;
    }
    // Started last: run() reads script_, sslCtx_ and the descriptors without a lock, relying on
    // their being set before the thread exists and left alone until it is joined.
    thread_ = std::thread([this] { run(); });
    return true;
}

uint16_t TestReceiver::port() const { return port_; }

void TestReceiver::stop() {
    std::lock_guard<std::mutex> life(lifecycle_);
    WakeUp(wakeWrite_);
    if (thread_.joinable()) thread_.join();
    // Only after the join, since the session still waits on these descriptors until then.
    CloseAll({&listenFd_, &wakeRead_, &wakeWrite_});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Needed when no thread ever ran, so that waiters return here too.
        done_ = true;
    }
    changed_.notify_all();
}

bool TestReceiver::waitDone(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

bool TestReceiver::waitReceived(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Wakes on done_ as well, so a session that ended short does not cost the full timeout. The
    // size is then tested again: 3 bytes of 10 with done_ set gives false.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return obs_.received.size() >= n || done_; }) &&
           obs_.received.size() >= n;
}

ReceiverObservation TestReceiver::observed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return obs_;
}

void TestReceiver::run() {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string why;

    // The common way out of run(). done_ is set last, so whoever waitDone releases finds the
    // connection already closed and the observation complete.
    auto finish = [&] {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0) ::close(fd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    };

    {
        Wait w = WaitFd(listenFd_, wakeRead_, POLLIN, kReceiverAcceptTimeoutMs);
        // The accepted socket is non-blocking, so the session sleeps in waits that watch the wake
        // pipe rather than in recv or SSL_read.
        if (w == Wait::Ready) fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A stop before any connection also lands here and is recorded as an error, unlike a stop
        // in the read loop below.
        if (fd < 0) {
            fail("accept " + (w == Wait::Ready ? std::string(std::strerror(errno)) : WaitText(w)));
            return finish();
        }
    }
    SetNoDelay(fd);
    update([](ReceiverObservation& o) { o.accepted = true; });

    // The record.
    uint8_t raw[kRecordBytes];
    Record rec;
    if (!ReadExact(fd, wakeRead_, raw, sizeof raw, &why)) {
        fail("record: " + why);
        return finish();
    }
    // Only a cipher failure ends the session here. A wrong checksum is recorded and answered with
    // mismatchResult.
    if (!DecodeRecord(secrets_, raw, &rec)) {
        fail("record: cipher failed");
        return finish();
    }
    update([&](ReceiverObservation& o) {
        o.gotRecord = true;
        o.tag = rec.tag;
        o.id1 = rec.id1;
        o.id2 = rec.id2;
        o.flags = rec.flags;
        o.checksum = rec.checksum;
        o.checksumOk = rec.checksumOk;
        o.rawRecord = rec.raw;
    });
    const bool mismatch = !rec.checksumOk || (script_.expectTag != 0 && rec.tag != script_.expectTag);
    const int32_t result = mismatch ? script_.mismatchResult : script_.result;
    const uint16_t resultFlags = script_.resultFlags;

    // The result.
    if (script_.resultDelayMs > 0 && !Pause(wakeRead_, script_.resultDelayMs)) return finish();
    uint8_t wire[kResultBytes];
    if (!EncodeResult(secrets_, result, resultFlags, script_.corruptResultChecksum, wire) ||
        !WriteAll(fd, wakeRead_, wire, sizeof wire, &why)) {
        fail("result: " + why);
        return finish();
    }
    update([](ReceiverObservation& o) { o.resultSent = true; });
    // Any result but 0 is a rejection, and nothing follows it on the wire.
    if (result != 0) return finish();

    const bool exchange = (resultFlags & kFlagExchange) != 0;
    // The default resultFlags of 0x8000 lack bit 14, so sendExtension has no effect until the
    // script sets both bits, as in 0xC000.
    if (exchange && (resultFlags & kFlagExtension) && script_.sendExtension) {
        std::vector<uint8_t> out;
        if (!EncodeExtension(secrets_, script_.extensionFlags, script_.extensionTimestamp, script_.extension, &out) ||
            !WriteAll(fd, wakeRead_, out.data(), out.size(), &why)) {
            fail("extension: " + why);
            return finish();
        }
        update([](ReceiverObservation& o) { o.extensionSent = true; });
    }

    // Whether the client sends one depends on its own record's flags and tag, not on
    // sendExtension. The receiver's extension goes out before this read.
    if (exchange && rec.tag == kTagCommand && (rec.flags & kFlagExtension)) {
        Extension ext;
        if (!ReadExtension(secrets_, fd, wakeRead_, &ext, &why)) {
            fail("client extension " + why);
            return finish();
        }
        update([&](ReceiverObservation& o) {
            o.gotClientExtension = true;
            o.clientExtensionFlags = ext.flags;
            o.clientExtensionTimestamp = ext.timestamp;
            o.clientExtensionSize = ext.size;
            o.clientExtension = ext.data;
        });
    }
    // A mismatch gets this far only when mismatchResult is 0: the device is told it was accepted,
    // but TLS and the data phase are skipped.
    if (mismatch) return finish();

    if (sslCtx_) {
        const TlsAccept t = AcceptTls(static_cast<SSL_CTX*>(sslCtx_), fd, wakeRead_, &ssl, &why);
        if (t == TlsAccept::kSetupFailed) fail(why);
        // A failed handshake goes to tlsError and leaves error alone, so a test that expects a
        // refused certificate can tell it from a broken setup.
        if (t == TlsAccept::kHandshakeFailed) update([&](ReceiverObservation& o) { o.tlsError = why; });
        if (t != TlsAccept::kDone) return finish();
        std::string subject, cn;
        // get1 adds a reference, which X509_free below gives back. The name belongs to the
        // certificate, so its text is copied first.
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            char buf[512];
            X509_NAME* name = X509_get_subject_name(peer);
            X509_NAME_oneline(name, buf, sizeof buf);
            subject = buf;
            if (X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf) > 0) cn = buf;
            X509_free(peer);
        }
        update([&](ReceiverObservation& o) {
            o.tlsDone = true;
            o.clientSubject = subject;
            o.clientCommonName = cn;
        });
    }

    // Whatever follows: record it, echo it when asked, until the peer closes.
    std::vector<uint8_t> buf(16384);
    for (;;) {
        // Renewed on every pass, also after a wait that ended in continue, so it bounds one silent
        // spell and not the whole session.
        auto deadline = Clock::now() + std::chrono::milliseconds(kReceiverIoTimeoutMs);
        int n;
        if (ssl) {
            n = SSL_read(ssl, buf.data(), int(buf.size()));
            if (n <= 0) {
                int e = SSL_get_error(ssl, n);
                // A connection dropped without a TLS close message can show up as
                // SSL_ERROR_SYSCALL, and it counts as the peer closing.
                if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
                    ERR_clear_error();
                    update([](ReceiverObservation& o) { o.peerClosed = true; });
                    return finish();
                }
                // TLS may need to write in order to read, so the direction to wait for comes from
                // the error code.
                Wait w = e == SSL_ERROR_WANT_READ    ? WaitFd(fd, wakeRead_, POLLIN, MillisLeft(deadline))
                         : e == SSL_ERROR_WANT_WRITE ? WaitFd(fd, wakeRead_, POLLOUT, MillisLeft(deadline))
                                                     : Wait::Failed;
                if (w == Wait::Ready) continue;
                if (w != Wait::Stopped) fail("TLS read: " + (w == Wait::Failed ? TlsErrors() : WaitText(w)));
                return finish();
            }
        } else {
            ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            // A reset counts as an ordinary close, not as an error.
            if (r == 0 || (r < 0 && errno == ECONNRESET)) {
                update([](ReceiverObservation& o) { o.peerClosed = true; });
                return finish();
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                Wait w = (errno == EAGAIN || errno == EWOULDBLOCK) ? WaitFd(fd, wakeRead_, POLLIN, MillisLeft(deadline)) : Wait::Failed;
                if (w == Wait::Ready) continue;
                if (w != Wait::Stopped) fail("read: " + WaitText(w));
                return finish();
            }
            n = int(r);
        }
        // Recorded before the echo, so a test that has its bytes back finds them in observed()
        // too.
        update([&](ReceiverObservation& o) { o.received.insert(o.received.end(), buf.begin(), buf.begin() + n); });
        if (!script_.echo) continue;
        if (ssl) {
            for (;;) {
                // A retry must repeat the same buffer and length, so buf and n stay untouched
                // until the write succeeds. The deadline is not renewed here and covers all
                // retries together.
                int r = SSL_write(ssl, buf.data(), n);
                if (r > 0) break;
                int e = SSL_get_error(ssl, r);
                Wait w = e == SSL_ERROR_WANT_READ    ? WaitFd(fd, wakeRead_, POLLIN, MillisLeft(deadline))
                         : e == SSL_ERROR_WANT_WRITE ? WaitFd(fd, wakeRead_, POLLOUT, MillisLeft(deadline))
                                                     : Wait::Failed;
                if (w == Wait::Ready) continue;
                if (w != Wait::Stopped) fail("TLS write: " + (w == Wait::Failed ? TlsErrors() : WaitText(w)));
                return finish();
            }
        } else if (!WriteAll(fd, wakeRead_, buf.data(), size_t(n), &why)) {
            fail("echo: " + why);
            return finish();
        }
    }
}

std::string TestPkiDir() {
    const char* env = std::getenv("KIVO_TEST_PKI_DIR");
    // The environment overrides the compiled-in directory; with neither, the path is relative to
    // the working directory.
    if (env && *env) return env;
#ifdef KIVO_TEST_PKI_DIR
    return KIVO_TEST_PKI_DIR;
#else
    return "test-pki";
#endif
}

std::string TestPkiFile(const std::string& name) { return TestPkiDir() + "/" + name; }

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields an empty string, not an error.
    s << in.rdbuf();
    return s.str();
}

}  // namespace kivo_test
