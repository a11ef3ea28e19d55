// Discovery transport and receiver discovery between two private network
// namespaces (see support/netns.sh): the device lives in namespace a behind
// va (10.201.0.1), the receivers are played by a raw UDP socket in namespace
// b behind vb (10.201.0.2) that reads the device's searches and sends
// hand-written answers. Every time limit of the code is shortened; the waits
// below only bound how long an expected event may take.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/central_store.h"
#include "protocol/base/vxp_base.h"
#include "common/command_runner.h"
#include "protocol/session/device_finder_broadcast.h"
#include "protocol/session/discovery_messages.h"
#include "protocol/session/simple_broadcast.h"
#include "support/netns_test.h"

namespace {

using VXP::CentralStore;
using VXP::DeviceFinderBroadcast;
using VXP::SimpleBroadcast;
using VXP::_VXPDevice;

// The waits below return as soon as the expected event is there, so this limit costs time only
// when a test is about to fail. Checks that something does not happen pass a shorter limit of
// their own.
constexpr int kWaitMs = 5000;
const char kGroup[] = "239.255.255.250";
const char kDeviceIp[] = "10.201.0.1";
const char kDeviceBroadcast[] = "10.201.0.255";
const char kPeerIp[] = "10.201.0.2";
constexpr uint16_t kDiscoveryPort = 1900;
constexpr uint16_t kTransportPort = 41900;

typedef std::chrono::steady_clock Clock;

// Uses the steady clock, so a change of the system time cannot stretch or shorten a measured wait.
// The result is cut to whole milliseconds: 1199.9 ms counts as 1199.
long MillisSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ------------------------------------------------------------ event logs

template <typename T>
class EventLog {
public:
    // Called on the threads of the code under test while the test thread waits in waitFor. Events
    // are only ever appended, so an index handed out by waitFor keeps naming the same event.
    void push(T event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // Index of the first event at or after `from` that matches, or -1.
    int waitFor(size_t from, const std::function<bool(const T&)>& match, int ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        // Kept across wake-ups, so each event is tested once however often the condition variable
        // wakes the thread.
        size_t next = from;
        while (true) {
            for (; next < events_.size(); ++next)
                if (match(events_[next])) return static_cast<int>(next);
            // A timeout alone does not end the search. An event pushed just as the deadline passes
            // leaves next below the size, and the loop tests it before giving up.
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == events_.size()) return -1;
        }
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    // Returns a snapshot, so the test can index and inspect events without holding the lock while
    // other threads go on pushing. A later snapshot may be longer, but its common part is the
    // same.
    std::vector<T> copy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> events_;
};

struct TransportEvent {
    enum Kind { kBegin, kOpened, kOpenFailed, kRecv, kError, kEnd };
    // Not explicit and with a default code, so that a braced kind such as {kOpened}, or a kind
    // with an error code, converts to an event right in the push call. The remaining fields are
    // filled only for kRecv.
    TransportEvent(Kind k, int c = 0) : kind(k), code(c) {}
    Kind kind;
    int code;
    std::string data;
    bool terminated = false;
    unsigned ifIndex = 0;
    std::string ifName;
    std::string fromIp;
};

class TransportRecorder : public SimpleBroadcast::Listener {
public:
    EventLog<TransportEvent> log;
    // Set before the begin event is pushed. A test that has seen any event of the log can
    // therefore read it: the log's mutex orders the write before the read. The signal test aims
    // its signals at this thread.
    pthread_t thread{};

    void onSimpleBroadcastBegin(SimpleBroadcast*) override {
        thread = pthread_self();
        log.push({TransportEvent::kBegin});
    }
    void onSimpleBroadcastSocketOpened(SimpleBroadcast*) override { log.push({TransportEvent::kOpened}); }
    void onSimpleBroadcastOpenSocketFailed(SimpleBroadcast*, int error) override {
        log.push({TransportEvent::kOpenFailed, error});
    }
    // Turns one arrival into an event that owns copies of all it needs, so that the test thread
    // can inspect it after the callback has returned. The payload is copied by its length, which
    // keeps zero bytes inside it.
    void onSimpleBroadcastRecv(SimpleBroadcast*, const char* data, int length, unsigned int ifIndex, const char* ifName,
                               void* from, unsigned int) override {
        TransportEvent e{TransportEvent::kRecv};
        e.data.assign(data, static_cast<size_t>(length));
        // Reads one byte past the payload on purpose: the transport is expected to put a zero
        // there, even behind a datagram that fills its buffer, so that the data can be used as a C
        // string.
        e.terminated = data[length] == '\0';
        e.ifIndex = ifIndex;
        e.ifName = ifName;
        char ip[64] = {};
        uint16_t port = 0;
        // The address arrives as an untyped pointer and is read as the transport's own socket
        // address type. The port is needed only to satisfy the call and is dropped; the tests
        // check the sender's address alone.
        VXP::Socket::GetIpAndPort(*static_cast<VXP::Socket::SocketAddr*>(from), ip, sizeof(ip), port);
        e.fromIp = ip;
        log.push(e);
    }
    void onSimpleBroadcastError(SimpleBroadcast*, int error) override { log.push({TransportEvent::kError, error}); }
    void onSimpleBroadcastEnd(SimpleBroadcast*) override { log.push({TransportEvent::kEnd}); }
};

std::function<bool(const TransportEvent&)> Is(TransportEvent::Kind kind) {
    return [kind](const TransportEvent& e) { return e.kind == kind; };
}

// Compares the whole payload, not a part of it. Tests that search the log from its start therefore
// give each datagram its own text, or an earlier arrival would satisfy a later wait. The text is
// captured by value, so a temporary may be passed.
std::function<bool(const TransportEvent&)> Received(const std::string& text) {
    return [text](const TransportEvent& e) { return e.kind == TransportEvent::kRecv && e.data == text; };
}

struct FinderEvent {
    char kind;  // 'A'dded, 'U'pdated, 'R'emoved
    // A copy made inside the callback, so it shows the device as it was at that moment, whatever
    // happens to the table afterwards.
    _VXPDevice device;
};

class FinderRecorder : public DeviceFinderBroadcast::Listener {
public:
    EventLog<FinderEvent> log;
    void onDeviceFinderBroadcastAdded(DeviceFinderBroadcast*, _VXPDevice* d) override { log.push({'A', *d}); }
    void onDeviceFinderBroadcastUpdated(DeviceFinderBroadcast*, _VXPDevice* d) override { log.push({'U', *d}); }
    void onDeviceFinderBroadcastRemoved(DeviceFinderBroadcast*, _VXPDevice* d) override { log.push({'R', *d}); }
};

// Reduces the text fields to their names, for the checks that care which fields a device carries
// and not what they hold.
std::set<std::string> Keys(const _VXPDevice& d) {
    std::set<std::string> keys;
    for (auto& entry : d.txt) keys.insert(entry.first);
    return keys;
}

// The names carried by a removal that discovery decides on itself: expiry, a stop, or a lost link.
// A removal caused by a receiver's own announcement carries the full set instead, and
// getDeviceList gives a third selection with vxpName and vxpVersion in place of protVer.
const std::set<std::string> kShortSet = {"appVer", "mac", "model", "protVer", "vendor"};

// ------------------------------------------------------------ the receiver side

struct Datagram {
    std::string text;
    std::string to;  // destination address of the IP header
    std::string from;
    uint16_t fromPort = 0;
};

// A plain UDP socket in namespace b, joined to the group on vb.
class Peer {
public:
    // The descriptor is still -1 when open was never called or could not create the socket. When a
    // later step of open failed, the socket exists and is closed here.
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }

    // A socket belongs for life to the namespace its creating thread is in, so this must run while
    // the thread is in namespace b. Afterwards the socket can be used from namespace a. On failure
    // it returns false and leaves a half-prepared socket to the destructor.
    bool open(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        int one = 1;
        unsigned char off = 0;
        unsigned char ttl = 1;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        ip_mreq join{};
        inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
        inet_pton(AF_INET, kPeerIp, &join.imr_interface);
        // The chain stops at the first step that fails. Address reuse has to be set before bind,
        // and broadcast permission before any send to 10.201.0.255. Packet info makes receive
        // learn each datagram's destination. The join and the outgoing interface both name vb by
        // its address, so group traffic does not depend on a route in namespace b. Loopback is
        // off, so the peer's own group sends do not come back to it.
        return setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
               setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) == 0 &&
               setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) == 0 &&
               ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
               setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) == 0 &&
               setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &join.imr_interface, sizeof(join.imr_interface)) == 0 &&
               setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) == 0 &&
               setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0;
    }

    // Lets a test exclude this socket when it looks for the device's wildcard socket: both live in
    // the same process and are bound to the same port.
    int fd() const { return fd_; }

    // Forgets what has arrived so far.
    void drain() {
        // Reads until the queue is empty. A test calls this before an action whose search it wants
        // to see; otherwise a search still queued from earlier would satisfy the wait.
        Datagram d;
        while (receive(&d)) {
        }
    }

    // Empty text sends a real datagram of length zero, for which sendto returns 0, so the check
    // below holds for it too. The check is fatal only for this function: the calling test carries
    // on after a failed send.
    void send(const std::string& text, const char* ip, uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, ip, &to.sin_addr);
        ssize_t n = ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        ASSERT_EQ(static_cast<ssize_t>(text.size()), n) << std::strerror(errno);
    }

    // The next datagram from another host that matches, within ms.
    bool waitFor(const std::function<bool(const Datagram&)>& match, Datagram* out, int ms = kWaitMs) {
        auto start = Clock::now();
        // The remaining time is worked out anew on every pass, so a stream of unwanted datagrams
        // cannot extend the wait: with 5000 ms allowed and 1200 ms gone, the next poll gets 3800
        // ms. A poll that is interrupted or times out passes through the same calculation.
        for (long left = ms; left > 0; left = ms - MillisSince(start)) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
            Datagram d;
            // Datagrams from the peer's own address are dropped because the host also delivers a
            // subnet broadcast to its own sockets. Without this the peer could take what it sent
            // for something from the device.
            if (!receive(&d) || d.from == kPeerIp || !match(d)) continue;
            if (out != nullptr) *out = d;
            return true;
        }
        return false;
    }

private:
    // Takes one datagram without blocking; false means that the queue is empty or the read failed.
    // An empty datagram counts as received, which keeps drain from stopping at one.
    bool receive(Datagram* d) {
        char buffer[9000];
        // Room for the packet info record. The alignment is needed because the CMSG macros read
        // headers directly from this buffer.
        alignas(cmsghdr) char control[256];
        sockaddr_in from{};
        iovec part{buffer, sizeof(buffer)};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
        if (n < 0) return false;
        d->text.assign(buffer, static_cast<size_t>(n));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        d->from = text;
        d->fromPort = ntohs(from.sin_port);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            inet_ntop(AF_INET, &info.ipi_addr, text, sizeof(text));
            d->to = text;
        }
        return true;
    }

    int fd_ = -1;
};

// Comparing at position 0 is valid for any text, even an empty one; a text shorter than nine
// characters simply does not match. Announcements begin with NOTIFY or HTTP/1.1 and are never
// taken for searches.
bool IsSearch(const Datagram& d) { return d.text.compare(0, 9, "M-SEARCH ") == 0; }

// The complete search, compared byte for byte. It joins the values of SetIdentity with va's name,
// hardware address and IP address, so it holds only while va has the address that TearDown
// restores. The hardware address is in capitals here although the ip command is given small
// letters.
std::string ExpectedSearch() {
    uint32_t v = VXP::GetVersion();
    char agent[160];
    // The version is one 32-bit number with one part in each byte, the highest first: 0x01020304
    // would print as 1.2.3.4.
    std::snprintf(agent, sizeof(agent), "Vexaro_ButtonClient KivoClient/1.1.0.13 Vexaro/%u.%u.%u.%u MODEL/ZM-714",
                  v >> 24, (v >> 16) & 0xFFu, (v >> 8) & 0xFFu, v & 0xFFu);
    return std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n") +
           "ST: urn:Quorvalen:service:Vexaro:2.0\r\nUSER-AGENT: " + agent +
           "\r\nIF: va:02:AB:CD:00:00:01:10.201.0.1\r\n\r\n";
}

// What one receiver says about itself.
struct Rx {
    // The defaults describe one complete receiver; tests copy it and change single fields. A
    // second receiver needs its own uuid and mac, since both go into the USN line.
    std::string uuid = "rx-1";
    std::string mac = "02:AB:CD:00:00:02";
    // Counted in the device's max-age seconds, which FastTiming shortens to 100 ms. The default of
    // 1800 thus lasts 180 s, longer than any wait here, so a receiver does not expire in the
    // middle of a test that is about something else.
    int maxAge = 1800;  // < 0: no CACHE-CONTROL
    std::string appVer = "3.2.1";
    std::string ssid = "Room 4";
    bool notify = false;
};

// Builds either an answer to a search or an unasked announcement. The two differ in the start line
// and in where the target stands: ST in an answer, NT with NTS in a notification. The lines after
// that are the same, so both kinds can produce the same device.
std::string Announcement(const Rx& rx) {
    const std::string target = "urn:Quorvalen:service:Vexaro:2.0";
    std::string text = rx.notify ? "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + target +
                                       "\r\nNTS: ssdp:alive\r\n"
                                 : "HTTP/1.1 200 OK\r\nST: " + target + "\r\n";
    if (rx.maxAge >= 0) text += "CACHE-CONTROL: no-cache, max-age=" + std::to_string(rx.maxAge) + "\r\n";
    // The port here is what the device record reports as port. It is unrelated to the port that
    // the datagram is sent from.
    text += "LOCATION: 10.201.0.2:42302\r\n";
    // One line feeds several fields of the device: the version after the application name becomes
    // appVer, the middle part gives vxpName and vxpVersion, and the last one the model.
    text += "SERVER: Vexaro_WPS App/" + rx.appVer + " Vexaro/2.11 MODEL/VX-100\r\n";
    text += "USN: uuid:" + rx.uuid + ":" + rx.mac + "::" + target + "\r\n";
    text += "IF: va:02:AB:CD:00:00:01:10.201.0.1\r\n";
    // NM becomes wifiNetworkMode, SSID wifiSSID and OSDIP osdIP, while MSS and SS fill numeric
    // members of the device. The second line end closes the header block.
    text += "OPT: NM=2,SSID=" + rx.ssid + ",OSDIP=10.201.0.9,MSS=1400,SS=7\r\n\r\n";
    return text;
}

// ------------------------------------------------------------ the device side

DeviceFinderBroadcast::Timing FastTiming() {
    // The proportions matter more than the values. A search interval of 400 ms is eight ticks, and
    // a max-age of 12 lasts 1200 ms, so a silent receiver is searched for before it expires. What
    // is not set here keeps its default.
    DeviceFinderBroadcast::Timing t;
    t.tickMs = 50;
    t.searchIntervalMs = 400;
    t.maxAgeSecondMs = 100;
    t.transport.waitMs = 50;
    t.transport.retryMs = 50;
    return t;
}

void SetIdentity(CentralStore& store) {
    // The lengths are passed by hand and do not count the terminator, so a changed text needs a
    // changed number. All of this has to be in the store before discovery is opened: open refuses
    // with eErrorCodeNotExist while the application name is absent.
    ASSERT_EQ(0, store.set(VXP::kAppName, "KivoClient", 10, true));
    ASSERT_EQ(0, store.set(VXP::kAppVersion, "1.1.0.13", 8, true));
    ASSERT_EQ(0, store.set(VXP::kVendor, "Quorvalen", 9, true));
    ASSERT_EQ(0, store.set(VXP::kModel, "ZM-714", 6, true));
    ASSERT_EQ(0, store.set(VXP::kAppType, 3, true));
}

// A store of its own and discovery on it. Made on the test thread, which is
// in namespace a, so the store's thread and every thread discovery starts
// from it are there too.
struct Rig {
    // The order of the members matters: finder takes the store's address and reports to events, so
    // it is declared last and destroyed first.
    CentralStore store;
    FinderRecorder events;
    DeviceFinderBroadcast finder{&store};

    // Prepares discovery but does not open it, because the identity, and in some tests the search
    // options, must be in the store first.
    explicit Rig(const DeviceFinderBroadcast::Timing& timing = FastTiming()) {
        store.start();
        finder.setTiming(timing);
    }
    ~Rig() {
        // Discovery is closed while both the store and the recorder still exist, and only then is
        // the store stopped. close may still report to events, which outlives this body.
        finder.close();
        store.stop();
    }
    // Passes true so that the call returns only after the notification has been handled. The tests
    // rely on this: after a stop, one reads the log at once without waiting.
    int notify(const char* name) { return store.notify(name, true); }
};

// Opens discovery with the device's identity, searching at once, and waits
// until the peer has seen a search.
void StartSearching(Rig& rig, Peer& peer) {
    SetIdentity(rig.store);
    ASSERT_EQ(0, rig.finder.open(&rig.events, kDiscoveryPort, 0, true));
    // A search that has arrived shows that the device's sockets are open, so an answer sent next
    // finds a receiver. An assertion that fails here leaves only this function, which is why the
    // tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(peer.waitFor(IsSearch, nullptr));
}

// A socket is broken by replacing its descriptor under the receive thread's
// wait. The thread sanitizer reports that replacement itself, so the tests
// that do it stay out of its build.
#if !defined(__SANITIZE_THREAD__)
// The descriptor of a UDP socket bound to the wildcard address and port,
// other than the ones named.
int FindWildcardSocket(uint16_t port, const std::set<int>& others) {
    // Goes through every descriptor of the process, because the transport does not give out its
    // own. The peer's socket matches as well and must be named in others. The sockets bound to an
    // interface's address do not match, which leaves the group socket. Returns -1 when there is
    // none.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        struct stat info;
        // The entries for the directory itself and its parent are skipped by their dot; atoi would
        // turn them into descriptor 0.
        if (entry->d_name[0] == '.' || others.count(fd) != 0 || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        int type = 0;
        socklen_t typeLength = sizeof(type);
        sockaddr_in local{};
        socklen_t localLength = sizeof(local);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == port && local.sin_addr.s_addr == htonl(INADDR_ANY)) {
            found = fd;
        }
    }
    closedir(dir);
    return found;
}

// Puts a pipe where the socket was: the next readiness wait sees data, and
// the read that follows fails as no datagram socket can.
bool BreakSocket(int fd) {
    // dup2 replaces the socket in one step, so the number never becomes free for another thread to
    // take, and its owner can still close it. The byte is written first and stays readable after
    // both original ends are closed. The receive call then fails because the descriptor is no
    // socket.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    bool ok = ::write(pipeFds[1], "x", 1) == 1 && dup2(pipeFds[0], fd) == fd;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return ok;
}
#endif

// ------------------------------------------------------------ namespaces

const char kNamePrefix[] = "kivo-disc-";

// A run that crashed could not remove its namespaces; the next one does.
void RemoveStaleNamespaces() {
    // The process number in each name tells whether its run is still alive. kivo-disc-1234-a
    // yields the name kivo-disc-1234, and the set keeps one entry however many listed namespaces
    // share it. If the list cannot be read, nothing is removed.
    std::string list;
    if (kivo::RunCommand({"ip", "netns", "list"}, &list) != 0) return;
    std::set<std::string> stale;
    size_t at = 0;
    while ((at = list.find(kNamePrefix, at)) != std::string::npos) {
        size_t digits = at + std::strlen(kNamePrefix);
        size_t end = digits;
        while (end < list.size() && std::isdigit(static_cast<unsigned char>(list[end]))) ++end;
        // A name with the prefix but no number after it is not one of these and is left alone.
        if (end > digits) {
            pid_t pid = static_cast<pid_t>(std::stol(list.substr(digits, end - digits)));
            // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; a
            // refusal for lack of permission means that it is alive under another user, and its
            // namespaces stay.
            if (kill(pid, 0) != 0 && errno == ESRCH) stale.insert(list.substr(at, end - at));
        }
        at = end;
    }
    for (const std::string& name : stale) kivo_test::NetnsPair::Remove(name);
}

class DiscoveryNetns : public testing::Test {
protected:
    static void SetUpTestSuite() {
        RemoveStaleNamespaces();
        // The process number keeps runs at the same time apart and lets a later run recognise what
        // this one left behind.
        if (!netns_.create(kNamePrefix + std::to_string(getpid()))) return;
        std::string output;
        // One address on va, so that its table entry is that address; and a
        // route for the group, which the wildcard socket joins on the default
        // interface.
        if (ipA({"addr", "del", "10.201.1.1/24", "dev", "va"}, &output) != 0 ||
            ipA({"route", "add", "224.0.0.0/4", "dev", "va"}, &output) != 0) {
            netns_.setSkipReason("cannot configure the namespace: " + output);
            return;
        }
        // Comes last, after the namespace is configured. Only the calling thread moves, but
        // threads it starts later begin in the same namespace, which is how discovery and the
        // transport come to run there.
        netns_.enter();
    }

    static void TearDownTestSuite() { netns_.destroy(); }

    void SetUp() override {
        kivo_test::RequireNetns(netns_);
    }

    // A test that takes va down or changes its address puts it back even
    // when it fails.
    void TearDown() override {
        // The order matters: taking a link down drops its routes, so va has to be up before the
        // group's route is put back, and replace works whether or not the route survived. The
        // results are ignored because most tests changed nothing and there is little to undo.
        if (!netns_.ready()) return;
        ipA({"link", "set", "va", "up"});
        ipA({"link", "set", "va", "address", "02:ab:cd:00:00:01"});
        ipA({"route", "replace", "224.0.0.0/4", "dev", "va"});
        ipA({"addr", "flush", "dev", "xa"});
        ipA({"link", "set", "xa", "down"});
    }

    // Runs ip on namespace a from outside, whichever namespace the thread is in: {"link", "set",
    // "va", "up"} becomes ip -n kivo-disc-1234-a link set va up. Returns 0 on success; output,
    // when given, receives the text for the failure message.
    static int ipA(std::vector<std::string> args, std::string* output = nullptr) {
        args.insert(args.begin(), {"ip", "-n", netns_.name() + "-a"});
        return kivo::RunCommand(args, output);
    }

    // Sockets made on the test thread belong to namespace a; these to b.
    static void openPeer(Peer& peer, uint16_t port) {
        // Moves the test thread alone to namespace b for as long as the socket takes to open. The
        // result is checked only after the way back, since a failed assertion would otherwise
        // leave the thread in b and later sockets would be made on the wrong side.
        ASSERT_EQ(0, setns(netns_.b(), CLONE_NEWNET));
        bool opened = peer.open(port);
        ASSERT_EQ(0, setns(netns_.a(), CLONE_NEWNET));
        ASSERT_TRUE(opened) << std::strerror(errno);
    }

    // One pair serves the whole suite, so a change that one test makes to an interface is there
    // for the next unless TearDown undoes it.
    static kivo_test::NetnsPair netns_;
};

kivo_test::NetnsPair DiscoveryNetns::netns_;

// Interface records as discovery hands them to the transport.
struct Interfaces {
    Interfaces() = default;
    // A copy's map would still point into the records of the original.
    Interfaces(const Interfaces&) = delete;

    // Owns the records that map points to. Adding to a std::map does not move its existing
    // elements, so the pointers stay valid as the set grows.
    std::map<std::string, VXP::CentralStore::_NetworkInterfaceInformation> records;
    SimpleBroadcast::NetworkInterfaceMap map;

    Interfaces& add(const std::string& name, const char* ip, const char* broadcast = kDeviceBroadcast) {
        auto& r = records[name];
        // Clears the fields that are not filled below, so that two sets built from the same
        // arguments hold the same records.
        std::memset(&r, 0, sizeof(r));
        std::snprintf(r.name, sizeof(r.name), "%s", name.c_str());
        std::snprintf(r.mac, sizeof(r.mac), "02:AB:CD:00:00:01");
        std::snprintf(r.ip, sizeof(r.ip), "%s", ip);
        std::snprintf(r.netmask, sizeof(r.netmask), "255.255.255.0");
        std::snprintf(r.broadcast, sizeof(r.broadcast), "%s", broadcast);
        map[name] = &r;
        return *this;
    }
};

SimpleBroadcast::Timing FastTransport() {
    SimpleBroadcast::Timing t;
    t.waitMs = 50;
    t.retryMs = 50;
    return t;
}

// Opens and starts t on the shortened timing with one interface, ifName on
// va's address, and waits until its sockets are open.
void StartTransport(SimpleBroadcast& t, TransportRecorder& listener, Interfaces& set, const char* ifName) {
    t.setTiming(FastTransport());
    ASSERT_EQ(0, t.open(kGroup, kTransportPort));
    set.add(ifName, kDeviceIp);
    // Has to come before start. An empty set opens the group socket and reports kOpened as well,
    // so with the two calls exchanged the wait below could end before the interface's own socket
    // exists.
    t.setNetworkInterfaces(&set.map);
    ASSERT_EQ(0, t.start(&listener));
    ASSERT_LE(0, listener.log.waitFor(0, Is(TransportEvent::kOpened)));
}

// ============================================================ transport

TEST(SimpleBroadcastState, RefusesBadArgumentsAndStates) {
    TransportRecorder listener;  // outlives the transport's thread
    SimpleBroadcast t;
    // 64 characters, while the text of an IPv4 address takes at most 15.
    std::string longGroup(64, '1');
    EXPECT_EQ(VXP::eErrorCodeInvalid, t.open(nullptr, kTransportPort));
    EXPECT_EQ(VXP::eErrorCodeInvalid, t.open("", kTransportPort));
    EXPECT_EQ(VXP::eErrorCodeInvalid, t.open(kGroup, 0));
    EXPECT_EQ(VXP::eErrorCodeInvalid, t.open(longGroup.c_str(), kTransportPort));
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, t.start(&listener)) << "not open";

    ASSERT_EQ(0, t.open(kGroup, kTransportPort));
    EXPECT_EQ(VXP::eErrorCodeBusy, t.open(kGroup, kTransportPort));
    EXPECT_STREQ(kGroup, t.ip());
    EXPECT_EQ(kTransportPort, t.port());
    EXPECT_EQ(VXP::eErrorCodeInvalid, t.start(nullptr));

    // No interface has been handed over yet, so no name can be found. An empty name stands for the
    // group socket, which gives a different code because it is not open before start.
    EXPECT_EQ(VXP::eErrorCodeNotExist, t.broadcast("va", "x", 1));
    EXPECT_EQ(VXP::eErrorCodeNotExist, t.multicast("va", "x", 1));
    EXPECT_EQ(VXP::eErrorCodeNotExist, t.sendTo("va", "x", 1, kPeerIp, 9));
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, t.sendTo("", "x", 1, kPeerIp, 9)) << "no group socket yet";
    // sendTo takes a length of 0 as success even without a socket, whereas multicast refuses it
    // below.
    EXPECT_EQ(0, t.sendTo("", "x", 0, kPeerIp, 9)) << "nothing to send";
    EXPECT_EQ(VXP::eErrorCodeInvalid, t.broadcast(nullptr, "x", 1));
    EXPECT_EQ(VXP::eErrorCodeInvalid, t.multicast("va", nullptr, 1));
    EXPECT_EQ(VXP::eErrorCodeInvalid, t.multicast("va", "x", 0));

    // Any non-null value will do: the calls must be refused for their group, port or missing
    // result pointer.
    void* socket = &t;
    EXPECT_EQ(VXP::eErrorCodeInvalid, t.openMulticastSocket(nullptr, kTransportPort, "1.2.3", &socket));
    EXPECT_EQ(VXP::eErrorCodeInvalid, t.openMulticastSocket(nullptr, 0, kGroup, &socket));
    EXPECT_EQ(VXP::eErrorCodeInvalid, t.openMulticastSocket(nullptr, kTransportPort, kGroup, nullptr));
    t.closeMulticastSocket(nullptr);

    // The result tells whether the set differs from the one before: nothing to nothing is no
    // change, while both filling the set and emptying it are.
    EXPECT_FALSE(t.setNetworkInterfaces(nullptr)) << "an empty set stays unchanged";
    Interfaces one;
    one.add("va", kDeviceIp);
    EXPECT_TRUE(t.setNetworkInterfaces(&one.map));
    EXPECT_TRUE(t.setNetworkInterfaces(nullptr)) << "emptied";

    t.close();
    t.close();
    ASSERT_EQ(0, t.open(kGroup, kTransportPort)) << "open again after close";
}

TEST_F(DiscoveryNetns, TransportFollowsTheInterfaceSet) {
    TransportRecorder listener;  // outlives the transport's thread
    SimpleBroadcast t;
    t.setTiming(FastTransport());
    ASSERT_EQ(0, t.open(kGroup, kTransportPort));

    // Nine names on va's address: the eight lowest are served.
    Interfaces nine;
    for (int i = 0; i < 9; ++i) nine.add("if" + std::to_string(i), kDeviceIp);
    EXPECT_TRUE(t.setNetworkInterfaces(&nine.map));
    ASSERT_EQ(0, t.start(&listener));
    EXPECT_EQ(VXP::eErrorCodeBusy, t.start(&listener));
    ASSERT_LE(0, listener.log.waitFor(0, Is(TransportEvent::kOpened)));
    // A send returns the number of bytes sent, here 1. Names are served in map order, so if7 is
    // the eighth and if8 the ninth.
    EXPECT_EQ(1, t.multicast("if7", "x", 1));
    EXPECT_EQ(VXP::eErrorCodeNotExist, t.multicast("if8", "x", 1));

    // The same list changes nothing once the sockets are open.
    EXPECT_FALSE(t.setNetworkInterfaces(&nine.map));

    // One changed address reopens every socket.
    Interfaces changed;
    for (int i = 0; i < 9; ++i)
        changed.add("if" + std::to_string(i), kDeviceIp, i == 3 ? "10.201.255.255" : kDeviceBroadcast);
    // Taken before the change. Marked afterwards, the reopening could already be in the log and be
    // missed; without a mark, the first opening would satisfy the wait.
    size_t mark = listener.log.size();
    EXPECT_TRUE(t.setNetworkInterfaces(&changed.map));
    ASSERT_LE(0, listener.log.waitFor(mark, Is(TransportEvent::kOpened)));
    EXPECT_FALSE(t.setNetworkInterfaces(&changed.map));

    // An emptied set still opens the group socket, and sends through the
    // interfaces stop.
    mark = listener.log.size();
    EXPECT_TRUE(t.setNetworkInterfaces(nullptr));
    ASSERT_LE(0, listener.log.waitFor(mark, Is(TransportEvent::kOpened)));
    EXPECT_EQ(VXP::eErrorCodeNotExist, t.multicast("if0", "x", 1));
    EXPECT_FALSE(t.setNetworkInterfaces(nullptr));

    // An address that no interface has cannot be bound: every retry reports
    // the bind's code and leaves no interface socket open.
    Interfaces foreign;
    // va alone could be bound. The second interface makes the whole opening fail, and the refused
    // send on va below shows that interfaces are opened together or not at all.
    foreign.add("va", kDeviceIp).add("vz", "10.99.0.1");
    mark = listener.log.size();
    EXPECT_TRUE(t.setNetworkInterfaces(&foreign.map));
    int first = listener.log.waitFor(mark, Is(TransportEvent::kOpenFailed));
    ASSERT_LE(0, first);
    // Searching from first + 1 demands a second, separate failure.
    ASSERT_LE(0, listener.log.waitFor(first + 1, Is(TransportEvent::kOpenFailed))) << "retried";
    EXPECT_EQ(VXP::eErrorCodeFault, listener.log.copy()[first].code);
    EXPECT_EQ(VXP::eErrorCodeNotExist, t.multicast("va", "x", 1));
    Interfaces good;
    good.add("va", kDeviceIp);
    mark = listener.log.size();
    t.setNetworkInterfaces(&good.map);
    ASSERT_LE(0, listener.log.waitFor(mark, Is(TransportEvent::kOpened)));
    EXPECT_EQ(1, t.multicast("va", "x", 1));

    auto start = Clock::now();
    t.stop();
    EXPECT_LT(MillisSince(start), 1000);
    // Read without waiting: the end event must already be logged when stop returns, which shows
    // that the receive thread has finished by then.
    auto events = listener.log.copy();
    EXPECT_EQ(TransportEvent::kBegin, events.front().kind);
    EXPECT_EQ(TransportEvent::kEnd, events.back().kind);
    ASSERT_EQ(0, t.start(&listener)) << "start again after stop";
}

TEST_F(DiscoveryNetns, TransportCarriesDatagramsBothWays) {
    Peer peer;
    openPeer(peer, kTransportPort);
    TransportRecorder listener;  // outlives the transport's thread
    SimpleBroadcast t;
    Interfaces set;
    // Named apart from the device, so that arrivals through the interface's
    // own socket (this name) differ from those through the group socket (va).
    ASSERT_NO_FATAL_FAILURE(StartTransport(t, listener, set, "uplink"));

    struct Case {
        const char* what;
        const char* to;
        const char* arrivesOn;
    } cases[] = {
        {"group", kGroup, "va"},
        {"subnet broadcast", kDeviceBroadcast, "va"},
        {"answer to the interface address", kDeviceIp, "uplink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = std::string("to ") + c.what;
        peer.send(text, c.to, kTransportPort);
        int at = listener.log.waitFor(0, Received(text));
        ASSERT_LE(0, at);
        TransportEvent e = listener.log.copy()[at];
        EXPECT_EQ(c.arrivesOn, e.ifName);
        // if_nametoindex runs on the test thread in namespace a and gives 0 for uplink, so the
        // expected index is 0 in the third case and va's own in the other two.
        EXPECT_EQ(if_nametoindex(c.arrivesOn), e.ifIndex) << "none for a name the system does not know";
        EXPECT_EQ(kPeerIp, e.fromIp);
        EXPECT_TRUE(e.terminated);
    }

    // A datagram longer than the buffer is cut, and still terminated.
    std::string big(9000, 'b');
    peer.send(big, kGroup, kTransportPort);
    ASSERT_LE(0, listener.log.waitFor(0, Received(std::string(SimpleBroadcast::kMaxDatagram, 'b'))));

    // Sends from the device: broadcast, group, and addressed through the
    // interface's socket or the group socket.
    std::string text = "hello";
    Datagram d;
    EXPECT_EQ(5, t.broadcast("uplink", text.c_str(), 5));
    // The group send below uses the same text. This wait consumes the broadcast copy, so the next
    // one cannot find it again, and the destination address proves which send arrived.
    ASSERT_TRUE(peer.waitFor([](const Datagram& x) { return x.text == "hello"; }, &d));
    EXPECT_EQ(kDeviceBroadcast, d.to);
    EXPECT_EQ(kDeviceIp, d.from);
    EXPECT_EQ(kTransportPort, d.fromPort);
    EXPECT_EQ(5, t.multicast("uplink", text.c_str(), 5));
    ASSERT_TRUE(peer.waitFor([](const Datagram& x) { return x.text == "hello"; }, &d));
    EXPECT_EQ(kGroup, d.to);
    EXPECT_EQ(kDeviceIp, d.from);
    EXPECT_EQ(2, t.sendTo("uplink", "hi", 2, kPeerIp, kTransportPort));
    ASSERT_TRUE(peer.waitFor([](const Datagram& x) { return x.text == "hi"; }, &d));
    EXPECT_EQ(kPeerIp, d.to);
    EXPECT_EQ(kDeviceIp, d.from);
    VXP::Socket::SocketAddr to;
    uint32_t toLength = 0;
    ASSERT_EQ(0, VXP::Socket::InitSocketAddr(to, toLength, kPeerIp, kTransportPort, VXP::Socket::eAddressFamilyIPv4));
    // This form takes an address prepared beforehand in place of text and port. The empty name
    // sends through the group socket.
    EXPECT_EQ(3, t.sendTo("", "hey", 3, &to, toLength));
    ASSERT_TRUE(peer.waitFor([](const Datagram& x) { return x.text == "hey"; }, &d));
    EXPECT_EQ(kPeerIp, d.to);
    EXPECT_EQ(VXP::eErrorCodeNotExist, t.sendTo("nosuch", "hey", 3, &to, toLength));
}

TEST_F(DiscoveryNetns, TransportSurvivesEmptyDatagramsAndSignals) {
    Peer peer;
    openPeer(peer, kTransportPort);
    TransportRecorder listener;  // outlives the transport's thread
    SimpleBroadcast t;
    Interfaces set;
    ASSERT_NO_FATAL_FAILURE(StartTransport(t, listener, set, "va"));

    // Empty datagrams on either kind of socket are reported and reception
    // goes on, on both kinds.
    for (const char* to : {kGroup, kDeviceIp}) {
        SCOPED_TRACE(to);
        size_t mark = listener.log.size();
        peer.send("", to, kTransportPort);
        int error = listener.log.waitFor(mark, Is(TransportEvent::kError));
        ASSERT_LE(0, error);
        EXPECT_EQ(VXP::eErrorCodeEof, listener.log.copy()[error].code);
        // Both kinds of socket are tried after each empty datagram, since an error on one must not
        // end reception on the other. The text names both addresses, so none of the four
        // combinations can be mistaken for another.
        for (const char* again : {kGroup, kDeviceIp}) {
            std::string text = std::string("after empty to ") + to + " via " + again;
            peer.send(text, again, kTransportPort);
            ASSERT_LE(0, listener.log.waitFor(mark, Received(text)));
        }
    }

    // A signal that interrupts the wait is no failure.
    struct sigaction quiet {};
    struct sigaction previous {};
    // A handler that does nothing, rather than ignoring the signal: an ignored signal would not
    // interrupt the wait at all.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &quiet, &previous));
    size_t mark = listener.log.size();
    for (int i = 0; i < 3; ++i) {
        pthread_kill(listener.thread, SIGUSR1);
        // Signals of one number that are still pending merge into one, so the pause lets each be
        // delivered and find the thread waiting again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    peer.send("after signals", kGroup, kTransportPort);
    ASSERT_LE(0, listener.log.waitFor(mark, Received("after signals")));
    sigaction(SIGUSR1, &previous, nullptr);
    for (auto& e : listener.log.copy()) {
        // An end event would mean that the receive thread had given up at some point during the
        // test.
        EXPECT_NE(TransportEvent::kEnd, e.kind);
    }
}

#if !defined(__SANITIZE_THREAD__)
TEST_F(DiscoveryNetns, TransportEndsOnAFailingGroupSocketAndStartsAgain) {
    Peer peer;
    openPeer(peer, kTransportPort);
    TransportRecorder listener;  // outlives the transport's thread
    SimpleBroadcast t;
    Interfaces set;
    ASSERT_NO_FATAL_FAILURE(StartTransport(t, listener, set, "va"));

    int group = FindWildcardSocket(kTransportPort, {peer.fd()});
    ASSERT_LE(0, group);
    ASSERT_TRUE(BreakSocket(group));
    int error = listener.log.waitFor(0, Is(TransportEvent::kError));
    ASSERT_LE(0, error);
    EXPECT_EQ(VXP::eErrorCodeFault, listener.log.copy()[error].code);
    // The failure is reported first and the thread ends after it, so the search for the end starts
    // at the error's index.
    ASSERT_LE(0, listener.log.waitFor(error, Is(TransportEvent::kEnd)));

    // After stop and start every socket is opened anew.
    t.stop();
    size_t mark = listener.log.size();
    ASSERT_EQ(0, t.start(&listener));
    ASSERT_LE(0, listener.log.waitFor(mark, Is(TransportEvent::kOpened)));
    peer.send("again", kGroup, kTransportPort);
    ASSERT_LE(0, listener.log.waitFor(mark, Received("again")));
}
#endif

// ============================================================ discovery

TEST(DeviceFinderBroadcastOpen, RefusesBadArgumentsAndMissingIdentity) {
    CentralStore store;
    ASSERT_EQ(0, store.start());
    FinderRecorder listener;
    {
        // Has its own scope, so it is gone before the identity is set and the second finder starts
        // afresh.
        DeviceFinderBroadcast finder(&store);
        EXPECT_EQ(VXP::eErrorCodeNotExist, finder.open(&listener, 1900, 0, true)) << "no APP_NAME yet";
    }
    SetIdentity(store);
    DeviceFinderBroadcast finder(&store);
    EXPECT_EQ(VXP::eErrorCodeInvalid, finder.open(nullptr, 1900, 0, false));
    EXPECT_EQ(VXP::eErrorCodeInvalid, finder.open(&listener, 0, 0, false));
    // The last argument is false, so discovery opens without starting to search. That lets this
    // test run without the namespaces.
    ASSERT_EQ(0, finder.open(&listener, 1900, 0, false));
    EXPECT_EQ(VXP::eErrorCodeBusy, finder.open(&listener, 1900, 0, false));
    finder.close();
    ASSERT_EQ(0, finder.open(&listener, 1900, 0, false)) << "open again after close";
    // Starts with three blank entries to show that getDeviceList replaces what the list held
    // instead of appending to it.
    std::vector<_VXPDevice> list(3);
    EXPECT_EQ(0, finder.getDeviceList(list));
    EXPECT_TRUE(list.empty());
    finder.close();
    store.stop();
}

TEST_F(DiscoveryNetns, SearchesByBroadcastAndMulticast) {
    struct Case {
        const char* what;
        bool broadcastOnly;
        bool multicastOnly;
        bool broadcast;
        bool multicast;
    } cases[] = {
        {"neither option", false, false, true, true},
        {"broadcast only", true, false, true, false},
        {"multicast only", false, true, false, true},
        {"both options", true, true, true, true},
    };
    const std::string expected = ExpectedSearch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case and declared before the rig, so the rig closes first and the
        // next case's socket starts with an empty queue. Searches of one case cannot be counted in
        // the next.
        Peer peer;
        openPeer(peer, kDiscoveryPort);
        Rig rig;
        SetIdentity(rig.store);
        ASSERT_EQ(0, rig.store.set(VXP::kDeviceDiscoveryBroadcastOnly, c.broadcastOnly, true));
        ASSERT_EQ(0, rig.store.set(VXP::kDeviceDiscoveryMulticastOnly, c.multicastOnly, true));
        ASSERT_EQ(0, rig.finder.open(&rig.events, kDiscoveryPort, 0, true));

        // Two rounds of the kinds expected; a kind not expected would have
        // come within the first.
        int broadcasts = 0;
        int multicasts = 0;
        // Only the expected kinds are counted towards the end. With broadcast only, the loop ends
        // after two broadcasts, and a group search in between fails its check below.
        while ((c.broadcast && broadcasts < 2) || (c.multicast && multicasts < 2)) {
            Datagram d;
            ASSERT_TRUE(peer.waitFor(IsSearch, &d)) << broadcasts << " " << multicasts;
            EXPECT_EQ(expected, d.text);
            EXPECT_EQ(kDeviceIp, d.from);
            EXPECT_EQ(kDiscoveryPort, d.fromPort);
            if (d.to == kDeviceBroadcast) {
                ++broadcasts;
                EXPECT_TRUE(c.broadcast);
            } else {
                EXPECT_EQ(kGroup, d.to);
                ++multicasts;
                EXPECT_TRUE(c.multicast);
            }
        }
    }
}

TEST_F(DiscoveryNetns, AnswersAndAnnouncementsDriveTheTable) {
    Peer peer;
    openPeer(peer, kDiscoveryPort);
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(StartSearching(rig, peer));
    auto& log = rig.events.log;

    Rx rx1;
    peer.send(Announcement(rx1), kDeviceIp, kDiscoveryPort);
    ASSERT_EQ(0, log.waitFor(0, [](const FinderEvent&) { return true; }));
    FinderEvent added = log.copy()[0];
    EXPECT_EQ('A', added.kind);
    EXPECT_EQ("rx-1", added.device.uuid);
    EXPECT_EQ("rx-1", added.device.name);
    EXPECT_EQ(-1, added.device.instance);
    EXPECT_EQ(kPeerIp, added.device.ip);
    EXPECT_EQ(42302, added.device.port);
    EXPECT_EQ(1400, added.device.mss);
    EXPECT_EQ(7, added.device.ss);
    // Every text field of an added device, with its source in Announcement: for example vxpVersion
    // and protVer both hold the 2.11 of the SERVER line, and the three if fields come from the IF
    // line.
    const std::map<std::string, std::string> full = {
        {"appVer", "3.2.1"},         {"vendor", "Quorvalen"}, {"protVer", "2.11"},
        {"mac", "02:AB:CD:00:00:02"}, {"model", "VX-100"},     {"vxpName", "Vexaro"},
        {"vxpVersion", "2.11"},      {"ifName", "va"},        {"ifMAC", "02:AB:CD:00:00:01"},
        {"ifIP", kDeviceIp},         {"wifiNetworkMode", "2"}, {"wifiSSID", "Room 4"},
        {"osdIP", "10.201.0.9"},
    };
    EXPECT_EQ(full, added.device.txt);

    // None of these changes the table: the same answer, another searcher's
    // request, broken or foreign texts, a change of the application version
    // only, and a leaving receiver that is not known. The next receiver's
    // answer, on the same socket, shows that all of them were handled.
    Rx newVersion = rx1;
    newVersion.appVer = "9.9.9";
    // Keeps the uuid of rx-1 and differs only in mac. Its max-age of 0 would remove a known
    // receiver, so this shows that the uuid alone does not identify one.
    Rx stranger;
    stranger.mac = "02:AB:CD:00:00:09";
    stranger.maxAge = 0;
    Rx rx2;
    rx2.uuid = "rx-2";
    rx2.mac = "02:AB:CD:00:00:03";
    for (const std::string& text : {
             Announcement(rx1),
             std::string("M-SEARCH * HTTP/1.1\r\nST: urn:Quorvalen:service:Vexaro:2.0\r\n\r\n"),
             std::string("HTTP/1.1 404 Gone\r\n\r\n"),
             std::string("HTTP/1.0 200 OK\r\n\r\n"),
             std::string("HTTP/1.1 200 OK\r\nST: no line end"),
             Announcement(newVersion),
             Announcement(stranger),
             Announcement(rx2),
         }) {
        peer.send(text, kDeviceIp, kDiscoveryPort);
    }
    // Any table change caused by the texts before rx-2 would take index 1 and fail the checks
    // below.
    ASSERT_EQ(1, log.waitFor(1, [](const FinderEvent&) { return true; }));
    EXPECT_EQ('A', log.copy()[1].kind);
    EXPECT_EQ("rx-2", log.copy()[1].device.uuid);

    std::vector<_VXPDevice> list;
    ASSERT_EQ(0, rig.finder.getDeviceList(list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("rx-1", list[0].uuid);
    EXPECT_EQ("rx-2", list[1].uuid);
    EXPECT_EQ(list[0].uuid, list[0].name);
    EXPECT_EQ(-1, list[0].instance);
    EXPECT_EQ("3.2.1", list[0].txt["appVer"]) << "the version of a known receiver never changes";
    EXPECT_EQ("2.11", list[0].txt["vxpVersion"]);
    EXPECT_EQ((std::set<std::string>{"appVer", "mac", "model", "vendor", "vxpName", "vxpVersion"}), Keys(list[0]));

    // A changed field updates; a max-age of 0, or none at all, removes.
    Rx moved = rx1;
    moved.ssid = "Room 5";
    Rx leaving = rx1;
    leaving.maxAge = 0;
    Rx noCache = rx2;
    noCache.maxAge = -1;
    struct Step {
        const char* what;
        Rx rx;
        char kind;
        const char* uuid;
    } steps[] = {
        {"another SSID", moved, 'U', "rx-1"},
        {"max-age 0", leaving, 'R', "rx-1"},
        {"no CACHE-CONTROL", noCache, 'R', "rx-2"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        size_t mark = log.size();
        peer.send(Announcement(s.rx), kDeviceIp, kDiscoveryPort);
        int at = log.waitFor(mark, [](const FinderEvent&) { return true; });
        ASSERT_EQ(static_cast<int>(mark), at);
        FinderEvent e = log.copy()[at];
        EXPECT_EQ(s.kind, e.kind);
        EXPECT_EQ(s.uuid, e.device.uuid);
        EXPECT_EQ(full.size(), e.device.txt.size()) << "full set";
        EXPECT_EQ(s.rx.ssid, e.device.txt["wifiSSID"]);
    }

    // An announcement to the group reaches discovery through the group socket.
    Rx announced;
    announced.uuid = "rx-3";
    announced.mac = "02:AB:CD:00:00:04";
    announced.notify = true;
    size_t mark = log.size();
    peer.send(Announcement(announced), kGroup, kDiscoveryPort);
    int at = log.waitFor(mark, [](const FinderEvent&) { return true; });
    ASSERT_LE(0, at);
    EXPECT_EQ('A', log.copy()[at].kind);
    EXPECT_EQ("rx-3", log.copy()[at].device.uuid);
    // The announcement must be reported once only, not once for each socket.
    EXPECT_EQ(mark + 1, log.size());
}

TEST_F(DiscoveryNetns, SilenceBringsASearchAndThenExpiry) {
    Peer peer;
    openPeer(peer, kDiscoveryPort);
    Rig rig;  // search after 400 ms of silence; a max-age second lasts 100 ms
    ASSERT_NO_FATAL_FAILURE(StartSearching(rig, peer));

    Rx rx;
    // Three search intervals long, so the search after about 400 ms of silence comes well before
    // the removal.
    rx.maxAge = 12;  // 1200 ms here
    peer.send(Announcement(rx), kDeviceIp, kDiscoveryPort);
    auto sent = Clock::now();
    auto& log = rig.events.log;
    ASSERT_EQ(0, log.waitFor(0, [](const FinderEvent& e) { return e.kind == 'A'; }));

    // Drops the searches sent before the answer, so the next one must come from the silence that
    // follows it.
    peer.drain();
    ASSERT_TRUE(peer.waitFor(IsSearch, nullptr)) << "searched again while the receiver is silent";
    EXPECT_EQ(1u, log.size()) << "the search came before the expiry";

    ASSERT_EQ(1, log.waitFor(1, [](const FinderEvent&) { return true; }));
    // The clock was read just after the send, so discovery may have received the answer slightly
    // earlier. The 60 ms allow for that and for rounding.
    EXPECT_GE(MillisSince(sent), 1200 - 60) << "removed only once its max-age has passed";
    FinderEvent removed = log.copy()[1];
    EXPECT_EQ('R', removed.kind);
    EXPECT_EQ("rx-1", removed.device.uuid);
    EXPECT_EQ(kShortSet, Keys(removed.device));
    EXPECT_EQ(1400, removed.device.mss);

    std::vector<_VXPDevice> list;
    rig.finder.getDeviceList(list);
    EXPECT_TRUE(list.empty());
}

TEST_F(DiscoveryNetns, EmptyDatagramsDoNotStopDiscovery) {
    Peer peer;
    openPeer(peer, kDiscoveryPort);
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(StartSearching(rig, peer));

    peer.send("", kGroup, kDiscoveryPort);
    peer.send("", kDeviceIp, kDiscoveryPort);
    Rx byGroup;
    byGroup.notify = true;
    Rx byAnswer;
    byAnswer.uuid = "rx-2";
    byAnswer.mac = "02:AB:CD:00:00:03";
    peer.send(Announcement(byGroup), kGroup, kDiscoveryPort);
    peer.send(Announcement(byAnswer), kDeviceIp, kDiscoveryPort);
    auto& log = rig.events.log;
    // The two announcements arrive on different sockets and may be handled in either order, so
    // each is looked for by its uuid from the start of the log.
    for (const char* uuid : {"rx-1", "rx-2"}) {
        SCOPED_TRACE(uuid);
        std::string id = uuid;
        EXPECT_LE(0, log.waitFor(0, [&](const FinderEvent& e) { return e.kind == 'A' && e.device.uuid == id; }));
    }
}

// A transport error (an empty datagram) makes the interface watcher scan at
// every tick; a datagram that arrives after it shows the transport works, and
// the watcher goes back to its period. A change of va's hardware address
// shows each scan: it is handed over and searched on at once.
TEST_F(DiscoveryNetns, WatcherScansEveryTickOnlyUntilTheTransportWorksAgain) {
    Peer peer;
    openPeer(peer, kDiscoveryPort);
    DeviceFinderBroadcast::Timing timing = FastTiming();
    timing.searchIntervalMs = 60000;         // searches come only from scans
    timing.fastScanTicks = 1;                // one scan at the start,
    timing.steadyScanPeriodTicks = 100000;   // then none of the watcher's own
    Rig rig(timing);
    ASSERT_NO_FATAL_FAILURE(StartSearching(rig, peer));
    // Ends once no search has come for 300 ms, six ticks, so that the searches of the start cannot
    // be mistaken for those caused below.
    while (peer.waitFor(IsSearch, nullptr, 300)) {
    }
    // Matches the complete IF line. A search still sent with the old hardware address therefore
    // does not count as proof of a scan.
    const auto searchesFrom = [](const char* mac) {
        const std::string line = std::string("\r\nIF: va:") + mac + ":10.201.0.1\r\n";
        return [line](const Datagram& d) { return IsSearch(d) && d.text.find(line) != std::string::npos; };
    };
    std::string output;

    peer.send("", kGroup, kDiscoveryPort);
    ASSERT_EQ(0, ipA({"link", "set", "va", "address", "02:ab:cd:00:00:07"}, &output)) << output;
    ASSERT_TRUE(peer.waitFor(searchesFrom("02:AB:CD:00:00:07"), nullptr)) << "no scan after the error";

    Rx rx;
    rx.notify = true;
    // Has to be handled before the second change of address. The added receiver shows that it was,
    // so the watcher has had its sign that the transport works.
    peer.send(Announcement(rx), kGroup, kDiscoveryPort);
    ASSERT_EQ(0, rig.events.log.waitFor(0, [](const FinderEvent& e) { return e.kind == 'A'; }));
    ASSERT_EQ(0, ipA({"link", "set", "va", "address", "02:ab:cd:00:00:08"}, &output)) << output;
    // Twenty ticks: a watcher still scanning at every tick has seen it long before.
    EXPECT_FALSE(peer.waitFor(searchesFrom("02:AB:CD:00:00:08"), nullptr, 20 * 50))
        << "still scanning at every tick after the transport worked again";
    // A notification's rescan sees it, so the change was there to be seen.
    ASSERT_EQ(0, rig.notify(CentralStore::kNotificationNameDeviceDiscoveryStart));
    EXPECT_TRUE(peer.waitFor(searchesFrom("02:AB:CD:00:00:08"), nullptr));
}

#if !defined(__SANITIZE_THREAD__)
TEST_F(DiscoveryNetns, ABrokenTransportIsRestarted) {
    Peer peer;
    openPeer(peer, kDiscoveryPort);
    DeviceFinderBroadcast::Timing timing = FastTiming();
    timing.searchIntervalMs = 60000;  // no periodic search during the test
    Rig rig(timing);
    ASSERT_NO_FATAL_FAILURE(StartSearching(rig, peer));
    // The searches of the start are over once the watcher has had its first ticks.
    while (peer.waitFor(IsSearch, nullptr, 300)) {
    }

    int group = FindWildcardSocket(kDiscoveryPort, {peer.fd()});
    ASSERT_LE(0, group);
    ASSERT_TRUE(BreakSocket(group));
    Datagram d;
    // With a search interval of 60 s, only the restart can explain a search here.
    ASSERT_TRUE(peer.waitFor(IsSearch, &d)) << "the reopened sockets bring a search";

    Rx rx;
    rx.notify = true;
    // Sent to the group because that is the socket that was broken; an answer to the device's
    // address would arrive through another one.
    peer.send(Announcement(rx), kGroup, kDiscoveryPort);
    EXPECT_LE(0, rig.events.log.waitFor(0, [](const FinderEvent& e) { return e.kind == 'A'; }));
}
#endif

TEST_F(DiscoveryNetns, LosingTheLinkRemovesEveryReceiver) {
    Peer peer;
    openPeer(peer, kDiscoveryPort);
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(StartSearching(rig, peer));
    Rx rx1;
    Rx rx2;
    rx2.uuid = "rx-2";
    rx2.mac = "02:AB:CD:00:00:03";
    peer.send(Announcement(rx1), kDeviceIp, kDiscoveryPort);
    peer.send(Announcement(rx2), kDeviceIp, kDiscoveryPort);
    auto& log = rig.events.log;
    // Index 1 is the second addition, so both receivers are known before the link goes down.
    ASSERT_EQ(1, log.waitFor(1, [](const FinderEvent&) { return true; }));

    std::string output;
    ASSERT_EQ(0, ipA({"link", "set", "va", "down"}, &output)) << output;
    ASSERT_LE(0, log.waitFor(2, [](const FinderEvent& e) { return e.kind == 'R'; }));
    ASSERT_EQ(3, log.waitFor(3, [](const FinderEvent& e) { return e.kind == 'R'; }));
    std::set<std::string> gone;
    // The two removals may come in either order, so their uuids are collected in a set and
    // compared as a whole.
    for (size_t i = 2; i < 4; ++i) {
        FinderEvent e = log.copy()[i];
        gone.insert(e.device.uuid);
        EXPECT_EQ(kShortSet, Keys(e.device));
    }
    EXPECT_EQ((std::set<std::string>{"rx-1", "rx-2"}), gone);

    // Back up, the interface is handed over again and searched on at once.
    peer.drain();
    ASSERT_EQ(0, ipA({"link", "set", "va", "up"}, &output)) << output;
    // The group's route went away with the link and is needed again for searches sent to the
    // group.
    ASSERT_EQ(0, ipA({"route", "replace", "224.0.0.0/4", "dev", "va"}, &output)) << output;
    ASSERT_TRUE(peer.waitFor(IsSearch, nullptr));
    size_t mark = log.size();
    peer.send(Announcement(rx1), kDeviceIp, kDiscoveryPort);
    EXPECT_LE(0, log.waitFor(mark, [](const FinderEvent& e) { return e.kind == 'A'; }));
}

TEST_F(DiscoveryNetns, AnInterfaceThatVanishedWhileStoppedIsForgotten) {
    std::string output;
    ASSERT_EQ(0, ipA({"addr", "add", "10.202.0.1/24", "brd", "+", "dev", "xa"}, &output)) << output;
    ASSERT_EQ(0, ipA({"link", "set", "xa", "up"}, &output)) << output;
    ASSERT_EQ(0, ipA({"link", "set", "xb", "up"}, &output)) << output;
    Peer peer;
    openPeer(peer, kDiscoveryPort);
    DeviceFinderBroadcast::Timing timing = FastTiming();
    timing.searchIntervalMs = 60000;
    Rig rig(timing);
    ASSERT_NO_FATAL_FAILURE(StartSearching(rig, peer));
    ASSERT_EQ(0, rig.notify(CentralStore::kNotificationNameDeviceDiscoveryStop));

    // xa's address can no longer be bound. Had discovery kept xa in its
    // table, every reopening would fail and no search would go out.
    ASSERT_EQ(0, ipA({"addr", "del", "10.202.0.1/24", "dev", "xa"}, &output)) << output;
    // Searches sent before the stop may still be queued and would pass for one sent after the new
    // start.
    peer.drain();
    ASSERT_EQ(0, rig.notify(CentralStore::kNotificationNameDeviceDiscoveryStart));
    EXPECT_TRUE(peer.waitFor(IsSearch, nullptr));
}

TEST_F(DiscoveryNetns, NotificationsDriveTheRunningState) {
    Peer peer;
    openPeer(peer, kDiscoveryPort);
    DeviceFinderBroadcast::Timing timing = FastTiming();
    timing.searchIntervalMs = 60000;  // searches come only from the steps below
    Rig rig(timing);
    SetIdentity(rig.store);
    // Opened without searching, so the first search must come from the start notification.
    ASSERT_EQ(0, rig.finder.open(&rig.events, kDiscoveryPort, 0, false));
    auto& log = rig.events.log;
    Rx rx;

    ASSERT_EQ(0, rig.notify(CentralStore::kNotificationNameDeviceDiscoveryStart));
    ASSERT_TRUE(peer.waitFor(IsSearch, nullptr));
    while (peer.waitFor(IsSearch, nullptr, 300)) {
    }
    ASSERT_EQ(0, rig.notify(CentralStore::kNotificationNameDeviceDiscoveryRefresh));
    ASSERT_TRUE(peer.waitFor(IsSearch, nullptr)) << "refresh searches at once";
    peer.send(Announcement(rx), kDeviceIp, kDiscoveryPort);
    ASSERT_EQ(0, log.waitFor(0, [](const FinderEvent&) { return true; }));

    // Stop removes every receiver before the notification is answered.
    ASSERT_EQ(0, rig.notify(CentralStore::kNotificationNameDeviceDiscoveryStop));
    // Not a wait but a plain check: the removal must be in the log by the time notify returns.
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ('R', log.copy()[1].kind);
    EXPECT_EQ(kShortSet, Keys(log.copy()[1].device));

    // Started again, it finds its interface anew and searches on it; so does
    // a restart, which removes what it knew first.
    for (const char* name :
         {CentralStore::kNotificationNameDeviceDiscoveryStart, CentralStore::kNotificationNameDeviceDiscoveryRestart}) {
        SCOPED_TRACE(name);
        while (peer.waitFor(IsSearch, nullptr, 100)) {
        }
        size_t mark = log.size();
        ASSERT_EQ(0, rig.notify(name));
        ASSERT_TRUE(peer.waitFor(IsSearch, nullptr));
        peer.send(Announcement(rx), kDeviceIp, kDiscoveryPort);
        // Looks for an addition in particular, because a restart logs the removal first. The mark
        // keeps the additions of earlier rounds out.
        int at = log.waitFor(mark, [](const FinderEvent& e) { return e.kind == 'A'; });
        ASSERT_LE(0, at);
    }
    auto events = log.copy();
    // The whole story is A, R, A, R, A: added, removed by the stop, added after the start, removed
    // by the restart and added again. The exact count also rules out updates and doubled reports.
    ASSERT_EQ(5u, events.size());
    EXPECT_EQ('R', events[3].kind) << "the restart removed the receiver first";
}

}  // namespace
