#pragma once
// A small SSDP peer over IPv4 multicast: announces one service (NOTIFY alive
// and byebye, answers to M-SEARCH) or searches for a service type and keeps a
// table of the devices that announce or answer for it, expiring them by their
// max-age. It also owns the SSDP vocabulary that receiver discovery uses.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/socket.h"
#include "protocol/base/vxp_base.h"

namespace VXP {

// Start-line tokens and header fields of one SSDP message. The map is ordered
// and keeps the first value of a repeated name.
typedef std::vector<std::string> SSDPTokens;
typedef std::map<std::string, std::string> SSDPHeaderMap;

class SimpleSSDP {
public:
    // Positions in kHTTPVersionString.
    enum _HTTPVersion : int32_t { eHTTPVersion10 = 0, eHTTPVersion11 = 1 };
    // Positions in kSSDPMethodString.
    enum _SSDPMethod : int32_t { eSSDPMethodMSearch = 0, eSSDPMethodNotify = 1 };
    // Positions in kSSDPHeaderFieldString.
    enum _SSDPHeaderField : int32_t {
        eSSDPHeaderHost = 0,
        eSSDPHeaderMan = 1,
        eSSDPHeaderMx = 2,
        eSSDPHeaderSt = 3,
        eSSDPHeaderCacheControl = 4,
        eSSDPHeaderLocation = 5,
        eSSDPHeaderExt = 6,
        eSSDPHeaderServer = 7,
        eSSDPHeaderNt = 8,
        eSSDPHeaderNts = 9,
        eSSDPHeaderUsn = 10,
        eSSDPHeaderUserAgent = 11,
        eSSDPHeaderEcho = 12,
        eSSDPHeaderIf = 13,
        eSSDPHeaderOpt = 14,
    };

    static const char* const kHTTPVersionString[2];
    static const char* const kSSDPMethodString[2];
    static const char* const kSSDPHeaderFieldString[15];
    // "\"ssdp:discover\"": the quotes are part of the value.
    static const char* const kHeaderValueSSDPDiscover;
    static const char* const kHeaderValueSSDPAlive;
    static const char* const kHeaderValueSSDPByeBye;
    static const char* const kMaxAge;

    static constexpr int kDefaultMaxAgeSeconds = 180;
    static constexpr int kMinMaxAgeSeconds = 40;
    // Alive and search messages are repeated this long before max-age runs out.
    static constexpr int kRenewLeadSeconds = 20;
    static constexpr int kMaxTextLength = 255;
    static constexpr int kMaxHostLength = 63;
    static constexpr int kMessageBufferSize = 2048;
    static constexpr int kMaxExtraHeaderLine = 254;
    static constexpr int kMaxExtraHeaders = 1023;
    static constexpr int kReceiveBufferSize = 8192;
    // One byte of the buffer stays free for the terminator.
    static constexpr int kMaxDatagram = kReceiveBufferSize - 1;

    static constexpr uint32_t kSecondMs = 1000;
    static constexpr int kSocketWaitMs = 1000;

    // Time base of the threads. Tests shorten it; the device keeps the defaults.
    struct Timing {
        // Length of one max-age second.
        uint32_t secondMs = kSecondMs;
        // Longest wait of a thread for its socket, and so for noticing stop().
        int waitMs = kSocketWaitMs;
    };

    // One device that announced or answered.
    struct _Device {
        char usn[256];
        char server[256];
        char host[64];
        uint32_t port;
        uint32_t maxAge;
        uint32_t lastSeenTick;
    };

    // Called on the monitor or echo thread with the device table locked; the
    // record given to onSimpleSSDPDeviceRemoved is freed right after the call.
    class Listener {
    public:
        virtual ~Listener() {}
        virtual void onSimpleSSDPDeviceAdded(SimpleSSDP* ssdp, _Device* device) = 0;
        virtual void onSimpleSSDPDeviceUpdated(SimpleSSDP* ssdp, _Device* device) = 0;
        virtual void onSimpleSSDPDeviceRemoved(SimpleSSDP* ssdp, _Device* device) = 0;
    };

    SimpleSSDP();
    // Closes; call stop() or close() first when the threads may still run,
    // since they dispatch virtual calls that a destructor must not race.
    virtual ~SimpleSSDP();
    SimpleSSDP(const SimpleSSDP&) = delete;
    SimpleSSDP& operator=(const SimpleSSDP&) = delete;

    // A non-empty usn makes an announcer, an empty one a searcher.
    // 0, -998, -994 when open, or the code of the socket that failed.
    virtual int open(const char* st, const char* usn, const char* groupAddress, uint16_t port);
    virtual void close();
    // Monitor thread, then echo thread. 0, -998, -994, -993.
    virtual int start(Listener* listener);
    virtual void stop();

    // Seconds; values below kMinMaxAgeSeconds are raised to it.
    virtual int setTTL(int seconds);
    virtual int setLocation(const char* host, uint16_t port);
    virtual int setUserAgent(const char* text);
    // Replaces or adds one header sent with every message.
    virtual int setHeader(const char* name, const char* value);

    // 0 when the whole text went out; the socket's code, -991 for nothing
    // sent, -988 for a partial send; -998 without the texts a message needs.
    virtual int sendMsearchPacket();
    virtual int sendMsearchResponsePacket(void* address, int length);
    virtual int sendNotifyAlivePacket();
    virtual int sendNotifyByeByePacket();

    virtual void monitorTask();
    virtual void echoTask();
    virtual int alive(const SSDPTokens* tokens, const SSDPHeaderMap* headers);
    virtual int byeBye(const SSDPTokens* tokens, const SSDPHeaderMap* headers);
    // Parses and dispatches one datagram; the data need not be terminated.
    virtual int handlePacket(char* data, int length, void* address, uint32_t addressLength);

    // Not virtual: additions for tests and tools, used before open/start.
    // The interface address that joins the group and carries outgoing
    // multicast; null or empty (the default) leaves both to the system.
    int setInterfaceAddress(const char* address);
    void setTiming(const Timing& timing);

    // The texts the writers send, without sending them; the writers' rules
    // and results apart from the socket. Return the text length or -998.
    int formatMsearch(char* out, int size);
    int formatMsearchResponse(char* out, int size);
    int formatNotifyAlive(char* out, int size);
    int formatNotifyByeBye(char* out, int size);

    int maxAge();
    // Copies of the device table's records, in USN order.
    std::vector<_Device> devices();

private:
    enum MessageKind { kSearch, kResponse, kAlive, kByeBye };

    int formatLocked(MessageKind kind, char* out, int size);
    int sendLocked(MessageKind kind, const Socket::SocketAddr* to, uint32_t toLength);
    int openSockets();
    void closeSockets();
    void expireDevices(uint32_t now, uint32_t secondMs);
    void receiveInto(Socket* socket, char* buffer, const char* threadName, int waitMs,
                     const std::atomic<bool>& running);

    Listener* listener_ = nullptr;
    char st_[256] = {};
    char usn_[256] = {};
    int maxAge_ = kDefaultMaxAgeSeconds;
    char locationHost_[64] = {};
    uint16_t locationPort_ = 0;
    char userAgent_[256] = {};
    std::map<std::string, std::string> extraHeaders_;
    char groupAddress_[64] = {};
    uint16_t groupPort_ = 0;
    char interfaceAddress_[64] = {};
    Timing timing_;
    std::unique_ptr<Socket> groupSocket_;
    std::unique_ptr<Socket> senderSocket_;
    std::mutex stateMutex_;
    std::thread monitorThread_;
    std::atomic<bool> monitorRunning_{false};
    std::thread echoThread_;
    std::atomic<bool> echoRunning_{false};
    std::unique_ptr<char[]> monitorBuffer_;
    std::unique_ptr<char[]> echoBuffer_;
    uint32_t lastAliveTick_ = 0;
    uint32_t lastSearchTick_ = 0;
    std::map<std::string, _Device*> devices_;
    std::mutex deviceMutex_;
};

}  // namespace VXP
