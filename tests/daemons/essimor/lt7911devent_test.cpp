// The bridge driver's notifications, sent as real-time signal 44 with
// sigqueue on this process, through the monitor to its events, the restart
// rule (a fake init script logging each run) and the lt7911d signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "daemons/essimor/essimor_test_util.h"
#include "daemons/essimor/lt7911devent.h"

namespace {

namespace bus = kivo::bus;
using essimor_test::EssimorTest;
using QLSYS::lt7911devent_monitor;

// Serves twice: RestartRuleTable puts its fake script here, and StartScriptTable expects this path
// from the monitor when /etc/init.d holds no match or does not exist.
constexpr const char kScript[] = "/etc/init.d/S80_zKivoDaemon";
constexpr const char kRestartLog[] = "/tmp/restart.log";

// The test polls codes() while a monitor is still reporting, so both sides take the mutex.
class RecordingNotify : public lt7911devent_monitor::event_notify {
public:
    void event_happened(uint8_t code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        codes_.push_back(code);
    }
    // Returns a copy, so a caller can compare or count it after the lock is released.
    std::vector<int> codes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }

private:
    std::mutex mutex_;
    // int rather than uint8_t, so that a failed comparison prints numbers and not characters.
    std::vector<int> codes_;
};

// The value travels in the signal's sigval. ASSERT_EQ leaves only this function when it fails: the
// test is marked failed, but the caller goes on.
void Notify(int value) {
    union sigval v;
    v.sival_int = value;
    ASSERT_EQ(0, sigqueue(getpid(), lt7911devent_monitor::kSignal, v));
}

class EssimorBridge : public EssimorTest {
protected:
    // Sends the values one at a time, each after the last was reported: the
    // kernel queues every instance of a real-time signal, but a sanitizer's
    // deferred delivery merges the instances pending at once.
    void notifyAll(const std::vector<int>& values) {
        for (int v : values) {
            // Counted before the send; an event that arrives at once would otherwise be part of
            // the count, and the wait below would run out.
            const size_t before = notify_.codes().size();
            Notify(v);
            ASSERT_TRUE(essimor_test::WaitUntil([&] { return notify_.codes().size() > before; })) << log_.Text();
        }
    }

    // A member of the fixture, so it outlives the monitors the tests create in their bodies. Each
    // test gets a new fixture and starts with no codes, but within a test the codes of several
    // monitors add up.
    RecordingNotify notify_;
};

TEST_F(EssimorBridge, RestartRuleTable) {
    essimor_test::WriteFakeInitScript(kScript, kRestartLog);
    // Values sent in order; 1 arms and 0 disarms in between (as eventd does).
    constexpr int kArm = -1001, kDisarm = -1000;
    struct Row {
        const char* label;
        bool armed;
        std::vector<int> steps;
        size_t restarts;
    };
    // The rule the rows pin down: 34 or the bandwidth lack value leaves a mark, and a 30 while
    // armed restarts and uses the mark up. So {34, 30, 30} gives one restart, as the second 30
    // finds no mark. {34, kDisarm, 30, kArm, 30} also gives one: the 30 sent while disarmed leaves
    // the mark for the last one. A 34 received while disarmed leaves no mark at all.
    const Row rows[] = {
        {"34 then 30", true, {34, 30}, 1},
        {"a second 30 does nothing", true, {34, 30, 30}, 1},
        {"bandwidth lack then 30", true, {lt7911devent_monitor::kCsiBandwidthLack, 30}, 1},
        {"30 alone", true, {30}, 0},
        {"34, other values, then 30", true, {34, 7, 33, 30}, 1},
        {"disarmed", false, {34, 30}, 0},
        {"armed later: 34 before counts not", false, {34, kArm, 30}, 0},
        {"disarmed keeps pending", true, {34, kDisarm, 30, kArm, 30}, 1},
        {"twice", true, {34, 30, 34, 30}, 2},
    };
    // log_ keeps the lines of earlier rows, so each row is judged by the growth of the count. Over
    // the whole table it climbs to 7.
    size_t restartLines = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The whole file is compared at the end of the row, so the runs of the row before must not
        // be in it.
        std::remove(kivo::DevicePath(kRestartLog).c_str());
        // A new monitor for each row, so that no mark is carried over from the row before.
        lt7911devent_monitor monitor;
        ASSERT_TRUE(monitor.start(&notify_, row.armed));
        for (int step : row.steps) {
            // These two steps are calls on the monitor and are never sent as signals; their
            // numbers only have to differ from the values in the table.
            if (step == kArm || step == kDisarm) {
                monitor.enable_restart_kivo(step == kArm);
            } else {
                notifyAll({step});
            }
        }
        // A last value after the rule's run: the restart, run in order, is done.
        notifyAll({7});
        std::string want;
        // Two restarts expect the same line twice, none expects an empty text. This also checks
        // the script's path and its one argument.
        for (size_t i = 0; i < row.restarts; ++i) want += kivo::DevicePath(kScript) + " restart\n";
        EXPECT_EQ(want, essimor_test::ReadDeviceFile(kRestartLog));
        EXPECT_EQ(row.restarts, log_.Count("lt7911dSignal ====> Restart the Kivo APP\n") - restartLines);
        restartLines = log_.Count("lt7911dSignal ====> Restart the Kivo APP\n");
        monitor.stop();
    }
}

TEST_F(EssimorBridge, ValuesBecomeEventsAndSignals) {
    lt7911devent_monitor monitor;
    ASSERT_TRUE(monitor.start(&notify_, false));
    notifyAll({34, lt7911devent_monitor::kCsiBandwidthLack, 30, 7, 0, -5});
    // 34 becomes 5, the bandwidth lack value 4 and 30 becomes 1; any value outside these, zero and
    // negative ones included, becomes 255.
    EXPECT_EQ((std::vector<int>{5, 4, 1, 255, 255, 255}), notify_.codes());
    EXPECT_TRUE(log_.Has("lt7911dSignal ====> signal_no: 44, received value: 524288\n")) << log_.Text();
    EXPECT_TRUE(log_.Has("lt7911dSignal =====> [CSI_BANDWIDTH_LACK] received value: 524288\n"));
    // The three are 7, 0 and -5.
    EXPECT_EQ(3u, log_.Count("lt7911dSignal =====> [OTHER] received value: "));
    // A signal's action belongs to the whole process, so this monitor gives it up before the
    // communicator's own monitor takes it.
    monitor.stop();

    // Through the communicator's handler to the bus.
    auto comm = makeCommunicator();
    subscribeAll(comm.get());
    // Of the four flags only the third is set here; the network tests set only the second.
    ASSERT_TRUE(comm->start(-1, false, false, true, false));
    for (int value : {lt7911devent_monitor::kCsiBandwidthLack, 7, 30}) {
        const int sent = value == 7 ? bus::kLt7911dOther : value == 30 ? bus::kLt7911dNotify30 : bus::kLt7911dBandwidthLack;
        // Not notifyAll: these events go to the communicator's handler and not to notify_, so its
        // wait would time out. The wait for the bus signal below keeps the values one at a time
        // instead.
        Notify(value);
        ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberLt7911d, sent)) << watcher_.describe();
    }
    // The exact list shows that each value gave one signal, in the order sent.
    EXPECT_EQ((std::vector<int64_t>{33, 39, 30}), sent(bus::kMemberLt7911d));
}

TEST_F(EssimorBridge, HandlerCodesTable) {
    auto comm = makeCommunicator();
    subscribeAll(comm.get());
    // With all four flags off, the handler called below is the only source of these signals.
    ASSERT_TRUE(comm->start(-1, false, false, false, false));
    QLSYS::lt7911devent_handler handler(comm.get());
    for (int code : {1, 2, 3, 4, 5, 255, 0, 6, 254}) handler.event_happened(static_cast<uint8_t>(code));
    handler.event_happened(1);  // the end marker
    // Seven is the six known codes plus the end marker. The marker is sent after 0, 6 and 254, so
    // a signal wrongly sent for one of those would stand before it in the list.
    ASSERT_TRUE(essimor_test::WaitUntil([&] { return sent(bus::kMemberLt7911d).size() >= 7; }))
        << watcher_.describe();
    EXPECT_EQ((std::vector<int64_t>{30, 31, 32, 33, 34, 39, 30}), sent(bus::kMemberLt7911d));
    for (int code : {0, 6, 254}) EXPECT_TRUE(log_.Has("unknown lt7911d event: " + std::to_string(code))) << code;
}

TEST_F(EssimorBridge, StartScriptTable) {
    struct Row {
        const char* label;
        std::vector<std::string> entries;  // in /etc/init.d
        bool dirPresent;
        std::string script;  // device path
    };
    const Row rows[] = {
        {"the usual name", {"S50_other", "S80_zKivoDaemon"}, true, "/etc/init.d/S80_zKivoDaemon"},
        {"another number", {"S70_zKivoDaemon.sh"}, true, "/etc/init.d/S70_zKivoDaemon.sh"},
        {"none there", {"S50_other"}, true, kScript},
        {"no directory", {}, false, kScript},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Entries of the row before would otherwise still be found; the last row needs the
        // directory itself gone.
        std::filesystem::remove_all(kivo::DevicePath("/etc/init.d"));
        if (row.dirPresent) std::filesystem::create_directories(kivo::DevicePath("/etc/init.d"));
        for (const std::string& e : row.entries) essimor_test::WriteDeviceFile("/etc/init.d/" + e, "");
        lt7911devent_monitor monitor;
        // Called without start(), so no signal action is touched; only the search of the directory
        // is tested.
        monitor.initStartScriptName();
        EXPECT_EQ(kivo::DevicePath(row.script), monitor.restart_script());
        EXPECT_TRUE(log_.Has("initStartScriptName - KIVO_RESTART_CMD: " + kivo::DevicePath(row.script) + " restart\n"))
            << log_.Text();
    }
    // Both lines are looked up after the loop because log_ holds all rows: this one comes from the
    // last row, the next from the first.
    EXPECT_TRUE(log_.Has("initStartScriptName - Can not open " + kivo::DevicePath("/etc/init.d") + "\n"));
    EXPECT_TRUE(log_.Has("initStartScriptName - Find S80_zKivoDaemon\n"));
}

// Were the command passed to a shell, this name would be split at each ';' and its last part would
// create "pwned" under the device root. The last check looks for that file.
TEST_F(EssimorBridge, AScriptNameIsNeverShellText) {
    // Blanks, ';' and '$' in the entry's name: only that file runs.
    const std::string name = "S80_zKivoDaemon; cd $KIVO_ROOT; touch pwned";
    essimor_test::WriteFakeInitScript("/etc/init.d/" + name, kRestartLog);
    lt7911devent_monitor monitor;
    ASSERT_TRUE(monitor.start(&notify_, true));
    EXPECT_EQ(kivo::DevicePath("/etc/init.d/" + name), monitor.restart_script());
    // 7 does nothing to the rule; its event comes after the restart, so the script has finished
    // when it is reported.
    notifyAll({34, 30, 7});
    monitor.stop();
    EXPECT_EQ(kivo::DevicePath("/etc/init.d/" + name) + " restart\n", essimor_test::ReadDeviceFile(kRestartLog));
    EXPECT_FALSE(essimor_test::DeviceFileExists("/pwned"));
}

TEST_F(EssimorBridge, StopPutsThePreviousSignalActionBack) {
    struct sigaction before, during, after;
    // A null new action makes sigaction only read the present one.
    ASSERT_EQ(0, sigaction(lt7911devent_monitor::kSignal, nullptr, &before));
    {
        lt7911devent_monitor monitor;
        ASSERT_TRUE(monitor.start(&notify_, false));
        ASSERT_EQ(0, sigaction(lt7911devent_monitor::kSignal, nullptr, &during));
        // Without this flag the handler would not be given the siginfo that carries the sent
        // value.
        EXPECT_TRUE(during.sa_flags & SA_SIGINFO);
        monitor.stop();
        ASSERT_EQ(0, sigaction(lt7911devent_monitor::kSignal, nullptr, &after));
        EXPECT_EQ(before.sa_handler, after.sa_handler);
        EXPECT_EQ(before.sa_flags & SA_SIGINFO, after.sa_flags & SA_SIGINFO);
        // A second start after a stop works again, without stale values.
        ASSERT_TRUE(monitor.start(&notify_, false));
        notifyAll({34});
        // Exactly one code, so the first start and stop left nothing behind to be reported now.
        EXPECT_EQ((std::vector<int>{5}), notify_.codes());
    }
    // The second start was never stopped by hand, so this shows that the monitor's destructor puts
    // the action back too.
    ASSERT_EQ(0, sigaction(lt7911devent_monitor::kSignal, nullptr, &after));
    EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST_F(EssimorBridge, InterruptPollReportsAGrowingCount) {
    lt7911devent_monitor monitor;
    ASSERT_TRUE(monitor.start(&notify_, false));
    const char* kHead = "           CPU0       CPU1\n  1:        10          0     GICv3  27 Level     arch_timer\n";
    struct Row {
        std::string count;
        bool reported;
    };
    // The first reading only sets the base and 5 is above it. The same count again or a lower one
    // is not reported; 9 is.
    const Row rows[] = {{"2", false}, {"5", true}, {"5", false}, {"4", false}, {"9", true}};
    for (const Row& row : rows) {
        // Only the GPIO line's count changes. The timer line keeps its 10, which is above every
        // count in the table, so mixing the two lines up would fail the rows.
        essimor_test::WriteDeviceFile("/proc/interrupts",
                                      std::string(kHead) + " 96:         " + row.count + "          0  rockchip_gpio_irq  GPIO5\n");
        EXPECT_EQ(row.reported, monitor.poll_interrupts()) << row.count;
    }
    // The polled interrupt is reported with code 1, the same as signal value 30.
    EXPECT_EQ((std::vector<int>{1, 1}), notify_.codes());
    monitor.stop();
}

}  // namespace
