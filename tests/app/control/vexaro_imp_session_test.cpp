// The facade end to end against the test receiver program: a receiver given
// as "127.0.0.1:<port>" is connected and reported usable at its PIN
// configuration, the login carries the access token of the settings file
// (the receiver checks the PIN digest against it and refuses any other), the
// screen stream opens and plays; the token shows in none of the device's
// logs, files or output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/control/vexaro_imp.h"
#include "common/device_path.h"
#include "protocol/base/central_store.h"
#include "protocol/base/protocol_settings.h"
#include "support/built_program.h"
#include "support/media_stand_in.h"
#include "support/child_process.h"
#include "support/settings_fixture.h"
#include "support/syslog_lines.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"
#include "support/uvc_frame_sink.h"
#include "support/wait.h"
#include "facade_calls.h"

namespace {

using kivo_test::TempDir;

constexpr int kReceiverSeconds = 60;

// A fresh token of 32 letters and digits.
std::string NewToken() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 rng(seed());
    std::uniform_int_distribution<int> pick(0, int(sizeof kAlphabet) - 2);
    std::string token;
    for (int i = 0; i < VXP::ProtocolSettings::kAccessTokenSize; ++i) token += kAlphabet[pick(rng)];
    return token;
}


// The process's standard output and error while it lives; the text is taken
// once, and also when a failed assertion leaves the scope early.
class CapturedOutput {
public:
    CapturedOutput() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    // A failure's messages went into the capture too: show them.
    ~CapturedOutput() {
        take();
        if (testing::Test::HasFailure()) std::fputs(mText.c_str(), stdout);
    }
    const std::string& take() {
        if (!mTaken) {
            mTaken = true;
            mText = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        }
        return mText;
    }

private:
    bool mTaken = false;
    std::string mText;
};

class FacadeSession : public testing::Test {
protected:
    void SetUp() override {
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        VXP::CentralStore::SharedInstance()->start();
        VXP::CentralStore::SharedInstance()->set(VXP::kDeviceFinderBroadcastOpen, false, true);
        media_.SetUp();
        kivo_test::ResetUvcSink();
        secrets_ = kivo_test::PatternSecrets(0x41, 3, 0x6C, 7, "facade-test-salt18");
        token_ = NewToken();
        const std::string settings = kivo_test::WriteDeviceSettings(settingsDir_, secrets_, token_);
        setenv(VXP::ProtocolSettings::kEnvPath, settings.c_str(), 1);
        VXP::ProtocolSettings::Reset();
    }
    void TearDown() override {
        receiver_.signal(SIGTERM);
        receiver_.wait(10000);
        VXP::ProtocolSettings::Reset();
        unsetenv(VXP::ProtocolSettings::kEnvPath);
        media_.TearDown();
        unsetenv(kivo::kDeviceRootEnv);
    }

    // Starts the receiver checking the PIN digest against `pin`; its port.
    uint16_t StartReceiver(const std::string& pin) {
        const std::string portFile = work_.file("port");
        using kivo_test::Hex;
        const std::vector<std::string> args = {
            "-a", "127.0.0.1", "-p", "0",
            "--handshake-key", Hex(secrets_.key.data(), secrets_.key.size()),
            "--handshake-iv", Hex(secrets_.iv.data(), secrets_.iv.size()),
            "--checksum-salt", Hex(secrets_.salt.data(), secrets_.salt.size()),
            "--cert", kivo_test::TestPkiFile("receiver.pem"),
            "--key", kivo_test::TestPkiFile("receiver.key"),
            "--ca", kivo_test::TestPkiFile("root-ca.pem"),
            "--pin", pin, "--port-file", portFile, "-t", std::to_string(kReceiverSeconds)};
        EXPECT_TRUE(receiver_.start(kivo_test::BuiltProgram(KIVO_TEST_RECEIVER, args), {}, ReceiverOutputPath()))
            << receiver_.error();
        EXPECT_TRUE(kivo_test::WaitUntil([&] { return std::filesystem::exists(portFile); })) << ReceiverOutput();
        return uint16_t(std::stoi(kivo_test::ReadTextFile(portFile)));
    }
    std::string ReceiverOutputPath() const { return work_.file("receiver.out"); }
    std::string ReceiverOutput() const { return kivo_test::ReadTextFile(ReceiverOutputPath()); }

    // Every file the device wrote under its root.
    std::string DeviceFiles() const {
        std::string all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path()))
            if (e.is_regular_file()) all += kivo_test::ReadTextFile(e.path().string());
        return all;
    }

    TempDir root_;         // the device's
    TempDir settingsDir_;  // the settings file and its PKI
    TempDir work_;         // the receiver's
    kivo_test::HandshakeSecrets secrets_;
    std::string token_;
    kivo_test::MediaStandIn media_;
    kivo_test::ChildProcess receiver_;
    kivo_test::SyslogLines syslog_;
};

TEST_F(FacadeSession, ConnectsLogsInWithTheTokenAndPlays) {
    const uint16_t port = StartReceiver(token_);
    CapturedOutput output;
    {
        kivo_test::FacadeCalls results;
        VexaroImp facade;
        results.bindAll(facade);
        facade.SetResolution(1920, 1080);
        facade.SetFramePerSecond(30);
        ASSERT_TRUE(facade.Init(false));

        ASSERT_TRUE(facade.Connect("127.0.0.1:" + std::to_string(port)));
        EXPECT_TRUE(results.waitFor("ConnectionResult(0)")) << results.text() << ReceiverOutput();
        // By then the receiver list knows the receiver by the MAC its
        // informations name (the test receiver's), colons and all.
        EXPECT_EQ("02:00:00:00:00:01", facade.CurrentUID());
        EXPECT_TRUE(facade.IsConnected());

        // The password argument is not the PIN; the settings' token is.
        ASSERT_TRUE(facade.Login("Kivo", "not-the-token"));
        EXPECT_TRUE(results.waitFor("LoginResult(0)")) << results.text() << ReceiverOutput();
        EXPECT_TRUE(kivo_test::WaitUntil([&] { return ReceiverOutput().find("digest ok") != std::string::npos; }))
            << ReceiverOutput();

        EXPECT_TRUE(results.waitFor("StreamOpened()")) << results.text() << ReceiverOutput();
        facade.Play();
        EXPECT_TRUE(results.waitFor("PlayResult(0)")) << results.text() << ReceiverOutput();
        facade.Uninit();
    }
    EXPECT_EQ(std::string::npos, output.take().find(token_));
    EXPECT_EQ(std::string::npos, syslog_.Text().find(token_));
    const std::string files = DeviceFiles();
    EXPECT_NE(std::string::npos, files.find("Login to Kivo")) << "the controller's log is not under the root";
    EXPECT_EQ(std::string::npos, files.find(token_));
}

// A device whose token is not the receiver's is refused: the token really is
// the PIN.
TEST_F(FacadeSession, ALoginWithAnotherTokenIsRefused) {
    const uint16_t port = StartReceiver(NewToken());
    kivo_test::FacadeCalls results;
    VexaroImp facade;
    results.bindAll(facade);
    ASSERT_TRUE(facade.Init(true));
    ASSERT_TRUE(facade.Connect("127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(results.waitFor("ConnectionResult(0)")) << results.text() << ReceiverOutput();
    ASSERT_TRUE(facade.Login("Kivo", ""));
    EXPECT_TRUE(results.waitFor("LoginResult(1)")) << results.text() << ReceiverOutput();
    EXPECT_NE(std::string::npos, ReceiverOutput().find("digest WRONG")) << ReceiverOutput();
}

}  // namespace
