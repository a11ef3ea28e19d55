/*
 * Runs one SSDP peer on two UDP sockets and two threads. The group socket hears multicast traffic
 * on the monitor thread, which also does the timed work of renewing announcements or searches and
 * expiring silent devices. The sender socket carries outgoing messages, and its own port receives
 * the unicast answers that the echo thread reads. Both threads pass datagrams to handlePacket,
 * which answers searches or updates the device table. Configuration and sockets are guarded by
 * stateMutex_, the table by deviceMutex_, and no function here holds both. Calls go open, start,
 * then stop or close.
 */
#include "protocol/session/simple_ssdp.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "protocol/session/discovery_messages.h"

namespace VXP {

const char* const SimpleSSDP::kHTTPVersionString[2] = {"HTTP/1.0", "HTTP/1.1"};
const char* const SimpleSSDP::kSSDPMethodString[2] = {"M-SEARCH", "NOTIFY"};
// Find indexes this table with _SSDPHeaderField, so a changed order here without the same change
// in the enum would silently look up the wrong header.
const char* const SimpleSSDP::kSSDPHeaderFieldString[15] = {
    "HOST", "MAN", "MX", "ST", "CACHE-CONTROL", "LOCATION", "EXT", "SERVER",
    "NT", "NTS", "USN", "USER-AGENT", "ECHO", "IF", "OPT",
};
// These values are used only to judge incoming messages. formatLocked spells the same texts inside
// its format strings, so a change here does not alter what is sent.
const char* const SimpleSSDP::kHeaderValueSSDPDiscover = "\"ssdp:discover\"";
const char* const SimpleSSDP::kHeaderValueSSDPAlive = "ssdp:alive";
const char* const SimpleSSDP::kHeaderValueSSDPByeBye = "ssdp:byebye";
const char* const SimpleSSDP::kMaxAge = "max-age";

namespace {

// Copies as much as fits and always terminates: 70 characters into a 64-byte field leave the first
// 63. The capacity must be at least 1, because capacity - 1 is unsigned and would wrap at 0.
void CopyText(char* out, size_t capacity, const std::string& text) {
    size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// An empty prefix matches nothing, unlike the usual convention. handlePacket relies on this: a
// peer opened without a service type rejects every search and notification instead of accepting
// all of them.
bool StartsWith(const std::string& text, const char* prefix) {
    return prefix[0] != '\0' && text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Returns null for a missing header. The pointer refers into the caller's map, so it is valid only
// while that map lives and keeps the entry.
const std::string* Find(const SSDPHeaderMap* headers, SimpleSSDP::_SSDPHeaderField field) {
    auto it = headers->find(SimpleSSDP::kSSDPHeaderFieldString[field]);
    return it == headers->end() ? nullptr : &it->second;
}

bool Present(const std::string* value) { return value != nullptr && !value->empty(); }

// Milliseconds after which something `seconds` long is due; 64 bits so that
// no max-age overflows.
uint64_t DueAfterMs(int64_t seconds, uint32_t secondMs) {
    // Zero or negative seconds are due at once. With the default max-age of 180 and a lead of 20,
    // the monitor asks for 160 seconds, which gives 160000 ms.
    return seconds <= 0 ? 0 : static_cast<uint64_t>(seconds) * secondMs;
}

}  // namespace

SimpleSSDP::SimpleSSDP() {}

// close() joins both threads first, so nothing else touches the table when the records are freed.
// It also clears the listener, and these last records go without a removal callback.
SimpleSSDP::~SimpleSSDP() {
    close();
    std::lock_guard<std::mutex> guard(deviceMutex_);
    for (auto& entry : devices_) delete entry.second;
    devices_.clear();
}

// Checks every text before changing any state, so a refused call leaves the earlier settings
// alone. On a socket failure the half-built set is torn down again, which lets open() be called
// anew.
int SimpleSSDP::open(const char* st, const char* usn, const char* groupAddress, uint16_t port) {
    if (groupAddress == nullptr || groupAddress[0] == '\0' || port == 0) return eErrorCodeInvalid;
    bool hasSt = st != nullptr && st[0] != '\0';
    bool hasUsn = usn != nullptr && usn[0] != '\0';
    // A USN makes this peer an announcer, and its messages also need a service type, so a USN
    // alone is refused.
    if (hasUsn && !hasSt) return eErrorCodeInvalid;
    if ((hasSt && std::strlen(st) > kMaxTextLength) || (hasUsn && std::strlen(usn) > kMaxTextLength) ||
        std::strlen(groupAddress) >= sizeof(groupAddress_)) {
        return eErrorCodeInvalid;
    }
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (groupSocket_ != nullptr || senderSocket_ != nullptr) return eErrorCodeBusy;
    CopyText(st_, sizeof(st_), hasSt ? st : "");
    CopyText(usn_, sizeof(usn_), hasUsn ? usn : "");
    CopyText(groupAddress_, sizeof(groupAddress_), groupAddress);
    groupPort_ = port;
    // Zero means never sent, so the first monitor pass announces or searches at once instead of
    // waiting out a renewal period.
    lastAliveTick_ = 0;
    lastSearchTick_ = 0;
    int rc = openSockets();
    if (rc != eErrorCodeSuccess) closeSockets();
    return rc;
}

// Runs with stateMutex_ held by open(). Each step runs only if the one before it succeeded, and
// the first failing code is returned. Cleaning up is left to open().
int SimpleSSDP::openSockets() {
    monitorBuffer_.reset(new (std::nothrow) char[kReceiveBufferSize]);
    echoBuffer_.reset(new (std::nothrow) char[kReceiveBufferSize]);
    groupSocket_.reset(new (std::nothrow) Socket());
    senderSocket_.reset(new (std::nothrow) Socket());
    if (monitorBuffer_ == nullptr || echoBuffer_ == nullptr || groupSocket_ == nullptr || senderSocket_ == nullptr)
        return eErrorCodeNoMem;
    const char* itf = interfaceAddress_[0] != '\0' ? interfaceAddress_ : nullptr;

    int rc = groupSocket_->open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram);
    // Must come before bind, since address reuse is what lets several sockets on one host share
    // the SSDP port.
    if (rc == eErrorCodeSuccess) rc = groupSocket_->setReuseAddrFlag(true);
    if (rc == eErrorCodeSuccess) rc = groupSocket_->setNoSigPipeFlag(true);
    // A socket reported as readable can still have nothing to deliver, for instance after a bad
    // checksum. Non-blocking mode keeps recvFrom from hanging the thread past stop().
    if (rc == eErrorCodeSuccess) rc = groupSocket_->setNonblockFlag(true);
    if (rc == eErrorCodeSuccess) rc = groupSocket_->bind(groupAddress_, groupPort_);
    if (rc == eErrorCodeSuccess) rc = groupSocket_->addMembership(groupAddress_, itf);
    if (rc != eErrorCodeSuccess) return rc;

    rc = senderSocket_->open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram);
    if (rc == eErrorCodeSuccess) rc = senderSocket_->setReuseAddrFlag(true);
    if (rc == eErrorCodeSuccess) rc = senderSocket_->setNoSigPipeFlag(true);
    if (rc == eErrorCodeSuccess) rc = senderSocket_->setNonblockFlag(true);
    // Port 0 lets the system pick a free port. Searches leave from it, so devices answer to it and
    // the echo thread hears them apart from the group traffic.
    if (rc == eErrorCodeSuccess) rc = senderSocket_->bind(static_cast<uint16_t>(0));
    // With loopback off, this peer's own multicast messages are not handed back to sockets on the
    // same host.
    if (rc == eErrorCodeSuccess) rc = senderSocket_->setMulticastLoop(false);
    if (rc == eErrorCodeSuccess && itf != nullptr) rc = senderSocket_->setMulticastIf(itf);
    return rc;
}

void SimpleSSDP::closeSockets() {
    groupSocket_.reset();
    senderSocket_.reset();
    monitorBuffer_.reset();
    echoBuffer_.reset();
}

// Ends the threads without waiting out their socket timeout, then frees sockets and buffers. The
// device table stays until destruction, and no byebye is sent, so an announcer has to send one
// beforehand while the sockets are open.
void SimpleSSDP::close() {
    monitorRunning_ = false;
    echoRunning_ = false;
    {
        // Closing wakes the threads' waits; the objects stay until they are joined.
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (groupSocket_ != nullptr) groupSocket_->close();
        if (senderSocket_ != nullptr) senderSocket_->close();
    }
    // Joined without stateMutex_, because both threads take it in their loops and in handlePacket.
    // Holding it here would deadlock.
    if (monitorThread_.joinable()) monitorThread_.join();
    if (echoThread_.joinable()) echoThread_.join();
    std::lock_guard<std::mutex> guard(stateMutex_);
    // Only now may the objects go: the threads used the sockets and buffers through raw pointers
    // until they were joined.
    closeSockets();
    listener_ = nullptr;
}

// Needs a successful open(). The listener is stored before the threads exist, so the first
// datagram already finds it, and a non-null listener also marks the peer as started.
int SimpleSSDP::start(Listener* listener) {
    if (listener == nullptr) return eErrorCodeInvalid;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (monitorThread_.joinable() || echoThread_.joinable() || listener_ != nullptr) return eErrorCodeBusy;
        if (groupSocket_ == nullptr || senderSocket_ == nullptr) return eErrorCodeNotInitialized;
        listener_ = listener;
    }
    try {
        // Set before the thread is created, otherwise its loop could see false and end at once.
        monitorRunning_ = true;
        monitorThread_ = std::thread(&SimpleSSDP::monitorTask, this);
        echoRunning_ = true;
        echoThread_ = std::thread(&SimpleSSDP::echoTask, this);
    } catch (const std::system_error&) {
        // Covers a failure of either thread. If only the second could not start, this ends and
        // joins the first and clears the listener, so start() can be tried again.
        stop();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

// Clears both flags before joining, so the two threads run out their waits side by side and the
// call takes about one wait, not two. The sockets stay open and the send times are kept, so a
// later start() resumes the renewal schedule.
void SimpleSSDP::stop() {
    monitorRunning_ = false;
    echoRunning_ = false;
    if (monitorThread_.joinable()) monitorThread_.join();
    if (echoThread_.joinable()) echoThread_.join();
    std::lock_guard<std::mutex> guard(stateMutex_);
    listener_ = nullptr;
}

int SimpleSSDP::setTTL(int seconds) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    // The minimum keeps max-age well above the 20-second renewal lead: a request for 10 becomes
    // 40, which still leaves 20 seconds between announcements. The monitor rereads the value on
    // each pass, so a change also moves the next renewal.
    maxAge_ = seconds < kMinMaxAgeSeconds ? kMinMaxAgeSeconds : seconds;
    return eErrorCodeSuccess;
}

int SimpleSSDP::setLocation(const char* host, uint16_t port) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    CopyText(locationHost_, sizeof(locationHost_), host);
    locationPort_ = port;
    return eErrorCodeSuccess;
}

int SimpleSSDP::setUserAgent(const char* text) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    CopyText(userAgent_, sizeof(userAgent_), text);
    return eErrorCodeSuccess;
}

int SimpleSSDP::setHeader(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return eErrorCodeInvalid;
    std::lock_guard<std::mutex> guard(stateMutex_);
    extraHeaders_[name] = value;
    return eErrorCodeSuccess;
}

int SimpleSSDP::setInterfaceAddress(const char* address) {
    if (address != nullptr && std::strlen(address) >= sizeof(interfaceAddress_)) return eErrorCodeInvalid;
    std::lock_guard<std::mutex> guard(stateMutex_);
    CopyText(interfaceAddress_, sizeof(interfaceAddress_), address);
    return eErrorCodeSuccess;
}

void SimpleSSDP::setTiming(const Timing& timing) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    timing_ = timing;
}

int SimpleSSDP::maxAge() {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return maxAge_;
}

// Returns copies because the records themselves can be freed by expiry or a byebye as soon as the
// lock is released.
std::vector<SimpleSSDP::_Device> SimpleSSDP::devices() {
    std::lock_guard<std::mutex> guard(deviceMutex_);
    std::vector<_Device> out;
    for (const auto& entry : devices_) out.push_back(*entry.second);
    return out;
}

// Builds one message and returns its length; the caller holds stateMutex_. Every kind needs the
// service type, and all but a search also need the USN and a complete location, even byebye, which
// does not print the location.
int SimpleSSDP::formatLocked(MessageKind kind, char* out, int size) {
    if (out == nullptr || size < 1) return eErrorCodeInvalid;
    if (st_[0] == '\0') return eErrorCodeInvalid;
    if (kind != kSearch && (usn_[0] == '\0' || locationHost_[0] == '\0' || locationPort_ == 0))
        return eErrorCodeInvalid;

    // A line that does not fit whole is left out rather than cut, since a
    // cut line would lose its CR LF and run into the next header.
    char extra[kMaxExtraHeaders + 1];
    int extraLength = 0;
    extra[0] = '\0';
    // The map yields names in sorted order, so when space runs short the earlier names win. A
    // skipped line does not end the loop: with 1000 characters used, a line of 30 is left out, but
    // a later one of 20 still fits.
    for (const auto& header : extraHeaders_) {
        char line[kMaxExtraHeaderLine + 1];
        int n = std::snprintf(line, sizeof(line), "%s: %s\r\n", header.first.c_str(), header.second.c_str());
        if (n < 0 || n > kMaxExtraHeaderLine || extraLength + n > kMaxExtraHeaders) continue;
        // The extra byte copies the terminator, which the next line overwrites. It keeps the text
        // valid for %s even when no line follows.
        std::memcpy(extra + extraLength, line, static_cast<size_t>(n) + 1);
        extraLength += n;
    }

    size_t bound = static_cast<size_t>(size < kMessageBufferSize ? size : kMessageBufferSize);
    unsigned int group = groupPort_;
    unsigned int location = locationPort_;
    int n = -1;
    switch (kind) {
        case kSearch:
            n = std::snprintf(out, bound,
                              "M-SEARCH * HTTP/1.1\r\nHOST: %s:%u\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: %s\r\n"
                              "%sUSER-AGENT: %s\r\n\r\n",
                              groupAddress_, group, st_, extra, userAgent_);
            break;
        case kResponse:
            n = std::snprintf(out, bound,
                              "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nST: %s\r\nLOCATION: %s:%u\r\n"
                              "USN: %s\r\nEXT:\r\nSERVER: %s\r\n%s\r\n",
                              maxAge_, st_, locationHost_, location, usn_, userAgent_, extra);
            break;
        case kAlive:
            n = std::snprintf(out, bound,
                              "NOTIFY * HTTP/1.1\r\nHOST: %s:%u\r\nCACHE-CONTROL: max-age=%d\r\nNT: %s\r\n"
                              "NTS: ssdp:alive\r\nLOCATION: %s:%u\r\nUSN: %s\r\nSERVER: %s\r\n%s\r\n",
                              groupAddress_, group, maxAge_, st_, locationHost_, location, usn_, userAgent_,
                              extra);
            break;
        case kByeBye:
            n = std::snprintf(out, bound,
                              "NOTIFY * HTTP/1.1\r\nHOST: %s:%u\r\nNT: %s\r\nNTS: ssdp:byebye\r\nUSN: %s\r\n"
                              "SERVER: %s\r\n%s\r\n",
                              groupAddress_, group, st_, usn_, userAgent_, extra);
            break;
    }
    if (n < 0) return eErrorCodeInvalid;
    // snprintf reports the length the whole text would have had, so a cut text needs its real
    // length: a 240-character message in a 100-byte buffer returns 99.
    return static_cast<size_t>(n) < bound ? n : static_cast<int>(bound) - 1;
}

int SimpleSSDP::formatMsearch(char* out, int size) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return formatLocked(kSearch, out, size);
}

int SimpleSSDP::formatMsearchResponse(char* out, int size) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return formatLocked(kResponse, out, size);
}

int SimpleSSDP::formatNotifyAlive(char* out, int size) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return formatLocked(kAlive, out, size);
}

int SimpleSSDP::formatNotifyByeBye(char* out, int size) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return formatLocked(kByeBye, out, size);
}

// Formats and sends one message with stateMutex_ held. A null target means the multicast group; an
// answer to a search goes to the given address instead.
int SimpleSSDP::sendLocked(MessageKind kind, const Socket::SocketAddr* to, uint32_t toLength) {
    // Large enough for the longest message. An alive notice with every text at its limit has 128
    // fixed characters and digits, 891 from the five texts and 1023 of extra headers, 2042 in all.
    // Raising one of those limits means raising this size too.
    char text[kMessageBufferSize];
    int length = formatLocked(kind, text, sizeof(text));
    if (length < 0) return length;
    if (senderSocket_ == nullptr) return eErrorCodeNotInitialized;
    int sent = to != nullptr ? senderSocket_->sendTo(text, length, *to, toLength)
                             : senderSocket_->sendTo(text, length, groupAddress_, groupPort_);
    if (sent < 1) return sent == 0 ? eErrorCodeEof : sent;
    if (sent < length) return eErrorCodeIO;
    // Reached only after a complete send. A failed search or alive leaves its tick unchanged, so
    // the monitor tries again on its next pass.
    uint32_t now = TickMillis();
    if (now == 0) now = 1;  // 0 means never
    if (kind == kSearch) lastSearchTick_ = now;
    if (kind == kAlive) lastAliveTick_ = now;
    return eErrorCodeSuccess;
}

int SimpleSSDP::sendMsearchPacket() {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return sendLocked(kSearch, nullptr, 0);
}

int SimpleSSDP::sendMsearchResponsePacket(void* address, int length) {
    if (address == nullptr || length <= 0 || static_cast<size_t>(length) > sizeof(Socket::SocketAddr))
        return eErrorCodeInvalid;
    // The untyped address is copied into a zeroed, properly aligned structure. The length check
    // above keeps the copy within it.
    Socket::SocketAddr to;
    std::memset(&to, 0, sizeof(to));
    std::memcpy(&to, address, static_cast<size_t>(length));
    std::lock_guard<std::mutex> guard(stateMutex_);
    return sendLocked(kResponse, &to, static_cast<uint32_t>(length));
}

int SimpleSSDP::sendNotifyAlivePacket() {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return sendLocked(kAlive, nullptr, 0);
}

int SimpleSSDP::sendNotifyByeByePacket() {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return sendLocked(kByeBye, nullptr, 0);
}

// One wait and at most one datagram for either thread. A timeout is the normal idle case and lets
// the loop recheck its flag. The result of handlePacket is dropped, so malformed or foreign
// packets are ignored without a log entry.
void SimpleSSDP::receiveInto(Socket* socket, char* buffer, const char* threadName, int waitMs,
                             const std::atomic<bool>& running) {
    int rc = socket->isReadyToRead(waitMs);
    if (rc == eErrorCodeTimeout) return;
    if (rc != eErrorCodeSuccess) {
        // close() closes the sockets to wake this wait, so an error after the flag is cleared is
        // expected and stays unlogged.
        if (running) std::fprintf(stderr, "[E] SimpleSSDP: %s SOCKET ERROR. (%d)\n", threadName, rc);
        return;
    }
    Socket::SocketAddr from;
    std::memset(&from, 0, sizeof(from));
    uint32_t fromLength = sizeof(from);
    int n = socket->recvFrom(buffer, kMaxDatagram, from, fromLength);
    if (n < 1) return;
    buffer[n] = '\0';
    handlePacket(buffer, n, &from, fromLength);
}

// Each pass does the timed work and then waits for one datagram, so a renewal can be late by about
// one wait, which the 20-second lead absorbs. Timing is read once, so setTiming has no effect on a
// running thread.
void SimpleSSDP::monitorTask() {
    Timing timing;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        timing = timing_;
    }
    while (monitorRunning_) {
        bool announcer;
        bool located;
        uint32_t lastAlive;
        uint32_t lastSearch;
        int seconds;
        {
            // Takes a snapshot and lets the mutex go, because the send methods below lock it
            // themselves and std::mutex is not recursive.
            std::lock_guard<std::mutex> guard(stateMutex_);
            announcer = usn_[0] != '\0';
            located = locationHost_[0] != '\0' && locationPort_ != 0;
            lastAlive = lastAliveTick_;
            lastSearch = lastSearchTick_;
            seconds = maxAge_;
        }
        uint32_t now = TickMillis();
        uint64_t renewMs = DueAfterMs(static_cast<int64_t>(seconds) - kRenewLeadSeconds, timing.secondMs);
        if (announcer) {
            // Nothing is announced until setLocation has supplied host and port. The unsigned
            // difference stays right when the tick counter wraps: a last send 100 ms before the
            // wrap and a pass 100 ms after it give 200.
            if (located && (lastAlive == 0 || static_cast<uint32_t>(now - lastAlive) >= renewMs))
                sendNotifyAlivePacket();
        } else {
            if (lastSearch == 0 || static_cast<uint32_t>(now - lastSearch) >= renewMs) sendMsearchPacket();
            expireDevices(now, timing.secondMs);
        }
        receiveInto(groupSocket_.get(), monitorBuffer_.get(), "MONITOR", timing.waitMs, monitorRunning_);
    }
}

// Reads the answers to this peer's searches, which arrive at the sender socket's own port and
// never at the group socket.
void SimpleSSDP::echoTask() {
    int waitMs;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        waitMs = timing_.waitMs;
    }
    while (echoRunning_) receiveInto(senderSocket_.get(), echoBuffer_.get(), "ECHO", waitMs, echoRunning_);
}

// Drops the devices whose max-age has passed since they were last heard. With a max-age of 180 and
// the default time base, a device silent for 179999 ms stays and one silent for 180000 ms goes.
void SimpleSSDP::expireDevices(uint32_t now, uint32_t secondMs) {
    std::lock_guard<std::mutex> guard(deviceMutex_);
    for (auto it = devices_.begin(); it != devices_.end();) {
        _Device* device = it->second;
        // Heard on the other thread after `now` was read: not silent at all,
        // and the difference would wrap into a huge silence.
        if (static_cast<int32_t>(device->lastSeenTick - now) > 0) {
            ++it;
            continue;
        }
        uint32_t silentMs = now - device->lastSeenTick;
        if (silentMs < DueAfterMs(device->maxAge, secondMs)) {
            ++it;
            continue;
        }
        // The entry leaves the table before the callback, and erase supplies the next iterator so
        // the walk can go on.
        it = devices_.erase(it);
        // The callback runs under deviceMutex_, so it must not call devices(), which locks the
        // same mutex, nor stop() or close(), which would join the calling thread. It may send,
        // which takes stateMutex_, so code holding stateMutex_ must never wait for deviceMutex_.
        if (listener_ != nullptr) listener_->onSimpleSSDPDeviceRemoved(this, device);
        delete device;
    }
}

// Records a device from either an alive notice or a 200 answer to a search, since both carry the
// same four required headers. The message is refused if one of them is missing or empty, or if
// max-age is below 1.
int SimpleSSDP::alive(const SSDPTokens* /*tokens*/, const SSDPHeaderMap* headers) {
    if (headers == nullptr) return eErrorCodeInvalid;
    const std::string* cacheControl = Find(headers, eSSDPHeaderCacheControl);
    const std::string* location = Find(headers, eSSDPHeaderLocation);
    const std::string* usn = Find(headers, eSSDPHeaderUsn);
    const std::string* server = Find(headers, eSSDPHeaderServer);
    if (!Present(cacheControl) || !Present(location) || !Present(usn) || !Present(server)) return eErrorCodeInvalid;
    int64_t seconds = 0;
    if (ReadSSDPMaxAge(*cacheControl, &seconds) != eErrorCodeSuccess || seconds < 1) return eErrorCodeInvalid;
    const int64_t maxU32 = std::numeric_limits<uint32_t>::max();
    uint32_t maxAge = static_cast<uint32_t>(seconds > maxU32 ? maxU32 : seconds);

    std::lock_guard<std::mutex> guard(deviceMutex_);
    // Read after the lock is taken, so time spent waiting for the table does not count as silence.
    uint32_t now = TickMillis();
    auto it = devices_.find(*usn);
    if (it != devices_.end()) {
        // A known USN only has its lifetime renewed. Host, port and server stay as first recorded,
        // and the location is not parsed again.
        it->second->maxAge = maxAge;
        it->second->lastSeenTick = now;
        if (listener_ != nullptr) listener_->onSimpleSSDPDeviceUpdated(this, it->second);
        return eErrorCodeSuccess;
    }
    std::vector<std::string> where = Split(*location, ':');
    if (where.size() != 2) return eErrorCodeInvalid;
    _Device* device = new (std::nothrow) _Device();
    if (device == nullptr) return eErrorCodeNoMem;
    CopyText(device->usn, sizeof(device->usn), *usn);
    CopyText(device->server, sizeof(device->server), *server);
    CopyText(device->host, sizeof(device->host), where[0]);
    int64_t port = ReadSSDPDecimal(where[1]);
    device->port = static_cast<uint32_t>(port < 0 ? 0 : (port > maxU32 ? maxU32 : port));
    device->maxAge = maxAge;
    device->lastSeenTick = now;
    // The key is the full USN, while the record holds at most 255 characters of it. Lookups must
    // therefore use the header's text, not device->usn.
    devices_[*usn] = device;
    if (listener_ != nullptr) listener_->onSimpleSSDPDeviceAdded(this, device);
    return eErrorCodeSuccess;
}

// Removes the device at once instead of waiting for its max-age. A USN not in the table counts as
// success, so a repeated byebye does no harm.
int SimpleSSDP::byeBye(const SSDPTokens* /*tokens*/, const SSDPHeaderMap* headers) {
    if (headers == nullptr) return eErrorCodeInvalid;
    const std::string* usn = Find(headers, eSSDPHeaderUsn);
    if (usn == nullptr) return eErrorCodeInvalid;
    std::lock_guard<std::mutex> guard(deviceMutex_);
    auto it = devices_.find(*usn);
    if (it == devices_.end()) return eErrorCodeSuccess;
    _Device* device = it->second;
    devices_.erase(it);
    if (listener_ != nullptr) listener_->onSimpleSSDPDeviceRemoved(this, device);
    delete device;
    return eErrorCodeSuccess;
}

// Sorts one datagram by its start line. In a request the version is the third token, as in NOTIFY
// * HTTP/1.1; in an answer it is the first, as in HTTP/1.1 200 OK. Messages with neither form are
// reported as not supported.
int SimpleSSDP::handlePacket(char* data, int length, void* address, uint32_t addressLength) {
    if (data == nullptr || length <= 0 || address == nullptr || addressLength == 0) return eErrorCodeInvalid;
    SSDPTokens tokens;
    SSDPHeaderMap headers;
    int offset = ReadSSDPStartLine(data, length, &tokens);
    if (offset < 0) return offset;
    int rc = ReadSSDPHeaders(data, length, offset, &headers);
    if (rc != eErrorCodeSuccess) return rc;

    const char* http11 = kHTTPVersionString[eHTTPVersion11];
    if (StartsWith(tokens[2], http11)) {
        std::string st;
        {
            std::lock_guard<std::mutex> guard(stateMutex_);
            // Copied so that the mutex is free again before sendMsearchResponsePacket locks it.
            st = st_;
        }
        if (StartsWith(tokens[0], kSSDPMethodString[eSSDPMethodMSearch])) {
            const std::string* target = Find(&headers, eSSDPHeaderSt);
            // Compared by prefix: the requested type may be longer than this peer's own, but must
            // begin with it.
            if (target == nullptr || !StartsWith(*target, st.c_str())) return eErrorCodeInvalid;
            const std::string* man = Find(&headers, eSSDPHeaderMan);
            if (man == nullptr || !StartsWith(*man, kHeaderValueSSDPDiscover)) return eErrorCodeNotSupported;
            // Replies straight to the asker. A searcher has no USN, so formatting fails there and
            // nothing is sent.
            return sendMsearchResponsePacket(address, static_cast<int>(addressLength));
        }
        if (StartsWith(tokens[0], kSSDPMethodString[eSSDPMethodNotify])) {
            const std::string* target = Find(&headers, eSSDPHeaderNt);
            const std::string* nts = Find(&headers, eSSDPHeaderNts);
            if (target == nullptr || !StartsWith(*target, st.c_str()) || nts == nullptr) return eErrorCodeInvalid;
            if (*nts == kHeaderValueSSDPAlive) return alive(&tokens, &headers);
            if (*nts == kHeaderValueSSDPByeBye) return byeBye(&tokens, &headers);
            return eErrorCodeNotSupported;
        }
        // Other HTTP/1.1 methods are ignored without being treated as an error.
        return eErrorCodeSuccess;
    }
    if (StartsWith(tokens[0], http11)) {
        return ReadSSDPDecimal(tokens[1]) == 200 ? alive(&tokens, &headers) : eErrorCodeFault;
    }
    return eErrorCodeNotSupported;
}

}  // namespace VXP
