// The DisplayPort/USB switch against a real dummy process, the watchdog
// search, the pid guard, and the USB function lists edited by the real sed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lorvane_fixture.h"
#include "support/lorvane/serial_host.h"

namespace lorvane_test {
namespace {

// Each test starts with the attribute reading 1, so a bare 2801 gets past the display check. Tests
// about other contents overwrite or delete the file first.
class LorvaneSwitch : public LorvaneTest {
protected:
    void SetUp() override {
        LorvaneTest::SetUp();
        put("/sys/bus/i2c/devices/2-002b/rx_hdp", "1\n");
    }
    // Keeps the recorded order, so one comparison checks both which programs were killed and in
    // what sequence. The pidof calls are left out because tests count them separately.
    std::vector<std::string> killalls() const {
        std::vector<std::string> out;
        for (const std::string& line : commandLines()) {
            if (line.compare(0, 7, "killall") == 0) out.push_back(line);
        }
        return out;
    }
};

TEST_F(LorvaneSwitch, NoDisplayPortStopsNothing) {
    // Each row must give 2803. "01" shows that a 1 somewhere in the line is not enough, and
    // nullptr stands for a missing file.
    const char* const contents[] = {"0\n", "", "01\n", nullptr};
    for (const char* content : contents) {
        SCOPED_TRACE(content != nullptr ? content : "(no attribute)");
        commands.clear();
        // Without this the nullptr row would still find the content of the row before it.
        unlink(path("/sys/bus/i2c/devices/2-002b/rx_hdp").c_str());
        if (content != nullptr) put("/sys/bus/i2c/devices/2-002b/rx_hdp", content);
        EXPECT_EQ(std::vector<std::string>{Code(2803)}, send(Code(2801)));
        EXPECT_EQ(std::vector<int>{26}, commands.statuses());
        // The display check comes first: without a signal the switch neither looks for the main
        // program nor kills anything.
        EXPECT_EQ(0u, commands.count("killall"));
        EXPECT_EQ(0u, commands.count("pidof"));
    }
}

TEST_F(LorvaneSwitch, KillsTheMainProgram) {
    // A real process has to receive the signal. It sleeps far longer than the test runs, so its
    // end can only come from the kill.
    kivo_test::ChildProcess dummy;
    ASSERT_TRUE(dummy.start({"sleep", "600"}));
    // A later line of the attribute may report the signal; pidof may list
    // several pids, the first counts.
    put("/sys/bus/i2c/devices/2-002b/rx_hdp", "0\n1\n");
    const pid_t pid = dummy.pid();
    commands.answer("pidof", 0, std::to_string(pid) + " 4242424\n");
    EXPECT_EQ(std::vector<std::string>{Code(2802)}, send(Code(2801)));
    // A process ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137. A
    // sleep that ran out would give 0.
    EXPECT_EQ(128 + SIGKILL, kivo_test::WaitExit(dummy));
    EXPECT_EQ(std::vector<int>{26}, commands.statuses());
    EXPECT_EQ(std::vector<std::string>{"killall [wpa_supplicant]"}, killalls());
    EXPECT_TRUE(logs.Has("kill pid: " + std::to_string(pid) + " ,ret:0\n")) << logs.Text();
}

TEST_F(LorvaneSwitch, NoMainProgramKillsTheWatchdogThenTriesOnce) {
    put("/etc/init.d/S80_zKivoDaemon", "#!/bin/sh\n");
    put("/etc/init.d/S40usbdevice.sh", "#!/bin/sh\n");
    // This answer holds for every pidof call, so the main program is never found and each request
    // ends in 2804.
    commands.answer("pidof", 1);
    EXPECT_EQ(std::vector<std::string>{Code(2804)}, send(Code(2801)));
    EXPECT_EQ(21u, commands.count("pidof"));
    // Of the two init entries only S80_zKivoDaemon is taken for the watchdog; S40usbdevice.sh must
    // not be killed.
    EXPECT_EQ((std::vector<std::string>{"killall [wpa_supplicant]", "killall [S80_zKivoDaemon]"}), killalls());
    EXPECT_EQ(std::vector<int>{26}, commands.statuses());
    EXPECT_TRUE(handler.watchdogKilled());

    commands.clear();
    EXPECT_EQ(std::vector<std::string>{Code(2804)}, send(Code(2801)));
    // With the watchdog flag set the long search is skipped: 2 look-ups instead of 21.
    EXPECT_EQ(2u, commands.count("pidof"));

    // No watchdog entry any more: the flag clears, the full search returns.
    unlink(path("/etc/init.d/S80_zKivoDaemon").c_str());
    // This request still starts with the flag set and only clears it on finding no entry. The full
    // search therefore shows on the request after it, and the clear in between keeps the counts
    // apart.
    send(Code(2801));
    EXPECT_FALSE(handler.watchdogKilled());
    commands.clear();
    send(Code(2801));
    EXPECT_EQ(21u, commands.count("pidof"));
    EXPECT_EQ(std::vector<std::string>{"killall [wpa_supplicant]"}, killalls());
}

TEST_F(LorvaneSwitch, PidofNamingItselfKillsNothing) {
    // The daemon's own pid (this process): it stays alive, answered 2802.
    commands.answer("pidof", 0, std::to_string(getpid()) + "\n");
    // The reply is the same 2802 as for a real kill, so only the logged ret:-1 shows that the pid
    // was refused.
    EXPECT_EQ(std::vector<std::string>{Code(2802)}, send(Code(2801)));
    EXPECT_TRUE(logs.Has("ret:-1\n")) << logs.Text();
}

TEST(LorvaneSwitchPid, OnlyAProcessOtherThanInitOrItself) {
    // 0 and -1 are never handed to kill (a group, every process), so the
    // guard is checked on its own.
    struct Row {
        const char* line;
        long want;
    };
    // 777 is passed as the caller's own pid, so that row gives 0, the value for "nothing to kill".
    // Only the first number counts, "12abc" is not read as 12, and the last row is too large for a
    // long.
    const Row rows[] = {
        {"4242", 4242}, {" 4242 17", 4242}, {"0", 0},  {"-1", 0},       {"1", 0},
        {"777", 0},     {"12abc", 0},        {"abc", 0}, {"", 0}, {"99999999999999999999", 0},
    };
    for (const Row& row : rows) EXPECT_EQ(row.want, lorvane::KillablePid(row.line, 777)) << row.line;
}

TEST_F(LorvaneSwitch, UsbFunctionTable) {
    // The edits have to happen for real, because the rows compare file contents and not sed
    // arguments.
    commands.letThrough("sed");
    struct Row {
        const char* label;
        uint16_t code;
        std::string payload;
        const char* current;  // /tmp/.usb_config before and after
        const char* currentAfter;
        const char* kept;     // /etc/init.d/.usb_config before and after
        const char* keptAfter;
        uint16_t reply;
        std::vector<std::string> restarts;
    };
    const char* const kAcmUms = "usb_acm_en\nusb_ums_en\n";
    const char* const kAcmAdb = "usb_acm_en\nusb_adb_en\n";
    const std::vector<std::string> kGadgetAndDaemon = {"/etc/init.d/S40usbdevice.sh [restart]",
                                                       "/etc/init.d/S41_Lorvane [restart]"};
    const std::vector<std::string> kGadget = {"/etc/init.d/S40usbdevice.sh [restart]"};
    // Adb changes reach both files, ums changes only the current one. Turning ums on also drops
    // adb from the current file: acm, adb becomes acm, ums while the kept file stays as it was. An
    // accepted request answers its code plus 1, a refused one plus 2, so 1701 gives 1702 or 1703.
    const Row rows[] = {
        {"adb on, daemon restart", 1501, "#{\"usb_adb\":\"true\"}", kAcmUms, "usb_acm_en\nusb_ums_en\nusb_adb_en\n",
         kAcmUms, "usb_acm_en\nusb_ums_en\nusb_adb_en\n", 1502, kGadgetAndDaemon},
        {"ums on, gadget only", 1701, "#{\"usb_ums\":\"true\"}", kAcmAdb, kAcmUms, kAcmAdb, kAcmAdb, 1702, kGadget},
        {"ums off", 1601, "x#{\"usb_ums\":\"false\"}", kAcmUms, "usb_acm_en\n", kAcmUms, kAcmUms, 1602,
         kGadgetAndDaemon},
        {"adb off and ums on in two pieces", 1701, "#{\"usb_adb\":\"false\"}#[1]#{\"usb_ums\":\"true\"}", kAcmAdb,
         kAcmUms, kAcmAdb, "usb_acm_en\n", 1702, kGadget},
        {"maybe", 1601, "#{\"usb_adb\":\"maybe\"}", kAcmUms, kAcmUms, kAcmUms, kAcmUms, 1603, {}},
        {"not strings", 1501, "#{\"usb_adb\":true,\"usb_ums\":1}", kAcmUms, kAcmUms, kAcmUms, kAcmUms, 1503, {}},
        {"no delimiter", 1701, "{\"usb_ums\":\"true\"}", kAcmUms, kAcmUms, kAcmUms, kAcmUms, 1703, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        put(lorvane::kUsbConfig, row.current);
        put(lorvane::kUsbConfigKept, row.kept);
        commands.clear();
        // A fresh line per row: a switch closes the port.
        int fds[2];
        // SOCK_SEQPACKET keeps message boundaries, and SOCK_CLOEXEC keeps both ends out of the
        // real sed processes.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
        close(host);
        host = fds[1];
        fcntl(host, F_SETFL, O_NONBLOCK);
        // A close seen in an earlier row would otherwise count for this one.
        closedSeen = false;
        comm.closePort();
        ASSERT_EQ(0, comm.attach(fds[0], nullptr, false));

        EXPECT_EQ(std::vector<std::string>{Code(row.reply)}, send(Message(row.code, row.payload)));
        EXPECT_EQ(row.currentAfter, get(lorvane::kUsbConfig));
        EXPECT_EQ(row.keptAfter, get(lorvane::kUsbConfigKept));
        std::vector<std::string> restarts;
        for (const std::string& line : commandLines()) {
            // The prefix is 11 characters long. The sed lines name files in the same directory but
            // start with "sed", so they do not match.
            if (line.compare(0, 11, "/etc/init.d") == 0) restarts.push_back(line);
        }
        EXPECT_EQ(row.restarts, restarts);
        // The port closes before the gadget is rebuilt.
        EXPECT_EQ(!row.restarts.empty(), portClosed());
        // A refused request must run no command at all, not even sed.
        if (row.restarts.empty()) {
            EXPECT_EQ(0u, commands.calls().size());
        }
    }
}

TEST_F(LorvaneSwitch, AdbStateTable) {
    struct Row {
        const char* configuration;  // nullptr: none
        const char* value;
    };
    // Both texts holding "adb" give true. An empty or missing file still gets a regular answer,
    // false.
    const Row rows[] = {
        {"mass_storage_adb\n", "true"},
        {"adb\n", "true"},
        {"mass_storage\n", "false"},
        {"", "false"},
        {nullptr, "false"},
    };
    const std::string file = "/sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration";
    for (const Row& row : rows) {
        unlink(path(file).c_str());
        if (row.configuration != nullptr) put(file, row.configuration);
        EXPECT_EQ(std::vector<std::string>{Code(1712) + "#{\"usb_adb\":\"" + row.value + "\"}"}, send(Code(1711)))
            << (row.configuration != nullptr ? row.configuration : "(none)");
    }
}

}  // namespace
}  // namespace lorvane_test
