/*
 * Feeds a uevent monitor from a test and records what it reads. A datagram sent through the feed
 * travels over a socket pair with its sender's id in front; the source at the other end splits the
 * two again. The factory scope wraps every source a monitor asks for in a recorder, which passes
 * each call on and then notes the result in a shared log. Monitor thread and test meet in that
 * log, under its lock and its condition variable.
 */
#include "uevent_test_sources.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace kivo_test {

bool SourceLog::waitUntil(const std::function<bool()>& done, int timeoutMs) {
    std::unique_lock<std::mutex> l(lock);
    // Checks done() before waiting, so a change that came earlier is not missed. done() must not
    // take the lock itself.
    return changed.wait_for(l, std::chrono::milliseconds(timeoutMs), done);
}

RecordingSource::RecordingSource(std::unique_ptr<UEventSource> inner, std::shared_ptr<SourceLog> log)
    : inner_(std::move(inner)), log_(std::move(log)) {}

bool RecordingSource::Open() {
    const bool ok = inner_->Open();
    std::lock_guard<std::mutex> l(log_->lock);
    // A failed opening wakes the waiters but is not counted.
    if (ok) ++log_->opens;
    log_->changed.notify_all();
    return ok;
}

int RecordingSource::Receive(char* buffer, size_t size, uint32_t* senderPort, int waitMs) {
    const int n = inner_->Receive(buffer, size, senderPort, waitMs);
    // Timeouts and errors are negative and stay out of the log. A datagram is logged before the
    // monitor gets to handle it.
    if (n >= 0) {
        std::lock_guard<std::mutex> l(log_->lock);
        log_->received.push_back({std::string(buffer, n), *senderPort});
        log_->changed.notify_all();
    }
    return n;
}

void RecordingSource::Close() {
    inner_->Close();
    std::lock_guard<std::mutex> l(log_->lock);
    // Counted after the inner source has closed, so whoever sees the count may rely on that.
    ++log_->closes;
    log_->changed.notify_all();
}

namespace {

// Reads the monitor's end: a 4-byte sender port id, then the datagram.
class FeedSource : public UEventSource {
public:
    explicit FeedSource(int fd) : fd_(fd) {}
    bool Open() override { return fd_ >= 0; }
    int Receive(char* buffer, size_t size, uint32_t* senderPort, int waitMs) override {
        struct pollfd p = {fd_, POLLIN, 0};
        const int ready = poll(&p, 1, waitMs);
        if (ready == 0) return kNoDatagram;
        if (ready < 0) return -1;
        char frame[4096 + sizeof(uint32_t)];
        const ssize_t n = recv(fd_, frame, sizeof(frame), MSG_DONTWAIT);
        // Too short to hold even the sender's id.
        if (n < static_cast<ssize_t>(sizeof(uint32_t))) return -1;
        std::memcpy(senderPort, frame, sizeof(uint32_t));
        const size_t length = static_cast<size_t>(n) - sizeof(uint32_t);
        // What exceeds the caller's buffer is dropped, as recv does with a datagram: 700 bytes
        // into 512 leave 512.
        const size_t kept = length < size ? length : size;
        std::memcpy(buffer, frame + sizeof(uint32_t), kept);
        return static_cast<int>(kept);
    }
    // The descriptor belongs to the feed, which lets a later source read on from it.
    void Close() override {}

private:
    int fd_;
};

}  // namespace

// The test writes to the first socket, the monitor reads the second. Datagram sockets keep each
// message whole and in order.
DatagramFeed::DatagramFeed() { socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_); }

DatagramFeed::~DatagramFeed() {
    for (int fd : fds_) {
        if (fd >= 0) close(fd);
    }
}

bool DatagramFeed::send(const std::string& datagram, uint32_t senderPort) {
    // The id goes out as its raw bytes; both ends live in one process, so the byte order agrees.
    std::string frame(reinterpret_cast<const char*>(&senderPort), sizeof(senderPort));
    frame += datagram;
    return ::send(fds_[0], frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

std::unique_ptr<UEventSource> DatagramFeed::source() { return std::make_unique<FeedSource>(fds_[1]); }

SourceFactoryScope::SourceFactoryScope(std::function<std::unique_ptr<UEventSource>()> make)
    : log_(std::make_shared<SourceLog>()) {
    // The factory holds its own share of the log and not a pointer to this scope.
    std::shared_ptr<SourceLog> log = log_;
    SetUEventSourceFactoryForTesting(
        [make, log]() -> std::unique_ptr<UEventSource> { return std::make_unique<RecordingSource>(make(), log); });
}

SourceFactoryScope::~SourceFactoryScope() { SetUEventSourceFactoryForTesting(nullptr); }

std::string UEventDatagram(const std::vector<std::string>& fields, const std::string& header) {
    std::string d = header;
    d.push_back('\0');
    for (const std::string& f : fields) {
        d += f;
        d.push_back('\0');
    }
    return d;
}

}  // namespace kivo_test
