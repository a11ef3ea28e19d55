// The essimor program itself (through the build's emulator prefix): its
// arguments, a foreground run on a private bus with the real dbus-send and
// the register file under the device root, the stop on SIGINT, a second
// instance, and one run as a real daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "daemons/essimor/essimor_test_util.h"
#include "support/built_program.h"
#include "support/bus_peer.h"
#include "support/child_process.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace {

namespace bus = kivo::bus;
using essimor_test::Colour;
using essimor_test::RegWrite;
using essimor_test::Rgb;
using essimor_test::WaitUntil;
using kivo_test::ChildProcess;

constexpr int kWaitMs = essimor_test::kWaitMs;
constexpr const char kRegisterFile[] = "/sys/class/leds/aw9106_led/reg";

// The register file's records run together ("0x20 0x110x21 0x0"); hex digits
// hold no 'x', so every "0x" starts a number.
std::vector<RegWrite> ParseRegisterFile(const std::string& text) {
    // In the example above this list becomes 0x20, 0x11, 0x21, 0x0, and the loop below pairs it
    // into (0x20, 0x11) and (0x21, 0x0).
    std::vector<uint32_t> numbers;
    size_t at = text.find("0x");
    while (at != std::string::npos) {
        const size_t next = text.find("0x", at + 2);
        // For the last number next is npos; the length is then huge and substr cuts it at the end
        // of the text. strtoul stops at the blank or line end after the digits.
        numbers.push_back(static_cast<uint32_t>(std::strtoul(text.substr(at + 2, next - at - 2).c_str(), nullptr, 16)));
        at = next;
    }
    std::vector<RegWrite> writes;
    // The program may still be writing while the file is read, so a register number without its
    // value yet is left out.
    for (size_t i = 0; i + 1 < numbers.size(); i += 2) writes.emplace_back(numbers[i], numbers[i + 1]);
    return writes;
}

// Ended: no such process, or a zombie nobody reaps.
bool Gone(pid_t pid) {
    // For a process that no longer exists the file does not open and the text stays empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in brackets may itself hold blanks or ')', so the last ')' is searched. In "12
    // (essimor) Z 1" the state letter stands two places after it.
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Each test gets its own device root and private bus and starts the built program against them.
// What the program does is seen from outside: its output file, the bus signals watcher_ collects,
// the owner of its bus name and the writes in the register file. It is driven through dbus-send,
// the key fifo and SIGINT.
class EssimorProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // For this process, so that DevicePath here gives the same paths as in the program, which
        // gets the variable through environment().
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        for (const char* dir : {"/tmp", "/dev/input", "/etc/init.d", "/bin"}) {
            std::filesystem::create_directories(kivo::DevicePath(dir));
        }
        essimor_test::WriteDeviceFile(kRegisterFile, "");
        // A host script, so the aarch64 build's daemon runs it too.
        essimor_test::WriteDeviceFile("/bin/iw", "#!/bin/sh\necho 'Not connected.'\n", true);
        // The bus has to run before the watcher can connect, and the watcher listens before any
        // program is started, so no early signal is missed.
        ASSERT_TRUE(bus_.start(root_)) << bus_.error();
        ASSERT_TRUE(watcher_.connect()) << watcher_.error();
        ASSERT_TRUE(watcher_.watch()) << watcher_.error();
        // The input device that the argument "3" selects. Opened for both directions, the fifo
        // takes key records at any time and never ends for the program reading it.
        const std::string keys = kivo::DevicePath("/dev/input/event3");
        ASSERT_EQ(0, mkfifo(keys.c_str(), 0600));
        keys_ = open(keys.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(keys_, 0);
    }
    void TearDown() override {
        // Closed by hand as a plain descriptor; the members below clean up after themselves.
        if (keys_ >= 0) close(keys_);
        unsetenv(kivo::kDeviceRootEnv);
    }

    // The device root's /bin comes first in PATH, so the iw script written in SetUp is found
    // before one of the host. Without the foreground variable the program turns itself into a
    // daemon.
    std::vector<std::string> environment(bool foreground) const {
        const char* path = std::getenv("PATH");
        std::vector<std::string> env = {std::string(kivo::kDeviceRootEnv) + "=" + root_.path(),
                                        "PATH=" + kivo::DevicePath("/bin") + ":" + (path != nullptr ? path : "")};
        if (foreground) env.push_back("KIVO_ESSIMOR_FOREGROUND=1");
        return env;
    }
    bool run(ChildProcess* p, const std::vector<std::string>& args, bool foreground, const std::string& out) {
        return p->start(kivo_test::BuiltProgram(ESSIMOR_PROGRAM, args), environment(foreground), root_.file(out));
    }
    std::string output(const std::string& name) const { return root_.read(name); }
    // The output file is read again at each try, so this works while the program is still writing
    // to it.
    bool waitForOutput(const std::string& name, const std::string& text) const {
        return WaitUntil([&] { return output(name).find(text) != std::string::npos; });
    }
    std::vector<RegWrite> registers() const { return ParseRegisterFile(essimor_test::ReadDeviceFile(kRegisterFile)); }
    // Runs the same dbus-send command line the contract header builds and waits for its exit
    // status 0. That shows only that the message was sent; its effect has to be waited for.
    void dbusSend(const char* path, const char* interface, const char* member, int value) {
        std::string out;
        ASSERT_EQ(0, kivo::RunCommand(bus::DbusSendArgv(path, interface, member, value), &out)) << out;
    }
    // Value 1 is the key going down and 0 going up; type 1 is EV_KEY. The struct is spelled out
    // with 64-bit times, so the record has 24 bytes whatever the host's own header says.
    void press(int code, int value) {
        struct input_event {
            int64_t sec, usec;
            uint16_t type, code;
            int32_t value;
        } ev = {0, 0, 1, static_cast<uint16_t>(code), value};
        static_assert(sizeof(ev) == 24, "the device's input record");
        // One write for the whole record: a pipe takes so few bytes in one piece, so the reader
        // does not meet half a record.
        ASSERT_EQ(static_cast<ssize_t>(sizeof(ev)), write(keys_, &ev, sizeof(ev)));
    }

    // Declared first and so destroyed last, after the watcher and the bus that was started in it.
    kivo_test::TempDir root_;
    kivo_test::PrivateBus bus_;
    kivo_test::BusPeer watcher_;
    int keys_ = -1;
};

TEST_F(EssimorProgram, WrongArgumentsLogTheUsageAndExitZero) {
    // Both arguments are required and must be numbers throughout; even a leading blank is refused.
    const std::vector<std::vector<std::string>> rows = {{}, {"1"}, {"x", "1"}, {"1", "x"}, {" 1", "1"}};
    int n = 0;
    for (const auto& args : rows) {
        for (bool foreground : {true, false}) {
            SCOPED_TRACE(testing::PrintToString(args) + (foreground ? " foreground" : ""));
            // A separate file for each of the ten runs, usage0.txt to usage9.txt, so no run's text
            // is taken for another's.
            const std::string out = "usage" + std::to_string(n++) + ".txt";
            ChildProcess p;
            ASSERT_TRUE(run(&p, args, foreground, out)) << p.error();
            int status = -1;
            ASSERT_TRUE(p.wait(kWaitMs, &status));
            EXPECT_EQ(0, status) << output(out);
            // The usage text is only looked for in a foreground run; as a daemon just the exit
            // status is checked.
            if (foreground) {
                const std::string text = output(out);
                EXPECT_NE(std::string::npos, text.find("The usage of ")) << text;
                EXPECT_NE(std::string::npos, text.find(" <<ID-of-Input-Device>>")) << text;
                EXPECT_NE(std::string::npos, text.find("    for example: ")) << text;
                EXPECT_EQ(std::string::npos, text.find("started.")) << text;
            }
        }
    }
    // Checked once after all runs: none of them may have left a daemon behind that holds the name.
    EXPECT_EQ("", watcher_.ownerOf(bus::kEssimorBusName));
}

TEST_F(EssimorProgram, ForegroundRunServesTheBusUntilSigint) {
    struct Row {
        const char* armed;
        const char* armedLine;
    };
    // Any number but 0 arms the restart rule and is logged as 1, so "2" expects "restart_kivo is
    // 1".
    const Row rows[] = {{"0", "restart_kivo is 0"}, {"2", "restart_kivo is 1"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.armed);
        const std::string out = std::string("run") + row.armed + ".txt";
        // Emptied so that the colours and the final reset looked for below are this row's and not
        // those of the run before.
        essimor_test::WriteDeviceFile(kRegisterFile, "");
        // The key signal of the first row would otherwise satisfy the second row's wait.
        watcher_.clearSignals();
        ChildProcess p;
        ASSERT_TRUE(run(&p, {"3", row.armed}, true, out)) << p.error();
        ASSERT_TRUE(watcher_.waitForOwner(bus::kEssimorBusName)) << output(out);
        // The bridge monitor starts last, after the keys.
        ASSERT_TRUE(waitForOutput(out, "DETECTE INTERVAL is 2, ")) << output(out);
        // The line waited for above is the last of the start, so the earlier lines can be checked
        // without waiting.
        EXPECT_NE(std::string::npos, output(out).find(row.armedLine)) << output(out);
        EXPECT_NE(std::string::npos, output(out).find("start: 3 1 1")) << output(out);
        EXPECT_NE(std::string::npos, output(out).find("init color of the LED: 0")) << output(out);

        // The keys are read from event3.
        press(207, 1);
        // Released at once, so the press counts as a short one.
        press(207, 0);
        ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberKey, bus::kKeyPlayShort)) << watcher_.describe() << output(out);

        // Kivo's state report through dbus-send reaches the registers.
        dbusSend(bus::kWpsPath, bus::kWpsInterface, bus::kMemberState, bus::kWpsHaveVCDevice);
        // Nothing may have been shown yet, and back() on an empty list is undefined, so empty() is
        // asked first. The next wait can leave it out, as a colour has been seen by then.
        ASSERT_TRUE(WaitUntil([&] { return !essimor_test::ShownColours(registers(), 2).empty() &&
                                           essimor_test::ShownColours(registers(), 2).back() == Colour(8); }))
            << output(out);
        dbusSend(bus::kWpsPath, bus::kWpsInterface, bus::kMemberState, bus::kWpsNoVCDevice);
        ASSERT_TRUE(WaitUntil([&] { return essimor_test::ShownColours(registers(), 2).back() == Colour(0); }))
            << output(out);
        // That last show is 0x23, 0x24 and 0x25 cleared, then 0 written to each.

        // SIGINT: a clean stop (a sanitizer report would change the status).
        ASSERT_TRUE(p.signal(SIGINT));
        int status = -1;
        ASSERT_TRUE(p.wait(kWaitMs, &status)) << output(out);
        EXPECT_EQ(0, status) << output(out);
        EXPECT_NE(std::string::npos, output(out).find("terminated.")) << output(out);
        // Read after the process has ended, so no later write can follow the reset.
        EXPECT_TRUE(essimor_test::EndsWithReset(registers())) << essimor_test::Describe(registers());
        // Waits until nobody owns the name. The next row's instance could not take it otherwise,
        // and its wait for an owner would be met by the old one.
        EXPECT_TRUE(watcher_.waitForOwner(bus::kEssimorBusName, false));
    }
}

TEST_F(EssimorProgram, ASecondInstanceFailsOnTheNameAndExits) {
    ChildProcess first;
    ASSERT_TRUE(run(&first, {"3", "0"}, true, "first.txt")) << first.error();
    // The second instance is started only when the first owns the name; otherwise either of them
    // could win.
    ASSERT_TRUE(watcher_.waitForOwner(bus::kEssimorBusName)) << output("first.txt");
    // The owner's unique connection name, compared again at the end to show that the first
    // instance kept the name throughout.
    const std::string owner = watcher_.ownerOf(bus::kEssimorBusName);

    ChildProcess second;
    ASSERT_TRUE(run(&second, {"4", "0"}, true, "second.txt")) << second.error();
    int status = -1;
    ASSERT_TRUE(second.wait(kWaitMs, &status)) << output("second.txt");
    // Failing to get the name is still an exit with status 0, so the text has to tell the two
    // cases apart.
    EXPECT_EQ(0, status);
    const std::string text = output("second.txt");
    // 2 is libdbus's reply for a request that was queued behind the present owner.
    EXPECT_NE(std::string::npos, text.find("dbus_bus_request_name return 2")) << text;
    EXPECT_NE(std::string::npos, text.find("terminated.")) << text;
    // The second instance gives up before it touches the LEDs, which the first one is using.
    EXPECT_EQ(std::string::npos, text.find("init color of the LED")) << text;
    EXPECT_EQ(owner, watcher_.ownerOf(bus::kEssimorBusName));

    ASSERT_TRUE(first.signal(SIGINT));
    ASSERT_TRUE(first.wait(kWaitMs, &status));
    EXPECT_EQ(0, status) << output("first.txt");
}

TEST_F(EssimorProgram, AsADaemonItsChildrenGetNullStandardDescriptorsAndNothingElse) {
    // The daemon forks away from its starter; as subreaper this test can
    // still wait for it (qemu-user lacks the option: then it only sees it go).
    const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    const std::string fds = kivo::DevicePath("/tmp/fds.txt");
    const std::string all = kivo::DevicePath("/tmp/all-fds.txt");
    // This stands in for the script the daemon runs on a restart request. It is the daemon's
    // child, so what it finds open is what the daemon passes on.
    essimor_test::WriteDeviceFile("/etc/init.d/S80_zKivoDaemon",
                                  // The shell's own 0 to 2 (a pipeline leaves them alone), then
                                  // every descriptor a program it starts inherits.
                                  "#!/bin/sh\n"
                                  "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat >> '" + fds + "'\n" +
                                      "exec ls -l /proc/self/fd >> '" + all + "'\n",
                                  true);
    ChildProcess starter;
    ASSERT_TRUE(run(&starter, {"5", "0"}, false, "starter.txt")) << starter.error();
    int status = -1;
    // The starter ends by itself with status 0 while the daemon runs on, so its exit says nothing
    // about the daemon.
    ASSERT_TRUE(starter.wait(kWaitMs, &status));
    EXPECT_EQ(0, status);
    ASSERT_TRUE(watcher_.waitForOwner(bus::kEssimorBusName));
    // The daemon is another process than the one started here, so its pid is asked of the bus.
    const pid_t daemon = static_cast<pid_t>(watcher_.pidOf(bus::kEssimorBusName));
    ASSERT_GT(daemon, 0);
    // The first register write shows that the daemon has come as far as the LEDs before a request
    // is sent to it.
    ASSERT_TRUE(WaitUntil([&] { return !registers().empty(); }));

    dbusSend(bus::kWpsPath, bus::kWpsInterface, bus::kMemberState, bus::kWpsRequestRestart);
    // "->" appears in each link line of ls. The script writes this file after the other one, so
    // fds.txt is complete by then.
    ASSERT_TRUE(WaitUntil([&] { return essimor_test::ReadDeviceFile("/tmp/all-fds.txt").find("->") != std::string::npos; }));
    // Three lines and no more, so the script also ran just once.
    EXPECT_EQ("/dev/null\n/dev/null\n/dev/null\n", essimor_test::ReadDeviceFile("/tmp/fds.txt"));
    const std::string listing = essimor_test::ReadDeviceFile("/tmp/all-fds.txt");
    // Kinds of descriptor the daemon could hand down: bus connections, pipes, event descriptors,
    // the register file and the network fifo.
    for (const char* leak : {"socket:", "pipe:", "anon_inode:", "aw9106", "netmFifo"}) {
        EXPECT_EQ(std::string::npos, listing.find(leak)) << leak << "\n" << listing;
    }

    // A plain kill, since no ChildProcess object stands for the daemon.
    ASSERT_EQ(0, kill(daemon, SIGINT));
    if (subreaper) {
        // Once its starter is gone, the orphaned daemon becomes a child of the subreaper, so its
        // exit status can be collected here.
        ASSERT_TRUE(ChildProcess::WaitForPid(daemon, kWaitMs, &status));
        EXPECT_EQ(0, status);
    } else {
        // Without that the daemon belongs to another parent and only its end can be seen. A zombie
        // counts as ended, as that parent may never collect it.
        EXPECT_TRUE(WaitUntil([&] { return Gone(daemon); }));
    }
    EXPECT_TRUE(watcher_.waitForOwner(bus::kEssimorBusName, false));
    EXPECT_TRUE(essimor_test::EndsWithReset(registers())) << essimor_test::Describe(registers());
}

}  // namespace
