#include "support/test_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kivo_test {

namespace receiver_codec {

uint32_t WordSum(const uint8_t* data, int len) {
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
    if (len > 0 && (len & 1)) sum += uint32_t(data[len - 1]) << 8;
    return sum;
}

uint16_t Checksum(const uint8_t* data, int len, uint32_t initial) {
    uint32_t s = initial + (len > 0 ? WordSum(data, len) : 0);
    if (s > 0xFFFF) s = (s >> 16) + (s & 0xFFFF);
    if (s > 0xFFFF) s = (s & 0xFFFF) + 1;
    return uint16_t(~s);
}

uint16_t SaltedChecksum(const HandshakeSecrets& s, const uint8_t* data, int len) {
    return Checksum(data, len, WordSum(s.salt.data(), int(s.salt.size())));
}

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

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }
void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

std::string TlsErrors() {
    std::string out;
    char buf[256];
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "no TLS error queued" : out;
}

enum class Wait { Ready, Timeout, Stopped, Failed };

// One accepted connection; every wait also wakes on the stop pipe.
class Conn {
public:
    Conn(int fd, int wake) : fd_(fd), wake_(wake) {}

    Wait wait(short events, Clock::time_point deadline) const {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
            int r = ::poll(p, 2, left > 0 ? int(left) : 0);
            if (r < 0) {
                if (errno == EINTR) continue;
                return Wait::Failed;
            }
            if (p[1].revents) return Wait::Stopped;
            if (r == 0) return Wait::Timeout;
            if (p[0].revents) return Wait::Ready;
        }
    }

    // Exactly n bytes, or a reason in `why`.
    bool readExact(uint8_t* buf, size_t n, std::string* why) const {
        auto deadline = Clock::now() + std::chrono::milliseconds(kReceiverIoTimeoutMs);
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, buf + got, n - got, 0);
            if (r > 0) {
                got += size_t(r);
                continue;
            }
            if (r == 0) return fail(why, "peer closed after " + std::to_string(got) + " of " + std::to_string(n));
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(why, std::string("recv: ") + std::strerror(errno));
            Wait w = wait(POLLIN, deadline);
            if (w != Wait::Ready) return fail(why, waitText(w) + " after " + std::to_string(got) + " of " + std::to_string(n));
        }
        return true;
    }

    bool writeAll(const uint8_t* buf, size_t n, std::string* why) const {
        auto deadline = Clock::now() + std::chrono::milliseconds(kReceiverIoTimeoutMs);
        size_t put = 0;
        while (put < n) {
            ssize_t r = ::send(fd_, buf + put, n - put, MSG_NOSIGNAL);
            if (r > 0) {
                put += size_t(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(why, std::string("send: ") + std::strerror(errno));
            Wait w = wait(POLLOUT, deadline);
            if (w != Wait::Ready) return fail(why, "send " + waitText(w));
        }
        return true;
    }

    // Pause that ends early only on stop.
    bool pause(int ms) const {
        pollfd p = {wake_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        return r == 0;
    }

    static std::string waitText(Wait w) {
        switch (w) {
            case Wait::Ready: return "ready";
            case Wait::Timeout: return "timed out";
            case Wait::Stopped: return "stopped";
            default: return "poll failed";
        }
    }

    int fd() const { return fd_; }

private:
    static bool fail(std::string* why, const std::string& text) {
        *why = text;
        return false;
    }
    int fd_;
    int wake_;
};

void IgnoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

TestReceiver::TestReceiver(const HandshakeSecrets& secrets) : secrets_(secrets) {}

TestReceiver::~TestReceiver() {
    stop();
    if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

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
        if (o.error.empty()) o.error = what;
    });
}

bool TestReceiver::start(const ReceiverScript& script) {
    std::lock_guard<std::mutex> life(lifecycle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return false;
        started_ = true;
    }
    IgnoreSigpipeOnce();
    script_ = script;

    if (script_.tls.enabled) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        bool ok = ctx != nullptr;
        ok = ok && SSL_CTX_use_certificate_chain_file(ctx, script_.tls.certChainFile.c_str()) == 1;
        ok = ok && SSL_CTX_use_PrivateKey_file(ctx, script_.tls.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
        ok = ok && SSL_CTX_check_private_key(ctx) == 1;
        ok = ok && SSL_CTX_load_verify_locations(ctx, script_.tls.trustFile.c_str(), nullptr) == 1;
        if (ok) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            if (script_.tls.dhFile.empty()) {
                ok = SSL_CTX_set_dh_auto(ctx, 1) == 1;
            } else {
                BIO* bio = BIO_new_file(script_.tls.dhFile.c_str(), "r");
                EVP_PKEY* dh = bio ? PEM_read_bio_Parameters(bio, nullptr) : nullptr;
                BIO_free(bio);
                ok = dh && SSL_CTX_set0_tmp_dh_pkey(ctx, dh) == 1;
                if (!ok) EVP_PKEY_free(dh);
            }
        }
        if (!ok) {
            fail("TLS server setup: " + TlsErrors());
            SSL_CTX_free(ctx);
            return false;
        }
        sslCtx_ = ctx;
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail(std::string("pipe: ") + std::strerror(errno));
        return false;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fail(std::string("listen: ") + std::strerror(errno));
        return false;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

uint16_t TestReceiver::port() const { return port_; }

void TestReceiver::stop() {
    std::lock_guard<std::mutex> life(lifecycle_);
    if (wakeWrite_ >= 0) {
        char c = 1;
        ssize_t r = ::write(wakeWrite_, &c, 1);
        (void)r;
    }
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&listenFd_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
        Conn listener(listenFd_, wakeRead_);
        Wait w = listener.wait(POLLIN, Clock::now() + std::chrono::milliseconds(kReceiverAcceptTimeoutMs));
        if (w == Wait::Ready) fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            fail("accept " + (w == Wait::Ready ? std::string(std::strerror(errno)) : Conn::waitText(w)));
            return finish();
        }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    update([](ReceiverObservation& o) { o.accepted = true; });
    Conn conn(fd, wakeRead_);

    // The record.
    uint8_t raw[16], rec[16];
    if (!conn.readExact(raw, sizeof raw, &why)) {
        fail("record: " + why);
        return finish();
    }
    if (!Decipher(secrets_, raw, 16, rec)) {
        fail("record: cipher failed");
        return finish();
    }
    const uint32_t tag = Get32(rec);
    const uint16_t clientFlags = Get16(rec + 12);
    const bool checksumOk = Get16(rec + 14) == SaltedChecksum(secrets_, rec, 14);
    update([&](ReceiverObservation& o) {
        o.gotRecord = true;
        o.tag = tag;
        o.id1 = Get32(rec + 4);
        o.id2 = Get32(rec + 8);
        o.flags = clientFlags;
        o.checksum = Get16(rec + 14);
        o.checksumOk = checksumOk;
        std::memcpy(o.rawRecord.data(), raw, 16);
    });
    const bool mismatch = !checksumOk || (script_.expectTag != 0 && tag != script_.expectTag);
    const int32_t result = mismatch ? script_.mismatchResult : script_.result;
    const uint16_t resultFlags = script_.resultFlags;

    // The result.
    if (script_.resultDelayMs > 0 && !conn.pause(script_.resultDelayMs)) return finish();
    uint8_t res[8], wire[8];
    Put32(res, uint32_t(result));
    Put16(res + 4, resultFlags);
    uint16_t sum = SaltedChecksum(secrets_, res, 6);
    if (script_.corruptResultChecksum) sum ^= 0x0101;
    Put16(res + 6, sum);
    if (!Encipher(secrets_, res, 8, wire) || !conn.writeAll(wire, 8, &why)) {
        fail("result: " + why);
        return finish();
    }
    update([](ReceiverObservation& o) { o.resultSent = true; });
    if (result != 0) return finish();

    const bool exchange = (resultFlags & 0x8000) != 0;
    if (exchange && (resultFlags & 0x4000) && script_.sendExtension) {
        const size_t n = script_.extension.size();
        std::vector<uint8_t> plain(12 + n), out(12 + n);
        Put16(plain.data(), script_.extensionFlags);
        Put64(plain.data() + 2, script_.extensionTimestamp);
        Put16(plain.data() + 10, uint16_t(n));
        if (n > 0) std::memcpy(plain.data() + 12, script_.extension.data(), n);
        if (!Encipher(secrets_, plain.data(), 12, out.data()) ||
            !Encipher(secrets_, plain.data() + 12, int(n), out.data() + 12) ||
            !conn.writeAll(out.data(), out.size(), &why)) {
            fail("extension: " + why);
            return finish();
        }
        update([](ReceiverObservation& o) { o.extensionSent = true; });
    }

    if (exchange && tag == kTagCommand && (clientFlags & 0x4000)) {
        uint8_t hraw[12], hdr[12];
        if (!conn.readExact(hraw, 12, &why) || !Decipher(secrets_, hraw, 12, hdr)) {
            fail("client extension header: " + why);
            return finish();
        }
        const uint16_t size = Get16(hdr + 10);
        std::vector<uint8_t> data(size);
        if (size > 0 && (!conn.readExact(data.data(), size, &why) ||
                         !Decipher(secrets_, data.data(), size, data.data()))) {
            fail("client extension data: " + why);
            return finish();
        }
        update([&](ReceiverObservation& o) {
            o.gotClientExtension = true;
            o.clientExtensionFlags = Get16(hdr);
            o.clientExtensionTimestamp = Get64(hdr + 2);
            o.clientExtensionSize = size;
            o.clientExtension = data;
        });
    }
    if (mismatch) return finish();

    if (sslCtx_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
        if (!ssl || SSL_set_fd(ssl, fd) != 1) {
            fail("TLS session: " + TlsErrors());
            return finish();
        }
        auto deadline = Clock::now() + std::chrono::milliseconds(kReceiverIoTimeoutMs);
        for (;;) {
            int r = SSL_accept(ssl);
            if (r == 1) break;
            int e = SSL_get_error(ssl, r);
            Wait w = Wait::Failed;
            if (e == SSL_ERROR_WANT_READ) w = conn.wait(POLLIN, deadline);
            else if (e == SSL_ERROR_WANT_WRITE) w = conn.wait(POLLOUT, deadline);
            if (w == Wait::Ready) continue;
            std::string text = w == Wait::Failed ? TlsErrors() : Conn::waitText(w);
            update([&](ReceiverObservation& o) { o.tlsError = text; });
            SSL_free(ssl);  // no shutdown on a failed handshake
            ssl = nullptr;
            return finish();
        }
        std::string subject, cn;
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
        auto deadline = Clock::now() + std::chrono::milliseconds(kReceiverIoTimeoutMs);
        int n;
        if (ssl) {
            n = SSL_read(ssl, buf.data(), int(buf.size()));
            if (n <= 0) {
                int e = SSL_get_error(ssl, n);
                if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
                    ERR_clear_error();
                    update([](ReceiverObservation& o) { o.peerClosed = true; });
                    return finish();
                }
                Wait w = e == SSL_ERROR_WANT_READ    ? conn.wait(POLLIN, deadline)
                         : e == SSL_ERROR_WANT_WRITE ? conn.wait(POLLOUT, deadline)
                                                     : Wait::Failed;
                if (w == Wait::Ready) continue;
                if (w != Wait::Stopped) fail("TLS read: " + (w == Wait::Failed ? TlsErrors() : Conn::waitText(w)));
                return finish();
            }
        } else {
            ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r == 0 || (r < 0 && errno == ECONNRESET)) {
                update([](ReceiverObservation& o) { o.peerClosed = true; });
                return finish();
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                Wait w = (errno == EAGAIN || errno == EWOULDBLOCK) ? conn.wait(POLLIN, deadline) : Wait::Failed;
                if (w == Wait::Ready) continue;
                if (w != Wait::Stopped) fail("read: " + Conn::waitText(w));
                return finish();
            }
            n = int(r);
        }
        update([&](ReceiverObservation& o) { o.received.insert(o.received.end(), buf.begin(), buf.begin() + n); });
        if (!script_.echo) continue;
        if (ssl) {
            for (;;) {
                int r = SSL_write(ssl, buf.data(), n);
                if (r > 0) break;
                int e = SSL_get_error(ssl, r);
                Wait w = e == SSL_ERROR_WANT_READ    ? conn.wait(POLLIN, deadline)
                         : e == SSL_ERROR_WANT_WRITE ? conn.wait(POLLOUT, deadline)
                                                     : Wait::Failed;
                if (w == Wait::Ready) continue;
                if (w != Wait::Stopped) fail("TLS write: " + (w == Wait::Failed ? TlsErrors() : Conn::waitText(w)));
                return finish();
            }
        } else if (!conn.writeAll(buf.data(), size_t(n), &why)) {
            fail("echo: " + why);
            return finish();
        }
    }
}

std::string TestPkiDir() {
    const char* env = std::getenv("KIVO_TEST_PKI_DIR");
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
    s << in.rdbuf();
    return s.str();
}

}  // namespace kivo_test
