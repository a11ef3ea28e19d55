// The program Lorvane as the device runs it: usage, SIGINT, and (on a pty,
// LorvanePty*) the start-up update report and a host session end to end,
// with fake device tools first on PATH, fake init scripts under the root,
// a dummy main program, and a private session bus watched by a libdbus peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "support/built_program.h"
#include "support/bus_peer.h"
#include "support/lorvane/serial_host.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace {

using kivo_test::ChildProcess;
using kivo_test::SerialHost;
using kivo_test::TempDir;
using kivo_test::WaitUntil;

std::string Code(uint16_t code) { return std::string{static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)}; }

TEST(LorvaneProgram, UsageWithoutBothArguments) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"/dev/ttyACM0"}}) {
        std::string out;
        EXPECT_EQ(0, kivo::RunCommand(kivo_test::BuiltProgram(LORVANE_PROGRAM, args), &out));
        const std::string me = LORVANE_PROGRAM;
        EXPECT_EQ("Usage:\n   " + me + " <device-path> <baud rate>\n   for example: " + me + " /dev/ttyACM0 1500000\n",
                  out);
    }
}

// Starts the daemon in `root` once it can take SIGINT (its first print).
bool StartDaemon(ChildProcess* daemon, const TempDir& root, const std::string& device,
                 const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = {"KIVO_ROOT=" + root.path(),
                                    std::string("PATH=") + LORVANE_FIXTURES "/bin:" + std::getenv("PATH")};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return daemon->start(kivo_test::BuiltProgram(LORVANE_PROGRAM, {device, "1500000"}), env, root.file("daemon.out"));
}

TEST(LorvaneProgram, SigintWithoutAPortExitsZeroAndKeepsTheResult) {
    TempDir root;
    root.write("userdata/cfg/.rUpdateCfg", "result=Success\n");
    ChildProcess daemon;
    ASSERT_TRUE(StartDaemon(&daemon, root, root.file("no-such-tty")));
    // The port's error is printed after the handler is in place.
    ASSERT_TRUE(WaitUntil([&] { return root.read("daemon.out").find("Could not open device") != std::string::npos; }));
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(0, kivo_test::WaitExit(daemon));
    EXPECT_NE(std::string::npos, root.read("daemon.out").find("caught signal: 2\n")) << root.read("daemon.out");
    // Not reported, so not removed.
    EXPECT_EQ("result=Success\n", root.read("userdata/cfg/.rUpdateCfg"));
}

class LorvanePtyProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.open()) << host.error();
        for (const char* d : {"userdata/cfg", "tmp", "etc/init.d", "mnt/ums", "fake", "sys/bus/i2c/devices/2-002b"}) {
            std::filesystem::create_directories(root.file(d));
        }
        for (const auto& e : std::filesystem::directory_iterator(LORVANE_FIXTURES "/init.d")) {
            std::filesystem::copy(e.path(), root.file("etc/init.d/" + e.path().filename().string()));
        }
    }
    void TearDown() override {
        if (::testing::Test::HasFailure()) {
            std::cerr << "daemon output:\n" << root.read("daemon.out") << "tools:\n" << root.read("tools.log");
        }
    }
    TempDir root;
    SerialHost host;
    ChildProcess daemon;
};

TEST_F(LorvanePtyProgram, ReportsTheUpdateResultFirst) {
    root.write("userdata/cfg/.rUpdateCfg", "version=2\nresult=Success\n");
    ASSERT_TRUE(StartDaemon(&daemon, root, host.slavePath()));
    ASSERT_TRUE(host.waitConfigured(1500000));
    EXPECT_EQ(Code(1202), host.read(2));
    EXPECT_TRUE(WaitUntil([&] { return access(root.file("userdata/cfg/.rUpdateCfg").c_str(), F_OK) != 0; }));
    ASSERT_TRUE(host.send(Code(1001)));
    EXPECT_EQ(Code(1002), host.read(2));
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(0, kivo_test::WaitExit(daemon));
    EXPECT_NE(std::string::npos, root.read("daemon.out").find("exit messageLoop\n"));
}

TEST_F(LorvanePtyProgram, HostSessionEndToEnd) {
    TempDir busDir;
    kivo_test::PrivateBus bus;
    ASSERT_TRUE(bus.start(busDir)) << bus.error();
    kivo_test::BusPeer monitor;
    ASSERT_TRUE(monitor.connect()) << monitor.error();
    ASSERT_TRUE(monitor.watch("type='signal',interface='com.quorvalen.tessivo.sys'"));
    // The address reaches the daemon only through /tmp/dbus_env; its own
    // variable points nowhere.
    root.write("tmp/dbus_env", "DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "';\nexport DBUS_SESSION_BUS_ADDRESS;\n");
    root.write("sys/bus/i2c/devices/2-002b/rx_hdp", "1\n");
    ChildProcess kivo;  // stands in for the main program
    ASSERT_TRUE(kivo.start({"sleep", "600"}));
    root.write("fake/pidof.Kivo", std::to_string(kivo.pid()) + "\n");

    ASSERT_TRUE(StartDaemon(&daemon, root, host.slavePath(), {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"}));
    ASSERT_TRUE(host.waitConfigured(1500000));

    ASSERT_TRUE(host.send(Code(1001)));
    EXPECT_EQ(Code(1002), host.read(2));

    const std::string pairing =
        "#{\"essid\":\"Lab \\\"5G\\\"\",\"wifisec\":\"wpa2psk/aes\",\"psk\":\"pa$$word\",\"target_addr\":\"10.1.2.3\"}";
    ASSERT_TRUE(host.send(Code(1101) + pairing));
    EXPECT_EQ(Code(1102), host.read(2));
    struct stat st;
    ASSERT_EQ(0, stat(root.file("userdata/cfg/target.ini").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ("WIFISSID=\"Lab \\\"5G\\\"\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"pa\\$\\$word\"\nTARGETADDR=\"10.1.2.3\"\n",
              root.read("userdata/cfg/target.ini"));
    EXPECT_EQ(0, access(root.file("tmp/pairring").c_str(), F_OK));
    ASSERT_TRUE(monitor.waitForSignal("update", 23)) << monitor.describe();
    std::vector<int> updates;
    for (const kivo_test::BusSignal& s : monitor.signals()) {
        if (s.member == "update" && s.args.size() == 1) updates.push_back(static_cast<int>(s.args[0].integer));
    }
    EXPECT_EQ((std::vector<int>{20, 23}), updates);

    ASSERT_TRUE(host.send(Code(3201)));
    EXPECT_EQ(Code(3202) + "#{\"WIFISSID\":\"Lab \\\"5G\\\"\",\"WIFISEC\":\"wpa2psk/aes\",\"WIFIPWD\":\"pa\\\\$\\\\$word\","
                           "\"TARGETADDR\":\"10.1.2.3\"}",
              host.readReply(true));

    // The bridge flash: the fake mount fills the mount point with the
    // image the host prepared; md5sum is the real one, the flasher a fake
    // that finds the firmware only in its working directory.
    root.write("fake/ums/FW_1.2.bin", "firmware");
    std::string listing;
    kivo::CommandOptions inImage;
    inImage.workingDirectory = root.file("fake/ums");
    ASSERT_EQ(0, kivo::RunCommand({"md5sum", "FW_1.2.bin"}, inImage, &listing));
    root.write("fake/ums/FW_1.2.md5", listing);
    ASSERT_TRUE(host.send(Code(2301) + "#{\"name\":\"FW_1.2.md5\",\"version\":\"1.2\"}"));
    EXPECT_EQ(Code(2302), host.read(2));
    EXPECT_TRUE(WaitUntil([&] {
        host.send(Code(2401));
        return host.read(2) == Code(2402);
    }));
    std::string tools = root.read("tools.log");
    EXPECT_NE(std::string::npos, tools.find("mount [" + root.file("userdata/ums_shared.img") + "] [" +
                                            root.file("mnt/ums/") + "]\n"))
        << tools;
    EXPECT_NE(std::string::npos, tools.find("lt7911d_update [" + root.file("dev/i2c-4") + "] [FW_1.2.bin] [cwd=" +
                                            root.file("mnt/ums") + "]\n"))
        << tools;
    EXPECT_NE(std::string::npos, tools.find("umount [" + root.file("mnt/ums/") + "]\n")) << tools;

    // The serial number reaches vendor storage as one argument.
    ASSERT_TRUE(host.send(Code(2111) + "#{\"SerialNum\":\"SN 01;$(x)\"}"));
    EXPECT_EQ(Code(2112), host.read(2));
    EXPECT_NE(std::string::npos,
              root.read("tools.log").find("vendor_storage [-w] [VENDOR_SN_ID] [-t] [string] [-i] [SN 01;$(x)]\n"));

    ASSERT_TRUE(host.send(Code(2801)));
    EXPECT_EQ(Code(2802), host.read(2));
    EXPECT_EQ(128 + SIGKILL, kivo_test::WaitExit(kivo));
    EXPECT_TRUE(monitor.waitForSignal("update", 26)) << monitor.describe();
    tools = root.read("tools.log");
    EXPECT_NE(std::string::npos, tools.find("killall [wpa_supplicant]\n")) << tools;
    EXPECT_NE(std::string::npos, tools.find("pidof [Kivo]\n")) << tools;
    EXPECT_EQ(std::string::npos, tools.find("reboot")) << tools;

    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(0, kivo_test::WaitExit(daemon));
    // No password in what the daemon printed.
    EXPECT_EQ(std::string::npos, root.read("daemon.out").find("pa$$word"));
}

}  // namespace
