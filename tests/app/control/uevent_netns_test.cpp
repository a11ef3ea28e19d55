// A real uevent datagram from a process, not the kernel: sent to the uevent
// group in a private network namespace (so no listener of the host sees it),
// it reaches the monitor's netlink socket with the sender's port id and is
// dropped. Skips, with the reason, where namespaces cannot be made.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "app/control/uevent.h"
#include "app/control/uevent_source.h"
#include "support/netns_fixture.h"
#include "uevent_test_sources.h"

namespace {

class UEventNetns : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (netns_.create("kivo-uev-" + std::to_string(getpid()))) netns_.enter();
    }
    static void TearDownTestSuite() { netns_.destroy(); }
    void SetUp() override {
        if (!netns_.ready()) GTEST_SKIP() << netns_.skipReason();
        UEvent::sReceiveWaitMs = 50;
    }
    void TearDown() override { UEvent::ResetTimeouts(); }

    static kivo_test::NetnsPair netns_;
};

kivo_test::NetnsPair UEventNetns::netns_;

TEST_F(UEventNetns, AUserProcessesUeventIsDropped) {
    kivo_test::SourceFactoryScope scope([] { return MakeNetlinkUEventSource(); });
    UEvent monitor;  // its thread starts in this thread's namespace
    bool called = false;
    monitor.PlayToWPS = [&called](bool) { called = true; };
    monitor.uevent_monitor_start();
    ASSERT_TRUE(scope.log()->waitUntil([&] { return scope.log()->opens == 1; }));

    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct sockaddr_nl self;
    std::memset(&self, 0, sizeof(self));
    self.nl_family = AF_NETLINK;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&self), sizeof(self))) << std::strerror(errno);
    socklen_t length = sizeof(self);
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<struct sockaddr*>(&self), &length));
    ASSERT_NE(0u, self.nl_pid);

    const std::string datagram = kivo_test::UEventDatagram(
        {"ACTION=change", "DEVPATH=/devices/virtual/u_audio/uac", "SUBSYSTEM=u_audio", "USB_STATE=SET_INTERFACE",
         "STREAM_DIRECTION=OUT", "STREAM_STATE=ON"});
    struct sockaddr_nl group;
    std::memset(&group, 0, sizeof(group));
    group.nl_family = AF_NETLINK;
    group.nl_groups = 1;  // the kernel's uevent group
    ASSERT_EQ(static_cast<ssize_t>(datagram.size()),
              sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr*>(&group),
                     sizeof(group)))
        << std::strerror(errno);

    ASSERT_TRUE(scope.log()->waitUntil([&] { return !scope.log()->received.empty(); }));
    {
        std::lock_guard<std::mutex> l(scope.log()->lock);
        EXPECT_EQ(datagram, scope.log()->received.front().bytes);
        EXPECT_EQ(self.nl_pid, scope.log()->received.front().port);
    }
    monitor.uevent_monitor_stop();  // after the datagram was handled
    EXPECT_FALSE(called);
    close(fd);
}

}  // namespace
