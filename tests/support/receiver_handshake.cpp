/*
 * Encodes and decodes the little-endian handshake records of a test receiver and moves them over
 * sockets that can be stopped from another thread. The socket helpers share one pattern: try the
 * call, and when it would block, wait in WaitFd on the socket and a wake pipe together under one
 * deadline. WakeUp writes a byte to that pipe and nothing here reads it back, so one byte ends the
 * current wait and later ones too. This needs non-blocking sockets, since a blocking call would
 * notice neither the pipe nor the deadline. The TLS functions apply the same pattern to OpenSSL,
 * with a context from NewServerContext and a session from AcceptTls. Failures come back as return
 * values, mostly with a text in why.
 */
#include "support/receiver_handshake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kivo_test {
namespace receiver_handshake {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as endless. Fractions are cut, so 0.9 ms left
// gives 0 and poll just looks once.
int MillisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

// Built byte by byte, so neither host byte order nor alignment matters: 34 12 reads as 0x1234.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
    // Each byte is widened before its shift; a plain uint8_t would promote to int, and 0x80 << 24
    // does not fit there.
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

// False means only that the cipher failed, and then out is untouched. A wrong checksum still
// returns true and shows in checksumOk, so callers have to look at it. The raw copy holds the
// bytes as received, still enciphered.
bool DecodeRecord(const HandshakeSecrets& s, const uint8_t* raw, Record* out) {
    uint8_t rec[kRecordBytes];
    if (!receiver_codec::Decipher(s, raw, kRecordBytes, rec)) return false;
    out->tag = Get32(rec);
    out->id1 = Get32(rec + 4);
    out->id2 = Get32(rec + 8);
    out->flags = Get16(rec + 12);
    out->checksum = Get16(rec + 14);
    out->checksumOk = out->checksum == receiver_codec::SaltedChecksum(s, rec, 14);
    std::memcpy(out->raw.data(), raw, kRecordBytes);
    return true;
}

bool EncodeResult(const HandshakeSecrets& s, int32_t result, uint16_t flags, bool corruptChecksum,
                  uint8_t* wire) {
    uint8_t res[kResultBytes];
    Put32(res, uint32_t(result));
    Put16(res + 4, flags);
    uint16_t sum = receiver_codec::SaltedChecksum(s, res, 6);
    // Flips the lowest bit of both bytes, so the sum is certain to differ: 0x1234 becomes 0x1335.
    if (corruptChecksum) sum ^= 0x0101;
    Put16(res + 6, sum);
    return receiver_codec::Encipher(s, res, kResultBytes, wire);
}

// Fields sit at 0 (flags), 2 (timestamp) and 10 (length). Header and data are separate cipher
// calls because ReadExtension has to decipher the header alone to learn the length. That field has
// 16 bits, so data must not exceed 65535 bytes.
bool EncodeExtension(const HandshakeSecrets& s, uint16_t flags, uint64_t timestamp,
                     const std::vector<uint8_t>& data, std::vector<uint8_t>* wire) {
    const size_t n = data.size();
    std::vector<uint8_t> plain(kExtensionHeaderBytes + n);
    wire->assign(plain.size(), 0);
    Put16(plain.data(), flags);
    Put64(plain.data() + 2, timestamp);
    Put16(plain.data() + 10, uint16_t(n));
    if (n > 0) std::memcpy(plain.data() + kExtensionHeaderBytes, data.data(), n);
    return receiver_codec::Encipher(s, plain.data(), kExtensionHeaderBytes, wire->data()) &&
           receiver_codec::Encipher(s, plain.data() + kExtensionHeaderBytes, int(n),
                                    wire->data() + kExtensionHeaderBytes);
}

// A negative timeout waits without limit. Otherwise the deadline is fixed once, so signals that
// interrupt poll do not extend the wait.
Wait WaitFd(int fd, int wake, short events, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(p, 2, timeoutMs < 0 ? -1 : MillisLeft(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        // Checked before readiness, so a stop wins even when the socket has data. Any event
        // counts, including the hang-up reported once the pipe's write end is closed.
        if (p[1].revents) return Wait::Stopped;
        if (r == 0) return Wait::Timeout;
        // Errors and hang-ups count as ready too; the caller's next recv or send then reports the
        // actual cause.
        if (p[0].revents) return Wait::Ready;
    }
}

std::string WaitText(Wait w) {
    switch (w) {
        case Wait::Ready: return "ready";
        case Wait::Timeout: return "timed out";
        case Wait::Stopped: return "stopped";
        default: return "poll failed";
    }
}

// True when the full time passed, false when woken early or when poll failed. A signal restarts
// the whole pause.
bool Pause(int wake, int ms) {
    pollfd p = {wake, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

// The deadline covers all n bytes, not each piece, so a peer that trickles data cannot stretch it.
// On failure buf may already hold the first part.
bool ReadExact(int fd, int wake, uint8_t* buf, size_t n, std::string* why) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReceiverIoTimeoutMs);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r > 0) {
            got += size_t(r);
            continue;
        }
        if (r == 0) return Fail(why, "peer closed after " + std::to_string(got) + " of " + std::to_string(n));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(why, std::string("recv: ") + std::strerror(errno));
        // Reached only when no bytes are pending, so the wake pipe is not looked at while data
        // keeps flowing.
        const Wait w = WaitFd(fd, wake, POLLIN, MillisLeft(deadline));
        if (w != Wait::Ready)
            return Fail(why, WaitText(w) + " after " + std::to_string(got) + " of " + std::to_string(n));
    }
    return true;
}

bool WriteAll(int fd, int wake, const uint8_t* buf, size_t n, std::string* why) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReceiverIoTimeoutMs);
    size_t put = 0;
    while (put < n) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that
        // would end the process.
        const ssize_t r = ::send(fd, buf + put, n - put, MSG_NOSIGNAL);
        if (r > 0) {
            put += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(why, std::string("send: ") + std::strerror(errno));
        const Wait w = WaitFd(fd, wake, POLLOUT, MillisLeft(deadline));
        if (w != Wait::Ready) return Fail(why, "send " + WaitText(w));
    }
    return true;
}

// Needs a non-null why, because a failed read's text is taken from it and prefixed with the part
// that failed.
bool ReadExtension(const HandshakeSecrets& s, int fd, int wake, Extension* out, std::string* why) {
    uint8_t raw[kExtensionHeaderBytes], hdr[kExtensionHeaderBytes];
    if (!ReadExact(fd, wake, raw, sizeof raw, why)) return Fail(why, "header: " + *why);
    if (!receiver_codec::Decipher(s, raw, kExtensionHeaderBytes, hdr)) return Fail(why, "header: cipher failed");
    out->flags = Get16(hdr);
    out->timestamp = Get64(hdr + 2);
    out->size = Get16(hdr + 10);
    // The length comes from a 16-bit field, so a peer can request at most 65535 bytes here.
    out->data.assign(out->size, 0);
    if (out->size == 0) return true;
    if (!ReadExact(fd, wake, out->data.data(), out->size, why)) return Fail(why, "data: " + *why);
    if (!receiver_codec::Decipher(s, out->data.data(), out->size, out->data.data()))
        return Fail(why, "data: cipher failed");
    return true;
}

// Needed besides MSG_NOSIGNAL because SSL_write offers no such flag and WakeUp uses plain write.
// The setting applies to the whole process.
void IgnoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool OpenWakePipe(int* readFd, int* writeFd, std::string* why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(why, std::string("pipe: ") + std::strerror(errno));
    *readFd = fds[0];
    *writeFd = fds[1];
    return true;
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname then reads the choice back.
// On failure *fd may still be an open socket, which the caller has to close.
bool ListenLoopback(int backlog, int* fd, uint16_t* port, std::string* why) {
    *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (*fd < 0 || ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(*fd, backlog) != 0 ||
        ::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return Fail(why, std::string("listen: ") + std::strerror(errno));
    *port = ntohs(addr.sin_port);
    return true;
}

// The result can be ignored: a full pipe already holds unread bytes, so the waiters wake anyway.
void WakeUp(int wakeWrite) {
    if (wakeWrite < 0) return;
    const char c = 1;
    const ssize_t r = ::write(wakeWrite, &c, 1);
    (void)r;
}

// Takes pointers so each descriptor becomes -1, which makes a second call harmless and keeps a
// reused number from being closed by mistake.
void CloseAll(std::initializer_list<int*> fds) {
    for (int* fd : fds) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void SetNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Empties the calling thread's OpenSSL queue, oldest entry first, so it must run on the thread
// where the call failed.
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

// Each step runs only if the previous ones succeeded. The caller owns the returned context; on
// failure it is freed here and null is returned.
SSL_CTX* NewServerContext(const ReceiverTls& tls, std::string* why) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    bool ok = ctx != nullptr;
    ok = ok && SSL_CTX_use_certificate_chain_file(ctx, tls.certChainFile.c_str()) == 1;
    ok = ok && SSL_CTX_use_PrivateKey_file(ctx, tls.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    ok = ok && SSL_CTX_check_private_key(ctx) == 1;
    ok = ok && SSL_CTX_load_verify_locations(ctx, tls.trustFile.c_str(), nullptr) == 1;
    if (ok) {
        // Demands a client certificate that verifies against trustFile; a client without one fails
        // the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        if (tls.dhFile.empty()) {
            ok = SSL_CTX_set_dh_auto(ctx, 1) == 1;
        } else {
            BIO* bio = BIO_new_file(tls.dhFile.c_str(), "r");
            EVP_PKEY* dh = bio ? PEM_read_bio_Parameters(bio, nullptr) : nullptr;
            BIO_free(bio);
            ok = dh && SSL_CTX_set0_tmp_dh_pkey(ctx, dh) == 1;
            // The context takes over the parameters only on success, so after a failure they are
            // still ours to free.
            if (!ok) EVP_PKEY_free(dh);
        }
    }
    if (!ok) {
        Fail(why, "TLS server setup: " + TlsErrors());
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// On kDone the caller owns *ssl; otherwise it is freed and null. The descriptor stays open in
// either case, as SSL_set_fd does not hand over its ownership.
TlsAccept AcceptTls(SSL_CTX* ctx, int fd, int wake, SSL** ssl, std::string* why) {
    *ssl = SSL_new(ctx);
    if (!*ssl || SSL_set_fd(*ssl, fd) != 1) {
        Fail(why, "TLS session: " + TlsErrors());
        SSL_free(*ssl);
        *ssl = nullptr;
        return TlsAccept::kSetupFailed;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReceiverIoTimeoutMs);
    for (;;) {
        const int r = SSL_accept(*ssl);
        if (r == 1) return TlsAccept::kDone;
        const int e = SSL_get_error(*ssl, r);
        // Stays Failed for any error other than want-read or want-write, which leads to the
        // failure path with OpenSSL's own text.
        Wait w = Wait::Failed;
        if (e == SSL_ERROR_WANT_READ) w = WaitFd(fd, wake, POLLIN, MillisLeft(deadline));
        else if (e == SSL_ERROR_WANT_WRITE) w = WaitFd(fd, wake, POLLOUT, MillisLeft(deadline));
        if (w == Wait::Ready) continue;
        Fail(why, w == Wait::Failed ? TlsErrors() : WaitText(w));
        SSL_free(*ssl);  // no shutdown on a failed handshake
        *ssl = nullptr;
        return TlsAccept::kHandshakeFailed;
    }
}

// Returns the byte count, 0 on timeout, -1 when the peer closed or the socket failed, and -2 for
// other errors or a stop. Unlike with recv, 0 does not mean end of stream.
int TlsRead(SSL* ssl, int fd, int wake, uint8_t* buffer, int len, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tried before waiting, since OpenSSL may hold deciphered bytes that poll cannot see.
        const int n = SSL_read(ssl, buffer, len);
        if (n > 0) return n;
        const int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
            // Entries left in the queue could make a later SSL_get_error on this thread report the
            // wrong cause.
            ERR_clear_error();
            return -1;
        }
        // A read can also need the socket writable, as TLS may have protocol messages of its own
        // to send.
        const short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) {
            ERR_clear_error();
            return -2;
        }
        const Wait w = WaitFd(fd, wake, events, MillisLeft(deadline));
        if (w == Wait::Timeout) return 0;
        if (w != Wait::Ready) return -2;
    }
}

// Partial writes are not enabled here, so a positive result means all len bytes were taken.
// OpenSSL wants a retry with the same buffer and length, which the loop gives it. len must be
// above 0 and fit an int.
bool TlsWrite(SSL* ssl, int fd, int wake, const uint8_t* data, size_t len) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReceiverIoTimeoutMs);
    for (;;) {
        const int n = SSL_write(ssl, data, int(len));
        if (n > 0) return true;
        const int e = SSL_get_error(ssl, n);
        const short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0 || WaitFd(fd, wake, events, MillisLeft(deadline)) != Wait::Ready) {
            ERR_clear_error();
            return false;
        }
    }
}

}  // namespace receiver_handshake
}  // namespace kivo_test
