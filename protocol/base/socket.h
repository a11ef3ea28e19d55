/*
 * Declares a socket object that holds descriptors together with the family, type, address and
 * interface data that describe them. A stream server goes through open, bind, listen and accept,
 * and a stream client through open and connect, before either moves data with send and recv.
 * Datagram users need no connection and name the far end on each call, as text or as a SocketAddr
 * with its length. Descriptors are atomic because other threads read them during transfers, while
 * sending and receiving have a mutex each.
 */
#pragma once
// The library's one wrapper over BSD sockets: stream connections for the
// channels, datagram sockets for discovery. Every operation returns a status
// code of vxp_base.h; none throws. Time-outs are milliseconds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "protocol/base/vxp_base.h"

namespace VXP {

// Copying is deleted because two objects holding the same descriptor number could each close it.
// Share a Socket by pointer or reference; accept hands over its result in a unique_ptr for the
// same reason.
class Socket {
public:
    // The system's own numbers; they reach the system unchanged.
    enum AddressFamily : int32_t {
        eAddressFamilyUnix = AF_UNIX,
        eAddressFamilyIPv4 = AF_INET,
        eAddressFamilyIPv6 = AF_INET6,
    };
    enum SocketType : int32_t {
        eSocketTypeStream = SOCK_STREAM,
        eSocketTypeDatagram = SOCK_DGRAM,
    };
    enum Protocol : int32_t {
        // Zero lets the system choose the usual protocol for the family and type, such as TCP for
        // an IPv4 stream.
        eProtocolDefault = 0,
        eProtocolTcp = IPPROTO_TCP,
        eProtocolUdp = IPPROTO_UDP,
    };

    // Longest Unix-domain path accepted, without its terminator.
    static constexpr int kMaxUnixPath = 103;

    // Read sa.sa_family before choosing a member. The families differ in size, so an address
    // travels with a separate length, and storage makes the union large enough for whichever one
    // the system writes.
    union SocketAddr {
        sockaddr sa;
        sockaddr_in in4;
        sockaddr_in6 in6;
        // A path of 103 characters plus its terminator takes 104 bytes, which fits sun_path on
        // Linux (108) and on Apple systems (104).
        sockaddr_un un;
        sockaddr_storage storage;
    };

    // Copied as a whole byte image to and from the central store's registry,
    // so it stays a plain record of five texts.
    struct _NetworkInterfaceInformation {
        char name[64];
        char mac[20];
        char ip[64];
        char netmask[64];
        char broadcast[64];
    };

    Socket();
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    virtual int fd();
    virtual int readFd();
    virtual int writeFd();
    virtual std::string address();
    virtual uint16_t port();
    virtual AddressFamily addressFamily();
    virtual SocketType socketType();
    virtual Protocol protocol();
    virtual void setIfName(const char* name);
    virtual const char* getIfName();
    virtual uint32_t getIfIndex();
    virtual void setUserData(void* data);
    virtual void* getUserData();
    virtual void setUserSessionId(uint32_t id);
    virtual uint32_t getUserSessionId();
    // No capacity is passed for ip, so the caller must provide enough room; IPv6 text alone can
    // take 46 bytes with its terminator.
    virtual int getLocalIpAndPort(char* ip, uint16_t& port);
    virtual int getPeerIpAndPort(char* ip, uint16_t& port);
    virtual int setReuseAddrFlag(bool on);
    virtual int setNonblockFlag(bool on);
    virtual int setTcpNoDelayFlag(bool on);
    virtual int setNoSigPipeFlag(bool on);
    virtual int setBroadcastFlag(bool on);
    virtual int setPacketInfoFlag(bool on);
    virtual int addMembership(const char* group, const char* interfaceAddress);
    virtual int dropMembership(const char* group, const char* interfaceAddress);
    virtual int setMulticastLoop(bool on);
    // The type limits ttl to 0 to 255. A wider integer is narrowed silently, so 256 would arrive
    // as 0, which keeps multicast on the local host.
    virtual int setMulticastTtl(uint8_t ttl);
    // A null address means any interface; pass it as (const char*)nullptr,
    // since a bare nullptr matches both overloads.
    virtual int setMulticastIf(const char* interfaceAddress);
    // Text pointers prefer the overload above; a pointer to another type, such as in_addr,
    // converts to void and lands here.
    virtual int setMulticastIf(const void* inAddr);
    virtual int bindToDevice(const char* name);
    virtual int getRecvTimeoutTime();
    virtual int setRecvTimeoutTime(int ms);
    virtual int getSendTimeoutTime();
    virtual int setSendTimeoutTime(int ms);
    virtual int getRecvBufferSize();
    virtual int setRecvBufferSize(int size);
    virtual int getSendBufferSize();
    virtual int setSendBufferSize(int size);
    virtual int checkInprogressState(int timeoutMs);
    virtual int open(AddressFamily family, SocketType type, Protocol protocol = eProtocolDefault,
                     int fd = -1);
    virtual int close();
    virtual void detach();
    virtual void shutdown();
    virtual int querySocketAddr(const char* host, uint16_t port, SocketAddr& out, uint32_t& outLen);
    virtual int connectToHost(const char* host, uint16_t port);
    virtual int connect(const char* address, uint16_t port);
    virtual int connect(const SocketAddr& addr, uint32_t length);
    virtual int bind(uint16_t port);
    virtual int bind(const char* address, uint16_t port);
    virtual int listen(int backlog);
    // The connection taken from the queue, or null with result set.
    virtual std::unique_ptr<Socket> accept(int& result);
    virtual int isReadyToWrite(int timeoutMs);
    virtual int isReadyToRead(int timeoutMs);
    virtual int recv(char* buffer, int length, int timeoutMs);
    virtual int send(const char* data, int length, int timeoutMs);
    virtual int recvFrom(char* buffer, int length, char* ip, int ipCapacity, uint16_t& port);
    virtual int recvFrom(char* buffer, int length, SocketAddr& from, uint32_t& fromLength);
    virtual int sendTo(const char* data, int length, const char* host, uint16_t port);
    virtual int sendTo(const char* data, int length, const SocketAddr& to, uint32_t toLength);
    virtual int recvMsg(char* buffer, int length, uint32_t& ifIndex, char* ifName, SocketAddr& from,
                        uint32_t& fromLength);
    virtual int sendMsg(const char* data, int length, const SocketAddr& to, uint32_t toLength);
    virtual int getSocketOptions(int name, void* value, int* length);
    virtual int setSocketOptions(int name, const void* value, int length);
    virtual int getTcpOptions(int name, void* value, int* length);
    virtual int setTcpOptions(int name, const void* value, int length);

    // No length comes with address, so ipv6 alone tells whether it points to 16 bytes or 4. A
    // wrong flag misreads the buffer.
    static int GetIpString(const u8* address, bool ipv6, char* out, int capacity);
    static int GetIpAndPort(SocketAddr& addr, char* out, int capacity, uint16_t& port);
    static int InitSocketAddr(SocketAddr& addr, uint32_t& length, const char* host, uint16_t port,
                              AddressFamily family);
    static int GetNetworkInterfaceInformation(_NetworkInterfaceInformation* list, int max);
    static bool IsIpV4Address(const char* text);
    static bool IsIpV6Address(const char* text);

private:
    int connectTo(const sockaddr* addr, uint32_t length);
    int ipAndPortOf(bool peer, char* ip, uint16_t& port);
    int setFlagOption(int name, bool on);
    int getTimeoutOption(int name);
    int setTimeoutOption(int name, int ms);
    int getIntOption(int name);
    int setIntOption(int name, int value);
    int changeMembership(int option, const char* group, const char* interfaceAddress);
    static int waitFor(int fd, short events, int timeoutMs);

    // A fresh object already reports these values, so they don't show that a socket exists;
    // opened_ and fd_ start as false and -1 for that.
    AddressFamily family_ = eAddressFamilyIPv4;
    SocketType type_ = eSocketTypeStream;
    Protocol protocol_ = eProtocolDefault;
    std::atomic<bool> opened_{false};
    // Read by the transfer loops on other threads to notice a close or detach.
    std::atomic<int> fd_{-1};
    std::atomic<int> readFd_{-1};
    std::atomic<int> writeFd_{-1};
    std::string address_;
    uint16_t port_ = 0;
    // Kept apart from sendMutex_ so that a receiver waiting for data need not hold up a sender on
    // another thread.
    std::mutex recvMutex_;
    std::mutex sendMutex_;
    void* userData_ = nullptr;
    // All bits are set at the start, so an id of 0 can be told from one never assigned.
    uint32_t userSessionId_ = 0xFFFFFFFFu;
    char ifName_[64] = {};
    // The system numbers interfaces from 1, so 0 means none is known.
    uint32_t ifIndex_ = 0;
};

// The sum is 64 + 20 + 64 + 64 + 64 = 276; char arrays need no padding. Changing a field size or
// adding a field breaks the exchanged layout and stops the build here.
static_assert(sizeof(Socket::_NetworkInterfaceInformation) == 276,
              "interface records are exchanged with the central store as byte images");
static_assert(std::is_trivially_copyable<Socket::_NetworkInterfaceInformation>::value,
              "interface records are copied with memcpy");
static_assert(sizeof(Socket::SocketAddr) >= sizeof(sockaddr_in6), "SocketAddr holds IPv6");

}  // namespace VXP
