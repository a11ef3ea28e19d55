#pragma once
// The receiver's side of the channel handshake and the sockets around it,
// shared by the test peers (TestReceiver, SessionEndpoint, DataReceiver,
// ReceiverRouter). Written against the wire format with OpenSSL only, like
// the peers themselves; nothing of the protocol library is included.
#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/test_receiver.h"

namespace kivo_test {
namespace receiver_handshake {

constexpr int kRecordBytes = 16;
constexpr int kResultBytes = 8;
constexpr int kExtensionHeaderBytes = 12;
constexpr uint16_t kFlagExchange = 0x8000;
constexpr uint16_t kFlagExtension = 0x4000;
constexpr int32_t kResultMismatch = 0x7A;

// Little-endian fields of the handshake parts.
uint16_t Get16(const uint8_t* p);
uint32_t Get32(const uint8_t* p);
uint64_t Get64(const uint8_t* p);
void Put16(uint8_t* p, uint16_t v);
void Put32(uint8_t* p, uint32_t v);
void Put64(uint8_t* p, uint64_t v);

// The device's record, deciphered.
struct Record {
    uint32_t tag = 0;
    uint32_t id1 = 0;
    uint32_t id2 = 0;
    uint16_t flags = 0;
    uint16_t checksum = 0;
    bool checksumOk = false;
    std::array<uint8_t, kRecordBytes> raw{};  // as received
};
bool DecodeRecord(const HandshakeSecrets& s, const uint8_t* raw, Record* out);
// The enciphered result; `corruptChecksum` spoils its checksum on purpose.
bool EncodeResult(const HandshakeSecrets& s, int32_t result, uint16_t flags, bool corruptChecksum,
                  uint8_t* wire);
// The enciphered receiver extension: header and data are separate cipher calls.
bool EncodeExtension(const HandshakeSecrets& s, uint16_t flags, uint64_t timestamp,
                     const std::vector<uint8_t>& data, std::vector<uint8_t>* wire);

struct Extension {
    uint16_t flags = 0;
    uint64_t timestamp = 0;
    uint16_t size = 0;
    std::vector<uint8_t> data;
};

// Waits of a non-blocking socket that also wake on a stop pipe.
enum class Wait { Ready, Timeout, Stopped, Failed };
// timeoutMs < 0 waits without limit.
Wait WaitFd(int fd, int wake, short events, int timeoutMs);
std::string WaitText(Wait w);
// Pause that ends early only on stop; false when stopped.
bool Pause(int wake, int ms);
// Exactly n bytes within kReceiverIoTimeoutMs, or a reason in *why.
bool ReadExact(int fd, int wake, uint8_t* buf, size_t n, std::string* why);
bool WriteAll(int fd, int wake, const uint8_t* buf, size_t n, std::string* why);

// The device's extension (header, then its data), read and deciphered.
bool ReadExtension(const HandshakeSecrets& s, int fd, int wake, Extension* out, std::string* why);

void IgnoreSigpipeOnce();
// Non-blocking listening socket on 127.0.0.1, ephemeral port, and the stop
// pipe beside it. False with the reason in *why; what was opened stays in
// the out parameters for the caller to close.
bool OpenWakePipe(int* readFd, int* writeFd, std::string* why);
bool ListenLoopback(int backlog, int* fd, uint16_t* port, std::string* why);
void WakeUp(int wakeWrite);
void CloseAll(std::initializer_list<int*> fds);
void SetNoDelay(int fd);

std::string TlsErrors();
// Server context that demands a client certificate chaining to tls.trustFile.
SSL_CTX* NewServerContext(const ReceiverTls& tls, std::string* why);
// SSL_accept on the non-blocking fd within kReceiverIoTimeoutMs. Unless
// kDone the session is freed (no shutdown), *ssl is null and *why says why.
enum class TlsAccept { kDone, kSetupFailed, kHandshakeFailed };
TlsAccept AcceptTls(SSL_CTX* ctx, int fd, int wake, SSL** ssl, std::string* why);
// SSL_read on the non-blocking fd, waiting up to timeoutMs: bytes read (> 0),
// 0 when nothing came, -1 once the peer closed, -2 when TLS failed or the
// stop pipe woke.
int TlsRead(SSL* ssl, int fd, int wake, uint8_t* buffer, int len, int timeoutMs);
// All of `len` bytes within kReceiverIoTimeoutMs; false when TLS failed, the
// stop pipe woke or the time ran out.
bool TlsWrite(SSL* ssl, int fd, int wake, const uint8_t* data, size_t len);

}  // namespace receiver_handshake
}  // namespace kivo_test
