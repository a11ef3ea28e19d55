// essimor's bus layer on a private bus: the name, the four rules in order,
// what becomes of int32, string and argument-less signals, which messages
// give no text, and that a second daemon cannot take the name.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/dbus_contract.h"
#include "daemons/essimor/communicator.h"
#include "daemons/essimor/dbus_channel.h"
#include "daemons/essimor/essimor_test_util.h"

namespace {

namespace bus = kivo::bus;
using essimor_test::EssimorTest;
using kivo_test::BusValue;
using QLSYS::EventKind;

class EssimorBus : public EssimorTest {};

// Follows the rule list through subscribe, calls that must not change it, and unsubscribe.
TEST_F(EssimorBus, OwnsTheNameAndAddsTheFourRulesInOrder) {
    auto comm = makeCommunicator();
    ASSERT_NE(nullptr, comm->channel()) << log_.Text();
    EXPECT_EQ(bus::kEssimorBusName, comm->channel()->name());
    // Asked from another connection, so it shows what the bus knows and not just what the channel
    // believes.
    EXPECT_FALSE(watcher_.ownerOf(bus::kEssimorBusName).empty());
    subscribeAll(comm.get());

    const std::vector<QLSYS::match_rule> rules = comm->channel()->matches();
    ASSERT_EQ(4u, rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
        // Ids count up from 0 in the order of subscribing, and the texts match the contract's
        // table entry by entry.
        EXPECT_EQ(i, rules[i].id);
        EXPECT_EQ(bus::kEssimorSubscriptions[i].rule, rules[i].rule);
    }

    // Kinds the daemon makes itself, or no kind at all, add no rule.
    const size_t before = log_.Lines().size();
    // These three return true although they add nothing: having nothing to subscribe is not a
    // failure. Key and lt7911d share one log text, hence the count of two below, and unsupported
    // has its own.
    EXPECT_TRUE(comm->subscribe(EventKind::key));
    EXPECT_TRUE(comm->subscribe(EventKind::lt7911d));
    EXPECT_TRUE(comm->subscribe(EventKind::unsupported));
    EXPECT_EQ(4u, comm->channel()->matches().size());
    EXPECT_EQ(2u, log_.Count("Not WPS_EVENT. It would not be subscribed")) << log_.Text();
    EXPECT_EQ(1u, log_.Count("unsupported event type...\n"));
    EXPECT_LT(before, log_.Lines().size());

    // Net is the table's entry 2. Removing it must leave entries 0, 1 and 3 in their old order, so
    // nothing else is dropped or moved.
    ASSERT_TRUE(comm->unsubscribe(EventKind::net));
    std::vector<std::string> left;
    for (const QLSYS::match_rule& r : comm->channel()->matches()) left.push_back(r.rule);
    EXPECT_EQ((std::vector<std::string>{bus::kEssimorSubscriptions[0].rule, bus::kEssimorSubscriptions[1].rule,
                                        bus::kEssimorSubscriptions[3].rule}),
              left);
}

// Drives a channel by hand, without a communicator, so the texts can be read before anything turns
// them into events.
TEST_F(EssimorBus, ReceivedSignalsBecomeTextsWithTheirValueOrNone) {
    QLSYS::dbus_channel channel;
    ASSERT_TRUE(channel.init(bus::kEssimorBusName)) << log_.Text();
    for (const bus::Subscription& s : bus::kEssimorSubscriptions) channel.subscribe(nullptr, s.interface, s.member);

    send(bus::kMemberNet, {BusValue::Int32(11)});
    // A string that looks like a number is not converted: the text comes out without a value, the
    // same as for a signal with no argument.
    send(bus::kMemberNet, {BusValue::String("11")});
    send(bus::kMemberNet, {});
    send(bus::kMemberKey, {BusValue::Int32(0)});  // not subscribed: the bus keeps it away
    send(bus::kMemberState, {BusValue::Int32(9)});
    // Only the first argument counts; the string after it neither adds to the text nor removes the
    // value.
    send(bus::kMemberUpdate, {BusValue::Int32(20), BusValue::String("extra")});
    send(bus::kMemberEventd, {BusValue::Int32(1)});

    const std::string sys = "interface='com.quorvalen.tessivo.sys',";
    // Seven signals were sent but six texts are expected, in sending order. A key text would show
    // up between the third net and the state.
    const std::vector<std::string> want = {
        sys + "member='net',value=11",
        sys + "member='net'",
        sys + "member='net'",
        "interface='com.quorvalen.tessivo.wps',member='state',value=9",
        sys + "member='update',value=20",
        sys + "member='eventd',value=1",
    };
    // NameAcquired arrives first and gives no text.
    std::vector<std::string> got;
    // One message is taken per round, and rounds that give an empty text are passed over. The list
    // is compared as a whole afterwards, so an extra text would fail the test.
    ASSERT_TRUE(essimor_test::WaitUntil([&] {
        channel.readWrite(10);
        const std::string text = channel.popMessage();
        if (!text.empty()) got.push_back(text);
        return got.size() >= want.size();
    }));
    EXPECT_EQ(want, got);
    // NameAcquired carries a string argument as well. A count of one therefore shows that
    // arguments are looked at only after a rule has matched.
    EXPECT_EQ(1u, log_.Count("dbus signal argument is not int32\n"));
    EXPECT_EQ(1u, log_.Count("dbus signal message has not arguments!\n"));
    EXPECT_EQ(1u, log_.Count("dbus signal value: 11\n"));
}

// Messages a rule does not name give no text, whatever they carry.
TEST(EssimorSignalText, OnlyASignalARuleNamesGivesText) {
    std::vector<QLSYS::match_rule> rules;
    for (uint32_t i = 0; i < 4; ++i) rules.push_back({i, bus::kEssimorSubscriptions[i].rule});
    // Placed in front so that it is met before the real rules. If a missing interface or member
    // counted as a match, this rule would let all the rows through.
    rules.insert(rules.begin(), {9, "type='signal',sender='x'"});  // no interface, no member: never decides

    struct Row {
        const char* label;
        int type;
        const char* path;
        const char* interface;
        const char* member;
        std::string want;
    };
    const std::string net = "interface='com.quorvalen.tessivo.sys',member='net',value=3";
    // The path plays no part, so "/x" gives the same text. Interface and member have to match
    // within the same rule: net on the state interface gives nothing, although each of the two
    // occurs in some rule.
    const Row rows[] = {
        {"subscribed", DBUS_MESSAGE_TYPE_SIGNAL, bus::kSysPath, bus::kSysInterface, "net", net},
        {"other path, same signal", DBUS_MESSAGE_TYPE_SIGNAL, "/x", bus::kSysInterface, "net", net},
        {"unsubscribed member", DBUS_MESSAGE_TYPE_SIGNAL, bus::kSysPath, bus::kSysInterface, "key", ""},
        {"state interface, other member", DBUS_MESSAGE_TYPE_SIGNAL, bus::kWpsPath, bus::kWpsInterface, "net", ""},
        {"NameAcquired", DBUS_MESSAGE_TYPE_SIGNAL, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameAcquired", ""},
        {"method call of a subscribed member", DBUS_MESSAGE_TYPE_METHOD_CALL, bus::kSysPath, bus::kSysInterface,
         "net", ""},
    };
    for (const Row& row : rows) {
        // A method call needs a destination, which a signal does not have. Otherwise it is built
        // from the same path, interface and member, so only the message type differs.
        DBusMessage* msg = row.type == DBUS_MESSAGE_TYPE_SIGNAL
                               ? dbus_message_new_signal(row.path, row.interface, row.member)
                               : dbus_message_new_method_call(bus::kEssimorBusName, row.path, row.interface, row.member);
        ASSERT_NE(nullptr, msg) << row.label;
        dbus_int32_t v = 3;
        // All messages carry the same 3, so an empty text comes from the rules and not from a
        // missing value.
        dbus_message_append_args(msg, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID);
        EXPECT_EQ(row.want, QLSYS::signal_text(msg, rules)) << row.label;
        // The test created the message and still holds its reference after signal_text, so it has
        // to release it here.
        dbus_message_unref(msg);
    }
}

// Runs the way back from text to event: first the fields are cut out of the text, then interface
// and member decide the kind.
TEST(EssimorSignalText, ParsedBackIntoKindAndValue) {
    struct Row {
        std::string text;
        EventKind kind;
        int32_t value;
    };
    const std::string sys = "interface='com.quorvalen.tessivo.sys',member=";
    const std::string wps = "interface='com.quorvalen.tessivo.wps',member=";
    // The smallest int32 is kept, while 2147483648, one above the largest, becomes kNoValue
    // instead of wrapping. On the state interface the member does not matter. The value is read
    // even if the kind is unsupported. A missing closing quote after the interface makes the kind
    // unsupported, as does an empty text.
    const Row rows[] = {
        {sys + "'net',value=11", EventKind::net, 11},
        {sys + "'net'", EventKind::net, QLSYS::kNoValue},
        {sys + "'update',value=-2147483648", EventKind::update, -2147483647 - 1},
        {sys + "'eventd',value=2147483648", EventKind::eventd, QLSYS::kNoValue},
        {sys + "'key',value=3", EventKind::key, 3},
        {wps + "'state',value=7", EventKind::wps, 7},
        {wps + "'anything',value=7", EventKind::wps, 7},
        {sys + "'lt7911d',value=30", EventKind::unsupported, 30},
        {sys + "'ctl',value=0", EventKind::unsupported, 0},
        {"interface='com.quorvalen.tessivo.other',member='net',value=1", EventKind::unsupported, 1},
        {"interface='com.quorvalen.tessivo.sys,member='net'", EventKind::unsupported, QLSYS::kNoValue},
        {"", EventKind::unsupported, QLSYS::kNoValue},
    };
    for (const Row& row : rows) {
        const QLSYS::signal_fields f = QLSYS::parse_signal_text(row.text);
        EXPECT_EQ(row.kind, QLSYS::kind_of_signal(f.interface, f.member)) << row.text;
        EXPECT_EQ(row.value, f.value) << row.text;
    }
}

// The same cases through a running communicator: signals without a number do reach the queue, but
// must not change a light.
TEST_F(EssimorBus, SignalsWithoutAnInt32ValueAreDropped) {
    auto comm = makeCommunicator();
    subscribeAll(comm.get());
    ASSERT_TRUE(comm->start(-1, false, false, false, false));

    send(bus::kMemberState, {BusValue::String("5")});
    send(bus::kMemberState, {});
    // Sent last, so once it is handled the two before it have been handled too, and the counts
    // below are final.
    send(bus::kMemberState, {BusValue::Int32(5)});
    ASSERT_TRUE(log_.WaitFor("set_wps_state_color - Get wps event: 5!!\n")) << log_.Text();
    // Three events queued, only the int32 one handled.
    EXPECT_EQ(3u, log_.Count("event_handler - event: 2\n")) << log_.Text();
    // All three reached the event handler, yet only one got as far as the state handler.
    EXPECT_EQ(1u, log_.Count("Get wps event")) << log_.Text();
}

// sendSignal only queues the message; the call to readWrite is what drives it out, as a turn of
// the bus thread would.
TEST_F(EssimorBus, SentSignalsGoOutOnTheNextTurn) {
    QLSYS::dbus_channel channel;
    ASSERT_TRUE(channel.init(bus::kEssimorBusName)) << log_.Text();
    ASSERT_TRUE(channel.sendSignal(bus::kSysPath, bus::kSysInterface, bus::kMemberKey, 2));
    ASSERT_TRUE(channel.readWrite(10));
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberKey, 2)) << watcher_.describe();
    const kivo_test::BusSignal& s = watcher_.signals().front();
    // The bus itself fills in the sender with the connection's unique name, so it is compared with
    // the owner of the well-known name.
    EXPECT_EQ(watcher_.ownerOf(bus::kEssimorBusName), s.sender);
    EXPECT_EQ(bus::kSysPath, s.path);
    EXPECT_EQ(bus::kSysInterface, s.interface);
}

// While the first communicator holds the name, a second one has to fail in a controlled way and
// leave the first alone.
TEST_F(EssimorBus, ASecondDaemonCannotTakeTheName) {
    auto first = makeCommunicator();
    ASSERT_NE(nullptr, first->channel());
    const std::string owner = watcher_.ownerOf(bus::kEssimorBusName);

    auto second = makeCommunicator();
    EXPECT_EQ(nullptr, second->channel());
    // In libdbus a reply of 2 means that the request was queued behind the present owner. That is
    // not ownership, so it has to count as a failure.
    EXPECT_TRUE(log_.Has("dbus_bus_request_name return 2\n")) << log_.Text();
    EXPECT_TRUE(log_.Has("communicator - init dbus_channel failed\n"));
    // Without a channel, subscribe and start return false; the object can still be called and
    // destroyed.
    EXPECT_FALSE(second->subscribe(EventKind::update));
    EXPECT_TRUE(log_.Has("subscribe - dbus channel has not been initialized\n"));
    EXPECT_FALSE(second->start(-1, false, false, false, false));
    // Destroying the failed one must not release the name or move it to another owner.
    second.reset();
    EXPECT_EQ(owner, watcher_.ownerOf(bus::kEssimorBusName));
}

// Needs no fixture and no bus: the address names a socket that does not exist, so the connection
// fails at once.
TEST(EssimorNoBus, WithoutABusNothingStarts) {
    kivo_test::SyslogLines log;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-no-bus", 1);
    QLSYS::communicator comm;
    // The connection is attempted in the constructor, so the variable is needed only around it and
    // must not reach later tests.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(nullptr, comm.channel());
    EXPECT_TRUE(log.Has("Connection to dbus daemon error: (")) << log.Text();
    // The missing configuration is logged as well, so neither failure keeps the constructor from
    // finishing.
    EXPECT_TRUE(log.Has("Failed to load config from /etc/init.d/essimor.conf\n"));
    // Unsubscribing without a channel reports false and logs the reason instead of reaching for a
    // null channel.
    EXPECT_FALSE(comm.unsubscribe(EventKind::net));
    EXPECT_TRUE(log.Has("unsubscribe - dbus channel has not been initialized\n"));
}

}  // namespace
