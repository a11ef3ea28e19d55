#pragma once
// The Wi-Fi link. networkingevent_monitor's thread first reads one 8-byte
// record from the network manager's pipe /tmp/netmFifo (which it creates),
// then polls the watched interface once a second ("iw dev wlan0 link") and
// reports each change to its event_notify: 1 Wi-Fi up, 2 Wi-Fi down, 3 other
// up, 4 other down. netevent_handler queues them as net 16 to 19, which the
// communicator sends as net 10 to 13.
//
// Threads: the monitor thread calls event_happened. stop() wakes it through
// a wake-up descriptor wherever it waits (also for a first record that never
// comes) and joins it.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "daemons/essimor/workers.h"

namespace QLSYS {

class communicator;

// What the first record on the pipe says.
enum class netm_record {
    short_read,     // fewer than 8 bytes
    vexaro_failed,  // "WL-ST-12": logged, no event
    status,         // "WL-ST-01": no event
    network_up,     // anything else: Wi-Fi connected
};
netm_record classify_netm_record(const char* data, ssize_t n);

// Whether the output of "iw dev <if> link" means connected: a non-empty line
// that does not start with "Not connected".
bool iw_link_connected(const std::string& output);
// Whether the output of "ifconfig <if>" holds an "inet addr:" whose address
// is not link-local (169.254.*).
bool ifconfig_connected(const std::string& output);

class networkingevent_monitor {
public:
    class event_notify {
    public:
        virtual ~event_notify() = default;
        virtual void event_happened(uint8_t code) = 0;
    };

    enum : uint8_t { kKindWifi = 1, kKindOther = 2 };
    enum : uint8_t { kStateUnknown = 0, kStateConnected = 2, kStateDisconnected = 3 };
    static constexpr uint8_t kNoEvent = 255;
    static constexpr const char* kFifoPath = "/tmp/netmFifo";

    // Link poll period; the longest a link command may run.
    static constexpr int kDefaultLinkPollMs = 1000;
    static constexpr int kDefaultLinkCommandMs = 5000;
    static std::atomic<int> sLinkPollMs;
    static std::atomic<int> sLinkCommandMs;
    static void Reset();

    struct interface_entry {
        uint8_t kind;
        uint8_t state;
        char name[9];
    };

    // Watches one interface of `kind`.
    networkingevent_monitor(uint8_t kind, const char* name);
    ~networkingevent_monitor();
    networkingevent_monitor(const networkingevent_monitor&) = delete;
    networkingevent_monitor& operator=(const networkingevent_monitor&) = delete;

    // `handler` must outlive stop().
    bool start(event_notify* handler);
    void stop();

    // The state rule: kNoEvent when `state` is the entry's; otherwise stores
    // it and gives 1/2 (kind 1) or 3/4 (kind 2), connected first, kNoEvent for
    // another kind.
    static uint8_t state_event(interface_entry* entry, uint8_t state);

private:
    void listen_looper();
    bool link_connected(const interface_entry& entry);
    void report(uint8_t code);
    // Waits up to ms (-1: for ever) for fd to be readable; false when woken
    // for stop.
    bool waitFor(int fd, int ms);

    std::atomic<bool> mRunning{false};
    std::thread mThread;
    event_notify* mHandler = nullptr;
    interface_entry mInterfaces[1];
    wake_event mWake;
};

class netevent_handler : public networkingevent_monitor::event_notify {
public:
    explicit netevent_handler(communicator* owner) : mOwner(owner) {}
    void event_happened(uint8_t code) override;

private:
    communicator* mOwner;
};

}  // namespace QLSYS
