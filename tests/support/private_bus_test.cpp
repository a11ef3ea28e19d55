// The private-bus fixture and the libdbus test peer: the daemon lives in the
// test's directory and is reached by children through the environment, it
// stops by its pid without taking the test down, buses of parallel tests stay
// apart, names are owned exclusively, and signals arrive with every argument
// exactly as sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "support/bus_peer.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace {

using kivo_test::BusPeer;
using kivo_test::BusSignal;
using kivo_test::BusValue;
using kivo_test::PrivateBus;
using kivo_test::TempDir;

constexpr const char kName[] = "com.quorvalen.tessivo.Essimor";

TEST(PrivateBus, LivesInTheTestDirectoryAndReachesChildren) {
    TempDir dir;
    PrivateBus bus;
    ASSERT_TRUE(bus.start(dir)) << bus.error();

    struct stat st;
    ASSERT_EQ(0, stat(dir.file("bus").c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_NE(std::string::npos, bus.address().find(dir.path())) << bus.address();
    ASSERT_NE(nullptr, std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_EQ(bus.address(), std::getenv("DBUS_SESSION_BUS_ADDRESS"));

    BusPeer watcher;
    ASSERT_TRUE(watcher.connect()) << watcher.error();
    ASSERT_TRUE(watcher.watch()) << watcher.error();

    // A child finds the bus only through the variable it inherits.
    std::string out;
    ASSERT_EQ(0, kivo::RunCommand({"dbus-send", "--session", "--type=signal", "/kivo/test", "kivo.test.Probe.hello",
                                   "int32:7", "string:from child"},
                                  &out))
        << out;
    ASSERT_TRUE(watcher.waitUntil([](const std::vector<BusSignal>& s) { return !s.empty(); })) << watcher.describe();
    const BusSignal& got = watcher.signals().front();
    EXPECT_NE(watcher.uniqueName(), got.sender);
    EXPECT_EQ("/kivo/test", got.path);
    EXPECT_EQ("kivo.test.Probe", got.interface);
    EXPECT_EQ("hello", got.member);
    ASSERT_EQ(2u, got.args.size());
    EXPECT_EQ(BusValue::Int32(7), got.args[0]);
    EXPECT_EQ(BusValue::String("from child"), got.args[1]);
}

TEST(PrivateBus, StopsByItsPidAndTheTestLivesOn) {
    const char* kOuter = "unix:path=/nonexistent/outer";
    setenv("DBUS_SESSION_BUS_ADDRESS", kOuter, 1);
    {
        TempDir dir;
        PrivateBus bus;
        ASSERT_TRUE(bus.start(dir)) << bus.error();
        const pid_t pid = bus.pid();
        ASSERT_GT(pid, 0);

        BusPeer peer;
        ASSERT_TRUE(peer.connect()) << peer.error();
        ASSERT_TRUE(peer.connected());

        bus.stop();
        EXPECT_FALSE(bus.running());
        // Reaped, not a zombie: the pid is gone.
        EXPECT_EQ(-1, kill(pid, 0));
        EXPECT_EQ(ESRCH, errno);
        // The peer notices, and the process is still here to check it.
        EXPECT_FALSE(peer.waitUntil([](const std::vector<BusSignal>&) { return false; }, 2000));
        EXPECT_FALSE(peer.connected());
        bus.stop();  // again: harmless
    }
    ASSERT_NE(nullptr, std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_STREQ(kOuter, std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(PrivateBus, TwoBusesStayApart) {
    TempDir dirA, dirB;
    PrivateBus busA, busB;
    ASSERT_TRUE(busA.start(dirA)) << busA.error();
    const std::string addressA = busA.address();
    ASSERT_TRUE(busB.start(dirB)) << busB.error();
    ASSERT_NE(addressA, busB.address());

    BusPeer onA, onB, senderA;
    ASSERT_TRUE(onA.connect(addressA)) << onA.error();
    ASSERT_TRUE(onB.connect(busB.address())) << onB.error();
    ASSERT_TRUE(senderA.connect(addressA)) << senderA.error();
    ASSERT_TRUE(onA.watch());
    ASSERT_TRUE(onB.watch());
    // Each bus has its own owner of the same name.
    EXPECT_TRUE(onA.ownName(kName));
    EXPECT_TRUE(onB.ownName(kName));

    ASSERT_TRUE(senderA.send("/kivo/test", "kivo.test.Probe", "onA", {BusValue::Int32(1)}));
    ASSERT_TRUE(onA.waitForSignal("onA", 1)) << onA.describe();
    // B's peer sees its own marker and nothing from A.
    ASSERT_TRUE(onB.send("/kivo/test", "kivo.test.Probe", "onB", {BusValue::Int32(2)}));
    ASSERT_TRUE(onB.waitForSignal("onB", 2)) << onB.describe();
    EXPECT_EQ(0u, onB.count("onA", 1)) << onB.describe();
}

TEST(BusPeer, OwnsTheNameAloneUntilItLetsGo) {
    TempDir dir;
    PrivateBus bus;
    ASSERT_TRUE(bus.start(dir)) << bus.error();
    BusPeer first, second;
    ASSERT_TRUE(first.connect()) << first.error();
    ASSERT_TRUE(second.connect()) << second.error();

    EXPECT_EQ("", second.ownerOf(kName));
    ASSERT_TRUE(first.ownName(kName)) << first.error();
    EXPECT_EQ(first.uniqueName(), second.ownerOf(kName));
    EXPECT_EQ(static_cast<uint32_t>(getpid()), second.pidOf(kName));
    EXPECT_FALSE(second.ownName(kName));
    EXPECT_EQ(first.uniqueName(), second.ownerOf(kName));

    ASSERT_TRUE(first.releaseName(kName));
    EXPECT_TRUE(second.waitForOwner(kName, false));
    ASSERT_TRUE(second.ownName(kName));
    EXPECT_EQ(second.uniqueName(), first.ownerOf(kName));

    // A closed connection gives its name up too.
    second.close();
    EXPECT_TRUE(first.waitForOwner(kName, false));
}

TEST(BusPeer, SignalsArriveWithEveryArgumentAsSent) {
    TempDir dir;
    PrivateBus bus;
    ASSERT_TRUE(bus.start(dir)) << bus.error();
    BusPeer sender, watcher;
    ASSERT_TRUE(sender.connect()) << sender.error();
    ASSERT_TRUE(watcher.connect()) << watcher.error();
    ASSERT_TRUE(watcher.watch("type='signal',interface='kivo.test.Args'")) << watcher.error();

    const std::vector<std::vector<BusValue>> rows = {
        {},
        {BusValue::Int32(-2147483647 - 1)},
        {BusValue::Int32(11)},
        {BusValue::String("")},
        {BusValue::String("two words; $(x) 'q'")},
        {BusValue::Uint32(4294967295u)},
        {BusValue::Int16(-300)},
        {BusValue::Uint16(65535)},
        {BusValue::Int64(-5000000000LL)},
        {BusValue::Uint64(18446744073709551615ULL)},
        {BusValue::Byte(255)},
        {BusValue::Boolean(true)},
        {BusValue::Boolean(false)},
        {BusValue::Double(-2.5)},
        {BusValue::ObjectPath("/com/quorvalen/tessivo/sys")},
        {BusValue::Signature("ai")},
        {BusValue::Int32(8), BusValue::String("after")},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(sender.send("/kivo/test", "kivo.test.Args", "row" + std::to_string(i), rows[i])) << sender.error();
    }
    // Outside the watched interface: never recorded.
    ASSERT_TRUE(sender.send("/kivo/test", "kivo.test.Other", "row0", {}));
    ASSERT_TRUE(watcher.waitUntil([&](const std::vector<BusSignal>& s) { return s.size() >= rows.size(); }))
        << watcher.describe();

    const std::vector<BusSignal>& got = watcher.signals();
    ASSERT_EQ(rows.size(), got.size()) << watcher.describe();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(sender.uniqueName(), got[i].sender);
        EXPECT_EQ("kivo.test.Args", got[i].interface);
        EXPECT_EQ("row" + std::to_string(i), got[i].member);
        ASSERT_EQ(rows[i].size(), got[i].args.size());
        for (size_t a = 0; a < rows[i].size(); ++a) {
            EXPECT_EQ(rows[i][a], got[i].args[a]) << rows[i][a].describe() << " / " << got[i].args[a].describe();
        }
    }
    EXPECT_TRUE(got[2].is("row2", 11, "kivo.test.Args"));
    EXPECT_FALSE(got[16].is("row16", 8)) << "two arguments are not a single int32";
    EXPECT_EQ(1u, watcher.count("row2", 11));
}

TEST(BusPeer, WaitGivesUpAtItsBound) {
    TempDir dir;
    PrivateBus bus;
    ASSERT_TRUE(bus.start(dir)) << bus.error();
    BusPeer peer;
    ASSERT_TRUE(peer.connect()) << peer.error();
    ASSERT_TRUE(peer.watch());
    EXPECT_FALSE(peer.waitForSignal("never", 1, 100));
    EXPECT_TRUE(peer.connected());
}

TEST(BusPeer, RefusesWithoutABus) {
    BusPeer peer;
    EXPECT_FALSE(peer.connect("unix:path=/nonexistent/kivo-no-bus"));
    EXPECT_FALSE(peer.error().empty());
    EXPECT_FALSE(peer.connected());
    EXPECT_FALSE(peer.send("/kivo/test", "kivo.test.Probe", "x"));
    EXPECT_FALSE(peer.watch());
}

}  // namespace
