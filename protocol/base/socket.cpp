/*
 * Wraps one socket descriptor for IPv4, IPv6 and Unix-domain use and turns system call results
 * into eErrorCode values. After open has created or adopted a descriptor, a server goes through
 * bind, listen and accept, while a client calls connect and, if that is still in progress,
 * checkInprogressState. The stream calls recv and send take a limit in milliseconds and do their
 * waiting in waitFor. The descriptor fields are shared between threads: fd_ set to -1 tells a
 * running transfer to stop, and close then waits for the receive and send locks before it frees
 * the number. The static helpers convert addresses and list network interfaces.
 */
#include "protocol/base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

namespace VXP {
namespace {

// Goes to standard error rather than the protocol log: the log itself may be
// the thing that cannot write, and these lines must not be lost.
__attribute__((format(printf, 1, 2))) void reportError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

// POSIX lets the two codes differ, so both are tested.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Stays right when the 32-bit tick wraps: from start 0xFFFFFFF0 to tick 0x10 the difference is
// 0x20, or 32 ms.
int elapsedSince(uint32_t start) { return static_cast<int>(TickMillis() - start); }

// Cuts text that does not fit and terminates the result: a size of 16 keeps at most 15 characters.
// The size must be at least 1, because size - 1 would wrap at 0. Bytes after the terminator are
// left as they were.
void copyText(char* out, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// Empty text for anything that is not an IPv4 address.
void ipv4Text(const sockaddr* addr, char (&out)[INET_ADDRSTRLEN]) {
    out[0] = '\0';
    if (addr == nullptr || addr->sa_family != AF_INET) return;
    // Copied into a local of the right type, so the generic pointer is not read through a cast.
    sockaddr_in in4;
    std::memcpy(&in4, addr, sizeof(in4));
    if (inet_ntop(AF_INET, &in4.sin_addr, out, sizeof(out)) == nullptr) out[0] = '\0';
}

// The empty text that ipv4Text gives for a non-IPv4 address counts as unspecified too.
bool isUnspecified(const char* text) { return text[0] == '\0' || std::strcmp(text, "0.0.0.0") == 0; }

bool hasPrefix(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

Socket::Socket() = default;

// The qualified name pins the call to this class's close. After detach it leaves the descriptor
// open, because opened_ is already false.
Socket::~Socket() { Socket::close(); }

int Socket::fd() { return fd_.load(); }
int Socket::readFd() { return readFd_.load(); }
int Socket::writeFd() { return writeFd_.load(); }
std::string Socket::address() { return address_; }
uint16_t Socket::port() { return port_; }
Socket::AddressFamily Socket::addressFamily() { return family_; }
Socket::SocketType Socket::socketType() { return type_; }
Socket::Protocol Socket::protocol() { return protocol_; }

// Only records the name and its index; binding the descriptor to an interface is the job of
// bindToDevice. The index is looked up from the stored, possibly shortened name and is 0 when the
// system knows no such interface. A null or empty name clears both.
void Socket::setIfName(const char* name) {
    std::memset(ifName_, 0, sizeof(ifName_));
    ifIndex_ = 0;
    if (name == nullptr || name[0] == '\0') return;
    copyText(ifName_, sizeof(ifName_), name);
    ifIndex_ = if_nametoindex(ifName_);
}

const char* Socket::getIfName() { return ifName_; }
uint32_t Socket::getIfIndex() { return ifIndex_; }
void Socket::setUserData(void* data) { userData_ = data; }
void* Socket::getUserData() { return userData_; }
void Socket::setUserSessionId(uint32_t id) { userSessionId_ = id; }
uint32_t Socket::getUserSessionId() { return userSessionId_; }

// A null ip asks for the port alone. Otherwise the buffer must hold INET_ADDRSTRLEN bytes for IPv4
// or INET6_ADDRSTRLEN for IPv6, because its size is not passed in. A Unix socket has neither value
// and gives eErrorCodeNotSupported.
int Socket::ipAndPortOf(bool peer, char* ip, uint16_t& port) {
    int fd = fd_.load();
    if (fd == -1) return eErrorCodeNotInitialized;
    SocketAddr addr;
    std::memset(&addr, 0, sizeof(addr));
    socklen_t length = sizeof(addr);
    int rc = peer ? getpeername(fd, &addr.sa, &length) : getsockname(fd, &addr.sa, &length);
    if (rc != 0) return eErrorCodeFault;
    if (addr.sa.sa_family == AF_INET) {
        port = ntohs(addr.in4.sin_port);
        if (ip != nullptr && inet_ntop(AF_INET, &addr.in4.sin_addr, ip, INET_ADDRSTRLEN) == nullptr)
            return eErrorCodeFault;
        return eErrorCodeSuccess;
    }
    if (addr.sa.sa_family == AF_INET6) {
        port = ntohs(addr.in6.sin6_port);
        if (ip != nullptr && inet_ntop(AF_INET6, &addr.in6.sin6_addr, ip, INET6_ADDRSTRLEN) == nullptr)
            return eErrorCodeFault;
        return eErrorCodeSuccess;
    }
    return eErrorCodeNotSupported;
}

int Socket::getLocalIpAndPort(char* ip, uint16_t& port) { return ipAndPortOf(false, ip, port); }
int Socket::getPeerIpAndPort(char* ip, uint16_t& port) { return ipAndPortOf(true, ip, port); }

int Socket::setFlagOption(int name, bool on) {
    if (fd_.load() == -1) return eErrorCodeNotInitialized;
    int value = on ? 1 : 0;
    return setSocketOptions(name, &value, sizeof(value));
}

int Socket::setReuseAddrFlag(bool on) { return setFlagOption(SO_REUSEADDR, on); }

int Socket::setNonblockFlag(bool on) {
    int fd = fd_.load();
    if (fd == -1) return eErrorCodeNotInitialized;
    // The current flags are read first so that only O_NONBLOCK changes and the other status flags
    // survive.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return eErrorCodeFault;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) return eErrorCodeFault;
    return eErrorCodeSuccess;
}

int Socket::setTcpNoDelayFlag(bool on) {
    if (fd_.load() == -1) return eErrorCodeNotInitialized;
    int value = on ? 1 : 0;
    return setTcpOptions(TCP_NODELAY, &value, sizeof(value));
}

// The descriptor is only checked here: the SIGPIPE setting belongs to the whole process, so
// switching it changes every other socket and pipe as well. The send calls in this class pass
// MSG_NOSIGNAL and do not depend on it.
int Socket::setNoSigPipeFlag(bool on) {
    if (fd_.load() == -1) return eErrorCodeNotInitialized;
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = on ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGPIPE, &action, nullptr) != 0) return eErrorCodeFault;
    return eErrorCodeSuccess;
}

int Socket::setBroadcastFlag(bool on) { return setFlagOption(SO_BROADCAST, on); }

// Asks the kernel to attach the arrival interface to each IPv4 datagram. recvMsg reads its ifIndex
// and ifName from that item and leaves both untouched when it is absent.
int Socket::setPacketInfoFlag(bool on) {
    int fd = fd_.load();
    if (fd == -1) return eErrorCodeNotInitialized;
    int value = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &value, sizeof(value)) != 0) return eErrorCodeFault;
    return eErrorCodeSuccess;
}

// Joins or leaves an IPv4 group. The interface is chosen by its own IPv4 address, not by name;
// null or empty text lets the kernel pick one.
int Socket::changeMembership(int option, const char* group, const char* interfaceAddress) {
    if (group == nullptr) return eErrorCodeInvalid;
    ip_mreq request;
    std::memset(&request, 0, sizeof(request));
    if (inet_pton(AF_INET, group, &request.imr_multiaddr) != 1) return eErrorCodeFault;
    if (interfaceAddress != nullptr && interfaceAddress[0] != '\0') {
        if (inet_pton(AF_INET, interfaceAddress, &request.imr_interface) != 1) return eErrorCodeFault;
    } else {
        request.imr_interface.s_addr = htonl(INADDR_ANY);
    }
    if (setsockopt(fd_.load(), IPPROTO_IP, option, &request, sizeof(request)) != 0) {
        reportError("[E] Socket Error: %d\n", errno);
        return eErrorCodeFault;
    }
    return eErrorCodeSuccess;
}

int Socket::addMembership(const char* group, const char* interfaceAddress) {
    return changeMembership(IP_ADD_MEMBERSHIP, group, interfaceAddress);
}

int Socket::dropMembership(const char* group, const char* interfaceAddress) {
    return changeMembership(IP_DROP_MEMBERSHIP, group, interfaceAddress);
}

int Socket::setMulticastLoop(bool on) {
    u8 value = on ? 1 : 0;
    if (setsockopt(fd_.load(), IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof(value)) != 0)
        return eErrorCodeFault;
    return eErrorCodeSuccess;
}

int Socket::setMulticastTtl(uint8_t ttl) {
    if (setsockopt(fd_.load(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0)
        return eErrorCodeFault;
    return eErrorCodeSuccess;
}

// Null selects INADDR_ANY, which puts the choice back to the system's default interface. Empty
// text is not an address and fails, unlike in changeMembership.
int Socket::setMulticastIf(const char* interfaceAddress) {
    in_addr addr;
    addr.s_addr = htonl(INADDR_ANY);
    if (interfaceAddress != nullptr && inet_pton(AF_INET, interfaceAddress, &addr) != 1)
        return eErrorCodeFault;
    return setMulticastIf(static_cast<const void*>(&addr));
}

// Expects an in_addr in network byte order; it is copied out, so the pointer needs no particular
// alignment.
int Socket::setMulticastIf(const void* inAddr) {
    if (inAddr == nullptr) return eErrorCodeInvalid;
    in_addr addr;
    std::memcpy(&addr, inAddr, sizeof(addr));
    if (setsockopt(fd_.load(), IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof(addr)) != 0) {
        reportError("[E] Socket Error: %d\n", errno);
        return eErrorCodeFault;
    }
    return eErrorCodeSuccess;
}

int Socket::bindToDevice(const char* name) {
    if (name == nullptr || std::strlen(name) > 16) return eErrorCodeInvalid;
    // SO_BINDTODEVICE takes the interface name from the start of the value, and ifr_name is the
    // first member of ifreq. On Linux an empty name removes an existing binding.
    ifreq request;
    std::memset(&request, 0, sizeof(request));
    copyText(request.ifr_name, IFNAMSIZ, name);
    if (setsockopt(fd_.load(), SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof(request)) != 0) {
        reportError("[E] Socket Error: %d\n", errno);
        return eErrorCodeFault;
    }
    return eErrorCodeSuccess;
}

// Returns the time in milliseconds or a status code through the same int. A stored 1 s and 500000
// us gives 1500; parts of a millisecond are dropped.
int Socket::getTimeoutOption(int name) {
    timeval tv{};
    int length = sizeof(tv);
    int rc = getSocketOptions(name, &tv, &length);
    if (rc != eErrorCodeSuccess) return rc;
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// Splits the milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The
// kernel takes 0 as no limit, not as an immediate return.
int Socket::setTimeoutOption(int name, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setSocketOptions(name, &tv, sizeof(tv));
}

// The value and the status code share the return int, as in getTimeoutOption.
int Socket::getIntOption(int name) {
    int value = 0;
    int length = sizeof(value);
    int rc = getSocketOptions(name, &value, &length);
    return rc != eErrorCodeSuccess ? rc : value;
}

int Socket::setIntOption(int name, int value) { return setSocketOptions(name, &value, sizeof(value)); }

int Socket::getRecvTimeoutTime() { return getTimeoutOption(SO_RCVTIMEO); }
int Socket::setRecvTimeoutTime(int ms) { return setTimeoutOption(SO_RCVTIMEO, ms); }
int Socket::getSendTimeoutTime() { return getTimeoutOption(SO_SNDTIMEO); }
int Socket::setSendTimeoutTime(int ms) { return setTimeoutOption(SO_SNDTIMEO, ms); }
// Linux doubles the size it is given to cover its own overhead, so a successful request for 8192
// normally reads back as 16384.
int Socket::getRecvBufferSize() { return getIntOption(SO_RCVBUF); }
int Socket::setRecvBufferSize(int size) { return setIntOption(SO_RCVBUF, size); }
int Socket::getSendBufferSize() { return getIntOption(SO_SNDBUF); }
int Socket::setSendBufferSize(int size) { return setIntOption(SO_SNDBUF, size); }

// Finishes a connect that returned eErrorCodeInProgress. Becoming writable only means that the
// attempt has ended, well or badly, so SO_ERROR has to be read for the result. Reading it also
// clears it, so a failure should be acted on the first time it is seen. A timeout from the wait is
// passed on and the call may be repeated.
int Socket::checkInprogressState(int timeoutMs) {
    int rc = isReadyToWrite(timeoutMs);
    if (rc != eErrorCodeSuccess) return rc;
    int error = 0;
    int length = sizeof(error);
    if (getSocketOptions(SO_ERROR, &error, &length) != eErrorCodeSuccess) return eErrorCodeFault;
    if (error == 0) return eErrorCodeSuccess;
    if (error == EINPROGRESS || error == EALREADY) return eErrorCodeInProgress;
    return eErrorCodeFault;
}

// With fd -1 a new socket is created; 0 or more adopts an existing descriptor, which close will
// later close. When open fails, the object is unchanged and a descriptor passed in still belongs
// to the caller.
int Socket::open(AddressFamily family, SocketType type, Protocol protocol, int fd) {
    if (fd_.load() != -1) return eErrorCodeBusy;
    if (fd < -1) return eErrorCodeInvalid;
    int descriptor = fd;
    if (descriptor == -1) {
        // Close-on-exec: the process runs helper commands and must not hand them its sockets.
        descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
        if (descriptor < 0) return eErrorCodeFault;
    }
    // fd_ is set last because the other calls test it first: a thread that sees a valid fd_ also
    // finds the remaining fields filled in.
    family_ = family;
    type_ = type;
    protocol_ = protocol;
    opened_ = true;
    readFd_ = descriptor;
    writeFd_ = descriptor;
    fd_ = descriptor;
    return eErrorCodeSuccess;
}

int Socket::close() {
    // The exchange lets just one caller do the teardown, so repeated or simultaneous calls do not
    // close the number twice.
    if (opened_.exchange(false)) {
        // The shutdown wakes a transfer blocked on another thread; it then sees
        // the -1 and leaves. Only after that is the number released, so that it
        // cannot be reused under a transfer that still holds it.
        int descriptor = fd_.exchange(-1);
        if (descriptor >= 0) {
            ::shutdown(descriptor, SHUT_RDWR);
            // recv and send hold their lock for the whole call, so getting both locks proves that
            // neither is still using the descriptor. No other function here takes both, which
            // leaves no conflicting lock order.
            std::lock_guard<std::mutex> receiving(recvMutex_);
            std::lock_guard<std::mutex> sending(sendMutex_);
            readFd_ = -1;
            writeFd_ = -1;
            ::close(descriptor);
        }
    }
    // Runs even when nothing was open. After detach it clears the read and write numbers left
    // behind, and the object can be opened again.
    fd_ = -1;
    readFd_ = -1;
    writeFd_ = -1;
    family_ = eAddressFamilyIPv4;
    type_ = eSocketTypeStream;
    protocol_ = eProtocolDefault;
    address_.clear();
    port_ = 0;
    return eErrorCodeSuccess;
}

// Gives up the descriptor without closing it. Fetch it with fd() beforehand, because afterwards
// fd() returns -1 and close will not touch the old number. A recv or send in progress stops at its
// next check of fd_.
void Socket::detach() {
    opened_ = false;
    fd_ = -1;
}

// Ends traffic in both directions and wakes blocked transfers, but the descriptor stays owned and
// still needs close.
void Socket::shutdown() {
    if (opened_.load()) ::shutdown(fd_.load(), SHUT_RDWR);
}

// Resolves a host name or numeric address and keeps just the first result. The lookup may contact
// a name server and has no time limit here, even when the socket is non-blocking.
int Socket::querySocketAddr(const char* host, uint16_t port, SocketAddr& out, uint32_t& outLen) {
    if (host == nullptr || host[0] == '\0' || port == 0) return eErrorCodeInvalid;
    if (family_ != eAddressFamilyIPv4 && family_ != eAddressFamilyIPv6) return eErrorCodeFault;
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // The enum values go to the system unchanged here and in open, so they must equal its own AF_
    // and SOCK_ constants.
    hints.ai_family = family_;
    hints.ai_socktype = type_;
    // Eight bytes suffice: the longest port, 65535, needs six with its terminator.
    char service[8];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo* result = nullptr;
    if (getaddrinfo(host, service, &hints, &result) != 0) return eErrorCodeAccess;
    if (result == nullptr) return eErrorCodeNotExist;
    std::memset(&out, 0, sizeof(out));
    size_t length = result->ai_addrlen < sizeof(out) ? result->ai_addrlen : sizeof(out);
    std::memcpy(&out, result->ai_addr, length);
    outLen = result->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    freeaddrinfo(result);
    return eErrorCodeSuccess;
}

int Socket::connectTo(const sockaddr* addr, uint32_t length) {
    int fd = fd_.load();
    if (::connect(fd, addr, length) == 0) return eErrorCodeSuccess;
    // Saved at once, because the calls that print the report may change errno.
    int error = errno;
    // An interrupted connect goes on in the background, like a non-blocking one.
    if (error == EINPROGRESS || error == EINTR) return eErrorCodeInProgress;
    reportError("[E] Socket(%d) - Connect Error: %d\n", fd, error);
    return eErrorCodeFault;
}

// Accepts host names, whereas connect takes numeric addresses and Unix paths.
int Socket::connectToHost(const char* host, uint16_t port) {
    if (fd_.load() == -1 || !opened_.load()) return eErrorCodeNotInitialized;
    if (family_ == eAddressFamilyUnix) return eErrorCodeNotImplemented;
    if (family_ != eAddressFamilyIPv4 && family_ != eAddressFamilyIPv6) return eErrorCodeNotSupported;
    SocketAddr addr;
    uint32_t length = 0;
    int rc = querySocketAddr(host, port, addr, length);
    if (rc != eErrorCodeSuccess) return rc;
    return connectTo(&addr.sa, length);
}

int Socket::connect(const char* address, uint16_t port) {
    if (fd_.load() == -1 || !opened_.load()) return eErrorCodeNotInitialized;
    SocketAddr addr;
    std::memset(&addr, 0, sizeof(addr));
    uint32_t length = 0;
    bool parsed = false;
    switch (family_) {
        case eAddressFamilyIPv4:
            addr.in4.sin_family = AF_INET;
            addr.in4.sin_port = htons(port);
            parsed = address != nullptr && inet_pton(AF_INET, address, &addr.in4.sin_addr) == 1;
            length = sizeof(sockaddr_in);
            break;
        case eAddressFamilyIPv6:
            addr.in6.sin6_family = AF_INET6;
            addr.in6.sin6_port = htons(port);
            parsed = address != nullptr && inet_pton(AF_INET6, address, &addr.in6.sin6_addr) == 1;
            length = sizeof(sockaddr_in6);
            break;
        case eAddressFamilyUnix:
            addr.un.sun_family = AF_UNIX;
            parsed = address != nullptr && std::strlen(address) <= kMaxUnixPath;
            if (parsed) {
                copyText(addr.un.sun_path, kMaxUnixPath + 1, address);
                // The length covers the bytes before sun_path, the path and its terminator. On
                // Linux, where sun_path starts at offset 2, "/tmp/a" gives 2 + 6 + 1 = 9.
                length = offsetof(sockaddr_un, sun_path) + std::strlen(address) + 1;
            }
            break;
        default:
            return eErrorCodeNotSupported;
    }
    if (!parsed) {
        // No system call has failed at this point, so EINVAL stands in to keep the same report
        // format.
        reportError("[E] Socket(%d) - Connect Error: %d\n", fd_.load(), EINVAL);
        return eErrorCodeFault;
    }
    return connectTo(&addr.sa, length);
}

int Socket::connect(const SocketAddr& addr, uint32_t length) {
    if (fd_.load() == -1 || !opened_.load()) return eErrorCodeNotInitialized;
    // A greater length would make the kernel read past the end of the union.
    if (length > sizeof(SocketAddr)) return eErrorCodeInvalid;
    return connectTo(&addr.sa, length);
}

// Binds to the wildcard address. A Unix socket needs a path and gets eErrorCodeInvalid.
int Socket::bind(uint16_t port) { return bind(static_cast<const char*>(nullptr), port); }

int Socket::bind(const char* address, uint16_t port) {
    int fd = fd_.load();
    if (fd == -1) return eErrorCodeNotInitialized;
    SocketAddr addr;
    std::memset(&addr, 0, sizeof(addr));
    switch (family_) {
        case eAddressFamilyIPv4:
            addr.in4.sin_family = AF_INET;
            addr.in4.sin_port = htons(port);
            addr.in4.sin_addr.s_addr = htonl(INADDR_ANY);
            if (address != nullptr && inet_pton(AF_INET, address, &addr.in4.sin_addr) != 1)
                return eErrorCodeFault;
            if (::bind(fd, &addr.sa, sizeof(sockaddr_in)) != 0) return eErrorCodeFault;
            break;
        case eAddressFamilyIPv6:
            addr.in6.sin6_family = AF_INET6;
            addr.in6.sin6_port = htons(port);
            addr.in6.sin6_addr = in6addr_any;
            if (address != nullptr && inet_pton(AF_INET6, address, &addr.in6.sin6_addr) != 1)
                return eErrorCodeFault;
            if (::bind(fd, &addr.sa, sizeof(sockaddr_in6)) != 0) return eErrorCodeFault;
            break;
        case eAddressFamilyUnix: {
            if (address == nullptr) return eErrorCodeInvalid;
            size_t n = std::strlen(address);
            if (n > kMaxUnixPath) return eErrorCodeInvalid;
            addr.un.sun_family = AF_UNIX;
            copyText(addr.un.sun_path, kMaxUnixPath + 1, address);
            ::unlink(address);
            // The path was unlinked just before, since bind fails with EADDRINUSE when a socket
            // file from an earlier run is still there. Whatever file had that name is gone, so
            // callers must pass a path that is theirs to replace.
            if (::bind(fd, &addr.sa, offsetof(sockaddr_un, sun_path) + n + 1) != 0) return eErrorCodeFault;
            address_ = address;
            port_ = port;
            return eErrorCodeSuccess;
        }
        default:
            return eErrorCodeNotSupported;
    }
    address_.clear();
    port_ = 0;
    // Reads the address back from the kernel, because binding to port 0 lets it choose a free
    // port: port_ then holds the chosen one, say 40123, rather than 0. If the query fails, the
    // bind still counts as done and the fields stay empty.
    if (type_ == eSocketTypeStream || type_ == eSocketTypeDatagram) {
        char ip[INET6_ADDRSTRLEN] = {};
        uint16_t localPort = 0;
        if (getLocalIpAndPort(ip, localPort) == eErrorCodeSuccess) {
            address_ = ip;
            port_ = localPort;
        }
    }
    return eErrorCodeSuccess;
}

int Socket::listen(int backlog) {
    int fd = fd_.load();
    if (fd == -1) return eErrorCodeNotInitialized;
    if (::listen(fd, backlog) != 0) return eErrorCodeFault;
    return eErrorCodeSuccess;
}

// Sets result on every path and returns a socket only on success. The listener's own mode decides
// whether it waits: on a non-blocking one with no pending client, accept4 fails and the result is
// eErrorCodeFault. The client's address is not fetched here; getPeerIpAndPort on the new socket
// supplies it.
std::unique_ptr<Socket> Socket::accept(int& result) {
    int fd = fd_.load();
    if (fd == -1) {
        result = eErrorCodeNotInitialized;
        return nullptr;
    }
    if (family_ == eAddressFamilyUnix) {
        result = eErrorCodeNotImplemented;
        return nullptr;
    }
    if (family_ != eAddressFamilyIPv4 && family_ != eAddressFamilyIPv6) {
        result = eErrorCodeNotSupported;
        return nullptr;
    }
    int accepted;
    do {
        accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
        result = eErrorCodeFault;
        return nullptr;
    }
    std::unique_ptr<Socket> socket(new (std::nothrow) Socket());
    if (socket == nullptr) {
        ::close(accepted);
        result = eErrorCodeNoMem;
        return nullptr;
    }
    // Adopting through open sets the same family, type and protocol as the listener and passes
    // ownership of the descriptor to the new object.
    const int opened = socket->open(family_, type_, protocol_, accepted);
    if (opened != eErrorCodeSuccess) {
        // The new object does not own the descriptor yet.
        ::close(accepted);
        result = opened;
        return nullptr;
    }
    result = eErrorCodeSuccess;
    return socket;
}

// A negative limit is treated as 0, a single check without waiting; the endless waits of recv and
// send are built from repeated calls instead.
int Socket::waitFor(int fd, short events, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    uint32_t start = TickMillis();
    for (;;) {
        // The remainder is worked out afresh each round so that signals cannot stretch the limit.
        // With 1000 ms and an interruption after 400, the next poll gets 600. Once nothing
        // remains, poll still checks one last time with 0.
        int remaining = timeoutMs - elapsedSince(start);
        pollfd entry{fd, events, 0};
        int rc = ::poll(&entry, 1, remaining > 0 ? remaining : 0);
        if (rc > 0) {
            // Errors and hang-ups count as ready: the transfer that follows reports them.
            return (entry.revents & POLLNVAL) ? eErrorCodeEof : eErrorCodeSuccess;
        }
        if (rc == 0) return eErrorCodeTimeout;
        if (errno != EINTR) return eErrorCodeEof;
    }
}

int Socket::isReadyToWrite(int timeoutMs) {
    int fd = writeFd_.load();
    if (fd_.load() == -1 || fd == -1) return eErrorCodeNotInitialized;
    return waitFor(fd, POLLOUT, timeoutMs);
}

int Socket::isReadyToRead(int timeoutMs) {
    int fd = readFd_.load();
    if (fd_.load() == -1 || fd == -1) return eErrorCodeNotInitialized;
    return waitFor(fd, POLLIN, timeoutMs);
}

// A positive limit asks for the whole length, and running out of time returns the timeout status
// instead of a partial count. With 0 there is one successful attempt at most, returning what was
// there, possibly 0 bytes. A negative limit waits until some data has come and returns it. The
// limit covers the waits between attempts, so the descriptor should be non-blocking: on a blocking
// one ::recv itself can wait longer.
int Socket::recv(char* buffer, int length, int timeoutMs) {
    if (fd_.load() == -1) return eErrorCodeNotInitialized;
    std::lock_guard<std::mutex> lock(recvMutex_);
    uint32_t start = TickMillis();
    if (length <= 0) return 0;
    if (buffer == nullptr) return eErrorCodeInvalid;
    int count = 0;
    for (;;) {
        // Read again each round, so that a close or detach on another thread ends the loop with
        // the bytes received so far.
        int fd = fd_.load();
        if (fd == -1) return count;
        // New data goes behind what has already arrived: with length 10 and 4 bytes received, the
        // next call writes at offset 4 and asks for 6.
        ssize_t n = ::recv(fd, buffer + count, static_cast<size_t>(length - count), 0);
        if (n > 0) {
            count += static_cast<int>(n);
            if (count == length) return count;
        } else if (n == 0) {
            return eErrorCodeEof;
        } else {
            int error = errno;
            if (error == EINTR) continue;
            if (!wouldBlock(error)) {
                reportError("[E] Socket(%d) Recv Error: %d\n", fd, error);
                return eErrorCodeFault;
            }
        }
        if (timeoutMs == 0) return count;
        if (timeoutMs < 0) {
            if (count > 0) return count;
            // Unlimited, but in slices so that a close or detach is noticed.
            int rc;
            while ((rc = isReadyToRead(1000)) == eErrorCodeTimeout) {
                if (fd_.load() == -1) return count;
            }
            // If the socket was closed during the wait, the wait's error merely reflects that, and
            // the count is returned as for any other close.
            if (rc != eErrorCodeSuccess) return fd_.load() == -1 ? count : rc;
            continue;
        }
        int elapsed = elapsedSince(start);
        if (elapsed >= timeoutMs) return eErrorCodeTimeout;
        int rc = isReadyToRead(timeoutMs - elapsed);
        if (rc != eErrorCodeSuccess) return rc;
    }
}

// Waits for room before each attempt, where recv tries first and waits afterwards. A positive
// limit means all bytes or a status code. With 0 a socket that is not writable gives
// eErrorCodeTimeout, and otherwise one send is made and its possibly smaller count returned. A
// negative limit continues until all is sent, the socket is closed or an error occurs.
int Socket::send(const char* data, int length, int timeoutMs) {
    if (fd_.load() == -1) return eErrorCodeNotInitialized;
    std::lock_guard<std::mutex> lock(sendMutex_);
    uint32_t start = TickMillis();
    if (length <= 0) return 0;
    if (data == nullptr) return eErrorCodeInvalid;
    int count = 0;
    while (count < length) {
        if (fd_.load() == -1) return count;
        if (timeoutMs < 0) {
            int rc;
            // One-second slices, as in recv: detach does not wake poll, so fd_ has to be looked at
            // regularly.
            while ((rc = isReadyToWrite(1000)) != eErrorCodeSuccess) {
                if (fd_.load() == -1) return count;
                if (rc != eErrorCodeTimeout) return rc;
            }
        } else {
            // Once the time is used up the argument drops to 0 or below, which waitFor turns into
            // one last check without waiting.
            int rc = isReadyToWrite(timeoutMs - elapsedSince(start));
            if (rc != eErrorCodeSuccess) return rc;
        }
        int fd = fd_.load();
        if (fd == -1) return count;
        // MSG_NOSIGNAL: a closed peer must be a status code, never a process-killing signal.
        ssize_t n = ::send(fd, data + count, static_cast<size_t>(length - count), MSG_NOSIGNAL);
        if (n == 0) return eErrorCodeEof;
        if (n < 0) {
            int error = errno;
            if (error == EINTR) continue;
            // A peer that has gone away is reported as end of stream, separately from other send
            // errors.
            if (error == EPIPE || error == ECONNRESET) return eErrorCodeEof;
            // poll can report room that is gone by the time of the send. That is no error: the
            // loop waits again within the same limit.
            if (!wouldBlock(error)) return eErrorCodeFault;
            if (timeoutMs == 0) return count;
            continue;
        }
        count += static_cast<int>(n);
        if (timeoutMs == 0) return count;
    }
    return count;
}

int Socket::recvFrom(char* buffer, int length, char* ip, int ipCapacity, uint16_t& port) {
    uint32_t fromLength;
    switch (family_) {
        case eAddressFamilyIPv4: fromLength = sizeof(sockaddr_in); break;
        case eAddressFamilyIPv6: fromLength = sizeof(sockaddr_in6); break;
        case eAddressFamilyUnix: fromLength = sizeof(sockaddr_un); break;
        default: return eErrorCodeNotSupported;
    }
    SocketAddr from;
    std::memset(&from, 0, sizeof(from));
    int n = recvFrom(buffer, length, from, fromLength);
    // For an error or an empty datagram, ip and port are left as the caller had them.
    if (n < 1) return n;
    if (ip != nullptr && ipCapacity >= 1) std::memset(ip, 0, static_cast<size_t>(ipCapacity));
    GetIpAndPort(from, ip, ipCapacity, port);
    return n;
}

int Socket::recvFrom(char* buffer, int length, SocketAddr& from, uint32_t& fromLength) {
    int fd = fd_.load();
    if (fd == -1) return eErrorCodeNotInitialized;
    if (length < 0) return eErrorCodeInvalid;
    // On entry fromLength is the room for the sender's address, capped at the union's size; on
    // success it becomes the length the kernel reported.
    socklen_t addrLength = fromLength < sizeof(SocketAddr) ? fromLength : sizeof(SocketAddr);
    ssize_t n;
    do {
        n = ::recvfrom(fd, buffer, static_cast<size_t>(length), 0, &from.sa, &addrLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return eErrorCodeFault;
    fromLength = addrLength;
    return static_cast<int>(n);
}

// The host must be a numeric address, as no name lookup is done. For Unix sockets InitSocketAddr
// builds the path from host and port.
int Socket::sendTo(const char* data, int length, const char* host, uint16_t port) {
    SocketAddr to;
    uint32_t toLength = 0;
    int rc = InitSocketAddr(to, toLength, host, port, family_);
    if (rc != eErrorCodeSuccess) return rc;
    return sendTo(data, length, to, toLength);
}

// Makes one send without a time limit of its own and repeats it only when a signal interrupted it.
int Socket::sendTo(const char* data, int length, const SocketAddr& to, uint32_t toLength) {
    int fd = fd_.load();
    if (fd == -1) return eErrorCodeNotInitialized;
    if (length < 0 || toLength > sizeof(SocketAddr)) return eErrorCodeInvalid;
    ssize_t n;
    do {
        n = ::sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL, &to.sa, toLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return eErrorCodeFault;
    return static_cast<int>(n);
}

// Receives one message together with the interface it came in on, which needs
// setPacketInfoFlag(true) beforehand. A non-null ifName must have room for IF_NAMESIZE bytes, as
// if_indextoname is not told the size.
int Socket::recvMsg(char* buffer, int length, uint32_t& ifIndex, char* ifName, SocketAddr& from,
                    uint32_t& fromLength) {
    if (length < 0) return eErrorCodeInvalid;
    iovec part{buffer, static_cast<size_t>(length)};
    // The CMSG macros read cmsghdr records directly from this buffer, so it must have their
    // alignment.
    alignas(cmsghdr) char control[256];
    msghdr message;
    std::memset(&message, 0, sizeof(message));
    message.msg_name = &from;
    message.msg_namelen = fromLength < sizeof(SocketAddr) ? fromLength : sizeof(SocketAddr);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(fd_.load(), &message, 0);
    } while (n < 0 && errno == EINTR);
    // A result of 0 counts as a failure here too, unlike in recvFrom.
    if (n <= 0) return eErrorCodeFault;

    // msg_controllen now holds the number of control bytes the kernel wrote, not the buffer's
    // size.
    const char* controlEnd = control + message.msg_controllen;
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        // Each item's stated length must cover its own header and end within the received bytes
        // before its contents are used.
        if (item->cmsg_len < CMSG_LEN(0) || reinterpret_cast<const char*>(item) + item->cmsg_len > controlEnd)
            break;
        if (item->cmsg_level != IPPROTO_IP || item->cmsg_type != IP_PKTINFO) continue;
        if (item->cmsg_len < CMSG_LEN(sizeof(in_pktinfo))) break;
        in_pktinfo info;
        // Copied out because the data behind a control header need not be aligned for in_pktinfo.
        std::memcpy(&info, CMSG_DATA(item), sizeof(info));
        ifIndex = static_cast<uint32_t>(info.ipi_ifindex);
        // An interface that has disappeared since the message arrived leaves an empty name, while
        // ifIndex keeps its number.
        if (ifName != nullptr && if_indextoname(ifIndex, ifName) == nullptr) ifName[0] = '\0';
        break;
    }
    return static_cast<int>(n);
}

int Socket::sendMsg(const char* data, int length, const SocketAddr& to, uint32_t toLength) {
    if (length < 0 || toLength > sizeof(SocketAddr)) return eErrorCodeInvalid;
    // The system structures have non-const pointers, but sendmsg only reads through them, so the
    // casts do not let the caller's data change.
    iovec part{const_cast<char*>(data), static_cast<size_t>(length)};
    msghdr message;
    std::memset(&message, 0, sizeof(message));
    message.msg_name = const_cast<SocketAddr*>(&to);
    message.msg_namelen = toLength;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t n;
    do {
        n = ::sendmsg(fd_.load(), &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return eErrorCodeFault;
    return static_cast<int>(n);
}

// On entry *length is the room in value, on success the size actually written. A null or
// non-positive length counts as no room.
int Socket::getSocketOptions(int name, void* value, int* length) {
    socklen_t size = length != nullptr && *length > 0 ? static_cast<socklen_t>(*length) : 0;
    if (getsockopt(fd_.load(), SOL_SOCKET, name, value, &size) != 0) return eErrorCodeFault;
    if (length != nullptr) *length = static_cast<int>(size);
    return eErrorCodeSuccess;
}

int Socket::setSocketOptions(int name, const void* value, int length) {
    if (length < 0) return eErrorCodeInvalid;
    if (setsockopt(fd_.load(), SOL_SOCKET, name, value, static_cast<socklen_t>(length)) != 0)
        return eErrorCodeFault;
    return eErrorCodeSuccess;
}

// Works like getSocketOptions, but on the TCP level, where options such as TCP_NODELAY live.
int Socket::getTcpOptions(int name, void* value, int* length) {
    socklen_t size = length != nullptr && *length > 0 ? static_cast<socklen_t>(*length) : 0;
    if (getsockopt(fd_.load(), IPPROTO_TCP, name, value, &size) != 0) return eErrorCodeFault;
    if (length != nullptr) *length = static_cast<int>(size);
    return eErrorCodeSuccess;
}

int Socket::setTcpOptions(int name, const void* value, int length) {
    if (length < 0) return eErrorCodeInvalid;
    if (setsockopt(fd_.load(), IPPROTO_TCP, name, value, static_cast<socklen_t>(length)) != 0)
        return eErrorCodeFault;
    return eErrorCodeSuccess;
}

// Takes 4 bytes, or 16 for IPv6, in network order and returns the full text length even if out is
// null or too small. IPv6 text is written as eight four-digit groups without "::" shortening, so
// it can differ from what inet_ntop produces.
int Socket::GetIpString(const u8* address, bool ipv6, char* out, int capacity) {
    if (address == nullptr) return eErrorCodeInvalid;
    char text[48];
    int n;
    if (!ipv6) {
        n = std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    } else {
        unsigned group[8];
        // Joins two bytes with the high one first: 0x20 and 0x01 become 0x2001.
        for (int i = 0; i < 8; ++i) group[i] = (unsigned(address[2 * i]) << 8) | address[2 * i + 1];
        n = std::snprintf(text, sizeof(text), "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", group[0], group[1],
                          group[2], group[3], group[4], group[5], group[6], group[7]);
    }
    if (out == nullptr || capacity < 1) return n;
    // Room for capacity - 2 characters; the last byte of out is always a terminator.
    int keep = capacity - 2;
    if (keep < 0) keep = 0;
    if (keep > n) keep = n;
    std::memcpy(out, text, static_cast<size_t>(keep));
    out[keep] = '\0';
    out[capacity - 1] = '\0';
    return n;
}

// Sets the port before converting the text, so a null out still gets it. A buffer that is too
// small gives eErrorCodeFault instead of shortened text.
int Socket::GetIpAndPort(SocketAddr& addr, char* out, int capacity, uint16_t& port) {
    const void* raw;
    int family = addr.sa.sa_family;
    if (family == AF_INET) {
        port = ntohs(addr.in4.sin_port);
        raw = &addr.in4.sin_addr;
    } else if (family == AF_INET6) {
        port = ntohs(addr.in6.sin6_port);
        raw = &addr.in6.sin6_addr;
    } else {
        return eErrorCodeNotSupported;
    }
    if (out == nullptr || capacity < 1) return eErrorCodeSuccess;
    std::memset(out, 0, static_cast<size_t>(capacity));
    if (inet_ntop(family, raw, out, static_cast<socklen_t>(capacity)) == nullptr) return eErrorCodeFault;
    return eErrorCodeSuccess;
}

// Null host means the wildcard address for IPv4 and IPv6 but is refused for Unix sockets. The
// length is written only on success.
int Socket::InitSocketAddr(SocketAddr& addr, uint32_t& length, const char* host, uint16_t port,
                           AddressFamily family) {
    std::memset(&addr, 0, sizeof(addr));
    switch (family) {
        case eAddressFamilyIPv4: {
            addr.in4.sin_family = AF_INET;
            addr.in4.sin_port = htons(port);
            addr.in4.sin_addr.s_addr = htonl(INADDR_ANY);
            if (host != nullptr) {
                int rc = inet_pton(AF_INET, host, &addr.in4.sin_addr);
                // inet_pton returns 0 for text that is not an address and -1 for a family it does
                // not support.
                if (rc == 0) return eErrorCodeInvalid;
                if (rc < 0) return eErrorCodeNotSupported;
            }
            length = sizeof(sockaddr_in);
            return eErrorCodeSuccess;
        }
        case eAddressFamilyIPv6: {
            addr.in6.sin6_family = AF_INET6;
            addr.in6.sin6_port = htons(port);
            addr.in6.sin6_addr = in6addr_any;
            if (host != nullptr) {
                int rc = inet_pton(AF_INET6, host, &addr.in6.sin6_addr);
                if (rc == 0) return eErrorCodeInvalid;
                if (rc < 0) return eErrorCodeNotSupported;
            }
            length = sizeof(sockaddr_in6);
            return eErrorCodeSuccess;
        }
        case eAddressFamilyUnix: {
            if (host == nullptr) return eErrorCodeInvalid;
            addr.un.sun_family = AF_UNIX;
            char path[kMaxUnixPath + 1];
            // The path is made from both parts: "/tmp/a" with port 5000 becomes
            // "/tmp/a_5000.socket". bind and connect use their path as given, so a receiver must
            // be bound to this complete name. Longer results are cut to fit.
            std::snprintf(path, sizeof(path), "%s_%d.socket", host, static_cast<int>(port));
            copyText(addr.un.sun_path, sizeof(path), path);
            length = static_cast<uint32_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path) + 1);
            return eErrorCodeSuccess;
        }
        default:
            return eErrorCodeNotSupported;
    }
}

// Fills list with up to max records and returns how many were written; 0 also covers a failed
// getifaddrs. The system list has an entry for each address, so an interface with two IPv4
// addresses can appear twice.
int Socket::GetNetworkInterfaceInformation(_NetworkInterfaceInformation* list, int max) {
    if (list == nullptr || max <= 0) return eErrorCodeInvalid;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return 0;
    int query = -1;
    int count = 0;
    for (ifaddrs* entry = all; entry != nullptr && count < max; entry = entry->ifa_next) {
        const char* name = entry->ifa_name;
        // These are prefix matches: "lo" skips every interface whose name begins with those
        // letters.
        if (name == nullptr || hasPrefix(name, "lo") || hasPrefix(name, "ipsec") || hasPrefix(name, "pdp_ip"))
            continue;
        char ip[INET_ADDRSTRLEN];
        char netmask[INET_ADDRSTRLEN];
        char broadcast[INET_ADDRSTRLEN];
        ipv4Text(entry->ifa_addr, ip);
        if (isUnspecified(ip)) continue;
        ipv4Text(entry->ifa_netmask, netmask);
        if (isUnspecified(netmask)) continue;
        // On Linux this field shares its storage with the peer address of a point-to-point link,
        // so such a link can pass the test with the peer's address as its broadcast. Entries with
        // neither are skipped.
        ipv4Text(entry->ifa_broadaddr, broadcast);
        if (broadcast[0] == '\0') continue;

        char mac[20] = {};
        // This socket carries no traffic; it only gives ioctl a descriptor to work on. It is
        // opened for the first entry that needs it and reused for the rest.
        if (query == -1) query = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (query >= 0) {
            ifreq request;
            std::memset(&request, 0, sizeof(request));
            copyText(request.ifr_name, IFNAMSIZ, name);
            // If the hardware address cannot be read, mac stays empty and the record is still
            // added.
            if (ioctl(query, SIOCGIFHWADDR, &request) == 0) {
                const unsigned char* hw = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
                std::snprintf(mac, sizeof(mac), "%02X:%02X:%02X:%02X:%02X:%02X", hw[0], hw[1], hw[2], hw[3],
                              hw[4], hw[5]);
            }
        }

        _NetworkInterfaceInformation& record = list[count++];
        std::memset(&record, 0, sizeof(record));
        copyText(record.name, sizeof(record.name), name);
        copyText(record.mac, sizeof(record.mac), mac);
        copyText(record.ip, sizeof(record.ip), ip);
        copyText(record.netmask, sizeof(record.netmask), netmask);
        copyText(record.broadcast, sizeof(record.broadcast), broadcast);
    }
    if (query >= 0) ::close(query);
    // The names come from this list, so it is freed only after the records have their own copies.
    freeifaddrs(all);
    return count;
}

// inet_pton wants all four decimal parts, so "10.1" and host names are rejected.
bool Socket::IsIpV4Address(const char* text) {
    in_addr addr;
    return text != nullptr && inet_pton(AF_INET, text, &addr) == 1;
}

bool Socket::IsIpV6Address(const char* text) {
    in6_addr addr;
    return text != nullptr && inet_pton(AF_INET6, text, &addr) == 1;
}

}  // namespace VXP
