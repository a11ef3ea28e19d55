#pragma once
// Test backends of the uevent monitor's source seam.
// - DatagramFeed: a socketpair(AF_UNIX, SOCK_DGRAM). The test writes each
//   datagram with the port id of its pretended sender; the monitor's source
//   reads the other end and yields the datagram and that id.
// - RecordingSource: wraps any source (the feed's or the real netlink one)
//   and logs its opening, closing and every datagram with its sender, so a
//   test can wait until the monitor has read something.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/control/uevent_source.h"

namespace kivo_test {

struct SourceLog {
    struct Datagram {
        std::string bytes;
        uint32_t port;
    };
    std::mutex lock;
    std::condition_variable changed;
    int opens = 0;
    int closes = 0;
    std::vector<Datagram> received;

    // Waits until done() holds (called under the lock); false after timeoutMs.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000);
};

class RecordingSource : public UEventSource {
public:
    RecordingSource(std::unique_ptr<UEventSource> inner, std::shared_ptr<SourceLog> log);
    bool Open() override;
    int Receive(char* buffer, size_t size, uint32_t* senderPort, int waitMs) override;
    void Close() override;

private:
    std::unique_ptr<UEventSource> inner_;
    std::shared_ptr<SourceLog> log_;
};

class DatagramFeed {
public:
    DatagramFeed();
    ~DatagramFeed();
    DatagramFeed(const DatagramFeed&) = delete;
    DatagramFeed& operator=(const DatagramFeed&) = delete;

    bool send(const std::string& datagram, uint32_t senderPort = 0);
    // A source on the monitor's end; the feed keeps the sockets, so the
    // monitor may stop and start again.
    std::unique_ptr<UEventSource> source();

private:
    int fds_[2] = {-1, -1};
};

// Installs, for the test's life, a source factory handing every monitor a
// RecordingSource around make(); restores the netlink source at the end.
class SourceFactoryScope {
public:
    explicit SourceFactoryScope(std::function<std::unique_ptr<UEventSource>()> make);
    ~SourceFactoryScope();
    const std::shared_ptr<SourceLog>& log() const { return log_; }

private:
    std::shared_ptr<SourceLog> log_;
};

// A uevent datagram: the header, then each field, each text ending in a zero.
std::string UEventDatagram(const std::vector<std::string>& fields,
                           const std::string& header = "change@/devices/virtual/kivo_test");

}  // namespace kivo_test
