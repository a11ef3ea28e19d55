// The start-up sequence after the facade exists, against a recording facade
// whose requests a scripted receiver answers through the handlers: the order
// of the requests, the states, the bounded answer waits, the pairing exits
// and the status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kivo_app_fixture.h"
#include "support/temp_dir.h"

namespace {

using kivo_test::kForwardedModeratorControl;
using Strings = std::vector<std::string>;
using States = std::vector<int>;

// How the scripted receiver answers each request.
struct Receiver {
    int connect = 0;  // -1: no answer
    int login = 0;    // -1: no answer
    int play = 0;     // -1: no answer
    bool unlockedAtStart = false;
    bool pairingAfterConnect = false;
    bool pairingAfterLogin = false;
    bool logout = true;  // the log-out reported once sent
};

class KivoSession : public kivo_test::KivoAppTest {
protected:
    void SetUp() override {
        KivoAppTest::SetUp();
        setenv("KIVO_ROOT", root_.path().c_str(), 1);
        root_.write("tmp/.keep", "");
        gKivo.commandLine.address = "10.0.0.7";
        // Every 100 ms answer poll is one poll.
        KivoTimeouts::sAnswerWaitMs = KivoTimeouts::kAnswerPollMs;
        // The quit poll ends the run.
        OnPause([](int ms) {
            if (ms == 500) gKivo.quit = true;
        });
    }
    void TearDown() override {
        KivoAppTest::TearDown();
        unsetenv("KIVO_ROOT");
    }

    int Run(const Receiver& r) {
        facade_.onCall = [this, r](const std::string& call) {
            if (call.rfind("Connect(", 0) == 0) {
                if (r.pairingAfterConnect) MarkPairing();
                if (r.connect >= 0) ConnectionResult(r.connect);
            } else if (call.rfind("Login(", 0) == 0) {
                if (r.pairingAfterLogin) MarkPairing();
                if (r.login >= 0) LoginResult(r.login);
                if (r.login == 0) StreamOpened();
            } else if (call == "Play" && r.play >= 0) {
                PlayResult(r.play);
            } else if (call == "Logout" || call == "Disconnect") {
                if (r.logout) LogoutResult(0);
            }
        };
        gKivo.IsModeratorMode = !r.unlockedAtStart;
        const int status = RunSession();
        facade_.onCall = nullptr;
        return status;
    }
    void MarkPairing() { root_.write("tmp/pairring", ""); }

    static Strings Repeat(const std::string& call, int n) { return Strings(size_t(n), call); }
    static States Append(States head, const States& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }
    static Strings Join(std::initializer_list<Strings> parts) {
        Strings all;
        for (const Strings& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }

    kivo_test::TempDir root_;
    const std::string connect_ = "Connect(10.0.0.7)";
    const std::string login_ = "Login(Kivo,)";
};

TEST_F(KivoSession, StartUpRequestsStatesAndStatus) {
    struct Case {
        const char* what;
        bool autoPresent, passive;
        Receiver receiver;
        int status;
        Strings calls;
        States states;
    };
    const Case cases[] = {
        {"no presenting", false, false, {}, 0, {connect_, login_, "Stop", "Disconnect"}, {1, 8, 6}},
        {"-A, unlocked: presents", true, false, {0, 0, 0, true}, 0,
         {connect_, login_, "Play", "Stop", "Disconnect"}, {0, 8, 6}},
        {"-P under moderator control: asks the moderator", false, true, {}, 0,
         {connect_, login_, kForwardedModeratorControl, "Stop", "Disconnect"}, {1, 8, 6}},
        {"-A, play refused: 20 tries, then on", true, false, {0, 0, 1, true}, 0,
         Join({{connect_, login_}, Repeat("Play", 20), {"Stop", "Disconnect"}}), Append(States(20, 6), {8, 6})},
        {"connect refused", false, false, {1}, -1, {connect_}, {6}},
        {"connect unanswered: 20 tries", false, false, {-1, 0}, 0,
         Join({Repeat(connect_, 20), {login_, "Stop", "Disconnect"}}), {1, 8, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshCase();
        gKivo.commandLine.address = "10.0.0.7";
        gKivo.commandLine.IsBYODAutoPresent = c.autoPresent;
        gKivo.commandLine.IsBYODPassiveAutoPresent = c.passive;
        EXPECT_EQ(c.status, Run(c.receiver));
        EXPECT_EQ(c.calls, facade_.calls());
        EXPECT_EQ(c.states, Reported());
        EXPECT_EQ(c.status == 0, gKivo.IsVexaroIniaial.load());
    }
}

TEST_F(KivoSession, RefusedAndUnansweredLoginsAreFailedAttemptsThenTheStreamIsAwaited) {
    for (int answer : {1, -1}) {
        SCOPED_TRACE(answer);
        FreshCase();
        gKivo.commandLine.address = "10.0.0.7";
        // The stream opens only after the 20th attempt, during the stream wait.
        OnPause([](int ms) {
            if (ms == 300) StreamOpened();
            if (ms == 500) gKivo.quit = true;
        });
        EXPECT_EQ(0, Run({0, answer}));
        EXPECT_EQ(Join({{connect_}, Repeat(login_, 20), {"Stop", "Disconnect"}}), facade_.calls());
        EXPECT_EQ(Append(answer == 1 ? States(20, 6) : States{}, {1, 8, 6}), Reported());
        EXPECT_TRUE(log_.Has("The Stream is continued to open..."));
    }
}

TEST_F(KivoSession, ThePairingMarkerEndsStartUpAtEachStage) {
    struct Case {
        const char* what;
        Receiver receiver;
        const char* log;
        Strings calls;
        States states;
    };
    const Case cases[] = {
        {"before the start", {}, "The Stage 1 of Parring Time. Exit", {}, {}},
        {"after the connect", {0, 0, 0, false, true}, "The Stage 2 of Parring Time. Exit",
         {connect_, "Stop", "Logout"}, {6}},
        {"after the login", {0, 0, 0, false, false, true}, "The Stage 3 of Parring Time. Exit",
         {connect_, login_, "Stop", "Logout"}, {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((root_.path() + "/tmp/pairring").c_str());
        FreshCase();
        gKivo.commandLine.address = "10.0.0.7";
        if (std::string(c.log).find("Stage 1") != std::string::npos) MarkPairing();
        EXPECT_EQ(0, Run(c.receiver));
        EXPECT_TRUE(log_.Has(c.log)) << log_.Text();
        EXPECT_EQ(c.calls, facade_.calls());
        EXPECT_EQ(c.states, Reported());
        EXPECT_FALSE(gKivo.IsVexaroIniaial.load());
    }
}

TEST_F(KivoSession, TheEndWaitsForTheLogOutWithinItsBound) {
    for (bool reported : {true, false}) {
        SCOPED_TRACE(reported);
        FreshCase();
        gKivo.commandLine.address = "10.0.0.7";
        Receiver r;
        r.logout = reported;
        EXPECT_EQ(0, Run(r));
        // The polls after the quit poll.
        const std::vector<int> pauses = Pauses();
        const auto quit = std::find(pauses.begin(), pauses.end(), 500);
        ASSERT_NE(pauses.end(), quit);
        const std::vector<int> after(quit + 1, pauses.end());
        EXPECT_EQ(reported ? std::vector<int>{} : std::vector<int>(KivoTimeouts::kDefaultLogoutWaitMs / 100, 100),
                  after);
    }
}

}  // namespace
