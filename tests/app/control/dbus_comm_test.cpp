// The D-Bus link on a private bus and with messages made without one: each
// system signal reaches its callback with its value, key, net and lt7911d
// only from the current owner of the event daemon's name, everything else
// only prints; a reported state reaches a watching peer exactly as dbus-send
// was asked to send it; a quit signal during a report is not lost; the loop
// stops promptly and survives the bus.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/control/dbus_comm.h"
#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "support/bus_peer.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "call_log.h"

namespace {

using kivo_test::BusPeer;
using kivo_test::BusValue;
using kivo_test::PrivateBus;
using kivo_test::TempDir;

// The tests pass this bus name from peer to peer. Its current owner is the sender from which key,
// net and lt7911d are accepted.
constexpr const char kEssimor[] = "com.quorvalen.tessivo.Essimor";
constexpr const char kSysPath[] = "/com/quorvalen/tessivo/sys";
constexpr const char kSys[] = "com.quorvalen.tessivo.sys";
constexpr const char kWps[] = "com.quorvalen.tessivo.wps";

// What the five callbacks were called with, in order: "key(0)".
class Calls : public kivo_test::CallLog {
public:
    // The lambdas keep a plain pointer to this log, so it has to exist for as long as comm can
    // still fire a callback. A key signal with value 2 is recorded as "key(2)".
    void bind(DBusComm& comm) {
        comm.KeyCallback = [this](int v) { add("key", v); };
        comm.NetCallback = [this](int v) { add("net", v); };
        comm.UpdateCallback = [this](int v) { add("update", v); };
        comm.Lt7911dCallback = [this](int v) { add("lt7911d", v); };
        comm.CtlCallback = [this](int v) { add("ctl", v); };
    }
};

// Gives each test its own bus in its own directory, so names owned or signals sent in one test
// cannot show up in another.
class DBusLink : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.start(dir_)) << bus_.error();
        // A static of DBusComm, so it holds for every instance in the process until TearDown
        // resets it.
        DBusComm::sDispatchWaitMs = 50;
    }
    void TearDown() override {
        // The times and the command hook are both process-wide. A hook left behind would still
        // refer to locals of a finished test body when the next test sends something.
        DBusComm::ResetTimeouts();
        kivo::SetCommandHookForTesting(nullptr);
    }

    // Sends `row` from `peer`, then an update only this test uses from the
    // same connection (so it arrives after), and waits for that mark.
    std::vector<std::string> sendAndCollect(BusPeer& peer, const char* interface, const char* member,
                                            const std::vector<BusValue>& args, Calls& calls) {
        // Each call gets its own mark: 900, then 901, and so on, well away from the update values
        // the tests send themselves. Update is accepted from any sender, so the mark also gets
        // through for a peer that does not own the name. That is how a dropped signal is proved
        // without a sleep: once the mark is in the log, the signal sent before it has been dealt
        // with.
        const int mark = 900 + marks_++;
        EXPECT_TRUE(peer.send(kSysPath, interface, member, args)) << peer.error();
        EXPECT_TRUE(peer.send(kSysPath, kSys, "update", {BusValue::Int32(mark)})) << peer.error();
        const std::string markCall = "update(" + std::to_string(mark) + ")";
        EXPECT_TRUE(calls.waitFor(markCall)) << member;
        std::vector<std::string> got = calls.take();
        // Only a mark in last place is removed. If the wait timed out there may be none, and a
        // call logged after the mark leaves it in the result, so the caller's comparison fails.
        if (!got.empty() && got.back() == markCall) got.pop_back();
        return got;
    }

    // Declared before the bus because members are destroyed in reverse order: the bus goes first,
    // while its directory still exists.
    TempDir dir_;
    PrivateBus bus_;
    int marks_ = 0;
};

TEST_F(DBusLink, EachSignalReachesItsCallbackFromItsSender) {
    BusPeer essimor, other;
    ASSERT_TRUE(essimor.connect()) << essimor.error();
    ASSERT_TRUE(other.connect()) << other.error();
    // The name is taken before Init, so no later owner change announces it: comm has to find the
    // owner out for itself during Init.
    ASSERT_TRUE(essimor.ownName(kEssimor)) << essimor.error();

    DBusComm comm;
    ASSERT_TRUE(comm.Init());
    Calls calls;
    calls.bind(comm);  // after Init, as the entry point does

    // One signal and the calls it must cause. An empty list of calls means the signal must reach
    // no callback at all.
    struct Row {
        const char* name;
        BusPeer* from;
        const char* interface;
        const char* member;
        std::vector<BusValue> args;
        std::vector<std::string> calls;
    };
    // The refused rows differ from an accepted one in a single point: the sender, the argument's
    // type, its absence, or the interface. Key 0 from essimor gives "key(0)", while the same 0
    // sent as a string or an unsigned gives nothing.
    const std::vector<Row> rows = {
        {"play key", &essimor, kSys, "key", {BusValue::Int32(0)}, {"key(0)"}},
        {"play key held", &essimor, kSys, "key", {BusValue::Int32(1)}, {"key(1)"}},
        {"conference key", &essimor, kSys, "key", {BusValue::Int32(2)}, {"key(2)"}},
        {"conference key held", &essimor, kSys, "key", {BusValue::Int32(3)}, {"key(3)"}},
        {"wlan up", &essimor, kSys, "net", {BusValue::Int32(10)}, {"net(10)"}},
        {"wlan down", &essimor, kSys, "net", {BusValue::Int32(11)}, {"net(11)"}},
        {"bridge", &essimor, kSys, "lt7911d", {BusValue::Int32(33)}, {"lt7911d(33)"}},
        {"update", &essimor, kSys, "update", {BusValue::Int32(21)}, {"update(21)"}},
        {"ctl", &essimor, kSys, "ctl", {BusValue::Int32(0)}, {"ctl(0)"}},
        {"update from anybody", &other, kSys, "update", {BusValue::Int32(23)}, {"update(23)"}},
        {"ctl from anybody", &other, kSys, "ctl", {BusValue::Int32(1)}, {"ctl(1)"}},
        {"key from another client", &other, kSys, "key", {BusValue::Int32(0)}, {}},
        {"net from another client", &other, kSys, "net", {BusValue::Int32(11)}, {}},
        {"lt7911d from another client", &other, kSys, "lt7911d", {BusValue::Int32(30)}, {}},
        {"eventd", &essimor, kSys, "eventd", {BusValue::Int32(1)}, {}},
        {"a string", &essimor, kSys, "key", {BusValue::String("0")}, {}},
        {"an unsigned", &essimor, kSys, "key", {BusValue::Uint32(0)}, {}},
        {"no argument", &essimor, kSys, "key", {}, {}},
        {"the state interface", &essimor, kWps, "key", {BusValue::Int32(0)}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Collecting also empties the log, so a row never sees calls left over from the row
        // before.
        EXPECT_EQ(row.calls, sendAndCollect(*row.from, row.interface, row.member, row.args, calls));
    }
    // The log was declared after comm and is destroyed before it, so the loop has to be stopped
    // here, while the callbacks still have a log to write to.
    comm.Uninit();
    EXPECT_FALSE(comm.IsRunning());
}

// The owner is learnt at Init and followed through every change.
TEST_F(DBusLink, TheSenderRuleFollowsTheOwnerOfTheName) {
    BusPeer a, b;
    ASSERT_TRUE(a.connect()) << a.error();
    ASSERT_TRUE(b.connect()) << b.error();
    Calls calls;
    // Declared after the log, so it is destroyed first and its callbacks never outlive what they
    // write to.
    DBusComm comm;
    calls.bind(comm);  // before Init works too
    ASSERT_TRUE(comm.Init());
    const std::vector<BusValue> key = {BusValue::Int32(0)};

    EXPECT_TRUE(sendAndCollect(a, kSys, "key", key, calls).empty()) << "nobody owns the name";
    ASSERT_TRUE(a.ownName(kEssimor));
    // No wait is needed after taking the name: the bus handles the messages of one connection in
    // order, so it announces the new owner before it passes on the key that follows.
    EXPECT_EQ(std::vector<std::string>{"key(0)"}, sendAndCollect(a, kSys, "key", key, calls));
    EXPECT_TRUE(sendAndCollect(b, kSys, "key", key, calls).empty());

    // The old owner lets go first, so that the request of b makes it the owner at once. After that
    // the same signal is refused from a and accepted from b.
    ASSERT_TRUE(a.releaseName(kEssimor));
    ASSERT_TRUE(b.ownName(kEssimor));
    EXPECT_TRUE(sendAndCollect(a, kSys, "net", {BusValue::Int32(10)}, calls).empty());
    EXPECT_EQ(std::vector<std::string>{"net(10)"}, sendAndCollect(b, kSys, "net", {BusValue::Int32(10)}, calls));

    // Its owner gone, the name counts for nobody until taken again.
    b.close();
    // The bus notices a closed connection in its own time. Waiting until the name has no owner
    // makes sure the next line tests the ownerless case and not the one where b still holds it.
    EXPECT_TRUE(a.waitForOwner(kEssimor, false));
    EXPECT_TRUE(sendAndCollect(a, kSys, "key", key, calls).empty());
}

TEST_F(DBusLink, AReportedStateReachesAWatcherExactlyAsAsked) {
    BusPeer watcher;
    ASSERT_TRUE(watcher.connect()) << watcher.error();
    ASSERT_TRUE(watcher.watch()) << watcher.error();
    std::mutex lock;
    std::vector<std::vector<std::string>> argvs;
    // Sees each command before it runs and keeps its arguments, so the test can compare both what
    // was asked of dbus-send and what arrived on the bus.
    kivo::SetCommandHookForTesting([&](const kivo::CommandCall& call, int*, std::string*, std::string*) {
        std::lock_guard<std::mutex> l(lock);
        argvs.push_back(call.argv);
        return false;  // and run it
    });

    DBusComm comm;  // sending needs no Init: dbus-send finds the bus itself
    // The -1 shows that a negative state keeps its sign on the way, as "int32:-1".
    for (int state : {15, 16, -1}) EXPECT_EQ(0, comm.ChangeWPSClientState(state));
    EXPECT_EQ(0, comm.SetSysRestartEvent(1));

    // Arrival at the watcher is not tied to the return of the sending call, so each signal is
    // awaited. Only then does the loop below look at a full list.
    for (int state : {15, 16, -1}) EXPECT_TRUE(watcher.waitForSignal("state", state)) << watcher.describe();
    ASSERT_TRUE(watcher.waitForSignal("eventd", 1)) << watcher.describe();
    for (const kivo_test::BusSignal& s : watcher.signals()) {
        if (s.member == "state") {
            EXPECT_EQ("/com/quorvalen/tessivo/wps", s.path);
            EXPECT_EQ(kWps, s.interface);
        } else {
            EXPECT_EQ(kSysPath, s.path);
            EXPECT_EQ(kSys, s.interface);
        }
    }
    // Whole argument lists in the order of the calls: an extra, missing or reordered command fails
    // the comparison as much as a changed argument.
    const std::vector<std::vector<std::string>> expected = {
        {"dbus-send", "--session", "--type=signal", "/com/quorvalen/tessivo/wps", "com.quorvalen.tessivo.wps.state",
         "int32:15"},
        {"dbus-send", "--session", "--type=signal", "/com/quorvalen/tessivo/wps", "com.quorvalen.tessivo.wps.state",
         "int32:16"},
        {"dbus-send", "--session", "--type=signal", "/com/quorvalen/tessivo/wps", "com.quorvalen.tessivo.wps.state",
         "int32:-1"},
        {"dbus-send", "--session", "--type=signal", "/com/quorvalen/tessivo/sys", "com.quorvalen.tessivo.sys.eventd",
         "int32:1"},
    };
    std::lock_guard<std::mutex> l(lock);
    EXPECT_EQ(expected, argvs);
}

TEST_F(DBusLink, UninitReturnsPromptlyWithTheDefaultTimes) {
    // Undoes the short wait of SetUp, since this test is about the times used in normal running.
    DBusComm::ResetTimeouts();
    BusPeer peer;
    ASSERT_TRUE(peer.connect()) << peer.error();
    DBusComm comm;
    Calls calls;
    calls.bind(comm);
    ASSERT_TRUE(comm.Init());
    EXPECT_TRUE(comm.IsRunning());
    // One signal through, then no traffic: once the loop has settled into
    // its wait for traffic (the pause after a turn is 100 ms), only a bounded
    // wait lets it see the stop. A slower loop can only make this pass.
    ASSERT_TRUE(peer.send(kSysPath, kSys, "update", {BusValue::Int32(24)}));
    ASSERT_TRUE(calls.waitFor("update(24)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Uninit runs on a second thread so that it can be timed from here: not being ready within 20
    // s is a failed assertion.
    auto done = std::async(std::launch::async, [&] { comm.Uninit(); });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(comm.IsRunning());
    comm.Uninit();  // again: harmless
}

TEST_F(DBusLink, ALostBusEndsTheLoopNotTheProcess) {
    DBusComm comm;
    ASSERT_TRUE(comm.Init());
    // By default libdbus exits the process when a connection from dbus_bus_get is lost, so merely
    // getting past this point is part of the test.
    bus_.stop();
    // Up to 2000 turns of 10 ms, so about 20 s for the loop to notice the loss and end by itself.
    for (int i = 0; i < 2000 && comm.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(comm.IsRunning());
    // Has to work on a loop that has already ended by itself. It also comes before the next Init
    // because Init fails on an object that is still initialised.
    comm.Uninit();
    // Still here, and a new bus can be linked again.
    TempDir again;
    // Started in a directory of its own and declared after it, so this bus is gone before the
    // directory is.
    PrivateBus second;
    ASSERT_TRUE(second.start(again)) << second.error();
    ASSERT_TRUE(comm.Init());
    comm.Uninit();
}

TEST_F(DBusLink, InitFailsWithoutABusAndOnceInitialised) {
    {
        DBusComm comm;
        ASSERT_TRUE(comm.Init());
        // A second Init is refused without disturbing the link that the first one made, hence the
        // check that the loop still runs.
        EXPECT_FALSE(comm.Init());
        EXPECT_TRUE(comm.IsRunning());
    }
    // Points the session address at a socket path in the test's directory that nobody listens on,
    // so the connection is refused.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_.file("nobus")).c_str(), 1);
    DBusComm comm;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(comm.Init());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Error dbus_bus_get: ")) << out;
    EXPECT_FALSE(comm.IsRunning());
    // After a failed Init there is nothing to stop, and Uninit must cope with that.
    comm.Uninit();
}

TEST(DBusLinkCallbacks, AnUnboundCallbackGivesMinusOne) {
    DBusComm comm;
    // A start value that no call below passes, so 13 at the end can only come from the callback.
    int got = -100;
    comm.NetCallback = [&got](int v) { got = v; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, comm.ReceiveWPSSysEvent("net", 13));
    EXPECT_EQ(-1, comm.ReceiveWPSSysEvent("key", 0));
    // Eventd has no callback to miss, so it gives 0 even though nothing but net is bound.
    EXPECT_EQ(0, comm.ReceiveWPSSysEvent("eventd", 1));
    // Assigning nullptr empties the std::function, which must count as unbound again. The later
    // check that got is still 13 shows that the 12 went nowhere.
    comm.NetCallback = nullptr;
    EXPECT_EQ(-1, comm.ReceiveWPSSysEvent("net", 12));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(13, got);
    EXPECT_NE(std::string::npos, out.find("Receive: net 13\n")) << out;
}

// The filter alone, with messages made by libdbus without a bus: what it
// prints, what it calls, and that it leaves every message to other filters.
TEST(DBusLinkFilter, MessagesMadeWithoutABus) {
    DBusComm comm;
    Calls calls;
    calls.bind(comm);

    // The sender and the arguments go into the message, the last three lists are what must come of
    // it. Printed texts are looked for anywhere in the output, so they need not be whole lines.
    struct Row {
        const char* name;
        const char* sender;
        const char* path;
        const char* interface;
        const char* member;
        std::vector<std::string> strings;  // NameOwnerChanged's three
        std::vector<int> ints;
        bool asString;  // the one argument as text
        std::vector<std::string> calls;
        std::vector<std::string> printed;
        std::vector<std::string> notPrinted;
    };
    const char* kBus = "org.freedesktop.DBus";
    // The rows share one DBusComm and their order matters, because the owner learnt in one row
    // decides the next. Key 2 from :1.7 is dropped at first, then accepted once the bus has named
    // :1.7 as the owner. The change claimed by :1.8 itself alters nothing, so net 12 from :1.7
    // still passes. After the bus reports an empty new owner, key 3 from :1.7 is dropped again.
    const std::vector<Row> rows = {
        {"key before any owner", ":1.7", kSysPath, kSys, "key", {}, {2}, false, {}, {"Drop key 2 from :1.7"}, {}},
        {"the bus names the owner", kBus, "/org/freedesktop/DBus", kBus, "NameOwnerChanged",
         {kEssimor, "", ":1.7"}, {}, false, {}, {"Owner of com.quorvalen.tessivo.Essimor: :1.7"}, {"Receive Other"}},
        {"key from the owner", ":1.7", kSysPath, kSys, "key", {}, {2}, false, {"key(2)"},
         {" serial=", "path=/com/quorvalen/tessivo/sys; interface=com.quorvalen.tessivo.sys; member=key\n",
          "Get Message\n", "Receive: key 2\n"},
         {}},
        {"lt7911d from another", ":1.8", kSysPath, kSys, "lt7911d", {}, {39}, false, {}, {"Drop lt7911d 39 from :1.8"},
         {"Receive:"}},
        {"update from another", ":1.8", kSysPath, kSys, "update", {}, {20}, false, {"update(20)"}, {}, {}},
        {"eventd", ":1.7", kSysPath, kSys, "eventd", {}, {1}, false, {}, {"Get Message\nReceive Other Msg\n"}, {}},
        {"a string", ":1.7", kSysPath, kSys, "key", {}, {0}, true, {}, {"Get Message\n"}, {"Receive"}},
        {"no argument", ":1.7", kSysPath, kSys, "net", {}, {}, false, {}, {"Get Message\n"}, {"Receive"}},
        {"the state interface", ":1.7", "/com/quorvalen/tessivo/wps", kWps, "state", {}, {8}, false, {},
         {"Receive Other Msg"}, {}},
        {"another interface", ":1.7", kSysPath, "org.example.other", "key", {}, {0}, false, {},
         {"Receive Other Msg"}, {" serial="}},
        // Only the bus itself can name an owner.
        {"a client posing as the bus", ":1.8", "/org/freedesktop/DBus", kBus, "NameOwnerChanged",
         {kEssimor, ":1.7", ":1.8"}, {}, false, {}, {"Receive Other Msg"}, {"Owner of"}},
        {"key from the pretender", ":1.8", kSysPath, kSys, "key", {}, {1}, false, {}, {"Drop key 1"}, {}},
        {"another name changes", kBus, "/org/freedesktop/DBus", kBus, "NameOwnerChanged", {"org.example.x", "", ":1.8"},
         {}, false, {}, {}, {"Owner of"}},
        {"net from the owner", ":1.7", kSysPath, kSys, "net", {}, {12}, false, {"net(12)"}, {}, {}},
        {"the owner leaves", kBus, "/org/freedesktop/DBus", kBus, "NameOwnerChanged", {kEssimor, ":1.7", ""}, {},
         false, {}, {"Owner of com.quorvalen.tessivo.Essimor: none"}, {}},
        {"key from the old owner", ":1.7", kSysPath, kSys, "key", {}, {3}, false, {}, {"Drop key 3"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DBusMessage* m = dbus_message_new_signal(row.path, row.interface, row.member);
        ASSERT_NE(nullptr, m);
        // On a real bus the daemon fills in the sender. Setting it by hand lets a row speak as the
        // bus, the owner or anybody else.
        ASSERT_TRUE(dbus_message_set_sender(m, row.sender));
        // Appended one by one in the order NameOwnerChanged defines: the name, its old owner, its
        // new owner. An empty text stands for no owner.
        for (const std::string& s : row.strings) {
            const char* text = s.c_str();
            ASSERT_TRUE(dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
        }
        for (int v : row.ints) {
            if (row.asString) {
                const std::string s = std::to_string(v);
                const char* text = s.c_str();
                ASSERT_TRUE(dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
            } else {
                // libdbus reads the value through a pointer to its own 32-bit type, so the int is
                // copied into one first.
                dbus_int32_t i = v;
                ASSERT_TRUE(dbus_message_append_args(m, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID));
            }
        }
        testing::internal::CaptureStdout();
        // Not yet handled is the answer expected for every row, including those that fired a
        // callback: it makes libdbus offer the message to the remaining filters. The connection
        // can be null here, and the object travels as the user data.
        EXPECT_EQ(DBUS_HANDLER_RESULT_NOT_YET_HANDLED, DBusComm::callbackFun(nullptr, m, &comm));
        // The capture ends before the checks below, so that their failure texts are shown instead
        // of swallowed.
        const std::string out = testing::internal::GetCapturedStdout();
        dbus_message_unref(m);
        EXPECT_EQ(row.calls, calls.take()) << out;
        for (const std::string& p : row.printed) EXPECT_NE(std::string::npos, out.find(p)) << p << "\n" << out;
        for (const std::string& p : row.notPrinted) EXPECT_EQ(std::string::npos, out.find(p)) << p << "\n" << out;
    }
}

// A fake dbus-send in front of PATH that writes its arguments, then blocks
// on a FIFO until the test writes a line into it.
class BlockingDbusSend {
public:
    explicit BlockingDbusSend(const TempDir& dir) : dir_(dir) {
        fifo_ = dir.file("release");
        EXPECT_EQ(0, mkfifo(fifo_.c_str(), 0600));
        // The script writes one argument per line into args.part and then renames it, so a file
        // called args is complete from the moment it exists. Its last step, reading a line from
        // the FIFO, keeps the process alive until release.
        dir.write("dbus-send", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.file("args.part") + "'\nmv '" +
                                   dir.file("args.part") + "' '" + dir.file("args") + "'\nread line < '" + fifo_ +
                                   "'\n");
        // Without the execute bit the search through PATH would pass over the script.
        EXPECT_EQ(0, chmod(dir.file("dbus-send").c_str(), 0700));
        const char* path = std::getenv("PATH");
        savedPath_ = path != nullptr ? path : "/usr/bin:/bin";
        // The test's directory goes in front, so the fake is found before an installed dbus-send,
        // while sh and mv are still found behind it.
        setenv("PATH", (dir.path() + ":" + savedPath_).c_str(), 1);
        // Open for both ends: never blocks, and keeps the FIFO's data until
        // the script has read it.
        fd_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~BlockingDbusSend() {
        setenv("PATH", savedPath_.c_str(), 1);
        if (fd_ >= 0) close(fd_);
    }
    // Looks for the args file every 10 ms, 2000 times with the default limit. True means that the
    // fake is running and also that args can be read in full.
    bool waitStarted(int timeoutMs = 20000) {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (access(dir_.file("args").c_str(), F_OK) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The newline matters: the script's read waits for the end of a line.
    void release() { EXPECT_EQ(2, write(fd_, "x\n", 2)); }
    // Holds what follows the command name, because "$@" leaves out the name itself. The lists
    // compared with it therefore start at "--session".
    std::vector<std::string> args() const {
        std::istringstream in(dir_.read("args"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    // Only a reference, so the directory has to be declared before this object and outlive it.
    const TempDir& dir_;
    std::string fifo_;
    std::string savedPath_;
    int fd_ = -1;
};

std::atomic<int> gInterrupted{0};  // lock-free: safe in a handler
void OnInterrupt(int) { gInterrupted = 1; }

// Under system() the whole process would ignore SIGINT while dbus-send runs,
// and a quit during any state report would be lost.
TEST(DBusLinkSending, ASigintDuringAStateReportRunsTheHandler) {
    TempDir dir;
    BlockingDbusSend fake(dir);
    // The previous action is kept and put back at the end, so later tests meet SIGINT as this one
    // found it.
    struct sigaction action = {}, previous = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGINT, &action, &previous));
    gInterrupted = 0;
    // Far above the two waits below, of about 20 s each at most, so the send time cannot end the
    // fake before the test releases it.
    DBusComm::sSendTimeoutMs = 120000;

    DBusComm comm;
    // The report does not return until dbus-send has ended, so it needs its own thread while this
    // one sends the signal.
    std::thread reporter([&] { comm.ChangeWPSClientState(kivo::bus::kWpsStart); });
    ASSERT_TRUE(fake.waitStarted());
    ASSERT_EQ(0, kill(getpid(), SIGINT));
    // A signal sent to the process may be taken by any thread that does not block it, so the
    // effect is polled for and not expected at once.
    for (int i = 0; i < 2000 && !gInterrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, gInterrupted) << "the handler did not run while dbus-send ran";
    // Released only after the check, so the handler is known to have run while dbus-send was still
    // there, and before the join, which would otherwise wait for the send time to run out.
    fake.release();
    reporter.join();

    sigaction(SIGINT, &previous, nullptr);
    DBusComm::ResetTimeouts();
    EXPECT_EQ((std::vector<std::string>{"--session", "--type=signal", "/com/quorvalen/tessivo/wps",
                                        "com.quorvalen.tessivo.wps.state", "int32:0"}),
              fake.args());
}

// A dbus-send that never ends is ended after the send time.
TEST(DBusLinkSending, AHungDbusSendIsEndedAfterTheSendTime) {
    TempDir dir;
    BlockingDbusSend fake(dir);
    // The fake is never released in this test, so only this limit of 200 ms can end it. The 30 s
    // allowed below leave room for a slow machine.
    DBusComm::sSendTimeoutMs = 200;
    DBusComm comm;
    testing::internal::CaptureStdout();
    auto done = std::async(std::launch::async, [&] { return comm.ChangeWPSClientState(1); });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(30)));
    // The report still gives 0 when its dbus-send had to be ended. The failure shows in the
    // printed line checked below.
    EXPECT_EQ(0, done.get());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("dbus-send ended with -992")) << out;
    DBusComm::ResetTimeouts();
}

}  // namespace
