// The key rules and the other D-Bus signal handlers against a recording
// facade: what each press asks of the facade from the process-wide state,
// and the key-action flag it leaves.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kivo_app_fixture.h"

namespace {

using kivo_test::kForwardedModeratorControl;
using Strings = std::vector<std::string>;

// Sends key codes and other D-Bus signal values to their handlers and checks which facade requests
// follow, which flags change and what is logged. KeyRules holds the decision table: each row
// starts connected, logged in and free of moderator control, changes that state and presses one
// key. A press that starts or stops presenting, or changes the layout, leaves the key flag taken
// until a result handler releases it, so a second press in between is skipped. The remaining tests
// cover presses in sequence, the network flag, the remote control and signals that are only
// logged.
class KivoKeys : public kivo_test::KivoAppTest {};

struct KeyCase {
    const char* what;
    int key;
    // On top of: connected, logged in, not under moderator control.
    std::function<void()> given;
    Strings calls;
    // True where the press took the flag and waits for the receiver's answer, and also where
    // another action held it before the press.
    bool keyFlagAfter;
    const char* log;  // a line the press logs, or null
};

void AutoPresent() { gKivo.commandLine.IsBYODAutoPresent = true; }
// Key 2 decides by these three flags together with the stopped, disabled and interrupted flags and
// curMTRState.
void Conference(bool support, bool built, bool open) {
    gKivo.IsWPSSupportVC = support;
    gKivo.IsVCDeviceInitialed = built;
    gKivo.IsVCStreamOpened = open;
}

TEST_F(KivoKeys, KeyRules) {
    const KeyCase cases[] = {
        // Key 0, play key short press.
        {"0 before login", 0, [] { gKivo.IsLogin = false; }, {}, false, nullptr},
        {"0 not connected", 0, [] { gKivo.IsConnected = false; }, {}, false, nullptr},
        {"0 with -A", 0, AutoPresent, {}, false, nullptr},
        {"0 conference only", 0, [] { gKivo.commandLine.bIsVCOnly = true; }, {}, false,
         "Only VC mode. Skip this Action"},
        {"0 moderator mode forwards only", 0,
         [] {
             // PlayState 1 would make key 0 ask for Stop; under moderator control the press is
             // only forwarded and the key flag stays free.
             gKivo.IsModeratorMode = true;
             gKivo.PlayState = 1;
         },
         {kForwardedModeratorControl}, false, nullptr},
        {"0 while a key action runs", 0, [] { SetMutex(true); }, {}, true, "Input Key action is running. Skip this"},
        {"0 presents", 0, [] {}, {"Play"}, true, nullptr},
        {"0 stops while presenting", 0, [] { gKivo.PlayState = 1; }, {"Stop"}, true, nullptr},
        // Key 1, play key long press (also with -A).
        {"1 before login", 1, [] { gKivo.IsLogin = false; }, {}, false, nullptr},
        {"1 moderator mode forwards only", 1, [] { gKivo.IsModeratorMode = true; }, {kForwardedModeratorControl},
         false, nullptr},
        {"1 conference only", 1, [] { gKivo.commandLine.bIsVCOnly = true; }, {}, false,
         "Only VC mode. Skip this Action"},
        {"1 while a key action runs", 1, [] { SetMutex(true); }, {}, true, "Input Key action is running. Skip this"},
        {"1 with -A presenting: full screen", 1,
         [] {
             // With -A key 0 does nothing, but the long press still switches the layout.
             AutoPresent();
             gKivo.PlayState = 1;
         },
         {"FullScreen"}, true, "Switch to Full Screen"},
        {"1 presenting full screen: automatic layout", 1,
         [] {
             // While presenting, IsFullScreen picks the request: set gives AutoLayout, clear gives
             // FullScreen.
             gKivo.PlayState = 1;
             gKivo.IsFullScreen = true;
         },
         {"AutoLayout"}, true, "Switch to Auto Layout"},
        {"1 not presenting: present in automatic layout", 1, [] { gKivo.IsFullScreen = true; }, {"Play(false)"},
         true, nullptr},
        // Key 2, conference key short press.
        {"2 with -A", 2,
         [] {
             // The devices are ready to open here, so only -A stops the press from opening the
             // streams.
             AutoPresent();
             Conference(true, true, false);
         },
         {}, false, nullptr},
        {"2 no conference devices", 2, [] { Conference(false, true, false); }, {}, false,
         "The WPS didn't exist any VC Device or has been disable"},
        {"2 conference disabled", 2,
         [] {
             // Support is present in this row; the disable flag alone leads to the same log line
             // as missing support.
             Conference(true, true, false);
             gKivo.IsVCFunctionDisable = true;
         },
         {}, false, "The WPS didn't exist any VC Device or has been disable"},
        {"2 stopped conference resumes", 2,
         [] {
             // A stopped stream is still opened, so it is started again, camera first, and not
             // opened anew.
             Conference(true, true, true);
             gKivo.IsVCStreamStopped = true;
         },
         {"StartVCStream", "StartSpeakerStream"}, false, nullptr},
        {"2 room system running: stop all", 2,
         [] {
             // An opened conference that is not stopped would be left playing; a non-zero
             // curMTRState turns the press into a stop of all streams.
             Conference(true, true, true);
             gKivo.curMTRState = 3;
         },
         {"StopAllVCStream"}, false, nullptr},
        {"2 conference playing", 2, [] { Conference(true, true, true); }, {}, false, "The VC Streaming is PLAY"},
        {"2 devices built: open speaker, then camera", 2, [] { Conference(true, true, false); },
         {"OpenAndStartSpeakerStream", "OpenAndStartVCStream"}, false, nullptr},
        {"2 after the conference was lost", 2,
         [] {
             // Same flags as the row that opens both streams, but after an interruption the press
             // must not open them.
             Conference(true, true, false);
             gKivo.IsVCFunctionInterrupt = true;
         },
         {}, false, nullptr},
        {"2 devices not built", 2, [] { Conference(true, false, false); }, {}, false, nullptr},
        // Key 3, conference key long press.
        {"3 with -A stops and logs out", 3, AutoPresent, {"Stop", "Logout"}, false, "Stop and Disconnect"},
        {"3 without -A", 3, [] {}, {}, false, nullptr},
        {"other keys", 7, [] {}, {}, false, "Receive Other KeyEvent 7"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        FreshCase();
        // The common start is set before the row's own changes, so that a row can take any part of
        // it back.
        gKivo.IsConnected = true;
        gKivo.IsLogin = true;
        gKivo.IsModeratorMode = false;
        // The comma operator runs the row's setup first and reads PlayState after it, which gives
        // the value the press will see.
        const int playState = (c.given(), gKivo.PlayState.load());
        InputKeyState(c.key);
        JoinWorkers();
        EXPECT_EQ(c.calls, facade_.calls());
        EXPECT_EQ(c.keyFlagAfter, GetMutex());
        // A press only makes the request. PlayState moves later, when PlayResult or StopResult
        // brings the answer, so it must be unchanged here.
        EXPECT_EQ(playState, gKivo.PlayState.load());
        // For the row that stops while presenting, the line is "InputKeyState: 0 Current: 1".
        EXPECT_TRUE(log_.Has("InputKeyState: " + std::to_string(c.key) + " Current: " + std::to_string(playState)));
        if (c.log != nullptr) {
            EXPECT_TRUE(log_.Has(c.log)) << log_.Text();
        }
    }
}

TEST_F(KivoKeys, LayoutKeysFlipTheFullScreenFlagAndConferenceKeyPauses) {
    gKivo.IsConnected = true;
    gKivo.IsLogin = true;
    gKivo.IsModeratorMode = false;
    gKivo.PlayState = 1;
    InputKeyState(1);
    EXPECT_TRUE(gKivo.IsFullScreen.load());
    // Releases the key flag that the first press took; without it the second press would be
    // skipped as already running.
    SpecialRequest(true);  // the receiver reported the layout
    InputKeyState(1);
    EXPECT_FALSE(gKivo.IsFullScreen.load());
    EXPECT_EQ((Strings{"FullScreen", "AutoLayout"}), facade_.calls());

    ClearRecords();
    // The second layout press still holds the key flag at this point, and key 2 goes ahead all the
    // same.
    Conference(true, true, false);
    InputKeyState(2);
    // Key 2 holds the dispatch thread between its two requests.
    EXPECT_EQ(std::vector<int>{500}, Pauses());
}

TEST_F(KivoKeys, NetworkState) {
    struct Case {
        int value;
        bool before, after;
    };
    // 10 and 12 raise the flag, 11 and 13 clear it. The other values must leave it alone, which is
    // why 14 is tried from both starting values.
    const Case cases[] = {
        {10, false, true}, {11, true, false}, {12, false, true}, {13, true, false},
        {14, true, true},  {14, false, false}, {15, false, false}, {0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each row sets the flag itself, so no reset between rows is needed.
        gKivo.IsNetworkAlive = c.before;
        NetworkingState(c.value);
        EXPECT_EQ(c.after, gKivo.IsNetworkAlive.load());
        EXPECT_TRUE(log_.Has("NetworkingState: " + std::to_string(c.value)));
    }
    EXPECT_TRUE(facade_.calls().empty());
}

TEST_F(KivoKeys, RemoteControlAndLogOnlySignals) {
    // Without a facade both the remote control and the keys have to log and return before making a
    // request.
    gKivo.FacadeImp = nullptr;
    SystemControl(0);
    SystemControl(1);
    InputKeyState(0);
    EXPECT_TRUE(log_.Has("The Vexaro Object is not initial"));
    EXPECT_TRUE(facade_.calls().empty());

    gKivo.FacadeImp = &facade_;
    // 0 asks for Play and 1 for Stop; 2 and -1 make no request, so four signals give two calls.
    for (int v : {0, 1, 2, -1}) SystemControl(v);
    EXPECT_EQ((Strings{"Play", "Stop"}), facade_.calls());
    EXPECT_TRUE(log_.Has("SystemControl: 2"));

    // Drops the Play and Stop from above, so that the empty list below speaks for the two log-only
    // signals.
    facade_.clear();
    SystemUpdate(26);
    SystemInterrupt(3);
    EXPECT_TRUE(log_.Has("SystemUpdate: 26"));
    EXPECT_TRUE(log_.Has("SystemInterrupt: 3"));
    EXPECT_TRUE(facade_.calls().empty());
    EXPECT_TRUE(Reported().empty());
}

}  // namespace
