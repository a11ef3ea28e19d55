// The communicator: what each received signal does to the LEDs, the marker
// files and the restart; how events are routed between the bus, the
// monitors and the light mappings; and that a stop leaves nothing behind,
// also after the bus went away.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "daemons/essimor/communicator.h"
#include "daemons/essimor/essimor_test_util.h"
#include "daemons/essimor/lt7911devent.h"
#include "support/built_program.h"

namespace {

namespace bus = kivo::bus;
using essimor_test::Colour;
using essimor_test::EssimorTest;
using essimor_test::Rgb;
using essimor_test::ShownColours;
using kivo_test::BusValue;
using QLSYS::EventKind;

constexpr const char kRestartLog[] = "/tmp/restart.log";
// A blinking LED changes colour every sixth tick: twelve show both phases.
constexpr int kTicks = 12;

class EssimorCommunicator : public EssimorTest {
protected:
    // The fake script takes the place of the real init script and records its call in kRestartLog,
    // so a restart can be checked by reading a file.
    void SetUp() override {
        EssimorTest::SetUp();
        essimor_test::WriteFakeInitScript("/etc/init.d/S80_zKivoDaemon", kRestartLog);
    }

    // Started without monitors; the start's steady 0 is shown and forgotten.
    std::unique_ptr<QLSYS::communicator> started() {
        // Subscribes before starting, as the tests on the bus depend on it. The single tick makes
        // the LEDs write their initial colour, and clearing afterwards means that later writes
        // come from the signal under test. The order matters: clearing before the tick would leave
        // the initial 0 in the record.
        auto comm = makeCommunicator();
        subscribeAll(comm.get());
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(comm->start(-1, false, false, false, false));
        comm->leds()->tick();
        regs_->clear();
        return comm;
    }

};

// Calls the three handlers directly, one signal per row, and then checks four effects: the colours
// on both LEDs, the two marker files and the restart log. Rows with an unhandled code expect no
// change at all.
TEST_F(EssimorCommunicator, SignalsToLightsMarkersAndRestart) {
    enum Op { kUpdate, kNet, kState };
    // For the LEDs an empty list means that nothing was written, while {0} means that the LED was
    // set to colour 0. Two colours stand for a blink in the order shown, so {1, 0} starts with 1.
    struct Row {
        Op op;
        int code;
        bool paired;               // /tmp/pairring present before
        std::vector<int> led1;     // colours shown within kTicks
        std::vector<int> led2;
        const char* pairring;      // content afterwards, null: absent
        const char* updating;
        bool restart;
    };
    // Reading two rows: update 20 blinks LED 1 between 1 and 0, sets LED 2 to 0 and writes "1" to
    // the pairing marker. Net 11 with the marker present writes no LED, and the marker keeps its
    // "x". Update 23 does act while paired, and turns that "x" into "0". State 7 restarts the
    // daemon, but not while paired.
    const Row rows[] = {
        {kUpdate, 20, false, {1, 0}, {0}, "1\n", nullptr, false},
        {kUpdate, 21, false, {3, 2}, {0}, nullptr, "1\n", false},
        {kUpdate, 22, false, {1, 0}, {0}, nullptr, "0\n", false},
        {kUpdate, 23, false, {1}, {0}, "0\n", nullptr, false},
        {kUpdate, 24, false, {1, 0}, {0}, nullptr, nullptr, false},
        {kUpdate, 25, false, {2}, {0}, nullptr, nullptr, false},
        {kUpdate, 26, false, {1, 0}, {0}, nullptr, nullptr, false},
        {kUpdate, 19, false, {}, {}, nullptr, nullptr, false},
        {kUpdate, 27, false, {}, {}, nullptr, nullptr, false},
        {kUpdate, 23, true, {1}, {0}, "0\n", nullptr, false},  // update counts while paired
        {kNet, 10, false, {}, {}, nullptr, nullptr, false},
        {kNet, 11, false, {2}, {0}, nullptr, nullptr, false},
        {kNet, 12, false, {}, {}, nullptr, nullptr, false},
        {kNet, 13, false, {2}, {0}, nullptr, nullptr, false},
        {kNet, 14, false, {5, 0}, {0}, nullptr, nullptr, false},
        {kNet, 15, false, {5, 0}, {0}, nullptr, nullptr, false},
        {kNet, 16, false, {}, {}, nullptr, nullptr, false},
        {kNet, 17, false, {2}, {0}, nullptr, nullptr, false},
        {kNet, 18, false, {}, {}, nullptr, nullptr, false},
        {kNet, 19, false, {2}, {0}, nullptr, nullptr, false},
        {kNet, 9, false, {}, {}, nullptr, nullptr, false},
        {kNet, 11, true, {}, {}, "x\n", nullptr, false},
        {kState, 0, false, {3}, {0}, nullptr, nullptr, false},
        {kState, 1, false, {5}, {0}, nullptr, nullptr, false},
        {kState, 2, false, {5}, {0}, nullptr, nullptr, false},
        {kState, 3, false, {}, {}, nullptr, nullptr, false},
        {kState, 4, false, {}, {}, nullptr, nullptr, false},
        {kState, 5, false, {6}, {0}, nullptr, nullptr, false},
        {kState, 6, false, {7}, {0}, nullptr, nullptr, false},
        {kState, 7, false, {}, {}, nullptr, nullptr, true},
        {kState, 8, false, {}, {}, nullptr, nullptr, false},
        {kState, 9, false, {0}, {0}, nullptr, nullptr, false},
        {kState, 10, false, {0}, {8}, nullptr, nullptr, false},
        {kState, 11, false, {0}, {9}, nullptr, nullptr, false},
        {kState, 12, false, {0}, {8}, nullptr, nullptr, false},
        {kState, 13, false, {0}, {8, 0}, nullptr, nullptr, false},
        {kState, 14, false, {0}, {8}, nullptr, nullptr, false},
        {kState, 15, false, {0}, {9, 0}, nullptr, nullptr, false},
        {kState, 16, false, {}, {}, nullptr, nullptr, false},
        {kState, -1, false, {}, {}, nullptr, nullptr, false},
        {kState, 9, true, {}, {}, "x\n", nullptr, false},
        {kState, 7, true, {}, {}, "x\n", nullptr, false},
    };
    for (const Row& row : rows) {
        const std::string label = std::string(row.op == kUpdate ? "update " : row.op == kNet ? "net " : "state ") +
                                  std::to_string(row.code) + (row.paired ? " paired" : "");
        SCOPED_TRACE(label);
        // All three files outlive a communicator, so one left by the row before would change the
        // pairing check or pass for an effect of this row.
        std::remove(kivo::DevicePath(bus::kPairingMarker).c_str());
        std::remove(kivo::DevicePath(bus::kUpdatingMarker).c_str());
        std::remove(kivo::DevicePath(kRestartLog).c_str());
        // The content "x" is one that none of the handlers write, so it shows afterwards whether
        // the marker was touched or left alone.
        if (row.paired) essimor_test::WriteDeviceFile(bus::kPairingMarker, "x\n");

        // A new communicator per row, because it remembers earlier signals: after the USB switch,
        // for instance, it ignores net events.
        auto comm = started();
        if (row.op == kUpdate) comm->set_update_state_color(row.code);
        if (row.op == kNet) comm->set_sys_state_color(row.code);
        if (row.op == kState) comm->set_wps_state_color(row.code);
        // The test does the ticking itself, so the blink phases depend on the count and not on
        // elapsed time.
        for (int i = 0; i < kTicks; ++i) comm->leds()->tick();

        const std::vector<essimor_test::RegWrite> writes = regs_->writes();
        // The table holds colour numbers and the record holds register writes; both are turned
        // into Rgb values to be compared.
        std::vector<Rgb> want1, want2;
        for (int c : row.led1) want1.push_back(Colour(c));
        for (int c : row.led2) want2.push_back(Colour(c));
        EXPECT_EQ(want1, ShownColours(writes, 1)) << essimor_test::Describe(writes);
        EXPECT_EQ(want2, ShownColours(writes, 2)) << essimor_test::Describe(writes);
        // Existence is checked apart from the content, so that an empty file is not taken for an
        // absent one.
        EXPECT_EQ(row.pairring != nullptr, essimor_test::DeviceFileExists(bus::kPairingMarker));
        if (row.pairring != nullptr) {
            EXPECT_EQ(row.pairring, essimor_test::ReadDeviceFile(bus::kPairingMarker));
        }
        EXPECT_EQ(row.updating != nullptr, essimor_test::DeviceFileExists(bus::kUpdatingMarker));
        if (row.updating != nullptr) {
            EXPECT_EQ(row.updating, essimor_test::ReadDeviceFile(bus::kUpdatingMarker));
        }
        // Without a restart there is no log file, and that has to read as an empty string. With
        // one, the log holds the script's full path and the argument restart, exactly once.
        const std::string restarts = essimor_test::ReadDeviceFile(kRestartLog);
        EXPECT_EQ(row.restart ? kivo::DevicePath("/etc/init.d/S80_zKivoDaemon") + " restart\n" : "", restarts);
        // The communicator is destroyed before the record is cleared, so register writes made on
        // the way down do not count for the next row.
        comm.reset();
        regs_->clear();
    }
}

// checkPairing looks for a name that contains pairring, not for one exact file. So
// old.pairring.bak counts, the hidden .pairring does not, and pairing with a single r does not
// contain the text.
TEST_F(EssimorCommunicator, PairingMarkerIsAnyVisibleEntryNamingIt) {
    struct Row {
        const char* entry;
        bool paired;
    };
    const Row rows[] = {
        {nullptr, false}, {"pairring", true}, {"old.pairring.bak", true}, {".pairring", false}, {"pairing", false},
    };
    // One communicator serves all rows, so the answer has to follow the directory at each call and
    // must not be remembered.
    auto comm = started();
    for (const Row& row : rows) {
        const std::string label = row.entry != nullptr ? row.entry : "(none)";
        // The file is empty: the name alone decides, not the content.
        if (row.entry != nullptr) essimor_test::WriteDeviceFile(std::string("/tmp/") + row.entry, "");
        EXPECT_EQ(row.paired, comm->checkPairing()) << label;
        // Left in place, this entry would make the following rows count as paired.
        if (row.entry != nullptr) std::remove(kivo::DevicePath(std::string("/tmp/") + row.entry).c_str());
    }
    // Each call logs one line: three rows without a match and two with one. The exact count also
    // means that starting the communicator logs no such line.
    EXPECT_EQ(3u, log_.Count("checkPairing - pairing=0\n")) << log_.Text();
    EXPECT_EQ(2u, log_.Count("checkPairing - pairing=1\n"));
}

// Both queries read text files and answer false when the file is absent. For the first, 1 and 10
// count as supported, also after an empty first line. For the second, usb_dual_en may stand on a
// later line or have =1 after it, but a leading # turns it off.
TEST_F(EssimorCommunicator, StatusQueriesReadTheirFiles) {
    const char* kDp = "/sys/bus/i2c/devices/4-002b/rx_hdp";
    const char* kUsb = "/etc/init.d/.usb_config";
    struct Row {
        const char* dp;   // null: no file
        const char* usb;
        bool supported;
        bool dual;
    };
    const Row rows[] = {
        {"1\n", "usb_acm_en\nusb_dual_en\n", true, true},
        {"0\n", "#usb_dual_en\nusb_adb_en\n", false, false},
        {"\n10\n", "usb_dual_en=1\n", true, true},
        {nullptr, nullptr, false, false},
    };
    auto comm = started();
    for (const Row& row : rows) {
        // Rows with a null entry need the file to be really gone, not left over from the row
        // before.
        std::remove(kivo::DevicePath(kDp).c_str());
        std::remove(kivo::DevicePath(kUsb).c_str());
        if (row.dp != nullptr) essimor_test::WriteDeviceFile(kDp, row.dp);
        if (row.usb != nullptr) essimor_test::WriteDeviceFile(kUsb, row.usb);
        EXPECT_EQ(row.supported, comm->checkDpSupport()) << (row.dp ? row.dp : "(none)");
        EXPECT_EQ(row.dual, comm->checkDualModeEnabled()) << (row.usb ? row.usb : "(none)");
    }
    EXPECT_TRUE(log_.Has("checkDpSupport - rx_hdp=1, supported is 1\n")) << log_.Text();
    EXPECT_TRUE(log_.Has("checkDualModeEnabled - dual mode setting: #usb_dual_en, enabled is 0\n")) << log_.Text();
}

// A remembered fail makes the communicator handle the light itself at one connect; otherwise it
// logs that the light is left to the app. With {fail}, two connects give one such line, so the
// fail is used up by a single connect. A start after the fail cancels it, giving two lines, while
// a start before it changes nothing.
TEST_F(EssimorCommunicator, VexaroFailDecidesWhoLightsOnConnect) {
    const char* kLeave = "set_sys_state_color: Do not control LED here and let Kivo app control LED.\n";
    struct Row {
        std::vector<int> states;  // state signals before the connect
        size_t leaveLines;        // after two connects
    };
    const Row rows[] = {
        {{}, 2},
        {{bus::kWpsVexaroFail}, 1},
        {{bus::kWpsVexaroFail, bus::kWpsStart}, 2},
        {{bus::kWpsStart, bus::kWpsVexaroFail}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.states));
        // The log keeps growing over the rows, so only the difference belongs to this row.
        const size_t before = log_.Count(kLeave);
        auto comm = started();
        for (int s : row.states) comm->set_wps_state_color(s);
        // Two different connect codes, which shows that both take the same path and that the fail
        // is not kept separately for each.
        comm->set_sys_state_color(bus::kNetWifiConnected);
        comm->set_sys_state_color(bus::kNetOtherConnected);
        EXPECT_EQ(row.leaveLines, log_.Count(kLeave) - before) << log_.Text();
    }
}

// The switch to USB puts the communicator in a mode where net events are dropped, although no
// pairing marker exists.
TEST_F(EssimorCommunicator, AfterTheUsbSwitchNetChangesNoLight) {
    auto comm = started();
    comm->set_update_state_color(bus::kUpdateSwitchedToUsb);
    comm->set_sys_state_color(bus::kNetWifiDisconnected);
    EXPECT_TRUE(log_.Has("set_sys_state_color - Pairing or Under Kivo-U, ignore all event!!\n")) << log_.Text();
    // Still the blinking 1 that the switch set. Had the disconnect been handled, LED 1 would be a
    // steady 2.
    EXPECT_EQ(1, comm->leds()->wanted(1).a);
    EXPECT_TRUE(comm->leds()->wanted(1).blink);
    // State signals still count.
    comm->set_wps_state_color(bus::kWpsStart);
    EXPECT_FALSE(comm->leds()->wanted(1).blink);
    EXPECT_EQ(3, comm->leds()->wanted(1).a);
}

// Sends events in from both sides, over the bus and straight into the queue, and checks which are
// forwarded to the bus and which only change a light.
TEST_F(EssimorCommunicator, RoutesBetweenBusMonitorsAndLights) {
    auto comm = started();
    // Queues an event under the kind a monitor would use, without sending it over the bus. That
    // separates a monitor's net event, which is to be sent out, from a net signal that was
    // received.
    const auto monitorEvent = [&](EventKind kind, const char* member, int value) {
        comm->queue_event({static_cast<int32_t>(kind), bus::kSysInterface, member, "", value});
    };

    // A received net 12 goes to the lights and is not sent again; a monitor's
    // 17 goes out as net 11 and comes back to the lights.
    send(bus::kMemberNet, {BusValue::Int32(12)});
    ASSERT_TRUE(log_.WaitFor("set_sys_state_color - Get net event: 12!!\n")) << log_.Text();
    // The wait is for the log line of 11, which appears only after the translated signal has come
    // back and been handled.
    monitorEvent(EventKind::net, bus::kMemberNet, 17);
    ASSERT_TRUE(log_.WaitFor("set_sys_state_color: EVENT_WIFI_DISCONNECTED 11\n")) << log_.Text();
    // A key press (255) is dropped, the short press after it sent.
    monitorEvent(EventKind::key, bus::kMemberKey, QLSYS::kNoValue);
    monitorEvent(EventKind::key, bus::kMemberKey, bus::kKeyPlayShort);
    monitorEvent(EventKind::lt7911d, bus::kMemberLt7911d, bus::kLt7911dBandwidthLack);
    // This event was queued last, so when it is seen on the bus the earlier ones have gone out
    // too, and the exact lists below are complete.
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberLt7911d, bus::kLt7911dBandwidthLack)) << watcher_.describe();
    // The 12 that this test sent is not in the list; had the daemon forwarded it, it would stand
    // before the 11.
    EXPECT_EQ((std::vector<int64_t>{11}), sent(bus::kMemberNet)) << watcher_.describe();
    EXPECT_EQ((std::vector<int64_t>{0}), sent(bus::kMemberKey)) << watcher_.describe();
    // A steady 2 is what net 11 shows, so the light followed the signal that came back.
    EXPECT_FALSE(comm->leds()->wanted(1).blink);
    EXPECT_EQ(2, comm->leds()->wanted(1).a);

    // Two state signals close together: the second handled after the first.
    send(bus::kMemberState, {BusValue::Int32(bus::kWpsVexaroFail)});
    send(bus::kMemberState, {BusValue::Int32(bus::kWpsStart)});
    // Color 3 belongs to the second signal, so by this line both have been handled.
    ASSERT_TRUE(log_.WaitFor("setLED1Ex - color A/B: 3/0, blink: 0\n")) << log_.Text();
    // The log has to read: event 6, its colour 7, then event 0. Each search starts at the first
    // hit, so lines from earlier events cannot satisfy the order.
    const size_t first = log_.Find("Get wps event: 6!!");
    const size_t firstLight = log_.Find("setLED1Ex - color A/B: 7/0", first);
    const size_t second = log_.Find("Get wps event: 0!!", first);
    ASSERT_NE(std::string::npos, first);
    EXPECT_LT(first, firstLight);
    EXPECT_LT(firstLight, second);
    EXPECT_NE(std::string::npos, second);
    // The log line does not prove that wanted() has already changed, so this polls.
    EXPECT_TRUE(essimor_test::WaitUntil([&] { return comm->leds()->wanted(1).a == 3; }));
}

// Sends eventd values over the bus and reads the rule's state from the bridge after each. Positive
// values arm it, 0 and -1 disarm it.
TEST_F(EssimorCommunicator, EventdArmsAndDisarmsTheRestartRule) {
    auto comm = makeCommunicator();
    subscribeAll(comm.get());
    // With only the third switch on, the bridge exists and the other monitors stay off.
    ASSERT_TRUE(comm->start(-1, false, false, true, false));
    ASSERT_NE(nullptr, comm->bridge());
    struct Row {
        int value;
        bool armed;
    };
    const Row rows[] = {{1, true}, {2, true}, {0, false}, {-1, false}, {1, true}, {0, false}};
    size_t lines = 0;
    for (const Row& row : rows) {
        // Events are handled in order: once the state after it is, so is eventd.
        send(bus::kMemberEventd, {BusValue::Int32(row.value)});
        // The state signal works as a fence: eventd leaves no line of its own that tells the rows
        // apart, and this one is handled after it. Code 3 changes no light.
        send(bus::kMemberState, {BusValue::Int32(bus::kWpsMute)});
        ++lines;
        // Earlier rows left the same text in the log, so the wait is for as many occurrences as
        // there have been rows.
        ASSERT_TRUE(log_.WaitFor("set_wps_state_color - Get wps event: 3!!\n", lines)) << log_.Text();
        EXPECT_EQ(row.armed, comm->bridge()->armed()) << row.value;
    }
    EXPECT_EQ(lines, log_.Count("event_handler - Get a event daemon set event\n"));
    // Six values but four lines, as many as the state flips: on at 1, off at 0, on at 1, off at 0.
    // The 2 and the -1 leave it as it was.
    EXPECT_EQ(4u, log_.Count("lt7911devent_monitor::enable_restart_kivo: enable=")) << log_.Text();
}

// Stops the bus daemon under a running communicator. Its loop has to go on at its normal pace,
// neither spinning nor ending, until stop() is called.
TEST_F(EssimorCommunicator, ALostBusIsLoggedOncePerTurnAndStopStillReturns) {
    auto comm = started();
    bus_.stop();
    ASSERT_TRUE(log_.WaitFor("dbus disconnected!!!\n", 3)) << log_.Text();
    // Paced: over any stretch, no more lines than turns (plus the two ends).
    const size_t n0 = log_.Count("dbus disconnected!!!\n");
    const auto t0 = std::chrono::steady_clock::now();
    // Five more lines give the rate check below a stretch that covers several turns.
    ASSERT_TRUE(log_.WaitFor("dbus disconnected!!!\n", n0 + 5)) << log_.Text();
    const size_t n1 = log_.Count("dbus disconnected!!!\n");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The division counts the whole turns that fit in the measured time. With five new lines the
    // bound holds only if at least three full turns have passed; a loop that logged without
    // waiting would break it.
    EXPECT_LE(n1 - n0, static_cast<size_t>(ms / QLSYS::communicator::sBusTurnMs + 2));
    // If the bus thread could not be ended after the loss, the test would hang here.
    comm->stop();
    EXPECT_EQ(nullptr, comm->channel());
}

// Linux lists one entry per thread of the process in this directory. The names are thread ids, so
// skipping those with a leading dot leaves out "." and "..". The result is 0 if the directory
// cannot be opened.
size_t ThreadCount() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return n;
}

// Runs the communicator with all its threads, gives the monitors something to read, then stops it.
// Thread count and register writes show whether anything was left behind.
TEST_F(EssimorCommunicator, StopJoinsEveryThreadAndResetsTheRegisters) {
    // A sanitizer's own helper thread starts with the first thread created.
    // Under qemu-user the task list also holds the emulator's threads, which
    // come and go on their own: there only the registers are checked.
    std::thread([] {}).join();
    const bool countable = kivo_test::EmulatorPrefix().empty();
    // Taken after the short-lived thread above, so that a helper started along with it is already
    // part of the baseline.
    const size_t threads = ThreadCount();
    // Commands get this fixed answer, a status of 0 and a text saying that nothing is connected,
    // so the result does not depend on the machine.
    kivo::SetCommandHookForTesting([](const kivo::CommandCall&, int* status, std::string* out, std::string*) {
        *status = 0;
        if (out != nullptr) *out = "Not connected.\n";
        return true;
    });
    // A writer on the key device and a first record on the network pipe.
    const std::string keys = kivo::DevicePath("/dev/input/event1");
    const std::string netm = kivo::DevicePath("/tmp/netmFifo");
    // A FIFO stands in for the device: a reader on it blocks while no data comes, as it would on a
    // quiet key device.
    ASSERT_EQ(0, mkfifo(keys.c_str(), 0600));
    ASSERT_EQ(0, mkfifo(netm.c_str(), 0600));
    // On Linux, opening a FIFO for reading and writing does not wait for a peer. It also keeps a
    // write end open, so the monitor's read blocks instead of returning end of file.
    const int writer = open(keys.c_str(), O_RDWR | O_CLOEXEC);
    const int netWriter = open(netm.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_GE(netWriter, 0);
    // The eight bytes wait in the pipe until the monitor opens it, so the first record is there
    // however late its thread starts.
    ASSERT_EQ(8, write(netWriter, "WL-ST-01", 8));
    {
        auto comm = makeCommunicator(true);
        subscribeAll(comm.get());
        ASSERT_TRUE(comm->start(1, true, true, true, true));
        // bus, queue (started by the bus thread), light, keys, network, bridge
        if (countable) {
            // Threads start one after another, one of them from inside the bus thread, so the
            // count has to be polled.
            EXPECT_TRUE(essimor_test::WaitUntil([&] { return ThreadCount() >= threads + 6; })) << ThreadCount();
        }
        // Seeing the signal shows that the record travelled from the pipe through the queue to the
        // bus, so the stop hits a communicator at work.
        ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberNet, bus::kNetWifiDisconnected)) << watcher_.describe();
        comm->stop();
        if (countable) {
            // Checked at once, without polling: stop() has to join the threads itself, not just
            // ask them to end.
            EXPECT_EQ(threads, ThreadCount());
        }
        EXPECT_EQ(nullptr, comm->leds());
        EXPECT_EQ(nullptr, comm->channel());
    }
    // Closed only after the stop. Closing earlier would give the monitors an end of file and wake
    // them, hiding a stop that cannot interrupt a blocked read.
    close(writer);
    close(netWriter);
    // The register reset is the first and the last thing written.
    const std::vector<essimor_test::RegWrite> writes = regs_->writes();
    EXPECT_TRUE(essimor_test::EndsWithReset(writes)) << essimor_test::Describe(writes);
    // The comparison below takes its length from the reset sequence and would read past the end of
    // a shorter record.
    ASSERT_GE(writes.size(), essimor_test::kRegisterReset.size());
    EXPECT_TRUE(std::equal(essimor_test::kRegisterReset.begin(), essimor_test::kRegisterReset.end(), writes.begin()));
}

}  // namespace
