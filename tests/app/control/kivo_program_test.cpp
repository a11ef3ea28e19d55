// The program Kivo itself, started through the build's emulator prefix on a
// private session bus, with the test receiver (a program of this build too)
// on loopback: its exit statuses, the capture size it picks, and its
// start-up against the receiver (presenting, refusals, pairing, moderator
// control, the play key, SIGINT). Device states are read from the bus by an
// independent libdbus peer; the program's own lines from its log file under
// the device root.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "support/built_program.h"
#include "support/bus_peer.h"
#include "support/child_process.h"
#include "support/private_bus.h"
#include "support/settings_fixture.h"
#include "support/refusing_port.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"
#include "support/wait.h"

namespace {

namespace bus = kivo::bus;
using kivo_test::BuiltProgram;
using kivo_test::ChildProcess;

constexpr int kWaitMs = 120000;  // start-up under the emulator is slow
constexpr int kRunMs = 180000;
// 32 letters and digits: the receiver login's PIN.
constexpr const char kToken[] = "KivoTestToken0123456789abcdefghi";
const std::string kPki = KIVO_TEST_PKI_DIR;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class KivoProgram : public testing::Test {
protected:
    void SetUp() override {
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        for (const char* dir : {"/tmp", "/userdata"}) std::filesystem::create_directories(kivo::DevicePath(dir));
        secrets_ = kivo_test::PatternSecrets(0x31, 7, 0x5a, 3, 0x11, 5);
        settings_ = kivo_test::WriteDeviceSettings(settingsDir_, secrets_, kToken);
        ASSERT_TRUE(bus_.start(root_)) << bus_.error();
        ASSERT_TRUE(watcher_.connect()) << watcher_.error();
        ASSERT_TRUE(watcher_.watch(std::string("type='signal',interface='") + bus::kWpsInterface + "'"))
            << watcher_.error();
    }
    void TearDown() override { unsetenv(kivo::kDeviceRootEnv); }

    std::vector<std::string> Environment() const {
        return {std::string(kivo::kDeviceRootEnv) + "=" + root_.path(), "VEXARO_SETTINGS=" + settings_,
                // The pipeline runs whole, without the cost of x264.
                "KIVO_MEDIAKIT_VENC_BACKEND=null"};
    }

    // Runs Kivo to its end.
    int Run(const std::vector<std::string>& args, std::string* out, std::string* err,
            const std::vector<std::string>& extra = {}) {
        kivo::CommandOptions options;
        options.environment = Environment();
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        options.timeoutMs = kRunMs;
        return kivo::RunCommand(BuiltProgram(KIVO_PROGRAM, args), options, out, err);
    }

    bool StartKivo(const std::vector<std::string>& args) {
        return kivo_.start(BuiltProgram(KIVO_PROGRAM, args), Environment(), root_.file("kivo.out"));
    }
    int EndKivo() {
        int status = -1;
        EXPECT_TRUE(kivo_.wait(kWaitMs, &status)) << KivoLog();
        return status;
    }

    // The receiver on an ephemeral port; false when it did not come up.
    bool StartReceiver(const std::string& scenario, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {
            "-a", "127.0.0.1", "-p", "0", "--port-file", root_.file("port"), "--scenario", scenario, "-t", "300",
            "--pin", kToken, "-o", root_.file("received.h264"),
            "--handshake-key", kivo_test::Hex(secrets_.key.data(), secrets_.key.size()),
            "--handshake-iv", kivo_test::Hex(secrets_.iv.data(), secrets_.iv.size()),
            "--checksum-salt", kivo_test::Hex(secrets_.salt.data(), secrets_.salt.size()),
            "--cert", kPki + "/receiver.pem", "--key", kPki + "/receiver.key", "--ca", kPki + "/root-ca.pem"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!receiver_.start(BuiltProgram(RECEIVER_PROGRAM, args), {}, root_.file("receiver.out"))) return false;
        if (!kivo_test::WaitUntil([&] { return !ReadAll(root_.file("port")).empty(); }, kWaitMs)) return false;
        port_ = std::stoi(ReadAll(root_.file("port")));
        return true;
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string ReceiverOutput() const { return ReadAll(root_.file("receiver.out")); }
    bool WaitForReceiver(const std::string& text) {
        return kivo_test::WaitUntil([&] { return ReceiverOutput().find(text) != std::string::npos; }, kWaitMs);
    }
    // The receiver's summary once it stopped (the device's end or SIGINT).
    std::string ReceiverSummary() {
        if (receiver_.running()) receiver_.signal(SIGINT);
        int status = 0;
        EXPECT_TRUE(receiver_.wait(kWaitMs, &status));
        const std::string out = ReceiverOutput();
        const size_t at = out.rfind("SUMMARY ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    }

    // The program's log lines (every file of its log folder).
    std::string KivoLog() const {
        std::string text;
        const std::string dir = kivo::DevicePath("/userdata/KivoLog");
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] != '.') text += ReadAll(dir + "/" + e->d_name);
            }
            closedir(d);
        }
        return text + ReadAll(root_.file("kivo.out"));
    }
    bool WaitForLog(const std::string& text) {
        return kivo_test::WaitUntil([&] { return KivoLog().find(text) != std::string::npos; }, kWaitMs);
    }

    std::vector<int> States() {
        std::vector<int> states;
        for (const kivo_test::BusSignal& s : watcher_.signals()) {
            if (s.member == bus::kMemberState && s.args.size() == 1) states.push_back(int(s.args[0].integer));
        }
        return states;
    }
    // Waits until the states seen so far hold `wanted` in this order.
    bool WaitForStates(const std::vector<int>& wanted) {
        return watcher_.waitUntil(
            [&](const std::vector<kivo_test::BusSignal>&) {
                size_t next = 0;
                for (int s : States())
                    if (next < wanted.size() && s == wanted[next]) ++next;
                return next == wanted.size();
            },
            kWaitMs);
    }

    void MarkPairing() { std::ofstream(kivo::DevicePath("/tmp/pairring")).close(); }

    kivo_test::TempDir root_;
    kivo_test::TempDir settingsDir_;
    kivo_test::HandshakeSecrets secrets_;
    std::string settings_;
    kivo_test::PrivateBus bus_;
    kivo_test::BusPeer watcher_;
    ChildProcess receiver_;
    ChildProcess kivo_;
    int port_ = 0;
};

TEST_F(KivoProgram, ExitStatusAndCaptureSize) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool withoutBus;
        bool pairing;
        int status;
        const char* out;  // in standard output (or, with an empty text, nothing there)
        const char* err;
        const char* log;
    };
    const std::string version = std::string("Kivo_v") + KIVO_TEST_VERSION + "\n";
    const Case cases[] = {
        {"-V", {"-V"}, true, false, 0, version.c_str(), nullptr, nullptr},
        {"no -L", {"-W", "1920"}, true, false, 1, "***** Command Line Options *****\n-L <IP>        Set connection",
         "Error: -L option is required.\n", nullptr},
        {"empty -L", {"-L", ""}, true, false, 0, "", nullptr, nullptr},
        {"unknown option", {"-Q", "-L", "127.0.0.1"}, true, false, 0, "-V             Display application version info",
         nullptr, nullptr},
        {"-A 2 -D 1", {"-A", "2", "-D", "1", "-L", "127.0.0.1"}, true, false, 0,
         "Auto Play Mode is not Support VC\n", nullptr, nullptr},
        {"no session bus", {"-L", "127.0.0.1"}, true, false, 255, "Failed to connect to socket", nullptr, nullptr},
        {"pairing before the start", {"-L", "127.0.0.1"}, false, true, 0, nullptr, nullptr,
         "The Stage 1 of Parring Time. Exit"},
        {"-W 1921 -H 1081", {"-L", "127.0.0.1", "-W", "1921", "-H", "1081"}, false, true, 0, nullptr, nullptr,
         "Resolution: 3840x2160"},
        {"-W 3840 alone", {"-L", "127.0.0.1", "-W", "3840"}, false, true, 0, nullptr, nullptr,
         "Resolution: 1920x1080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(kivo::DevicePath("/tmp/pairring").c_str());
        std::filesystem::remove_all(kivo::DevicePath("/userdata/KivoLog"));
        if (c.pairing) MarkPairing();
        // Without a bus: an address where no bus is, so any use of it fails.
        std::vector<std::string> extra;
        if (c.withoutBus) extra.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + root_.file("no-bus"));
        std::string out, err;
        EXPECT_EQ(c.status, Run(c.args, &out, &err, extra)) << out << err;
        if (c.out != nullptr) {
            if (*c.out == '\0') {
                EXPECT_EQ("", out);
            } else {
                EXPECT_NE(std::string::npos, out.find(c.out)) << out;
            }
        }
        if (c.err != nullptr) {
            EXPECT_NE(std::string::npos, err.find(c.err)) << err;
        }
        if (c.log != nullptr) {
            EXPECT_NE(std::string::npos, KivoLog().find(c.log)) << KivoLog();
        }
    }
    // None of these runs connected anywhere or reported a state.
    EXPECT_TRUE(States().empty()) << watcher_.describe();
}

TEST_F(KivoProgram, PresentsOnceUnlockedAndQuitsOnSigint) {
    ASSERT_TRUE(StartReceiver("unlock"));
    ASSERT_TRUE(StartKivo({"-L", Address(), "-A", "1"}));
    // The unlock may come before start-up has reported its end.
    EXPECT_TRUE(WaitForStates({8})) << watcher_.describe() << KivoLog();
    EXPECT_TRUE(WaitForStates({0})) << watcher_.describe() << KivoLog();
    EXPECT_TRUE(WaitForReceiver("STATS frames=")) << ReceiverOutput();
    EXPECT_NE(std::string::npos, ReceiverOutput().find("RECV request StartStream"));
    ASSERT_TRUE(kivo_.signal(SIGINT));
    EXPECT_EQ(0, EndKivo()) << KivoLog();
    const std::string summary = ReceiverSummary();
    EXPECT_NE(std::string::npos, summary.find("logged_in=yes")) << summary;
    EXPECT_NE(std::string::npos, summary.find("started=yes")) << summary;
    EXPECT_EQ(std::string::npos, summary.find(" frames=0 ")) << summary;
    EXPECT_NE(std::string::npos, summary.find("error=none")) << summary;
}

TEST_F(KivoProgram, AConnectRefusedEndsWith255AfterState6) {
    const kivo_test::RefusingPort refusing;
    ASSERT_NE(0, refusing.port());
    port_ = refusing.port();
    std::string out, err;
    EXPECT_EQ(255, Run({"-L", Address()}, &out, &err)) << out << err;
    EXPECT_TRUE(WaitForStates({6})) << watcher_.describe();
    EXPECT_EQ(std::vector<int>{6}, States());
    EXPECT_NE(std::string::npos, KivoLog().find("Connect action is Failed and then return")) << KivoLog();
}

TEST_F(KivoProgram, PairingThatBeginsAtTheLoginLogsOutAndEndsWithZero) {
    ASSERT_TRUE(StartReceiver("normal", {"--login-marker", kivo::DevicePath("/tmp/pairring")}));
    ASSERT_TRUE(StartKivo({"-L", Address(), "-A", "1"}));
    EXPECT_EQ(0, EndKivo()) << KivoLog();
    EXPECT_NE(std::string::npos, KivoLog().find("The Stage 3 of Parring Time. Exit")) << KivoLog();
    // The log-out went out before the end.
    EXPECT_TRUE(WaitForReceiver("LogOut")) << ReceiverOutput();
    const std::vector<int> states = States();
    EXPECT_TRUE(std::find(states.begin(), states.end(), 8) == states.end()) << watcher_.describe();
}

TEST_F(KivoProgram, PassivePresentingUnderModeratorControlAsksTheModerator) {
    ASSERT_TRUE(StartReceiver("normal"));
    ASSERT_TRUE(StartKivo({"-L", Address(), "-P"}));
    EXPECT_TRUE(WaitForStates({1, 8})) << watcher_.describe() << KivoLog();
    EXPECT_TRUE(WaitForReceiver("RECV notification ForwardMessage")) << ReceiverOutput();
    EXPECT_NE(std::string::npos, ReceiverOutput().find("moderatorControl"));
    EXPECT_EQ(std::string::npos, ReceiverOutput().find("StartStream"));
    ASSERT_TRUE(kivo_.signal(SIGINT));
    EXPECT_EQ(0, EndKivo()) << KivoLog();
    const std::vector<int> states = States();
    EXPECT_TRUE(std::find(states.begin(), states.end(), 0) == states.end()) << watcher_.describe();
}

TEST_F(KivoProgram, ThePlayKeyOfTheEventDaemonPresentsAndStopsOnceUnlocked) {
    // The keys count only from the owner of the event daemon's name.
    kivo_test::BusPeer essimor;
    ASSERT_TRUE(essimor.connect()) << essimor.error();
    ASSERT_TRUE(essimor.ownName(bus::kEssimorBusName));
    const auto press = [&] {
        ASSERT_TRUE(essimor.send(bus::kSysPath, bus::kSysInterface, bus::kMemberKey,
                                 {kivo_test::BusValue::Int32(bus::kKeyPlayShort)}));
    };
    ASSERT_TRUE(StartReceiver("unlock"));
    ASSERT_TRUE(StartKivo({"-L", Address()}));
    ASSERT_TRUE(WaitForStates({1, 8})) << watcher_.describe() << KivoLog();
    // Under moderator control the key asks; the moderator grants.
    press();
    ASSERT_TRUE(WaitForLog("[Implement] Unlocked")) << KivoLog();
    EXPECT_EQ(std::string::npos, ReceiverOutput().find("StartStream"));
    press();
    EXPECT_TRUE(WaitForReceiver("RECV request StartStream")) << ReceiverOutput();
    EXPECT_TRUE(WaitForStates({1, 8, 0})) << watcher_.describe();
    press();
    EXPECT_TRUE(WaitForReceiver("StopStream")) << ReceiverOutput();
    EXPECT_TRUE(WaitForStates({1, 8, 0, 1})) << watcher_.describe();
    ASSERT_TRUE(kivo_.signal(SIGINT));
    EXPECT_EQ(0, EndKivo()) << KivoLog();
}

}  // namespace
