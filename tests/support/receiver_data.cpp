#include "support/receiver_data.h"

#include "support/receiver_handshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kivo_test {

using namespace receiver_handshake;

namespace {

uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

enum class Io { kOk, kClosed, kStopped, kFailed };

}  // namespace

namespace data_codec {

uint16_t HeaderChecksum(const uint8_t* header) {
    return receiver_codec::Checksum(header, 14, 0);
}

void WriteHeader(const Header& h, uint8_t* out) {
    out[0] = h.c;
    out[1] = h.f;
    Put64(out + 2, h.t);
    Put32(out + 10, h.n);
    Put16(out + 14, HeaderChecksum(out));
}

Header ReadHeader(const uint8_t* in) {
    Header h;
    h.c = in[0];
    h.f = in[1];
    h.t = Get64(in + 2);
    h.n = Get32(in + 10);
    h.checksum = Get16(in + 14);
    return h;
}

bool HasSerialBlock(uint8_t c, uint8_t f) { return c == kDataClassData && (f & kDataFlagSerial) != 0; }

bool ChaCha20Xor(const uint8_t* key, uint64_t nonce, const uint8_t* in, size_t len, uint8_t* out) {
    if (len == 0) return true;
    // OpenSSL's IV is state words 12..15: the original cipher keeps its
    // 64-bit block counter in 12..13 and its 64-bit nonce in 14..15.
    uint8_t iv[16] = {};
    Put64(iv + 8, nonce);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv) == 1;
    size_t done = 0;
    while (ok && done < len) {
        int chunk = int(std::min<size_t>(len - done, 1 << 30));
        int n = 0;
        ok = EVP_EncryptUpdate(ctx, out + done, &n, in + done, chunk) == 1 && n == chunk;
        done += size_t(chunk);
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void Salsa20Expand32(const uint8_t* key, const uint8_t* input16, uint8_t* out64) {
    static const uint8_t sigma[16] = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '3',
                                      '2', '-', 'b', 'y', 't', 'e', ' ', 'k'};
    uint32_t s[16];
    s[0] = Get32(sigma);
    for (int i = 0; i < 4; ++i) s[1 + i] = Get32(key + 4 * i);
    s[5] = Get32(sigma + 4);
    for (int i = 0; i < 4; ++i) s[6 + i] = Get32(input16 + 4 * i);
    s[10] = Get32(sigma + 8);
    for (int i = 0; i < 4; ++i) s[11 + i] = Get32(key + 16 + 4 * i);
    s[15] = Get32(sigma + 12);

    uint32_t x[16];
    std::memcpy(x, s, sizeof x);
    auto quarter = [&x](int a, int b, int c, int d) {
        x[b] ^= Rotl(x[a] + x[d], 7);
        x[c] ^= Rotl(x[b] + x[a], 9);
        x[d] ^= Rotl(x[c] + x[b], 13);
        x[a] ^= Rotl(x[d] + x[c], 18);
    };
    for (int round = 0; round < 20; round += 2) {
        quarter(0, 4, 8, 12);
        quarter(5, 9, 13, 1);
        quarter(10, 14, 2, 6);
        quarter(15, 3, 7, 11);
        quarter(0, 1, 2, 3);
        quarter(5, 6, 7, 4);
        quarter(10, 11, 8, 9);
        quarter(15, 12, 13, 14);
    }
    for (int i = 0; i < 16; ++i) Put32(out64 + 4 * i, x[i] + s[i]);
}

void Salsa20Xor(const uint8_t* key, uint64_t nonce, const uint8_t* in, size_t len, uint8_t* out) {
    uint8_t input[16];
    Put64(input, nonce);
    uint8_t block[64];
    for (uint64_t counter = 0, done = 0; done < len; ++counter) {
        Put64(input + 8, counter);
        Salsa20Expand32(key, input, block);
        const size_t n = std::min<size_t>(64, len - done);
        for (size_t i = 0; i < n; ++i) out[done + i] = uint8_t(in[done + i] ^ block[i]);
        done += n;
    }
}

bool Xor(DataCipher cipher, const uint8_t* key, uint64_t nonce, const uint8_t* in, size_t len,
         uint8_t* out) {
    switch (cipher) {
        case DataCipher::kChaCha20: return ChaCha20Xor(key, nonce, in, len, out);
        case DataCipher::kSalsa20: Salsa20Xor(key, nonce, in, len, out); return true;
        default:
            if (out != in && len > 0) std::memmove(out, in, len);
            return true;
    }
}

std::array<uint8_t, 32> ChannelKey(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    uint8_t key[32], msg[32];
    const uint64_t in[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) {
        Put64(key + 8 * i, in[i]);
        Put64(msg + 8 * i, in[3 - i]);
    }
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    HMAC(EVP_sha256(), key, sizeof key, msg, sizeof msg, out.data(), &n);
    return out;
}

}  // namespace data_codec

// ---------------------------------------------------------------------------

struct DataReceiver::Connection {
    int fd = -1;        // closed by the serving thread under writeLock
    int wake = -1;      // stop pipe of the receiver
    EndpointScript script;
    // Guarded by the receiver's mutex_.
    DataConnectionInfo info;
    std::vector<DataPacket> packets;
    std::deque<AckAction> ackPlan;
    AckAction ackDefault;
    bool ackFrames = false;
    // Serving thread only.
    uint64_t receiveNonce = 0;
    // Under writeLock.
    std::mutex writeLock;
    uint64_t sendNonce = 0;
    std::atomic<bool> ended{false};

    // Waits for `events` or the stop pipe; deadlineMs < 0 waits without limit.
    Io wait(short events, int deadlineMs) const {
        switch (WaitFd(fd, wake, events, deadlineMs)) {
            case Wait::Ready: return Io::kOk;
            case Wait::Stopped: return Io::kStopped;
            default: return Io::kFailed;  // timed out or poll failed
        }
    }

    // Exactly n bytes. With `idle` the wait for the first byte has no limit
    // and a close before it is kClosed; anything else short is kFailed.
    Io readExact(uint8_t* buf, size_t n, bool idle, std::string* why) const {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, buf + got, n - got, 0);
            if (r > 0) {
                got += size_t(r);
                continue;
            }
            if (r == 0 || (r < 0 && errno == ECONNRESET)) {
                if (got == 0 && idle) return Io::kClosed;
                *why = "peer closed after " + std::to_string(got) + " of " + std::to_string(n);
                return Io::kFailed;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                *why = std::string("recv: ") + std::strerror(errno);
                return Io::kFailed;
            }
            Io w = wait(POLLIN, got == 0 && idle ? -1 : kReceiverIoTimeoutMs);
            if (w == Io::kStopped) return w;
            if (w != Io::kOk) {
                *why = "timed out after " + std::to_string(got) + " of " + std::to_string(n);
                return Io::kFailed;
            }
        }
        return Io::kOk;
    }

    bool pause(int ms) const { return Pause(wake, ms); }
};

DataReceiver::DataReceiver(const HandshakeSecrets& secrets) : secrets_(secrets) {}

DataReceiver::~DataReceiver() { stop(); }

void DataReceiver::setEndpoint(uint32_t tag, const EndpointScript& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[tag] = script;
}

void DataReceiver::setAckPlan(uint32_t tag, const std::deque<AckAction>& plan,
                              const AckAction& fallback, bool ackFrames) {
    std::lock_guard<std::mutex> lock(mutex_);
    EndpointScript& s = scripts_[tag];
    s.ackPlan = plan;
    s.ackDefault = fallback;
    s.ackFrames = ackFrames;
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        if ((*it)->info.tag != tag) continue;
        (*it)->ackPlan = plan;
        (*it)->ackDefault = fallback;
        (*it)->ackFrames = ackFrames;
        break;
    }
}

bool DataReceiver::start() {
    std::lock_guard<std::mutex> life(lifecycle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return false;
        started_ = true;
    }
    IgnoreSigpipeOnce();
    std::string why;
    if (!OpenWakePipe(&wakeRead_, &wakeWrite_, &why) || !ListenLoopback(16, &listenFd_, &port_, &why))
        return false;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

uint16_t DataReceiver::port() const { return port_; }

void DataReceiver::stop() {
    std::lock_guard<std::mutex> life(lifecycle_);
    WakeUp(wakeWrite_);
    stopFlood();
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    CloseAll({&listenFd_, &wakeRead_, &wakeWrite_});
    changed_.notify_all();
}

void DataReceiver::acceptLoop() {
    for (;;) {
        if (WaitFd(listenFd_, wakeRead_, POLLIN, -1) != Wait::Ready) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        SetNoDelay(fd);
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        conn->wake = wakeRead_;
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back([this, conn] { serve(conn); });
    }
}

void DataReceiver::fail(Connection& conn, const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn.info.error.empty()) conn.info.error = what;
    }
    changed_.notify_all();
}

void DataReceiver::serve(std::shared_ptr<Connection> conn) {
    if (handshake(conn)) readLoop(*conn);
    conn->ended = true;
    {
        std::lock_guard<std::mutex> w(conn->writeLock);
        ::close(conn->fd);
        conn->fd = -1;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        conn->info.done = true;
    }
    changed_.notify_all();
}

bool DataReceiver::handshake(const std::shared_ptr<Connection>& self) {
    Connection& conn = *self;
    std::string why;
    uint8_t raw[kRecordBytes];
    Record rec;
    if (conn.readExact(raw, sizeof raw, false, &why) != Io::kOk || !DecodeRecord(secrets_, raw, &rec)) {
        // Not registered: a connection without a record has no tag.
        return false;
    }
    bool known;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = scripts_.find(rec.tag);
        known = it != scripts_.end();
        if (known) conn.script = it->second;
        conn.info.tag = rec.tag;
        conn.info.id1 = rec.id1;
        conn.info.id2 = rec.id2;
        conn.info.checksumOk = rec.checksumOk;
        conn.ackPlan = conn.script.ackPlan;
        conn.ackDefault = conn.script.ackDefault;
        conn.ackFrames = conn.script.ackFrames;
        connections_.push_back(self);
    }
    const int32_t result = (!rec.checksumOk || !known) ? kResultMismatch : conn.script.result;
    if (conn.script.resultDelayMs > 0 && !conn.pause(conn.script.resultDelayMs)) return false;
    uint8_t wire[kResultBytes];
    conn.receiveNonce = conn.script.deviceSendNonce;
    conn.sendNonce = conn.script.deviceReceiveNonce;
    bool sent = EncodeResult(secrets_, result, conn.script.resultFlags, false, wire) &&
                writeBytes(conn, wire, sizeof wire);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        conn.info.accepted = sent && result == 0;
        if (!sent && conn.info.error.empty()) conn.info.error = "result not sent";
    }
    changed_.notify_all();
    return sent && result == 0;
}

void DataReceiver::readLoop(Connection& conn) {
    std::string why;
    const DataCipher cipher = conn.script.cipher;
    const uint8_t* key = conn.script.key.data();
    for (;;) {
        uint8_t raw[kDataHeaderBytes], clear[kDataHeaderBytes];
        Io io = conn.readExact(raw, sizeof raw, true, &why);
        if (io == Io::kClosed) {
            std::lock_guard<std::mutex> lock(mutex_);
            conn.info.peerClosed = true;
            break;
        }
        if (io != Io::kOk) {
            if (io == Io::kFailed) fail(conn, "header: " + why);
            return;
        }
        DataPacket packet;
        packet.headerNonce = conn.receiveNonce;
        if (!data_codec::Xor(cipher, key, conn.receiveNonce++, raw, sizeof raw, clear)) {
            fail(conn, "header cipher failed");
            return;
        }
        const data_codec::Header h = data_codec::ReadHeader(clear);
        if (h.checksum != data_codec::HeaderChecksum(clear)) {
            fail(conn, "header checksum");
            return;
        }
        if (h.n > kDataMaxPayload) {
            fail(conn, "payload too long: " + std::to_string(h.n));
            return;
        }
        packet.c = h.c;
        packet.f = h.f;
        packet.t = h.t;
        packet.n = h.n;
        if (data_codec::HasSerialBlock(h.c, h.f)) {
            if (conn.readExact(packet.serialBlock.data(), kDataSerialBlockBytes, false, &why) != Io::kOk) {
                fail(conn, "serial block: " + why);
                return;
            }
            packet.hasSerial = true;
            packet.serial = Get32(packet.serialBlock.data());
        }
        packet.payload.resize(h.n);
        if (h.n > 0) {
            if (conn.readExact(packet.payload.data(), h.n, false, &why) != Io::kOk) {
                fail(conn, "payload: " + why);
                return;
            }
            if (!data_codec::Xor(cipher, key, conn.receiveNonce++, packet.payload.data(), h.n,
                                 packet.payload.data())) {
                fail(conn, "payload cipher failed");
                return;
            }
        }
        const bool answer = packet.hasSerial;
        if (!conn.script.keepPayloads) packet.payload = std::vector<uint8_t>();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            conn.packets.push_back(packet);
        }
        changed_.notify_all();
        if (answer) answerFrame(conn, packet);
    }
    changed_.notify_all();
}

void DataReceiver::answerFrame(Connection& conn, const DataPacket& packet) {
    AckAction action;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!conn.ackFrames) return;
        if (!conn.ackPlan.empty()) {
            action = conn.ackPlan.front();
            conn.ackPlan.pop_front();
        } else {
            action = conn.ackDefault;
        }
    }
    if (!action.send) return;
    if (action.delayMs > 0 && !conn.pause(action.delayMs)) return;
    uint8_t payload[16] = {};
    Put32(payload, uint32_t(int64_t(packet.serial) + action.serialDelta));
    if (writePacket(conn, kDataClassVideoAck, 0, packet.t, payload, sizeof payload, 0)) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++conn.info.acksSent;
    }
    changed_.notify_all();
}

bool DataReceiver::writeBytes(Connection& conn, const uint8_t* data, size_t n) {
    if (conn.fd < 0) return false;
    size_t put = 0;
    while (put < n) {
        ssize_t r = ::send(conn.fd, data + put, n - put, MSG_NOSIGNAL);
        if (r > 0) {
            put += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (conn.wait(POLLOUT, kReceiverIoTimeoutMs) != Io::kOk) return false;
    }
    return true;
}

bool DataReceiver::writePacket(Connection& conn, uint8_t c, uint8_t f, uint64_t t,
                               const uint8_t* payload, size_t n, uint32_t serial) {
    const bool block = data_codec::HasSerialBlock(c, f);
    std::vector<uint8_t> wire(kDataHeaderBytes + (block ? kDataSerialBlockBytes : 0) + n);
    data_codec::Header h;
    h.c = c;
    h.f = f;
    h.t = t;
    h.n = uint32_t(n);
    uint8_t clear[kDataHeaderBytes];
    data_codec::WriteHeader(h, clear);
    size_t off = kDataHeaderBytes;
    if (block) {
        Put32(wire.data() + off, serial);
        off += kDataSerialBlockBytes;
    }
    std::lock_guard<std::mutex> lock(conn.writeLock);
    const DataCipher cipher = conn.script.cipher;
    const uint8_t* key = conn.script.key.data();
    if (!data_codec::Xor(cipher, key, conn.sendNonce++, clear, sizeof clear, wire.data()))
        return false;
    if (n > 0 && !data_codec::Xor(cipher, key, conn.sendNonce++, payload, n, wire.data() + off))
        return false;
    return writeBytes(conn, wire.data(), wire.size());
}

std::shared_ptr<DataReceiver::Connection> DataReceiver::find(uint32_t tag, int index) const {
    std::vector<std::shared_ptr<Connection>> of;
    for (const auto& c : connections_)
        if (c->info.tag == tag) of.push_back(c);
    if (of.empty()) return nullptr;
    if (index < 0) return of.back();
    return size_t(index) < of.size() ? of[size_t(index)] : nullptr;
}

int DataReceiver::connectionCount(uint32_t tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& c : connections_) n += c->info.tag == tag ? 1 : 0;
    return n;
}

bool DataReceiver::waitConnections(uint32_t tag, int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int n = 0;
        for (const auto& c : connections_) n += (c->info.tag == tag && c->info.accepted) ? 1 : 0;
        return n >= count;
    });
}

DataConnectionInfo DataReceiver::info(uint32_t tag, int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto c = find(tag, index);
    return c ? c->info : DataConnectionInfo();
}

std::vector<DataPacket> DataReceiver::packets(uint32_t tag, int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto c = find(tag, index);
    return c ? c->packets : std::vector<DataPacket>();
}

bool DataReceiver::waitPackets(uint32_t tag, size_t n, int c, int timeoutMs, int index) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        auto conn = find(tag, index);
        if (!conn) return false;
        size_t k = 0;
        for (const auto& p : conn->packets) k += (c < 0 || p.c == c) ? 1 : 0;
        return k >= n;
    });
}

bool DataReceiver::waitDone(uint32_t tag, int timeoutMs, int index) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        auto conn = find(tag, index);
        return conn && conn->info.done;
    });
}

bool DataReceiver::waitAllDone(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& c : connections_)
            if (!c->info.done) return false;
        return true;
    });
}

bool DataReceiver::send(uint32_t tag, uint8_t c, uint8_t f, uint64_t t,
                        const std::vector<uint8_t>& payload, uint32_t serial, int index) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        conn = find(tag, index);
    }
    if (!conn || conn->ended) return false;
    return writePacket(*conn, c, f, t, payload.data(), payload.size(), serial);
}

bool DataReceiver::sendRaw(uint32_t tag, const std::vector<uint8_t>& bytes, int index) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        conn = find(tag, index);
    }
    if (!conn || conn->ended) return false;
    std::lock_guard<std::mutex> w(conn->writeLock);
    return writeBytes(*conn, bytes.data(), bytes.size());
}

bool DataReceiver::hangUp(uint32_t tag, int index) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        conn = find(tag, index);
    }
    if (!conn) return false;
    std::lock_guard<std::mutex> w(conn->writeLock);
    if (conn->fd < 0) return false;
    // The serving thread sees the end of stream and closes the descriptor.
    return ::shutdown(conn->fd, SHUT_RDWR) == 0;
}

bool DataReceiver::startFlood(uint32_t tag, size_t frameBytes, uint64_t maxFrames, int index) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        conn = find(tag, index);
    }
    if (!conn || conn->ended) return false;
    std::lock_guard<std::mutex> lock(floodLock_);
    floodStop_ = false;
    floodThreads_.emplace_back([this, conn, frameBytes, maxFrames] { floodLoop(conn, frameBytes, maxFrames); });
    return true;
}

void DataReceiver::stopFlood() {
    std::lock_guard<std::mutex> lock(floodLock_);
    floodStop_ = true;
    for (auto& t : floodThreads_) t.join();
    floodThreads_.clear();
}

void DataReceiver::floodLoop(std::shared_ptr<Connection> conn, size_t frameBytes, uint64_t maxFrames) {
    std::vector<uint8_t> frame(frameBytes);
    uint32_t serial = 1;
    for (uint64_t sent = 0; !floodStop_ && !conn->ended && (maxFrames == 0 || sent < maxFrames); ++sent) {
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(serial + i);
        if (!writePacket(*conn, kDataClassData, kDataFlagKeyFrame | kDataFlagSerial, sent, frame.data(),
                         frame.size(), serial))
            break;
        serial = serial == 0xFFFFFFFFu ? 1u : serial + 1u;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++conn->info.floodFramesSent;
        }
        changed_.notify_all();
    }
}

}  // namespace kivo_test
