/*
 * Supplies the monitor with datagrams from a netlink socket, or from whatever source an installed
 * factory makes. Receive polls with a time limit and then reads without blocking, so its caller
 * regains control regularly. The factory is the only state shared between threads.
 */
#include "app/control/uevent_source.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex gFactoryLock;
UEventSourceFactory gFactory;  // guarded by gFactoryLock

class NetlinkUEventSource : public UEventSource {
public:
    ~NetlinkUEventSource() override { Close(); }

    bool Open() override {
        // Opening again first closes the old socket, so no descriptor leaks.
        Close();
        mFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (mFd < 0) {
            std::printf("socket creating failed:%s\n", std::strerror(errno));
            return false;
        }
        struct sockaddr_nl local;
        std::memset(&local, 0, sizeof(local));
        local.nl_family = AF_NETLINK;
        local.nl_pid = 0;  // the kernel picks the port id
        local.nl_groups = 15;
        if (bind(mFd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
            std::printf("bind error:%s\n", std::strerror(errno));
            Close();
            return false;
        }
        return true;
    }

    int Receive(char* buffer, size_t size, uint32_t* senderPort, int waitMs) override {
        struct pollfd p = {mFd, POLLIN, 0};
        const int ready = poll(&p, 1, waitMs);
        // An interrupted wait counts as no datagram, so the monitor just tests its run flag and
        // waits again.
        if (ready == 0 || (ready < 0 && errno == EINTR)) return kNoDatagram;
        if (ready < 0) return -1;
        struct sockaddr_nl from;
        std::memset(&from, 0, sizeof(from));
        socklen_t fromLength = sizeof(from);
        // Does not block even if the datagram poll announced is gone by now; that case ends as
        // kNoDatagram below.
        const ssize_t n = recvfrom(mFd, buffer, size, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from),
                                   &fromLength);
        if (n < 0) return (errno == EAGAIN || errno == EINTR) ? kNoDatagram : -1;
        // A source address we cannot read counts as a process, not the kernel.
        *senderPort = (fromLength >= sizeof(from) && from.nl_family == AF_NETLINK) ? from.nl_pid : UINT32_MAX;
        return static_cast<int>(n);
    }

    void Close() override {
        if (mFd >= 0) close(mFd);
        // Makes a second Close, such as the destructor's, do nothing instead of closing a reused
        // descriptor.
        mFd = -1;
    }

private:
    int mFd = -1;
};

}  // namespace

std::unique_ptr<UEventSource> MakeNetlinkUEventSource() { return std::make_unique<NetlinkUEventSource>(); }

void SetUEventSourceFactoryForTesting(UEventSourceFactory factory) {
    std::lock_guard<std::mutex> lock(gFactoryLock);
    gFactory = std::move(factory);
}

std::unique_ptr<UEventSource> MakeUEventSource() {
    UEventSourceFactory factory;
    {
        std::lock_guard<std::mutex> lock(gFactoryLock);
        // Copied under the lock but called outside it, so a factory may itself install another
        // without deadlock.
        factory = gFactory;
    }
    return factory ? factory() : MakeNetlinkUEventSource();
}
