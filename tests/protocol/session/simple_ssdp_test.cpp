/*
 * Checks SimpleSSDP as announcer and as searcher, partly by calling its formatters and
 * handlePacket directly and partly with real UDP multicast. Peer plays the remote end of an
 * exchange, while Recorder stores listener callbacks under a mutex so that a test can wait for
 * them. The announcer fixture opens an object but leaves it unstarted and drives it call by call;
 * the searcher fixture starts one and feeds it datagrams. The last two tests let two started
 * objects talk to each other with shortened protocol seconds. An object must be open before it can
 * start, and must be stopped or closed before its Recorder is destroyed.
 */
#include "protocol/session/simple_ssdp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/session/discovery_messages.h"

namespace {

using VXP::SimpleSSDP;
using VXP::Socket;

// Everything runs on the loopback interface: the group is joined there and
// multicast leaves through it.
const char* const kLoopback = "127.0.0.1";
// The standard SSDP multicast address. The tests replace the standard port 1900 with a free one,
// so other SSDP traffic on the machine does not mix in.
const char* const kGroup = "239.255.255.250";
const char* const kSt = "urn:Acme:service:Demo:1";
// The expected texts below spell out the values of kSt, kUsn and kAgent literally, so a change to
// one of these constants needs the same change there.
const char* const kUsn = "uuid:abc-1::urn:Acme:service:Demo:1";
const char* const kAgent = "Linux/5.10 UPnP/1.1 Kivo/1.0";

// Upper bound for a test to see something happen; never a protocol time.
constexpr int kEventWaitMs = 3000;

// Binding to port 0 lets the system pick an unused port, whose number is then read back. Nothing
// reserves that number afterwards; the caller has to open its own socket on it. The result is 0 if
// no port could be found out.
uint16_t FreeUdpPort() {
    Socket probe;
    EXPECT_EQ(0, probe.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram));
    EXPECT_EQ(0, probe.bind(kLoopback, 0));
    uint16_t port = probe.port();
    char ip[64];
    // port() may still give the requested 0 instead of the port that was assigned, so the socket
    // itself is asked as well.
    if (port == 0) probe.getLocalIpAndPort(ip, port);
    return port;
}

// A plain socket of the test: the asker of an M-SEARCH, or a member of the group.
struct Peer {
    Socket socket;
    Socket::SocketAddr address;
    uint32_t addressLength = 0;

    Peer() {
        EXPECT_EQ(0, socket.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram));
        // Has to come before bind to take effect: a group member shares its port with the
        // SimpleSSDP object under test.
        EXPECT_EQ(0, socket.setReuseAddrFlag(true));
    }
    // Keeps the address the system assigned, so that a test can pass it on as the source of a
    // datagram or as the target of an answer. For a Peer that only joins the group, addressLength
    // stays 0.
    void bindUnicast() {
        EXPECT_EQ(0, socket.bind(kLoopback, 0));
        char ip[64];
        uint16_t port = 0;
        EXPECT_EQ(0, socket.getLocalIpAndPort(ip, port));
        EXPECT_EQ(0, Socket::InitSocketAddr(address, addressLength, kLoopback, port, Socket::eAddressFamilyIPv4));
    }
    // Must run before the packet of interest is sent, because multicast datagrams are not kept for
    // sockets that join later.
    void joinGroup(uint16_t port) {
        EXPECT_EQ(0, socket.bind(kGroup, port));
        EXPECT_EQ(0, socket.addMembership(kGroup, kLoopback));
    }
    // "" when nothing arrives within waitMs.
    std::string receive(int waitMs) {
        // With waitMs 0 this is a plain poll that sees only what is already queued.
        if (socket.isReadyToRead(waitMs) != 0) return std::string();
        char buffer[4096];
        Socket::SocketAddr from;
        uint32_t fromLength = sizeof(from);
        int n = socket.recvFrom(buffer, sizeof(buffer), from, fromLength);
        // The length comes from recvFrom, as a datagram carries no terminating zero. An error and
        // an empty datagram both end up as "".
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
};

// A copy of the device fields taken during the callback, so a test can look at them after the
// table entry has changed or gone.
struct Event {
    char kind;  // 'A'dded, 'U'pdated, 'R'emoved
    std::string usn;
    std::string server;
    std::string host;
    uint32_t port;
    uint32_t maxAge;
};

// The callbacks may come from the test's own thread, when it calls handlePacket, or from another
// one while the test blocks in waitFor. The mutex therefore guards each access to events_.
class Recorder : public SimpleSSDP::Listener {
public:
    void onSimpleSSDPDeviceAdded(SimpleSSDP*, SimpleSSDP::_Device* d) override { record('A', d); }
    void onSimpleSSDPDeviceUpdated(SimpleSSDP*, SimpleSSDP::_Device* d) override { record('U', d); }
    void onSimpleSSDPDeviceRemoved(SimpleSSDP*, SimpleSSDP::_Device* d) override { record('R', d); }

    // Returns a copy, so the caller can walk through it without the lock while further events
    // arrive.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    int count(char kind) {
        std::lock_guard<std::mutex> guard(mutex_);
        int n = 0;
        for (const auto& e : events_) n += e.kind == kind;
        return n;
    }
    // Counts over the whole history and not from the moment of the call: an event recorded earlier
    // satisfies the wait at once. Returns false if the count is not reached within kEventWaitMs.
    bool waitFor(char kind, int atLeast) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate runs with mutex_ already held. Calling count() here would lock the same
        // non-recursive mutex a second time, so the loop is written out.
        return changed_.wait_for(lock, std::chrono::milliseconds(kEventWaitMs), [&] {
            int n = 0;
            for (const auto& e : events_) n += e.kind == kind;
            return n >= atLeast;
        });
    }

private:
    void record(char kind, SimpleSSDP::_Device* d) {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back({kind, d->usn, d->server, d->host, d->port, d->maxAge});
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// secondMs is how many real milliseconds one protocol second lasts: with 10, a max-age of 40 runs
// out after 400 ms.
SimpleSSDP::Timing FastTiming(uint32_t secondMs) {
    SimpleSSDP::Timing t;
    t.secondMs = secondMs;
    t.waitMs = 20;
    return t;
}

// An SSDP object on the loopback interface.
struct Loopback : SimpleSSDP {
    // Chooses the interface first, then hands back the result of open unchecked, since some tests
    // expect a refusal.
    int openOn(const char* st, const char* usn, uint16_t port) {
        EXPECT_EQ(0, setInterfaceAddress(kLoopback));
        return open(st, usn, kGroup, port);
    }
};

// Ends each line with CR LF and adds the empty line that closes a header block: {"A", "B"} becomes
// "A\r\nB\r\n\r\n".
std::string Text(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out + "\r\n";
}

// Provides an open announcer with location, agent and two extra headers. start() is not called on
// it, so the tests trigger each packet themselves.
class SimpleSSDPAnnouncer : public ::testing::Test {
protected:
    void SetUp() override {
        port = FreeUdpPort();
        ASSERT_NE(0, port);
        ASSERT_EQ(0, ssdp.openOn(kSt, kUsn, port));
        ssdp.setLocation("10.0.0.7", 8080);
        ssdp.setUserAgent(kAgent);
        // Set in the reverse of the expected order: the texts below list X-A before X-B, so the
        // output follows the names and not the order of the calls.
        ssdp.setHeader("X-B", "2");
        ssdp.setHeader("X-A", "1");
        // Above the minimum of 40 that setTTL enforces, so it appears unchanged as max-age=90.
        ssdp.setTTL(90);
        // Built at run time because the port differs from run to run.
        host = std::string("HOST: ") + kGroup + ":" + std::to_string(port);
    }
    // Here the extra headers stand before USER-AGENT, whereas the three other messages put them
    // after SERVER.
    std::string expectedSearch() {
        return Text({"M-SEARCH * HTTP/1.1", host, "MAN: \"ssdp:discover\"", "MX: 1", "ST: urn:Acme:service:Demo:1",
                     "X-A: 1", "X-B: 2", "USER-AGENT: Linux/5.10 UPnP/1.1 Kivo/1.0"});
    }
    std::string expectedResponse() {
        return Text({"HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=90", "ST: urn:Acme:service:Demo:1",
                     "LOCATION: 10.0.0.7:8080", "USN: uuid:abc-1::urn:Acme:service:Demo:1", "EXT:",
                     "SERVER: Linux/5.10 UPnP/1.1 Kivo/1.0", "X-A: 1", "X-B: 2"});
    }
    std::string expectedAlive() {
        return Text({"NOTIFY * HTTP/1.1", host, "CACHE-CONTROL: max-age=90", "NT: urn:Acme:service:Demo:1",
                     "NTS: ssdp:alive", "LOCATION: 10.0.0.7:8080", "USN: uuid:abc-1::urn:Acme:service:Demo:1",
                     "SERVER: Linux/5.10 UPnP/1.1 Kivo/1.0", "X-A: 1", "X-B: 2"});
    }
    // A byebye carries neither CACHE-CONTROL nor LOCATION, yet formatting it still requires a
    // location to be set, as SettersAndRequirements shows.
    std::string expectedByeBye() {
        return Text({"NOTIFY * HTTP/1.1", host, "NT: urn:Acme:service:Demo:1", "NTS: ssdp:byebye",
                     "USN: uuid:abc-1::urn:Acme:service:Demo:1", "SERVER: Linux/5.10 UPnP/1.1 Kivo/1.0", "X-A: 1",
                     "X-B: 2"});
    }
    // Takes the formatter as a member pointer, so one helper serves all four. A negative result
    // becomes text such as "error -998", which then shows up in the failed comparison.
    static std::string Format(int (SimpleSSDP::*format)(char*, int), SimpleSSDP& s) {
        char out[SimpleSSDP::kMessageBufferSize];
        int n = (s.*format)(out, sizeof(out));
        return n < 0 ? "error " + std::to_string(n) : std::string(out, static_cast<size_t>(n));
    }

    Loopback ssdp;
    uint16_t port = 0;
    std::string host;
};

// Compares whole messages byte for byte, so header order, spacing and line ends are all part of
// what is fixed here.
TEST_F(SimpleSSDPAnnouncer, GoldenTexts) {
    EXPECT_EQ(expectedSearch(), Format(&SimpleSSDP::formatMsearch, ssdp));
    EXPECT_EQ(expectedResponse(), Format(&SimpleSSDP::formatMsearchResponse, ssdp));
    EXPECT_EQ(expectedAlive(), Format(&SimpleSSDP::formatNotifyAlive, ssdp));
    EXPECT_EQ(expectedByeBye(), Format(&SimpleSSDP::formatNotifyByeBye, ssdp));
}

TEST_F(SimpleSSDPAnnouncer, SendsTheTextsToTheGroupAndTheAsker) {
    Peer member;
    // Joined before the first send. Each text is then received before the next one goes out, so
    // the comparisons do not depend on queueing.
    member.joinGroup(port);
    EXPECT_EQ(0, ssdp.sendMsearchPacket());
    EXPECT_EQ(expectedSearch(), member.receive(kEventWaitMs));
    EXPECT_EQ(0, ssdp.sendNotifyAlivePacket());
    EXPECT_EQ(expectedAlive(), member.receive(kEventWaitMs));
    EXPECT_EQ(0, ssdp.sendNotifyByeByePacket());
    EXPECT_EQ(expectedByeBye(), member.receive(kEventWaitMs));

    Peer asker;
    asker.bindUnicast();
    // The answer goes straight to the asker's unicast address, not to the group.
    EXPECT_EQ(0, ssdp.sendMsearchResponsePacket(&asker.address, static_cast<int>(asker.addressLength)));
    EXPECT_EQ(expectedResponse(), asker.receive(kEventWaitMs));
    // The length 16 is nonzero, so the null address alone causes the refusal; the next line does
    // the reverse with a valid address and length 0.
    EXPECT_EQ(-998, ssdp.sendMsearchResponsePacket(nullptr, 16));
    EXPECT_EQ(-998, ssdp.sendMsearchResponsePacket(&asker.address, 0));
}

TEST_F(SimpleSSDPAnnouncer, ExtraHeadersThatDoNotFitAreLeftOut) {
    // One line is "X-1: " with 5 characters, 240 of value and 2 for CR LF, which makes 247. The
    // limit concerns the extra headers, not the whole message: 4 * 247 + 2 * 8 = 1004 fits in
    // 1023, and a fifth long line would make 1251.
    const std::string value(240, 'v');
    for (const char* name : {"X-1", "X-2", "X-3", "X-4", "X-5"}) ssdp.setHeader(name, value.c_str());
    ssdp.setHeader("X-Long", std::string(300, 'w').c_str());
    std::string text = Format(&SimpleSSDP::formatNotifyAlive, ssdp);
    // Four 247-character lines and the two short ones fit in 1023 characters; a fifth does not.
    for (const char* name : {"X-1: ", "X-2: ", "X-3: ", "X-4: ", "X-A: 1\r\n", "X-B: 2\r\n"})
        EXPECT_NE(std::string::npos, text.find(name)) << name;
    // Leaving out X-5 does not end the list: X-A and X-B sort after it and are still present. A
    // header is dropped whole, never cut.
    EXPECT_EQ(std::string::npos, text.find("X-5"));
    EXPECT_EQ(std::string::npos, text.find("X-Long"));
    // The closing empty line has to survive even when headers were dropped, or a receiver would
    // see an unfinished message.
    EXPECT_EQ("\r\n\r\n", text.substr(text.size() - 4));
}

// Ties the two sides together: what SimpleSSDP formats must be readable by ParseAnnouncement, so a
// change of format on either side shows up here.
TEST_F(SimpleSSDPAnnouncer, AnswerPassesTheDiscoveryParser) {
    Loopback& wps = ssdp;
    // The search target and USN are fixed at open, and a second open without close is refused with
    // -994.
    wps.close();
    // The part after "uuid:" holds two values: the parser takes "7d1e-90" up to the first colon as
    // uuid and the six octets before "::" as mac.
    const char* usn = "uuid:7d1e-90:00:11:22:AA:BB:CC::urn:Quorvalen:service:Vexaro:2.0";
    ASSERT_EQ(0, wps.openOn(VXP::kFixedSearchTarget, usn, port));
    wps.setLocation("192.168.1.20", 42302);
    wps.setUserAgent("Vexaro_WPS WPS/3.2.1 Vexaro/2.0 MODEL/VR-9");
    // The parser splits this at the commas and keeps the space inside a value, giving mode "2",
    // SSID "Room 1" and MSS 1400.
    wps.setHeader("OPT", "NM=2,SSID=Room 1,MSS=1400");
    // Interface name, six MAC octets and IP address share the colon as separator, so the name is
    // what precedes the first colon and the IP what follows the seventh.
    wps.setHeader("IF", "eth0:02:FC:00:00:00:01:192.0.2.2");

    VXP::_DiscoveryIdentity id;
    // Leaves the fields that are not filled in below as zeros instead of stack garbage.
    std::memset(&id, 0, sizeof(id));
    std::strcpy(id.fixedSearchTarget, VXP::kFixedSearchTarget);
    std::strcpy(id.searchTarget, VXP::kFixedSearchTarget);
    std::strcpy(id.vendor, "Quorvalen");

    char out[SimpleSSDP::kMessageBufferSize];
    int n = wps.formatMsearchResponse(out, sizeof(out));
    ASSERT_GT(n, 0);
    VXP::_Announcement a;
    ASSERT_EQ(VXP::eDiscoveryPacketResponse, VXP::ParseAnnouncement(id, out, n, &a)) << out;
    // Max-age 90 in milliseconds. The 90 was set in SetUp and not again after the reopening, so
    // close keeps the TTL.
    EXPECT_EQ(90000, a.maxAgeMs);
    EXPECT_EQ("192.168.1.20", a.ip);
    EXPECT_EQ(42302, a.port);
    EXPECT_EQ("7d1e-90", a.uuid);
    EXPECT_EQ("00:11:22:AA:BB:CC", a.mac);
    EXPECT_EQ("Quorvalen", a.vendor);
    EXPECT_EQ("3.2.1", a.appVer);
    EXPECT_EQ("Vexaro", a.vxpName);
    EXPECT_EQ("2.0", a.vxpVersion);
    EXPECT_EQ("VR-9", a.model);
    EXPECT_EQ("eth0", a.ifName);
    EXPECT_EQ("192.0.2.2", a.ifIP);
    EXPECT_EQ("2", a.wifiNetworkModeText);
    EXPECT_EQ("Room 1", a.wifiSSID);
    EXPECT_EQ(1400, a.mss);

    n = wps.formatNotifyAlive(out, sizeof(out));
    ASSERT_GT(n, 0);
    EXPECT_EQ(VXP::eDiscoveryPacketNotify, VXP::ParseAnnouncement(id, out, n, &a));
    EXPECT_EQ(90000, a.maxAgeMs);
    // Discovery learns of a leaving receiver from its max-age; a byebye,
    // which has no LOCATION, is refused.
    n = wps.formatNotifyByeBye(out, sizeof(out));
    ASSERT_GT(n, 0);
    EXPECT_EQ(-998, VXP::ParseAnnouncement(id, out, n, &a));
}

// Calls handlePacket directly and checks both its result and whether an answer went out. The
// searches name port 1900 in HOST although the object uses another one, so HOST does not decide.
// The target is matched as a prefix: a search for our type plus ":x" is answered, with our own ST
// in the reply, while ssdp:all gets no answer.
TEST_F(SimpleSSDPAnnouncer, AnswersOnlyMatchingSearches) {
    Peer asker;
    asker.bindUnicast();
    // A null man leaves the MAN header out altogether, which differs from sending a wrong value.
    auto search = [](const std::string& st, const char* man) {
        std::vector<std::string> lines = {"M-SEARCH * HTTP/1.1", "HOST: 239.255.255.250:1900"};
        if (man != nullptr) lines.push_back(std::string("MAN: ") + man);
        lines.push_back("MX: 1");
        lines.push_back("ST: " + st);
        return Text(lines);
    };
    struct Case {
        const char* name;
        std::string datagram;
        int expected;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"matching", search(kSt, "\"ssdp:discover\""), 0, true},
        {"ST that begins with ours", search(std::string(kSt) + ":x", "\"ssdp:discover\""), 0, true},
        {"other type", search("urn:Acme:service:Other:1", "\"ssdp:discover\""), -998, false},
        {"ssdp:all", search("ssdp:all", "\"ssdp:discover\""), -998, false},
        {"MAN without quotes", search(kSt, "ssdp:discover"), -995, false},
        {"no MAN", search(kSt, nullptr), -995, false},
        {"request of HTTP/1.0", "M-SEARCH * HTTP/1.0\r\nMAN: \"ssdp:discover\"\r\nST: urn:Acme:service:Demo:1\r\n\r\n",
         -995, false},
        {"other method", "SUBSCRIBE * HTTP/1.1\r\nST: urn:Acme:service:Demo:1\r\n\r\n", 0, false},
        {"header without CR LF", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: urn:Acme:service:Demo:1",
         -998, false},
        {"two-token start line", "M-SEARCH HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: urn:Acme:service:Demo:1\r\n\r\n",
         -998, false},
    };
    for (const auto& c : cases) {
        // Hands over exactly the bytes of the datagram with no terminating zero behind them, as a
        // socket would, so the parser has to go by the length.
        std::vector<char> exact(c.datagram.begin(), c.datagram.end());
        EXPECT_EQ(c.expected, ssdp.handlePacket(exact.data(), static_cast<int>(exact.size()), &asker.address,
                                                asker.addressLength))
            << c.name;
        // The answer is sent before handlePacket returns, so it is already queued.
        std::string answer = asker.receive(0);
        if (c.answered) {
            EXPECT_EQ(expectedResponse(), answer) << c.name;
        } else {
            EXPECT_EQ("", answer) << c.name;
        }
    }
    char data[] = "M-SEARCH * HTTP/1.1\r\n\r\n";
    EXPECT_EQ(-998, ssdp.handlePacket(nullptr, 10, &asker.address, asker.addressLength));
    EXPECT_EQ(-998, ssdp.handlePacket(data, 0, &asker.address, asker.addressLength));
    EXPECT_EQ(-998, ssdp.handlePacket(data, sizeof(data) - 1, nullptr, asker.addressLength));
}

TEST(SimpleSSDPConfig, SettersAndRequirements) {
    Loopback s;
    EXPECT_EQ(SimpleSSDP::kDefaultMaxAgeSeconds, s.maxAge());
    // A TTL below 40 is accepted but raised to 40; 41 shows that larger values are kept as they
    // are.
    EXPECT_EQ(0, s.setTTL(10));
    EXPECT_EQ(40, s.maxAge());
    s.setTTL(41);
    EXPECT_EQ(41, s.maxAge());
    EXPECT_EQ(-998, s.setHeader(nullptr, "x"));
    EXPECT_EQ(-998, s.setHeader("x", nullptr));

    uint16_t port = FreeUdpPort();
    // An empty USN makes the object a searcher: it can format an M-SEARCH, but it refuses to
    // answer or to announce.
    ASSERT_EQ(0, s.openOn(kSt, "", port));  // a searcher
    char out[SimpleSSDP::kMessageBufferSize];
    EXPECT_GT(s.formatMsearch(out, sizeof(out)), 0);
    EXPECT_EQ(-998, s.formatMsearchResponse(out, sizeof(out)));
    EXPECT_EQ(-998, s.sendNotifyAlivePacket());
    s.close();

    ASSERT_EQ(0, s.openOn(kSt, kUsn, port));  // an announcer still without a location
    EXPECT_EQ(-998, s.formatNotifyAlive(out, sizeof(out)));
    // A port of 0 counts as no location, so even the byebye, which does not print one, is refused.
    // Port 1 is enough to make it work.
    s.setLocation("10.0.0.7", 0);
    EXPECT_EQ(-998, s.formatNotifyByeBye(out, sizeof(out)));
    s.setLocation("10.0.0.7", 1);
    EXPECT_GT(s.formatNotifyByeBye(out, sizeof(out)), 0);
    // A null address takes the location away again, and the announcer's messages are refused as
    // before it was set.
    s.setLocation(nullptr, 1);
    EXPECT_EQ(-998, s.formatMsearchResponse(out, sizeof(out)));
    s.close();

    // Opening without ST and USN is allowed; only the attempt to search fails, both when
    // formatting and when sending.
    ASSERT_EQ(0, s.openOn("", "", port));  // searching for nothing
    EXPECT_EQ(-998, s.formatMsearch(out, sizeof(out)));
    EXPECT_EQ(-998, s.sendMsearchPacket());
}

TEST(SimpleSSDPLifecycle, OpenAndStartRules) {
    uint16_t port = FreeUdpPort();
    // One character over the limit. The 255-character ST further down is accepted, which pins the
    // boundary from both sides.
    const std::string tooLong(256, 'x');
    struct Case {
        const char* name;
        const char* st;
        const char* usn;
        const char* group;
        uint16_t port;
    };
    // Each row breaks a single rule and keeps its other arguments acceptable, so the refusal can
    // be traced to that rule.
    const std::vector<Case> refused = {
        {"no group", kSt, kUsn, nullptr, port},
        {"empty group", kSt, kUsn, "", port},
        {"port 0", kSt, kUsn, kGroup, 0},
        {"USN without ST", nullptr, kUsn, kGroup, port},
        {"USN with empty ST", "", kUsn, kGroup, port},
        {"ST of 256", tooLong.c_str(), "", kGroup, port},
        {"USN of 256", kSt, tooLong.c_str(), kGroup, port},
    };
    for (const auto& c : refused) {
        SimpleSSDP s;
        EXPECT_EQ(-998, s.open(c.st, c.usn, c.group, c.port)) << c.name;
    }

    Recorder recorder;
    Loopback s;
    s.setTiming(FastTiming(1000));
    // Before open, start gives -997; once open, a null listener gives -998 and a second start
    // -994.
    EXPECT_EQ(-997, s.start(&recorder));
    EXPECT_EQ(0, s.openOn(std::string(255, 's').c_str(), "", port));
    EXPECT_EQ(-994, s.openOn(kSt, "", port));
    EXPECT_EQ(-998, s.start(nullptr));
    EXPECT_EQ(0, s.start(&recorder));
    EXPECT_EQ(-994, s.start(&recorder));
    // stop ends the running state but leaves the object open, so start works again without another
    // open.
    s.stop();
    EXPECT_EQ(0, s.start(&recorder));
    // Closing a started object also stops it. Afterwards start fails with -997 until the next
    // open.
    s.close();
    EXPECT_EQ(-997, s.start(&recorder));
    EXPECT_EQ(0, s.openOn(kSt, kUsn, port));
    EXPECT_EQ(0, s.start(&recorder));
    s.close();
    EXPECT_EQ(0, s.openOn(kSt, kUsn, port));
}

// Provides a started searcher whose table the tests fill through feed(), with sender's address as
// the source of each datagram.
class SimpleSSDPSearcher : public ::testing::Test {
protected:
    void SetUp() override {
        port = FreeUdpPort();
        ASSERT_EQ(0, ssdp.openOn(kSt, "", port));
        // Long max-age seconds: nothing expires while the table is examined.
        ssdp.setTiming(FastTiming(1000));
        ASSERT_EQ(0, ssdp.start(&recorder));
        sender.bindUnicast();
    }
    // recorder and sender are declared after ssdp and so are destroyed before it. Closing here
    // ends the callbacks while the listener still exists.
    void TearDown() override { ssdp.close(); }
    int feed(const std::string& text) {
        std::vector<char> exact(text.begin(), text.end());
        return ssdp.handlePacket(exact.data(), static_cast<int>(exact.size()), &sender.address,
                                 sender.addressLength);
    }
    // CACHE-CONTROL and LOCATION are not among the fixed lines; a case passes them in more, so it
    // can omit or spoil them one at a time.
    static std::string Notify(const std::string& nts, const std::string& usn, const std::vector<std::string>& more) {
        std::vector<std::string> lines = {"NOTIFY * HTTP/1.1", "HOST: 239.255.255.250:1900",
                                          std::string("NT: ") + kSt, "NTS: " + nts, "USN: " + usn,
                                          "SERVER: Other/1.0 UPnP/1.1 Thing/2"};
        lines.insert(lines.end(), more.begin(), more.end());
        return Text(lines);
    }

    Loopback ssdp;
    Recorder recorder;
    Peer sender;
    uint16_t port = 0;
};

// The rows form one sequence and depend on their order. usn1 is added and then updated; the
// refused datagrams for usn2 must leave no trace, so that the later answer still reports it as
// added and the byebye as removed.
TEST_F(SimpleSSDPSearcher, DeviceTableFollowsAnnouncements) {
    const std::string usn1 = "uuid:one::urn:Acme:service:Demo:1";
    const std::string usn2 = "uuid:two::urn:Acme:service:Demo:1";
    struct Case {
        const char* name;
        std::string datagram;
        int expected;
        std::string events;  // kinds reported by this datagram
    };
    // "alive again" also checks that max-age is found behind another directive and with spaces
    // around "=", and that a known device is renewed even though "x" is no usable location.
    const std::vector<Case> cases = {
        {"alive", Notify("ssdp:alive", usn1, {"CACHE-CONTROL: max-age=30", "LOCATION: 10.0.0.9:5000"}), 0, "A"},
        {"alive again", Notify("ssdp:alive", usn1, {"CACHE-CONTROL: no-cache, max-age = 60", "LOCATION: x"}), 0,
         "U"},
        {"no CACHE-CONTROL", Notify("ssdp:alive", usn2, {"LOCATION: 10.0.0.9:5000"}), -998, ""},
        {"no max-age", Notify("ssdp:alive", usn2, {"CACHE-CONTROL: no-cache", "LOCATION: 10.0.0.9:5000"}), -998,
         ""},
        {"max-age 0", Notify("ssdp:alive", usn2, {"CACHE-CONTROL: max-age=0", "LOCATION: 10.0.0.9:5000"}), -998,
         ""},
        {"location URL", Notify("ssdp:alive", usn2, {"CACHE-CONTROL: max-age=30", "LOCATION: http://h:1/d"}),
         -998, ""},
        {"no LOCATION", Notify("ssdp:alive", usn2, {"CACHE-CONTROL: max-age=30"}), -998, ""},
        {"other NTS", Notify("ssdp:update", usn2, {"CACHE-CONTROL: max-age=30", "LOCATION: 10.0.0.9:5000"}), -995,
         ""},
        {"no NTS", "NOTIFY * HTTP/1.1\r\nNT: urn:Acme:service:Demo:1\r\nUSN: " + usn2 + "\r\n\r\n", -998, ""},
        {"other NT", "NOTIFY * HTTP/1.1\r\nNT: urn:Acme:service:Else:1\r\nNTS: ssdp:alive\r\n\r\n", -998, ""},
        {"answer", Text({"HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=120", "ST: urn:Acme:service:Demo:1",
                         "LOCATION: 10.0.0.10:6000", "USN: " + usn2, "EXT:", "SERVER: Other/1.0"}),
         0, "A"},
        {"answer 404", Text({"HTTP/1.1 404 Not-Found", "USN: " + usn2}), -985, ""},
        {"answer of HTTP/1.0", Text({"HTTP/1.0 200 OK", "USN: " + usn2}), -995, ""},
        {"byebye", Notify("ssdp:byebye", usn2, {}), 0, "R"},
        {"byebye unknown", Notify("ssdp:byebye", "uuid:none::urn:Acme:service:Demo:1", {}), 0, ""},
        {"byebye without USN", "NOTIFY * HTTP/1.1\r\nNT: urn:Acme:service:Demo:1\r\nNTS: ssdp:byebye\r\n\r\n", -998,
         ""},
    };
    // Index of the first event not yet assigned to a row; what lies beyond it after a feed was
    // caused by that datagram.
    size_t seen = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, feed(c.datagram)) << c.name;
        // Read without waiting, because the listener is called before handlePacket returns.
        std::vector<Event> events = recorder.events();
        std::string kinds;
        for (size_t i = seen; i < events.size(); ++i) kinds += events[i].kind;
        EXPECT_EQ(c.events, kinds) << c.name;
        seen = events.size();
    }
    std::vector<Event> events = recorder.events();
    // The four events are usn1 added, usn1 updated, usn2 added and usn2 removed, in the order of
    // the indexes used below.
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ(usn1, events[0].usn);
    EXPECT_EQ("10.0.0.9", events[0].host);
    EXPECT_EQ(5000u, events[0].port);
    EXPECT_EQ(30u, events[0].maxAge);
    EXPECT_EQ("Other/1.0 UPnP/1.1 Thing/2", events[0].server);
    EXPECT_EQ(60u, events[1].maxAge);
    EXPECT_EQ("10.0.0.9", events[1].host);  // a known device keeps its location
    EXPECT_EQ(usn2, events[3].usn);
    EXPECT_EQ(6000u, events[2].port);
    // Only usn1 is left, since the byebye removed usn2; its 60 seconds last 60 real seconds here
    // and do not run out during the test.
    ASSERT_EQ(1u, ssdp.devices().size());
    EXPECT_EQ(usn1, ssdp.devices()[0].usn);
}

TEST(SimpleSSDPLoopback, SearcherFindsAnnouncerByItsAnswerAndLosesItByByeBye) {
    uint16_t port = FreeUdpPort();
    Loopback announcer;
    Recorder announcerEvents;
    ASSERT_EQ(0, announcer.openOn(kSt, kUsn, port));
    announcer.setLocation(kLoopback, 4242);
    announcer.setUserAgent(kAgent);
    // Alive repeats only after (1000 - 20) * 5 ms, well beyond the wait below,
    // so the searcher can learn of the announcer only from the answer.
    announcer.setTTL(1000);
    announcer.setTiming(FastTiming(5));
    ASSERT_EQ(0, announcer.start(&announcerEvents));
    // The announcer hears its own first alive on the loopback interface; only
    // then does the searcher join, so that it misses that alive.
    ASSERT_TRUE(announcerEvents.waitFor('A', 1));

    Loopback searcher;
    Recorder found;
    ASSERT_EQ(0, searcher.openOn(kSt, "", port));
    searcher.setTiming(FastTiming(5));
    // Starting is enough to send the M-SEARCH; the test does not call sendMsearchPacket itself.
    ASSERT_EQ(0, searcher.start(&found));
    ASSERT_TRUE(found.waitFor('A', 1));
    std::vector<Event> events = found.events();
    EXPECT_EQ(kUsn, events[0].usn);
    EXPECT_EQ(kLoopback, events[0].host);
    EXPECT_EQ(4242u, events[0].port);
    EXPECT_EQ(1000u, events[0].maxAge);
    EXPECT_EQ(kAgent, events[0].server);

    // Sent by hand while the announcer keeps running, so the removal follows from the message and
    // not from an expired max-age, which at 1000 * 5 ms would take longer than waitFor allows.
    EXPECT_EQ(0, announcer.sendNotifyByeByePacket());
    ASSERT_TRUE(found.waitFor('R', 1));
    EXPECT_TRUE(searcher.devices().empty());
    // Both Recorders are declared after the objects that call them and are destroyed first, so the
    // objects must be stopped before the scope ends.
    searcher.stop();
    announcer.stop();
}

TEST(SimpleSSDPLoopback, SilentDeviceExpiresOnce) {
    uint16_t port = FreeUdpPort();
    // The repeat comes 20 protocol seconds before the max-age ends, as in the test above: (40 -
    // 20) * 10 = 200 ms. That leaves another 200 ms for an alive to arrive before the entry
    // expires.
    const uint32_t secondMs = 10;  // max-age 40 lasts 400 ms, alive repeats every 200 ms
    Loopback searcher;
    Recorder found;
    // The searcher starts first this time, so it may learn of the device from an alive as well as
    // from an answer.
    ASSERT_EQ(0, searcher.openOn(kSt, "", port));
    searcher.setTiming(FastTiming(secondMs));
    ASSERT_EQ(0, searcher.start(&found));

    Loopback announcer;
    Recorder own;
    ASSERT_EQ(0, announcer.openOn(kSt, kUsn, port));
    announcer.setLocation(kLoopback, 4242);
    announcer.setUserAgent(kAgent);  // an empty SERVER would be refused
    announcer.setTTL(40);
    announcer.setTiming(FastTiming(secondMs));
    ASSERT_EQ(0, announcer.start(&own));
    ASSERT_TRUE(found.waitFor('A', 1));
    ASSERT_TRUE(found.waitFor('U', 2));  // renewed by repeated alives
    EXPECT_EQ(0, found.count('R'));

    // With no further alives the entry is no longer renewed and runs out about 400 ms after the
    // last one, well within the wait.
    announcer.stop();
    ASSERT_TRUE(found.waitFor('R', 1));
    // Two more max-age periods pass: the removal is not reported again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * 40 * secondMs));
    EXPECT_EQ(1, found.count('R'));
    EXPECT_EQ(1, found.count('A'));
    EXPECT_TRUE(searcher.devices().empty());
    searcher.stop();
}

}  // namespace
