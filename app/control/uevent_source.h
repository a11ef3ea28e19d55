#pragma once
// Where the uevent monitor reads its datagrams: the kernel's netlink uevent
// socket on the device, a socket pair in tests. Each datagram comes with the
// port id of the socket that sent it; the kernel's is 0, so the monitor can
// drop what local processes send to the uevent group.
//
// A source is used by one thread, the monitor's: Open, then Receive until
// the monitor stops, then Close.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class UEventSource {
public:
    virtual ~UEventSource() = default;

    // False, after a printed line naming the cause, when it cannot be opened.
    virtual bool Open() = 0;
    // Waits at most waitMs for one datagram and stores at most `size` bytes
    // of it (the rest of a longer one is lost). Returns the number stored,
    // kNoDatagram when none came in time, or -1 on a receive error;
    // *senderPort is the sender's port id.
    virtual int Receive(char* buffer, size_t size, uint32_t* senderPort, int waitMs) = 0;
    virtual void Close() = 0;

    static constexpr int kNoDatagram = -2;
};

// NETLINK_KOBJECT_UEVENT, port id chosen by the kernel, multicast groups 1-4.
std::unique_ptr<UEventSource> MakeNetlinkUEventSource();

// Every monitor asks the factory for its source when its thread starts; an
// empty function restores the netlink source.
using UEventSourceFactory = std::function<std::unique_ptr<UEventSource>()>;
void SetUEventSourceFactoryForTesting(UEventSourceFactory factory);
std::unique_ptr<UEventSource> MakeUEventSource();
