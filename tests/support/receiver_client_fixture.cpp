#include "support/receiver_client_fixture.h"

#include "support/receiver_handshake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kivo_test {

namespace {

using namespace receiver_handshake;

constexpr int kPollSliceMs = 50;

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

int ConnectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    SetNonBlocking(fd);
    return fd;
}

}  // namespace

struct ReceiverRouter::Relay {
    std::mutex lock;  // the descriptors against hangUp
    int device = -1;
    int receiver = -1;
    uint32_t tag = 0;
    std::atomic<bool> hungUp{false};
};

ReceiverRouter::ReceiverRouter(const HandshakeSecrets& secrets) : secrets_(secrets) {}

ReceiverRouter::~ReceiverRouter() { stop(); }

void ReceiverRouter::setCommandPort(uint16_t port) { commandPort_ = port; }
void ReceiverRouter::setDataPort(uint16_t port) { dataPort_ = port; }

bool ReceiverRouter::start() {
    std::lock_guard<std::mutex> life(lifecycle_);
    if (listenFd_ >= 0) return false;
    IgnoreSigpipeOnce();
    std::string why;
    if (!OpenWakePipe(&wakeRead_, &wakeWrite_, &why) || !ListenLoopback(16, &listenFd_, &port_, &why))
        return false;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void ReceiverRouter::stop() {
    std::lock_guard<std::mutex> life(lifecycle_);
    stopping_ = true;
    WakeUp(wakeWrite_);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    CloseAll({&listenFd_, &wakeRead_, &wakeWrite_});
}

int ReceiverRouter::routed(uint32_t tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = routed_.find(tag);
    return it == routed_.end() ? 0 : it->second;
}

bool ReceiverRouter::hangUp(uint32_t tag) {
    std::shared_ptr<Relay> relay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = relays_.rbegin(); it != relays_.rend(); ++it) {
            if ((*it)->tag == tag) {
                relay = *it;
                break;
            }
        }
    }
    if (!relay) return false;
    relay->hungUp = true;
    std::lock_guard<std::mutex> lock(relay->lock);
    if (relay->device >= 0) ::shutdown(relay->device, SHUT_RDWR);
    if (relay->receiver >= 0) ::shutdown(relay->receiver, SHUT_RDWR);
    return true;
}

void ReceiverRouter::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, kPollSliceMs) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0 || stopping_) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        auto relay = std::make_shared<Relay>();
        relay->device = fd;
        std::lock_guard<std::mutex> lock(mutex_);
        relays_.push_back(relay);
        threads_.emplace_back([this, relay] { serve(relay); });
    }
}

void ReceiverRouter::serve(std::shared_ptr<Relay> relay) {
    auto finish = [&] {
        std::lock_guard<std::mutex> lock(relay->lock);
        for (int* fd : {&relay->device, &relay->receiver}) {
            if (*fd >= 0) {
                ::shutdown(*fd, SHUT_RDWR);
                ::close(*fd);
            }
            *fd = -1;
        }
    };

    // The handshake record stays in the socket for the endpoint to read.
    uint8_t raw[kRecordBytes];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiverIoTimeoutMs);
    for (;;) {
        if (stopping_ || relay->hungUp || std::chrono::steady_clock::now() >= deadline) return finish();
        pollfd fds[2] = {{relay->device, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        ::poll(fds, 2, kPollSliceMs);
        if (fds[1].revents != 0) return finish();
        const ssize_t n = ::recv(relay->device, raw, kRecordBytes, MSG_PEEK);
        if (n == kRecordBytes) break;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return finish();
        if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Record record;
    if (!DecodeRecord(secrets_, raw, &record)) return finish();
    const uint32_t tag = record.tag;
    const uint16_t target = tag == kTagCommand ? commandPort_.load() : dataPort_.load();
    const int upstream = target != 0 ? ConnectLoopback(target) : -1;
    if (upstream < 0) return finish();
    {
        std::lock_guard<std::mutex> lock(relay->lock);
        relay->receiver = upstream;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        relay->tag = tag;
        ++routed_[tag];
    }

    // Writes a whole block, waiting for room; false once either side ends.
    auto writeAll = [&](int fd, const uint8_t* data, size_t len) {
        while (len > 0) {
            const ssize_t w = ::send(fd, data, len, MSG_NOSIGNAL);
            if (w > 0) {
                data += w;
                len -= size_t(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeRead_, POLLIN, 0}};
            ::poll(fds, 2, kPollSliceMs);
            if (fds[1].revents != 0 || stopping_ || relay->hungUp) return false;
        }
        return true;
    };

    std::vector<uint8_t> buffer(1 << 16);
    const int device = relay->device;
    while (!stopping_ && !relay->hungUp) {
        pollfd fds[3] = {{device, POLLIN, 0}, {upstream, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 3, kPollSliceMs) < 0 && errno != EINTR) break;
        if (fds[2].revents != 0) break;
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
            if (fds[i].revents == 0) continue;
            const int from = i == 0 ? device : upstream;
            const int to = i == 0 ? upstream : device;
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                ended = !writeAll(to, buffer.data(), size_t(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ended = true;
            }
        }
        if (ended) break;
    }
    finish();
}

}  // namespace kivo_test
