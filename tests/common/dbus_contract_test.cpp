// The bus contract against a real dbus-daemon and the real dbus-send: the
// match-rule texts select exactly the members each program takes, and the
// dbus-send vector delivers a broadcast with one int32.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "support/bus_peer.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace {

namespace bus = kivo::bus;
using kivo_test::BusPeer;
using kivo_test::BusSignal;
using kivo_test::BusValue;

// Each test gets a bus of its own. Members are destroyed in reverse order, so bus_, which was
// started in dir_, goes away before the directory does.
class DbusContract : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a bus that did
    // not start.
    void SetUp() override { ASSERT_TRUE(bus_.start(dir_)) << bus_.error(); }

    kivo_test::TempDir dir_;
    kivo_test::PrivateBus bus_;
};

// The (interface, member) pairs a watcher recorded, marker excluded.
std::set<std::pair<std::string, std::string>> Seen(const std::vector<BusSignal>& all) {
    // A set drops order and repeats, so the comparison asks only which pairs arrived, not how
    // often or when.
    std::set<std::pair<std::string, std::string>> seen;
    for (const BusSignal& s : all) {
        if (s.member != "end") seen.emplace(s.interface, s.member);
    }
    return seen;
}

// One sender emits eight signals, and two watchers holding the two programs' rules record what the
// bus lets through. Comparing whole sets catches both a member that is missing and one that should
// have been filtered out.
TEST_F(DbusContract, RulesSelectExactlyTheMembersEachProgramTakes) {
    BusPeer sender, kivo, essimor;
    ASSERT_TRUE(sender.connect()) << sender.error();
    ASSERT_TRUE(kivo.connect()) << kivo.error();
    ASSERT_TRUE(essimor.connect()) << essimor.error();
    ASSERT_TRUE(kivo.watch(bus::kKivoMatchRule)) << kivo.error();
    // kivo's members are covered by a single rule text, while essimor adds one rule per
    // subscription, so the loop has to add them all before anything is sent.
    for (const bus::Subscription& s : bus::kEssimorSubscriptions) {
        ASSERT_TRUE(essimor.watch(s.rule)) << essimor.error();
    }
    // Both watch the end marker as well.
    const std::string endRule = "type='signal',member='end'";
    // The rule names no interface, so it also matches the marker, which is sent on an interface
    // that neither program's rules use.
    ASSERT_TRUE(kivo.watch(endRule));
    ASSERT_TRUE(essimor.watch(endRule));

    // The last entry repeats the member net on a foreign interface. A rule that matched by member
    // alone would let it in and add a ninth kind of pair to the watcher's set.
    const std::pair<const char*, const char*> sent[] = {
        {bus::kSysInterface, bus::kMemberUpdate}, {bus::kSysInterface, bus::kMemberKey},
        {bus::kSysInterface, bus::kMemberNet},    {bus::kSysInterface, bus::kMemberLt7911d},
        {bus::kSysInterface, bus::kMemberEventd}, {bus::kSysInterface, bus::kMemberCtl},
        {bus::kWpsInterface, bus::kMemberState},  {"com.quorvalen.tessivo.other", bus::kMemberNet},
    };
    for (const auto& s : sent) {
        // Only the state signal goes out on the wps path; the foreign interface shares the sys
        // path, so the interface is all that tells its net from the real one.
        const char* path = std::string(s.first) == bus::kWpsInterface ? bus::kWpsPath : bus::kSysPath;
        ASSERT_TRUE(sender.send(path, s.first, s.second, {BusValue::Int32(1)})) << sender.error();
    }
    // That a signal does not arrive cannot be waited for. The bus keeps the order of one sender's
    // messages, so once this last one is seen, the eight before it have been delivered or filtered
    // out.
    ASSERT_TRUE(sender.send("/kivo/test", "kivo.test.Marker", "end"));
    auto ended = [](const std::vector<BusSignal>& all) { return !all.empty() && all.back().member == "end"; };
    ASSERT_TRUE(kivo.waitUntil(ended)) << kivo.describe();
    ASSERT_TRUE(essimor.waitUntil(ended)) << essimor.describe();

    using Seen_t = std::set<std::pair<std::string, std::string>>;
    // Six of the eight pairs: state and the foreign net must not reach kivo.
    const Seen_t kivoWants = {
        {bus::kSysInterface, "update"}, {bus::kSysInterface, "key"},    {bus::kSysInterface, "net"},
        {bus::kSysInterface, "lt7911d"}, {bus::kSysInterface, "eventd"}, {bus::kSysInterface, "ctl"},
    };
    // Four of the eight pairs: key, lt7911d, ctl and the foreign net must not reach essimor.
    const Seen_t essimorWants = {
        {bus::kSysInterface, "update"}, {bus::kWpsInterface, "state"},
        {bus::kSysInterface, "net"},    {bus::kSysInterface, "eventd"},
    };
    EXPECT_EQ(kivoWants, Seen(kivo.signals())) << kivo.describe();
    EXPECT_EQ(essimorWants, Seen(essimor.signals())) << essimor.describe();
}

// Checks the vector twice per row: as text against the expected arguments, then by running it and
// reading the signal back from the bus.
TEST_F(DbusContract, DbusSendVectorDeliversOneInt32Broadcast) {
    BusPeer watcher;
    ASSERT_TRUE(watcher.connect()) << watcher.error();
    ASSERT_TRUE(watcher.watch()) << watcher.error();

    // The expected argv is spelled out in literals while the inputs use the constants, so a
    // changed constant fails here instead of altering both sides alike.
    struct Row {
        const char* path;
        const char* interface;
        const char* member;
        int value;
        std::vector<std::string> argv;
    };
    // The third row carries -1, which has to stay signed both in the text int32:-1 and on the bus.
    const Row rows[] = {
        {bus::kWpsPath, bus::kWpsInterface, bus::kMemberState, bus::kWpsInitialFinish,
         {"dbus-send", "--session", "--type=signal", "/com/quorvalen/tessivo/wps", "com.quorvalen.tessivo.wps.state",
          "int32:8"}},
        {bus::kSysPath, bus::kSysInterface, bus::kMemberUpdate, bus::kUpdateSwitchedToUsb,
         {"dbus-send", "--session", "--type=signal", "/com/quorvalen/tessivo/sys", "com.quorvalen.tessivo.sys.update",
          "int32:26"}},
        {bus::kSysPath, bus::kSysInterface, bus::kMemberEventd, -1,
         {"dbus-send", "--session", "--type=signal", "/com/quorvalen/tessivo/sys", "com.quorvalen.tessivo.sys.eventd",
          "int32:-1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.member);
        const std::vector<std::string> argv = bus::DbusSendArgv(row.path, row.interface, row.member, row.value);
        EXPECT_EQ(row.argv, argv);
        // Signals of the previous row would otherwise still be in front when front() is read
        // below.
        watcher.clearSignals();
        std::string out;
        // On failure the command's output becomes the message, which shows what dbus-send
        // complained about.
        ASSERT_EQ(0, kivo::RunCommand(argv, &out)) << out;
        ASSERT_TRUE(watcher.waitForSignal(row.member, row.value)) << watcher.describe();
        const BusSignal& got = watcher.signals().front();
        EXPECT_EQ(row.path, got.path);
        EXPECT_EQ(row.interface, got.interface);
        // dbus-send is a process with its own connection, so the signal has to carry a different
        // unique name from the watcher's.
        EXPECT_NE(watcher.uniqueName(), got.sender);
    }
}

}  // namespace
