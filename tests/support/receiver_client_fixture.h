#pragma once
// One receiver address for a whole session. A session opens its command
// connection and later its data connections (HID, media, stream video and
// audio) to the same host and port, while the test receiver serves the
// command side (SessionEndpoint) and the data side (DataReceiver) on ports of
// their own. ReceiverRouter listens on one port, reads the tag of each
// connection's handshake record without consuming it, connects to the
// command or the data port accordingly and relays the bytes both ways
// unchanged, so each endpoint sees the device's own bytes.
//
// Written against the wire format alone (receiver_codec), like the rest of
// the test receiver.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_receiver.h"

namespace kivo_test {

class ReceiverRouter {
public:
    explicit ReceiverRouter(const HandshakeSecrets& secrets);
    ~ReceiverRouter();
    ReceiverRouter(const ReceiverRouter&) = delete;
    ReceiverRouter& operator=(const ReceiverRouter&) = delete;

    // Where connections with the command tag, and all the others, go. Takes
    // effect for connections accepted later.
    void setCommandPort(uint16_t port);
    void setDataPort(uint16_t port);

    // Binds an ephemeral port on 127.0.0.1 and accepts on its own thread.
    bool start();
    uint16_t port() const { return port_; }
    // Ends every relay and joins all threads. Safe to call twice.
    void stop();

    // Connections routed so far with this tag.
    int routed(uint32_t tag) const;
    // Closes the latest relay of the tag on both sides, as a receiver that
    // drops the connection. False when there is none.
    bool hangUp(uint32_t tag);

private:
    struct Relay;

    void acceptLoop();
    void serve(std::shared_ptr<Relay> relay);

    const HandshakeSecrets secrets_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint16_t> commandPort_{0};
    std::atomic<uint16_t> dataPort_{0};
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex lifecycle_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Relay>> relays_;
    std::vector<std::thread> threads_;
    std::map<uint32_t, int> routed_;
};

}  // namespace kivo_test
