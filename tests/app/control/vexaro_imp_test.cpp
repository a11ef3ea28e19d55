// The facade on the real controller: every controller member reaches its
// handler and the entry point's callback with its arguments; commands reach
// the controller only when their condition holds; the source-size, layout and
// black-picture rules; a receiver given as address:port is connected.
//
// Whether a command reached the controller is read from the controller's own
// log: with no receiver registered every command it is given names the uid in
// a "(UID=...)" line. The frames the controller hands to the camera library
// are recorded by the frame-intake stand-in.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/control/vexaro_imp.h"
#include "app/control/zelv.h"
#include "app/media/media_queues.h"
#include "common/device_path.h"
#include "protocol/base/central_store.h"
#include "support/syslog_lines.h"
#include "support/refusing_port.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"
#include "support/uvc_frame_sink.h"
#include "facade_calls.h"
#include "zelv_fixture.h"

namespace {

using kivo_test::SyslogLines;
using kivo_test::TempDir;

using Strings = std::vector<std::string>;

// Everything the controller's log files hold so far (records in the clear:
// the test's settings have no log key).
std::string ControllerLog(const TempDir& root) {
    // The result is empty when the log directory does not exist yet, so a count taken before the
    // controller has written anything is simply 0.
    const std::string dir = root.file("userdata/KivoLog");
    std::string all;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return all;
    while (dirent* e = ::readdir(d)) {
        // Leaves out "." and "..", which readdir also returns and which are not log files.
        if (e->d_name[0] == '.') continue;
        // readdir promises no order, so the joined text is fit for searching and counting but says
        // nothing about the order of lines from different files.
        all += kivo_test::ReadTextFile(dir + "/" + e->d_name);
    }
    ::closedir(d);
    return all;
}

// Counts occurrences that do not overlap, because the search resumes behind each hit: "aa" is
// found twice in "aaaa" and once in "aaa". The part must not be empty, or the search would resume
// at the same place and never end.
size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Gives each test a device root of its own and a facade whose callbacks are recorded. The tests
// play the controller's part by calling its m_on... members directly, then look at three things:
// the recorded callbacks, the facade's syslog lines and the controller's log files.
class Facade : public testing::Test {
protected:
    // The root variable has to be set before the facade is built, so that what the device code
    // writes lands in root_, where ControllerLog looks for it.
    void SetUp() override {
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        // A store an earlier controller of this process stopped runs again;
        // no discovery traffic from the receiver list.
        VXP::CentralStore::SharedInstance()->start();
        VXP::CentralStore::SharedInstance()->set(VXP::kDeviceFinderBroadcastOpen, false, true);
        // The recorded frames belong to the process and not to a facade, so frames of an earlier
        // test would otherwise be counted in this one.
        kivo_test::ResetUvcSink();
        facade_ = NewFacade();
    }
    void TearDown() override {
        // The facade is destroyed while the root variable is still set, so its shutdown still sees
        // this test's root.
        facade_.reset();
        VexaroImp::Reset();
        unsetenv(kivo::kDeviceRootEnv);
    }

    // Builds a facade with both ends joined: bindAll attaches the recorder to the entry point's
    // callbacks, and BindCallback hooks the handlers to the controller's members. All facades made
    // here report to the same calls_, so a test that makes several has to take the calls between
    // them.
    std::unique_ptr<VexaroImp> NewFacade() {
        std::unique_ptr<VexaroImp> f(new VexaroImp());
        calls_.bindAll(*f);
        f->BindCallback();
        return f;
    }
    // Valid only while facade_ holds an object, so not after a test has reset it.
    Zelv& zelv() { return *facade_->controller(); }
    // "(UID=uid)" lines of the controller so far.
    size_t Reached(const std::string& uid) { return CountOf(ControllerLog(root_), "(UID=" + uid + ")"); }
    // Looks in the syslog for a line of the facade itself, whereas Reached reads the controller's
    // files. The logger's name is put in front here: Logged("Uninit") looks for "[VexaroImp]
    // Uninit".
    bool Logged(const std::string& text) { return syslog_.Has("[VexaroImp] " + text); }

    TempDir root_;
    SyslogLines syslog_;
    kivo_test::FacadeCalls calls_;
    // Declared last and so destroyed first, before the recorder that its callbacks were bound to.
    std::unique_ptr<VexaroImp> facade_;
};

// ---------------------------------------------------------------------------
// Handlers

TEST_F(Facade, EveryControllerMemberFiresItsCallbackWithItsArguments) {
    // One controller member, fired directly, and the full list of entry point callbacks expected
    // from it. An empty list means that the handler must report nothing.
    struct Row {
        const char* member;
        std::function<void(Zelv&)> fire;
        Strings calls;
        const char* log;  // the handler's line, without the logger's name
    };
    // Static, so that the lambdas in the table can take its address without a capture.
    static const VXP::PinCodeConfig pin{};
    // Some pairs are easy to get wrong. Connected reports nothing, and ConnectionResult(0) comes
    // with the PIN configuration, provided it has a uid. Of the two error codes fired, -992
    // reports ErrorOccurred while -991 is only logged. For the UAC and speaker streams
    // "WillBeClosed" reports ...StreamClosed(), and "Closed" reports the shorter ...Closed(). A
    // start failure with -974 still gives PlayResult(1), but logs a line of its own.
    const Row rows[] = {
        {"DeviceMuted", [](Zelv& z) { z.m_onDeviceMuted("rx"); }, {}, "onDeviceMuted rx"},
        {"DeviceUnmuted", [](Zelv& z) { z.m_onDeviceUnmuted("rx"); }, {}, "onDeviceUnmuted rx"},
        {"DeviceLocked", [](Zelv& z) { z.m_onDeviceLocked("rx"); }, {"Locked()"}, "onDeviceLocked rx"},
        {"DeviceUnlocked", [](Zelv& z) { z.m_onDeviceUnlocked("rx"); }, {"Unlocked()"}, "onDeviceUnlocked rx"},
        {"ConnectionFailed", [](Zelv& z) { z.m_onClientConnectionFailed("rx", -997); }, {"ConnectionResult(1)"},
         "onClientConnectionFailed -997"},
        {"Connected", [](Zelv& z) { z.m_onClientConnected("rx"); }, {}, "onClientConnected rx"},
        {"Disconnected", [](Zelv& z) { z.m_onClientDisconnected("rx"); }, {"DisconnectionResult(0)"},
         "onClientDisconnected rx"},
        {"SetPinCodeConfig", [](Zelv& z) { z.m_onClientSetPinCodeConfig("rx", &pin); }, {"ConnectionResult(0)"},
         "onClientSetPinCodeConfig rx"},
        {"SetPinCodeConfig without uid", [](Zelv& z) { z.m_onClientSetPinCodeConfig(nullptr, &pin); }, {},
         "onClientSetPinCodeConfig (null)"},
        {"KickOut", [](Zelv& z) { z.m_onClientKickOut("rx", 2); }, {"KickOut()"}, "onClientKickOut rx reason :2"},
        {"LoginFailed", [](Zelv& z) { z.m_onClientLoginFailed("rx", -984); }, {"LoginResult(1)"},
         "onClientLoginFailed -984"},
        {"LoggedIn", [](Zelv& z) { z.m_onClientLoggedIn("rx"); }, {"LoginResult(0)"}, "onClientLoggedIn rx"},
        {"LoggedOut", [](Zelv& z) { z.m_onClientLoggedOut("rx"); }, {"LogoutResult(0)"}, "onClientLoggedOut rx"},
        {"OpenStreamFailed", [](Zelv& z) { z.m_onClientOpenStreamFailed("rx", 1, -990); }, {},
         "onClientOpenStreamFailed rx"},
        {"StreamOpened", [](Zelv& z) { z.m_onClientStreamOpened("rx", 5); }, {"StreamOpened()"},
         "onClientStreamOpened rx"},
        {"StreamWillBeClosed", [](Zelv& z) { z.m_onClientStreamWillBeClosed("rx", 5); }, {"ProjectionClosed()"},
         "onClientStreamWillBeClosed rx"},
        {"StreamClosed", [](Zelv& z) { z.m_onClientStreamClosed("rx", 5); }, {}, "onClientStreamClosed rx 5"},
        {"StartStreamFailed", [](Zelv& z) { z.m_onClientStartStreamFailed("rx", 5, -990); }, {"PlayResult(1)"},
         "onClientStartStreamFailed rx 5 -990"},
        {"StartStreamFailed full", [](Zelv& z) { z.m_onClientStartStreamFailed("rx", 5, -974); }, {"PlayResult(1)"},
         "onClientStartStreamFailed by eErrorCodeIsFull"},
        {"StreamStarted", [](Zelv& z) { z.m_onClientStreamStarted("rx", 5); }, {"PlayResult(0)"},
         "onClientStreamStarted rx 5"},
        {"StreamStopped", [](Zelv& z) { z.m_onClientStreamStopped("rx", 5); }, {"StopResult(0)"},
         "onClientStreamStopped rx 5"},
        {"StreamPaused", [](Zelv& z) { z.m_onClientStreamPaused("rx", 5); }, {}, "onClientStreamPaused rx 5"},
        {"ResumeStreamFailed", [](Zelv& z) { z.m_onClientResumeStreamFailed("rx", 5, -990); }, {},
         "onClientResumeStreamFailed rx 5 -990"},
        {"StreamResumed", [](Zelv& z) { z.m_onClientStreamResumed("rx", 5); }, {}, "onClientStreamResumed rx 5"},
        {"Error timeout", [](Zelv& z) { z.m_onClientError("rx", -992, VXP::Client::eStateLoggedIn); },
         {"ErrorOccurred()"}, "onClientError rx -992"},
        {"Error other", [](Zelv& z) { z.m_onClientError("rx", -991, VXP::Client::eStateLoggedIn); }, {},
         "onClientError rx -991"},
        {"One2ManyMaximumError", [](Zelv& z) { z.m_onOne2ManyMaximumError("rx"); }, {"One2ManyMaximumError()"},
         "onOne2ManyMaximumError rx"},
        {"SourceEngineNotify", [](Zelv& z) { z.m_onSourceEngineNotify(2); }, {"SourceEngineEvent(2)"}, nullptr},
        {"SourceEngineNotify lost", [](Zelv& z) { z.m_onSourceEngineNotify(0); }, {"SourceEngineEvent(0)"},
         nullptr},
        {"UACStreamStarted", [](Zelv& z) { z.m_onClientUACStreamStarted("rx", 7); }, {"UVCStarted()"},
         "onClientUACStreamStarted rx 7"},
        {"UACStreamStopped", [](Zelv& z) { z.m_onClientUACStreamStopped("rx", 7); }, {"UVCStopped()"},
         "onClientUACStreamStopped rx 7"},
        {"UACStreamClosed", [](Zelv& z) { z.m_onClientUACStreamClosed("rx", 7); }, {"UACClosed()"},
         "onClientUACStreamClosed rx 7"},
        {"UACStreamWillBeClosed", [](Zelv& z) { z.m_onClientUACStreamWillBeClosed("rx", 7); },
         {"UACStreamClosed()"}, "onClientUACStreamWillBeClosed rx 7"},
        {"OpenUACStreamFailed", [](Zelv& z) { z.m_onClientOpenUACStreamFailed("rx", 3, -990); },
         {"OpenUACStreamFailed()"}, "onClientOpenUACStreamFailed rx 3 -990"},
        {"SpeakerStreamStarted", [](Zelv& z) { z.m_onClientSpeakerStreamStarted("rx", 8); }, {"SpeakerStarted()"},
         "onClientSpeakerStreamStarted rx 8"},
        {"SpeakerStreamStopped", [](Zelv& z) { z.m_onClientSpeakerStreamStopped("rx", 8); }, {"SpeakerStopped()"},
         "onClientSpeakerStreamStopped rx 8"},
        {"SpeakerStreamClosed", [](Zelv& z) { z.m_onClientSpeakerStreamClosed("rx", 8); }, {"SpeakerClosed()"},
         "onClientSpeakerStreamClosed rx 8"},
        {"SpeakerStreamWillBeClosed", [](Zelv& z) { z.m_onClientSpeakerStreamWillBeClosed("rx", 8); },
         {"SpeakerStreamClosed()"}, "onClientSpeakerStreamWillBeClosed rx 8"},
        {"OpenSpeakerStreamFailed", [](Zelv& z) { z.m_onClientOpenSpeakerStreamFailed("rx", 4, -990); },
         {"OpenSpeakerStreamFailed()"}, "onClientOpenSpeakerStreamFailed rx 4 -990"},
        {"StreamHandleVideoData", [](Zelv& z) { z.m_onStreamHandleVideoData(1, true, "x", 1); }, {}, nullptr},
        {"StreamHandleAudioData", [](Zelv& z) { z.m_onStreamHandleAudioData(1, "x", 1); }, {}, nullptr},
        {"VCAvailable", [](Zelv& z) { z.m_onVCAvailable(true, false, true, false); },
         {"VCAvailable(true,false,true,false)"}, "onVCAvailable 1 0 1 0"},
        {"MTRStateChange", [](Zelv& z) { z.m_onMTRStateChange(3); }, {"MTRStateChange(3)"}, "onMTRStateChange 3"},
        {"ServerInformationsUpdated", [](Zelv& z) { z.m_onServerInformationsUpdated("rx", "ZM-714"); },
         {"StationInformation(rx,ZM-714)"}, "ServerInfo: uid=rx model=ZM-714"},
        {"ServerInformationsUpdated without model", [](Zelv& z) { z.m_onServerInformationsUpdated("rx", nullptr); },
         {"StationInformation(rx,(null))"}, "ServerInfo: uid=rx model=(null)"},
    };
    for (const Row& row : rows) {
        // All rows run on the same facade, so the calls and lines of the previous row are dropped
        // first; otherwise they could satisfy or spoil the check of this one.
        calls_.take();
        syslog_.Clear();
        // An unbound member would throw here.
        row.fire(zelv());
        // Compares the whole list, so an extra callback fails as surely as a missing one. There is
        // no wait: the handler has to have reported by the time the member returns.
        EXPECT_EQ(row.calls, calls_.take()) << row.member;
        if (row.log != nullptr) {
            EXPECT_TRUE(Logged(row.log)) << row.member << "\n" << syslog_.Text();
        }
    }
}

// Follows the flags and the uid through a whole session by firing handlers alone, with no receiver
// behind them.
TEST_F(Facade, HandlersKeepTheConnectionLoginAndSpeakerState) {
    static const VXP::PinCodeConfig pin{};
    VexaroImp& f = *facade_;
    Zelv& z = zelv();
    // A step expects the state left by all the steps before it, so the order of the table is part
    // of the test.
    struct Step {
        const char* what;
        std::function<void()> fire;
        bool connected, loggedIn;
        const char* uid;
    };
    // Connected sets the flag but not the uid: CurrentUID() stays "" until the PIN configuration
    // brings "rx". A failed login drops the login and keeps the connection, while a failed
    // connection drops both and keeps the uid. The final Disconnect() succeeds although the
    // connected flag is already false, because the uid is still there.
    const Step steps[] = {
        {"constructed", [] {}, false, false, ""},
        {"connected without uid", [&] { z.m_onClientConnected(nullptr); }, false, false, ""},
        {"connected", [&] { z.m_onClientConnected("rx"); }, true, false, ""},
        {"PIN configuration", [&] { z.m_onClientSetPinCodeConfig("rx", &pin); }, true, false, "rx"},
        {"logged in", [&] { z.m_onClientLoggedIn("rx"); }, true, true, "rx"},
        {"login failed", [&] { z.m_onClientLoginFailed("rx", -984); }, true, false, "rx"},
        {"logged in again", [&] { z.m_onClientLoggedIn("rx"); }, true, true, "rx"},
        {"logged out", [&] { z.m_onClientLoggedOut("rx"); }, true, false, "rx"},
        {"connection failed", [&] { z.m_onClientConnectionFailed("rx", -997); }, false, false, "rx"},
        {"connected again", [&] { z.m_onClientConnected("rx"); }, true, false, "rx"},
        // Only Disconnect() forgets the uid.
        {"disconnected", [&] { z.m_onClientDisconnected("rx"); }, false, false, "rx"},
        {"Disconnect", [&] { EXPECT_TRUE(f.Disconnect()); }, false, false, ""},
    };
    for (const Step& s : steps) {
        s.fire();
        EXPECT_EQ(s.connected, f.IsConnected()) << s.what;
        EXPECT_EQ(s.loggedIn, f.IsLoggedIn()) << s.what;
        EXPECT_EQ(s.uid, f.CurrentUID()) << s.what;
    }

    // By now the steps have ended the connection and the login and cleared the uid, so this state
    // follows the speaker stream alone.
    EXPECT_FALSE(f.GetDataPassState());
    z.m_onClientSpeakerStreamStarted("rx", 8);
    EXPECT_TRUE(f.GetDataPassState());
    z.m_onClientSpeakerStreamStopped("rx", 8);
    EXPECT_FALSE(f.GetDataPassState());
}

// The fixture's own facade has the recorder attached, so a second one is needed here. The calls
// must return without throwing, and the login state must be kept even though nobody listens.
TEST_F(Facade, UnboundCallbacksAreSkipped) {
    VexaroImp bare;  // nothing of the entry point bound
    bare.BindCallback();
    Zelv& z = *bare.controller();
    z.m_onClientLoggedIn("rx");
    // The code -992 is used because it is one that leads to a callback; another, such as -991,
    // would not get as far as the unbound one.
    z.m_onClientError("rx", -992, VXP::Client::eStateLoggedIn);
    // 1280x720 is a refused size, so this goes down the path of the error callback, not that of
    // the accepted change.
    z.m_onResolutionChanged(1280, 720);
    z.m_onServerInformationsUpdated("rx", "714");
    EXPECT_TRUE(bare.IsLoggedIn());
}

// ---------------------------------------------------------------------------
// Commands and their conditions

TEST_F(Facade, CommandsReachTheControllerOnlyWhenTheirConditionHolds) {
    // A starting state, one command, and whether the controller's log must show that the command
    // arrived. The three flags are brought about by firing handlers, not by a real connection.
    struct Row {
        const char* what;
        bool connected, loggedIn, uid;
        std::function<int(VexaroImp&)> command;  // the result, -1 for none
        int result;
        bool reaches;
        const char* log;  // a line the facade writes (null: nothing checked)
    };
    // Commands without a result use the comma operator to yield -1, so one comparison serves every
    // row. Login needs a connection and a user name, but not the uid. Play, Stop, Pause and Resume
    // need the login. Disconnect, the two layouts and ForwardMessage need the uid. Logout needs
    // none of these and goes out even on a fresh facade.
    const Row rows[] = {
        {"Connect empty", true, true, true, [](VexaroImp& f) { return int(f.Connect("")); }, 0, false, nullptr},
        {"Login not connected", false, false, true, [](VexaroImp& f) { return int(f.Login("Kivo", "")); }, 0, false,
         nullptr},
        {"Login without user", true, false, true, [](VexaroImp& f) { return int(f.Login("", "")); }, 0, false,
         nullptr},
        {"Login", true, false, true, [](VexaroImp& f) { return int(f.Login("Kivo", "secret")); }, 1, true,
         "Login to Kivo"},
        // Connected but the PIN configuration not yet in: the uid is empty.
        {"Login before the PIN configuration", true, false, false,
         [](VexaroImp& f) { return int(f.Login("Kivo", "")); }, 1, true, "Login to Kivo"},
        {"Logout", false, false, false, [](VexaroImp& f) { return int(f.Logout()); }, 1, true, "Logout"},
        {"Play not logged in", true, false, true, [](VexaroImp& f) { return f.Play(), -1; }, -1, false, nullptr},
        {"Play(bool) not logged in", true, false, true, [](VexaroImp& f) { return f.Play(true), -1; }, -1, false,
         "Play Failed due to is not Login"},
        {"Stop not logged in", true, false, true, [](VexaroImp& f) { return f.Stop(), -1; }, -1, false, nullptr},
        {"Pause not logged in", true, false, true, [](VexaroImp& f) { return f.Pause(), -1; }, -1, false, nullptr},
        {"Resume not logged in", true, false, true, [](VexaroImp& f) { return f.Resume(), -1; }, -1, false,
         nullptr},
        {"Resume(bool) not logged in", true, false, true, [](VexaroImp& f) { return f.Resume(true), -1; }, -1,
         false, nullptr},
        {"Play", true, true, true, [](VexaroImp& f) { return f.Play(), -1; }, -1, true, "Play"},
        {"Play(true)", true, true, true, [](VexaroImp& f) { return f.Play(true), -1; }, -1, true,
         "Set Layout to Full Screen"},
        {"Play(false)", true, true, true, [](VexaroImp& f) { return f.Play(false), -1; }, -1, true,
         "Set Layout to Auto"},
        {"Stop", true, true, true, [](VexaroImp& f) { return f.Stop(), -1; }, -1, true, "Stop"},
        {"Pause", true, true, true, [](VexaroImp& f) { return f.Pause(), -1; }, -1, true, "Pause"},
        {"Resume", true, true, true, [](VexaroImp& f) { return f.Resume(), -1; }, -1, true, "Resume"},
        {"Resume(true)", true, true, true, [](VexaroImp& f) { return f.Resume(true), -1; }, -1, true, "Resume"},
        {"Disconnect without uid", true, true, false, [](VexaroImp& f) { return int(f.Disconnect()); }, 0, false,
         nullptr},
        {"Disconnect", true, true, true, [](VexaroImp& f) { return int(f.Disconnect()); }, 1, true, nullptr},
        {"FullScreen without uid", true, true, false, [](VexaroImp& f) { return f.FullScreen(), -1; }, -1, false,
         nullptr},
        {"AutoLayout without uid", true, true, false, [](VexaroImp& f) { return f.AutoLayout(), -1; }, -1, false,
         nullptr},
        {"ForwardMessage without uid", true, true, false, [](VexaroImp& f) { return f.ForwardMessage("m"), -1; },
         -1, false, nullptr},
        {"FullScreen", true, true, true, [](VexaroImp& f) { return f.FullScreen(), -1; }, -1, true,
         "Set Layout to Full Screen"},
        {"AutoLayout", true, true, true, [](VexaroImp& f) { return f.AutoLayout(), -1; }, -1, true,
         "Set Layout to Auto"},
        {"ForwardMessage", true, true, true, [](VexaroImp& f) { return f.ForwardMessage("hello"), -1; }, -1, true,
         "Forward Message hello"},
    };
    static const VXP::PinCodeConfig pin{};
    int n = 0;
    for (const Row& row : rows) {
        // Each row on a fresh facade under a uid of its own.
        std::unique_ptr<VexaroImp> f = NewFacade();
        // The rows share one device root, so their log lines pile up in the same files and the uid
        // tells them apart. The closing bracket that Reached searches for keeps "(UID=rcv-1)" from
        // matching rcv-10. Rows without a uid all share the empty one, which is why the count is
        // compared with an earlier count and not with zero.
        const std::string uid = row.uid ? "rcv-" + std::to_string(++n) : std::string();
        Zelv& z = *f->controller();
        // The name given here does not matter to the count, since Connected does not store it; the
        // uid of the row comes from the PIN configuration on the next line.
        if (row.connected) z.m_onClientConnected("rcv");
        if (row.uid) z.m_onClientSetPinCodeConfig(uid.c_str(), &pin);
        if (row.loggedIn) z.m_onClientLoggedIn(uid.c_str());
        // The handlers fired above log lines too, so clearing has to come after them, or the check
        // for silence further down would fail.
        syslog_.Clear();
        const size_t before = Reached(uid);
        EXPECT_EQ(row.result, row.command(*f)) << row.what;
        // Asks for more lines than before, not for exactly one more, since Play(true) and
        // Play(false) send a layout along with the play.
        EXPECT_EQ(row.reaches, Reached(uid) > before) << row.what;
        if (row.log != nullptr) {
            EXPECT_TRUE(Logged(row.log)) << row.what << "\n" << syslog_.Text();
        } else if (!row.reaches) {
            // A refused command with no line of its own must leave the facade's log silent. The
            // row "Disconnect" is the one that reaches the controller with no line to check, so
            // neither branch applies to it.
            EXPECT_EQ(0u, syslog_.Count("[VexaroImp] ")) << row.what << "\n" << syslog_.Text();
        }
    }
}

TEST_F(Facade, AfterDisconnectTheUidCommandsDoNothingUntilTheNextPinConfiguration) {
    static const VXP::PinCodeConfig pin{};
    VexaroImp& f = *facade_;
    zelv().m_onClientConnected("rx");
    zelv().m_onClientSetPinCodeConfig("rx", &pin);
    zelv().m_onClientLoggedIn("rx");
    // Disconnect sends its command under the uid and then forgets it, which accounts for the
    // single line counted below. The login flag is left alone, because no handler for the end of
    // the session is fired here.
    ASSERT_TRUE(f.Disconnect());
    const size_t afterDisconnect = Reached("rx");
    EXPECT_EQ(1u, afterDisconnect);
    // The uid is gone, so there is nothing to disconnect and no second command is sent.
    EXPECT_FALSE(f.Disconnect());
    f.FullScreen();
    f.AutoLayout();
    f.ForwardMessage("m");
    f.Play(true);  // logged in still: the play goes out, the layout does not
    EXPECT_EQ(afterDisconnect, Reached("rx"));
    // The play from Play(true) was sent with the empty uid, so its line reads "(UID=)". Exactly
    // one such line also proves that the layout and message commands were held back and not sent
    // without a uid.
    EXPECT_EQ(1u, Reached(""));

    // The PIN configuration alone brings the uid back, without another Connected, and the next
    // layout command adds exactly one line for "rx".
    zelv().m_onClientSetPinCodeConfig("rx", &pin);
    f.FullScreen();
    EXPECT_EQ(afterDisconnect + 1, Reached("rx"));
}

// Connect lists "address:port" under the address and connects to that uid;
// a port nobody listens on gives the failed connection back.
TEST_F(Facade, ConnectWithAPortConnectsToTheListedAddress) {
    // Lives to the end of the test, so that the connection attempt meets a port that refuses it.
    const kivo_test::RefusingPort refusing;
    ASSERT_NE(0, refusing.port());
    const std::string port = std::to_string(refusing.port());

    ASSERT_TRUE(facade_->Init(true));
    ZelvTestPeer peer(zelv());
    // An empty or blank address is turned down before anything is listed, hence the device count
    // of 0 below.
    EXPECT_FALSE(facade_->Connect(""));
    EXPECT_FALSE(facade_->Connect("  "));
    EXPECT_EQ(0u, peer.deviceCount());
    // True means only that the attempt was started; its failure arrives later as a callback.
    ASSERT_TRUE(facade_->Connect("127.0.0.1:" + port));
    std::string address;
    uint16_t listedPort = 0;
    EXPECT_TRUE(peer.deviceListed("127.0.0.1", &address, &listedPort));
    EXPECT_EQ("127.0.0.1", address);
    EXPECT_EQ(port, std::to_string(listedPort));
    // The result comes asynchronously, so it is waited for. The controller's log is read only
    // afterwards, when the attempt is in it.
    EXPECT_TRUE(calls_.waitFor("ConnectionResult(1)")) << ControllerLog(root_);
    const std::string log = ControllerLog(root_);
    // A failed result alone could have other causes. The log must name the address with its port
    // and must not complain of an unknown receiver, which ties the failure to the refused
    // connection.
    EXPECT_EQ(std::string::npos, log.find("IS NOT EXIST")) << log;
    EXPECT_NE(std::string::npos, log.find("127.0.0.1:" + port)) << log;
}

// The two Init calls are followed by a single Uninit, as the refused one is not undone separately.
TEST_F(Facade, ASecondInitFailsWithTheControllersRefusal) {
    ASSERT_TRUE(facade_->Init(true));
    EXPECT_TRUE(Logged("Init USB Event"));
    EXPECT_FALSE(facade_->Init(true));  // the controller answers busy
    EXPECT_TRUE(Logged("Failed to Initial Zelv"));
    facade_->Uninit();
    EXPECT_TRUE(Logged("Uninit"));
    facade_.reset();  // the uevent monitor stops before the facade goes
}

TEST_F(Facade, DebugModeOpensTheSpeakerDumpOnlyWhenTheSettingsAskForIt) {
    struct Row {
        const char* what;
        const char* conf;  // null: no debug.conf
        const char* line;
        bool dump;
    };
    // The logged path is the two settings joined: "/userdata/" and "s" give "/userdata/s". It is
    // the path as the device sees it, while the dump itself is looked for in the userdata
    // directory under the row's root.
    const Row rows[] = {
        {"no debug settings", nullptr, "Failed to Initial the Debugger", false},
        {"speaker dump off", "{\"OutputPath\":\"/userdata/\",\"VCAudioRecord\":{\"Enable\":false,\"Output\":\"s\"}}",
         "Debugger is Initialized OK", false},
        {"speaker dump on", "{\"OutputPath\":\"/userdata/\",\"VCAudioRecord\":{\"Enable\":true,\"Output\":\"s\"}}",
         "Output Path: /userdata/s", true},
    };
    for (const Row& row : rows) {
        TempDir root;
        // Has to be switched before the row's facade is built, so that the facade finds this row's
        // debug.conf, or none, and not that of another.
        setenv(kivo::kDeviceRootEnv, root.path().c_str(), 1);
        if (row.conf != nullptr) root.write("userdata/debug.conf", row.conf);
        std::unique_ptr<VexaroImp> f = NewFacade();
        syslog_.Clear();
        f->EnableDebugMode(true);
        EXPECT_TRUE(Logged(row.line)) << row.what << "\n" << syslog_.Text();
        bool dumped = false;
        // The iterator throws if the directory is missing. The first row writes nothing there
        // itself, so it relies on the device code having created userdata. The dump is recognised
        // by the start of its name.
        for (const auto& e : std::filesystem::directory_iterator(root.file("userdata")))
            dumped = dumped || e.path().filename().string().rfind("BYOM_Speaker_", 0) == 0;
        EXPECT_EQ(row.dump, dumped) << row.what;
        // Closes the dump's owner before the row's temporary root is removed at the end of the
        // loop body.
        f.reset();
    }
    // The variable still names the last row's root, which no longer exists. The fixture's facade
    // was built under root_ and is destroyed under it again in TearDown.
    setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
}

// ---------------------------------------------------------------------------
// Source size, layout, conference picture

TEST_F(Facade, OnlyTheTwoSourceSizesAreAccepted) {
    struct Row {
        int width, height;
        bool accepted;
    };
    // 1920x2160 and 3840x1080 mix the two accepted sizes, so checking the width and the height
    // separately would wrongly let them through.
    const Row rows[] = {{1920, 1080, true}, {3840, 2160, true}, {1280, 720, false}, {1920, 2160, false},
                        {3840, 1080, false}, {0, 0, false}};
    Zelv& z = zelv();
    for (const Row& row : rows) {
        const ZelvTestPeer peer(z);
        // Taken anew for each row, as the accepted rows change the size: after the first two it is
        // 3840x2160, and every refused row has to leave it at that.
        const auto before = std::make_pair(peer.width(), peer.height());
        calls_.take();
        syslog_.Clear();
        z.m_onResolutionChanged(row.width, row.height);
        const std::string size = std::to_string(row.width) + "," + std::to_string(row.height);
        if (row.accepted) {
            EXPECT_EQ(Strings{"ResolutionChanged(" + size + ")"}, calls_.take()) << size;
            EXPECT_EQ(std::make_pair(row.width, row.height), std::make_pair(peer.width(), peer.height())) << size;
        } else {
            // A refused size is reported as an error and not as a change. The callback's name is
            // spelled here as the recorder writes it.
            EXPECT_EQ(Strings{"SpecailErrorOccurred()"}, calls_.take()) << size;
            EXPECT_EQ(before, std::make_pair(peer.width(), peer.height())) << size;
            EXPECT_TRUE(Logged("Ignore invalid resolution change " + std::to_string(row.width) + "x" +
                               std::to_string(row.height)));
        }
    }
}

TEST_F(Facade, LayoutReportsPauseAndResumeTheCaptureWithoutTheReceiver) {
    struct Row {
        int position;
        Strings calls;
        int streamState;
    };
    const int started = MediaQueues::kStarted, paused = MediaQueues::kPaused;
    // The order matters, since a report is judged against the position before it.
    // SpecialRequest(true) comes with each report, StreamLayoutChanged only when the position
    // differs, with true for position 2 and false for 5 and 7. Position 7 pauses the capture, and
    // leaving it for 2 or 5 starts it again. The second 7 in a row therefore gives no layout
    // callback and stays paused.
    const Row rows[] = {
        {1, {"SpecialRequest(true)"}, started},  // the position the facade starts with
        {7, {"SpecialRequest(true)", "StreamLayoutChanged(false)"}, paused},
        {7, {"SpecialRequest(true)"}, paused},
        {2, {"SpecialRequest(true)", "StreamLayoutChanged(true)"}, started},
        {7, {"SpecialRequest(true)", "StreamLayoutChanged(false)"}, paused},
        {5, {"SpecialRequest(true)", "StreamLayoutChanged(false)"}, started},
        {2, {"SpecialRequest(true)", "StreamLayoutChanged(true)"}, started},
    };
    Zelv& z = zelv();
    // No real stream runs here, so the state that the first row expects to find unchanged is set
    // by hand.
    z.SetStreamState(started);
    const VXP::StreamLayoutRect rect{0, 0, 1920, 1080};
    for (const Row& row : rows) {
        calls_.take();
        z.m_onStreamLayoutChanged("rx", 5, static_cast<VXP::_StreamLayoutPosition>(row.position), &rect, 1);
        EXPECT_EQ(row.calls, calls_.take()) << row.position;
        EXPECT_EQ(row.streamState, z.GetStreamState()) << row.position;
    }

    // Without the entry point's layout handler nothing happens at all.
    facade_->StreamLayoutChangedCallback = nullptr;
    z.m_onStreamLayoutChanged("rx", 5, static_cast<VXP::_StreamLayoutPosition>(7), &rect, 1);
    EXPECT_TRUE(calls_.take().empty());
    EXPECT_EQ(started, z.GetStreamState());
}

TEST_F(Facade, TheBlackPictureGoesToTheVirtualCameraOnceItIsReady) {
    const std::string picture("\xFF\xD8\xFF\xE0 a small picture \xFF\xD9", 22);
    struct Row {
        const char* what;
        const char* file;  // null: no file
        bool cameraReady;
        bool result;
        bool pushed;
    };
    // The result tells whether the picture file was found, not whether it was shown: it is true
    // for a camera that is not ready and for an empty file, and no frame is pushed in either case.
    const Row rows[] = {
        {"no picture", nullptr, true, false, false},
        {"camera not ready", "picture", false, true, false},
        {"camera ready", "picture", true, true, true},
        {"empty file", "", true, true, false},
    };
    for (const Row& row : rows) {
        std::unique_ptr<VexaroImp> f = NewFacade();
        const std::string path = root_.file("usr/share/Kivo/bkscreen720.jpg");
        // The rows share root_, so the picture written by an earlier row has to go before a row
        // that expects none.
        std::remove(path.c_str());
        // The entry's text is only a switch: any non-empty one writes the test picture, and an
        // empty one writes an empty file.
        if (row.file != nullptr) root_.write("usr/share/Kivo/bkscreen720.jpg", row.file[0] ? picture : "");
        if (row.cameraReady) {
            EXPECT_TRUE(f->InitVCToolkits());
        }
        // Comes after the camera is readied, so that the frames counted below can only be those
        // from CleanVCScreen.
        kivo_test::ResetUvcSink();
        syslog_.Clear();
        EXPECT_EQ(row.result, f->CleanVCScreen()) << row.what;
        EXPECT_EQ(row.file == nullptr, Logged("Could not find the Black JPEG file")) << row.what;
        const auto frames = kivo_test::UvcFrames();
        if (row.pushed) {
            // Ends the test on a wrong count, because the next line reads the first frame and
            // would run past an empty list.
            ASSERT_EQ(1u, frames.size()) << row.what;
            EXPECT_EQ(picture, std::string(frames[0].begin(), frames[0].end())) << row.what;
        } else {
            EXPECT_TRUE(frames.empty()) << row.what;
        }
    }
}

// The conference stream's opening readies the camera (and asks for the
// start on a worker); its closing shows the picture before the entry point
// hears of it.
TEST_F(Facade, ClosingConferenceStreamShowsTheBlackPicture) {
    // The picture must be in place before the stream closes, or there would be nothing to show.
    root_.write("usr/share/Kivo/bkscreen720.jpg", "\xFF\xD8 picture \xFF\xD9");
    Zelv& z = zelv();
    z.m_onClientUACStreamOpened("rx", 7);
    // The start is asked for on another thread, so its line is waited for before the frame count
    // is set back to zero.
    EXPECT_TRUE(syslog_.WaitFor("[VexaroImp] Start VC Stream"));
    kivo_test::ResetUvcSink();
    z.m_onClientUACStreamWillBeClosed("rx", 7);
    EXPECT_EQ(1u, kivo_test::UvcFrameCount());
    // Nothing was taken since the test began, so this also shows that the opening reported nothing
    // to the entry point.
    EXPECT_EQ(Strings{"UACStreamClosed()"}, calls_.take());
    z.m_onClientUACStreamClosed("rx", 7);
    // The count runs on from the previous step: both the announced and the completed closing push
    // the picture, which makes two frames in all.
    EXPECT_EQ(2u, kivo_test::UvcFrameCount());
    EXPECT_EQ(Strings{"UACClosed()"}, calls_.take());
}

// The size is read from the log line written on opening, since the stream itself cannot be
// inspected here.
TEST_F(Facade, ConferenceStreamSizeFollowsTheReceiverModel) {
    struct Row {
        const char* what;
        std::function<bool()> model;
        const char* line;
    };
    // An unset model function counts the same as one that answers false, so 1920x1080 is the
    // default only when the model is known to be 714.
    const Row rows[] = {
        {"model unknown", nullptr, "Enable VC function  (is_714=0, default 1280x720)"},
        {"another model", [] { return false; }, "Enable VC function  (is_714=0, default 1280x720)"},
        {"model 714", [] { return true; }, "Enable VC function  (is_714=1, default 1920x1080)"},
    };
    for (const Row& row : rows) {
        std::unique_ptr<VexaroImp> f = NewFacade();
        f->SetStationModelTest(row.model);
        syslog_.Clear();
        f->OpenAndStartVCStream();
        EXPECT_TRUE(Logged(row.line)) << row.what << "\n" << syslog_.Text();
    }
    syslog_.Clear();
    // A size given explicitly is used as it is, in place of the default that depends on the model.
    facade_->OpenAndStartVCStream(640, 480);
    EXPECT_TRUE(Logged("Open VC Stream 640x480")) << syslog_.Text();
}

}  // namespace
