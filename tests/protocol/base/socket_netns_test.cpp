// Interface, multicast and broadcast behaviour in private network namespaces
// (see support/netns.sh), so the host's interfaces are neither needed nor
// touched. Skips, with the reason, where namespaces cannot be made; fails
// instead when CI is set.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "protocol/base/socket.h"
#include "common/command_runner.h"
#include "support/netns_test.h"

namespace {

using VXP::Socket;

const char kGroup[] = "239.255.42.1";

class SocketNetns : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (netns_.create("kivo-sock-" + std::to_string(getpid()))) netns_.enter();
    }

    static void TearDownTestSuite() { netns_.destroy(); }

    void SetUp() override {
        kivo_test::RequireNetns(netns_);
    }

    // The test thread lives in namespace a; sockets made here belong to b.
    template <typename F>
    static void inB(F body) {
        ASSERT_EQ(0, setns(netns_.b(), CLONE_NEWNET));
        body();
        ASSERT_EQ(0, setns(netns_.a(), CLONE_NEWNET));
    }

    static void openUdp(Socket& s) {
        ASSERT_EQ(0, s.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram));
    }

    // A receiver in namespace a on the wildcard address, with arrival interfaces reported.
    static void openReceiver(Socket& s) {
        openUdp(s);
        ASSERT_EQ(0, s.setReuseAddrFlag(true));
        ASSERT_EQ(0, s.bind(0));
        ASSERT_EQ(0, s.setPacketInfoFlag(true));
    }

    static void expectArrivalOnVa(Socket& receiver, const char* text) {
        ASSERT_EQ(0, receiver.isReadyToRead(2000));
        char buf[64] = {};
        uint32_t ifIndex = 0;
        char ifName[IF_NAMESIZE] = {};
        Socket::SocketAddr from{};
        uint32_t fromLength = sizeof(from);
        int n = receiver.recvMsg(buf, sizeof(buf), ifIndex, ifName, from, fromLength);
        ASSERT_EQ(static_cast<int>(std::strlen(text)), n);
        EXPECT_EQ(text, std::string(buf, n));
        EXPECT_EQ(if_nametoindex("va"), ifIndex);
        EXPECT_STREQ("va", ifName);
        char ip[16];
        uint16_t port = 0;
        ASSERT_EQ(0, Socket::GetIpAndPort(from, ip, sizeof(ip), port));
        EXPECT_STREQ("10.201.0.2", ip);
    }

    static kivo_test::NetnsPair netns_;
};

kivo_test::NetnsPair SocketNetns::netns_;

TEST_F(SocketNetns, InterfaceEnumeration) {
    Socket::_NetworkInterfaceInformation list[8];
    std::memset(list, 'X', sizeof(list));
    ASSERT_EQ(2, Socket::GetNetworkInterfaceInformation(list, 8))
        << "lo, lobby and ipsec0 are never listed, xa and xb have no IPv4";
    const char* ips[] = {"10.201.0.1", "10.201.1.1"};
    const char* broadcasts[] = {"10.201.0.255", "10.201.1.255"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ("va", list[i].name);
        EXPECT_STREQ("02:AB:CD:00:00:01", list[i].mac);
        EXPECT_STREQ(ips[i], list[i].ip);
        EXPECT_STREQ("255.255.255.0", list[i].netmask);
        EXPECT_STREQ(broadcasts[i], list[i].broadcast);
        // Records are zero-filled before they are written.
        EXPECT_EQ('\0', list[i].name[sizeof(list[i].name) - 1]);
        EXPECT_EQ('\0', list[i].ip[sizeof(list[i].ip) - 1]);
    }

    std::memset(list, 'X', sizeof(list));
    ASSERT_EQ(1, Socket::GetNetworkInterfaceInformation(list, 1));
    EXPECT_STREQ("10.201.0.1", list[0].ip);
    EXPECT_EQ('X', reinterpret_cast<const char*>(&list[1])[0]) << "wrote past max";

    Socket s;
    s.setIfName("va");
    EXPECT_NE(0u, s.getIfIndex());
    EXPECT_EQ(if_nametoindex("va"), s.getIfIndex());
}

TEST_F(SocketNetns, LoopbackOnlyNamespaceListsNothing) {
    // unshare moves only the calling thread, so a fresh namespace is made on a
    // thread of its own; the runner's child inherits it.
    int count = -1;
    bool loopbackHasIpv4 = false;
    std::string error;
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            error = std::strerror(errno);
            return;
        }
        std::string output;
        if (kivo::RunCommand({"ip", "link", "set", "lo", "up"}, &output) != 0) {
            error = output;
            return;
        }
        ifaddrs* all = nullptr;
        if (getifaddrs(&all) == 0) {
            for (ifaddrs* i = all; i != nullptr; i = i->ifa_next)
                if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) loopbackHasIpv4 = true;
            freeifaddrs(all);
        }
        Socket::_NetworkInterfaceInformation list[4];
        count = Socket::GetNetworkInterfaceInformation(list, 4);
    });
    worker.join();
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(loopbackHasIpv4);
    EXPECT_EQ(0, count);
}

TEST_F(SocketNetns, MulticastMembership) {
    Socket receiver;
    openReceiver(receiver);
    ASSERT_EQ(0, receiver.addMembership(kGroup, "10.201.0.1"));
    EXPECT_EQ(VXP::eErrorCodeFault, receiver.addMembership(kGroup, "10.201.0.1")) << "second join";

    Socket sender;
    inB([&] { openUdp(sender); });
    ASSERT_EQ(0, sender.setMulticastIf("10.201.0.2"));
    ASSERT_EQ(0, sender.setMulticastTtl(1));
    ASSERT_EQ(0, sender.setMulticastLoop(false));
    ASSERT_EQ(5, sender.sendTo("group", 5, kGroup, receiver.port()));
    expectArrivalOnVa(receiver, "group");

    ASSERT_EQ(0, receiver.dropMembership(kGroup, "10.201.0.1"));
    EXPECT_EQ(VXP::eErrorCodeFault, receiver.dropMembership(kGroup, "10.201.0.1")) << "not a member";
    ASSERT_EQ(4, sender.sendTo("gone", 4, kGroup, receiver.port()));
    EXPECT_EQ(VXP::eErrorCodeTimeout, receiver.isReadyToRead(200));

    // An outgoing interface address that no interface has is refused.
    EXPECT_EQ(VXP::eErrorCodeFault, sender.setMulticastIf("10.99.99.99"));
}

TEST_F(SocketNetns, BroadcastNeedsTheFlag) {
    Socket receiver;
    openReceiver(receiver);
    Socket sender;
    inB([&] { openUdp(sender); });
    EXPECT_EQ(VXP::eErrorCodeFault, sender.sendTo("no", 2, "10.201.0.255", receiver.port()));
    ASSERT_EQ(0, sender.setBroadcastFlag(true));
    ASSERT_EQ(6, sender.sendTo("subnet", 6, "10.201.0.255", receiver.port()));
    expectArrivalOnVa(receiver, "subnet");

    // The limited broadcast leaves through the device the socket is bound to.
    EXPECT_EQ(VXP::eErrorCodeFault, sender.bindToDevice("nosuchdev"));
    ASSERT_EQ(0, sender.bindToDevice("vb"));
    ASSERT_EQ(7, sender.sendTo("limited", 7, "255.255.255.255", receiver.port()));
    expectArrivalOnVa(receiver, "limited");
}

TEST_F(SocketNetns, BindToDeviceRestrictsRoutes) {
    Socket s;
    openUdp(s);
    ASSERT_EQ(2, s.sendTo("ok", 2, "10.201.0.2", 9));
    // xa is down: bound to it, the socket has no way out.
    ASSERT_EQ(0, s.bindToDevice("xa"));
    EXPECT_EQ(VXP::eErrorCodeFault, s.sendTo("no", 2, "10.201.0.2", 9));
}

}  // namespace
