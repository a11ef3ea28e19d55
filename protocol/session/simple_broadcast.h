#pragma once
// Datagram transport of receiver discovery: one IPv4 multicast group and one
// UDP port, served through one socket per network interface (bound to the
// interface's address) and one group socket on the wildcard address. A single
// receive thread waits on all of them, reopens them whenever the interface
// set changes, and hands every datagram to a listener. The class knows
// nothing of the texts it carries.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/base/central_store.h"
#include "protocol/base/socket.h"
#include "protocol/base/vxp_base.h"

namespace VXP {

class SimpleBroadcast {
public:
    typedef CentralStore::_NetworkInterfaceInformation _NetworkInterfaceInformation;
    // Interfaces to serve, by name.
    typedef std::map<std::string, _NetworkInterfaceInformation*> NetworkInterfaceMap;

    // Every callback runs on the receive thread, without the transport's
    // mutex, so a callback may send; it must never call stop().
    class Listener {
    public:
        virtual ~Listener() {}
        virtual void onSimpleBroadcastBegin(SimpleBroadcast* broadcast) = 0;
        virtual void onSimpleBroadcastSocketOpened(SimpleBroadcast* broadcast) = 0;
        virtual void onSimpleBroadcastOpenSocketFailed(SimpleBroadcast* broadcast, int error) = 0;
        // data is terminated by a zero byte after length bytes and lives in
        // the receive buffer only during the call; from is a Socket::SocketAddr.
        virtual void onSimpleBroadcastRecv(SimpleBroadcast* broadcast, const char* data, int length,
                                           unsigned int ifIndex, const char* ifName, void* from,
                                           unsigned int fromLength) = 0;
        virtual void onSimpleBroadcastError(SimpleBroadcast* broadcast, int error) = 0;
        virtual void onSimpleBroadcastEnd(SimpleBroadcast* broadcast) = 0;
    };

    // Time base of the receive thread. Tests shorten it; the device keeps
    // the defaults.
    static constexpr int kReceiveWaitMs = 1000;
    static constexpr int kReopenRetryMs = 1000;
    struct Timing {
        // Longest readiness wait, and so the longest delay before stop() is seen.
        int waitMs = kReceiveWaitMs;
        // Pause after a failed reopening, and while there is nothing to wait on.
        int retryMs = kReopenRetryMs;
    };

    static constexpr int kMaxInterfaces = 8;
    static constexpr int kGroupTextSize = 64;
    static constexpr int kReceiveBufferSize = 8192;
    // One byte of the buffer stays free for the terminator.
    static constexpr int kMaxDatagram = kReceiveBufferSize - 1;
    static constexpr uint32_t kSenderAddressCapacity = 128;

    SimpleBroadcast();
    virtual ~SimpleBroadcast();
    SimpleBroadcast(const SimpleBroadcast&) = delete;
    SimpleBroadcast& operator=(const SimpleBroadcast&) = delete;

    // 0; -998 for an empty group, a group of 64 characters or more, or port
    // 0; -994 when open; -993 without memory.
    virtual int open(const char* group, uint16_t port);
    // Stops, closes every socket and frees the buffers; safe when closed.
    virtual void close();
    virtual const char* ip();
    virtual uint16_t port();
    // Replaces the served set (at most kMaxInterfaces, the lowest names when
    // the set is empty). True when the sockets will be reopened.
    virtual bool setNetworkInterfaces(const NetworkInterfaceMap* list);
    // 0; -998 listener null; -994 already started; -997 not open; -993 no thread.
    virtual int start(Listener* listener);
    // The receive thread ends within about one wait.
    virtual void stop();
    // Through the named interface's socket, or the group socket for an empty
    // name. 0 for nothing to send; -987 unknown interface; -997 no group
    // socket yet; otherwise the socket's result.
    virtual int sendTo(const char* ifName, const char* data, int length, const char* host, uint16_t port);
    virtual int sendTo(const char* ifName, const char* data, int length, const void* address,
                       uint32_t addressLength);
    // To the interface's broadcast address, or to the group, through the
    // interface's socket. -998 bad arguments; -987 no such socket.
    virtual int broadcast(const char* ifName, const char* data, int length);
    virtual int multicast(const char* ifName, const char* data, int length);
    // One configured socket (a Socket*), owned by the caller. An address of
    // up to six characters counts as none: the wildcard address and the
    // default interface.
    virtual int openMulticastSocket(const char* ifAddress, uint16_t port, const char* group, void** socket);
    virtual void closeMulticastSocket(void* socket);
    virtual void recvTask();

    // Not virtual: for tests and tools, before start().
    void setTiming(const Timing& timing);

private:
    void closeAllSocketsLocked();
    void pause(int ms);

    Listener* mListener = nullptr;
    Socket* mGroupSocket = nullptr;
    char mGroup[kGroupTextSize] = {};
    uint16_t mPort = 0;
    std::thread mRecvThread;
    std::atomic<bool> mRunning{false};
    char* mRecvBuffer = nullptr;
    std::deque<_NetworkInterfaceInformation*> mPool;
    NetworkInterfaceMap mInterfaces;
    bool mChanged = false;
    std::mutex mMutex;
    std::map<std::string, Socket*> mSockets;
    Timing mTiming;
};

}  // namespace VXP
