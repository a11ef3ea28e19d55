// The facade handlers of the main program against a recording facade: what
// each answers the start-up sequence (iResult), which flags it moves, which
// device states it reports and which facade requests its workers make.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivo_app_fixture.h"

namespace {

using kivo_test::kForwardedModeratorControl;
using Strings = std::vector<std::string>;
using States = std::vector<int>;

// Calls the main program's handlers directly and checks what they leave behind: the process-wide
// state, the device states sent through dbus-send, the facade requests and the workers started.
// The table tests reset with FreshCase, let the row change what it needs, deliver the event and
// then compare. That order matters, since FreshCase also resets gKivo. Where a handler hands work
// to a worker, JoinWorkers has to run before the requests are read, as they are recorded on the
// worker's thread. Other tests call a worker's body directly on the test thread, which needs no
// join and keeps the pauses in order.
class KivoHandlers : public kivo_test::KivoAppTest {};

TEST_F(KivoHandlers, ConnectionAndLoginAnswersMoveTheFlagsAndReportFailures) {
    struct Case {
        const char* what;
        std::function<void()> given;
        std::function<void()> event;
        // Rows in which the handler gives no answer expect 2, the value the reset leaves; 0 and 1
        // are answers.
        int iResult;
        States states;
        bool connected, login, streamOpened;
    };
    const Case cases[] = {
        {"connect ready", [] {}, [] { ConnectionResult(0); }, 0, {}, true, false, false},
        {"connect failed", [] {}, [] { ConnectionResult(1); }, 1, {6}, false, false, false},
        {"login accepted", [] {}, [] { LoginResult(0); }, 0, {}, false, true, false},
        {"login refused", [] {}, [] { LoginResult(1); }, 1, {6}, false, false, false},
        {"logout", [] { gKivo.IsLogin = true; }, [] { LogoutResult(0); }, 0, {6}, false, false, false},
        {"logout, network down",
         [] {
             // Logged in but without a network: the login flag still falls and the answer is still
             // 0, only the report of state 6 is left out.
             gKivo.IsLogin = true;
             gKivo.IsNetworkAlive = false;
         },
         [] { LogoutResult(0); }, 0, {}, false, false, false},
        {"logout failure ignored", [] { gKivo.IsLogin = true; }, [] { LogoutResult(1); }, 2, {}, false, true, false},
        {"disconnected with the stream open",
         [] {
             gKivo.IsConnected = true;
             gKivo.IsStreamOpened = true;
         },
         [] { DisconnectionResult(0); }, 0, {6}, false, false, false},
        {"disconnected, network down: the stream flag stays",
         [] {
             // Same start as the row above except for the network. The connection flag falls in
             // both, but here state 6 is not reported and IsStreamOpened stays true.
             gKivo.IsConnected = true;
             gKivo.IsStreamOpened = true;
             gKivo.IsNetworkAlive = false;
         },
         [] { DisconnectionResult(0); }, 0, {}, false, false, true},
        {"disconnected without a stream: nothing at all", [] { gKivo.IsConnected = true; },
         [] { DisconnectionResult(0); }, 2, {}, true, false, false},
        {"projection closed with the stream open",
         [] {
             // No conference stream is open in this row, so closing the projection reports 6
             // alone; the conference side of ProjectionClosed is covered in
             // ConferenceStreamReports.
             gKivo.IsConnected = true;
             gKivo.IsStreamOpened = true;
         },
         [] { ProjectionClosed(); }, 0, {6}, false, false, false},
        {"stream opened", [] {}, [] { StreamOpened(); }, 2, {}, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshCase();
        c.given();
        c.event();
        EXPECT_EQ(c.iResult, gKivo.iResult.load());
        EXPECT_EQ(c.states, Reported());
        EXPECT_EQ(c.connected, gKivo.IsConnected.load());
        EXPECT_EQ(c.login, gKivo.IsLogin.load());
        EXPECT_EQ(c.streamOpened, gKivo.IsStreamOpened.load());
        EXPECT_TRUE(facade_.calls().empty());
    }
}

// A success reports 0 whatever came before. A failure reports only if no earlier play succeeded: 6
// with -A, 1 without it. After an earlier success a failure reports nothing.
TEST_F(KivoHandlers, PlayResultByEarlierSuccessAndAutoPresent) {
    struct Case {
        int result;
        bool earlierSuccess;
        bool autoPresent;
        States states;
    };
    const Case cases[] = {
        {0, false, false, {0}}, {0, true, true, {0}},  {1, false, true, {6}},
        {1, false, false, {1}}, {1, true, true, {}},   {1, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "result " << c.result << " earlier " << c.earlierSuccess << " -A "
                                        << c.autoPresent);
        FreshCase();
        gKivo.PlaySuccessed = c.earlierSuccess;
        gKivo.commandLine.IsBYODAutoPresent = c.autoPresent;
        // Starts at the opposite of the value expected below (0 before a success, 1 before a
        // failure), so the later check shows that the handler really wrote it.
        gKivo.PlayState = c.result == 0 ? 0 : 1;
        // The key flag is taken as if a key press had asked for this play. The result has to
        // release it on success and on failure alike, or later presses would be skipped.
        SetMutex(true);
        PlayResult(c.result);
        EXPECT_EQ(c.states, Reported());
        EXPECT_FALSE(GetMutex());
        EXPECT_EQ(c.result == 0 ? 0 : 1, gKivo.iResult.load());
        EXPECT_EQ(c.result == 0 ? 1 : 0, gKivo.PlayState.load());
        // Only a success raises PlaySuccessed; a failure leaves it as it was, so {1, true, ...}
        // still expects true.
        EXPECT_EQ(c.result == 0 || c.earlierSuccess, gKivo.PlaySuccessed.load());
        if (c.result == 0) {
            EXPECT_EQ(2, gKivo.SourceEngineStatus.load());
        }
    }
}

// Before any data has been seen, events of 0 are counted and the third one reports state 5 and
// sets HasReceivedData. After that only a change counts: {2, 0, 0} gives 1 for the signal, 5 and a
// Stop for the loss, and nothing for the repeated 0.
TEST_F(KivoHandlers, SourceEngineEventSequences) {
    struct Case {
        const char* what;
        std::vector<int> events;
        bool autoPresent;
        // With -A a signal normally asks for Play; while locked it reports state 1 instead and
        // makes no request.
        bool locked;
        States states;
        Strings calls;
        int status;
        bool hasData;
    };
    const Case cases[] = {
        {"three without signal before any data: state 5 once", {0, 0, 0, 0}, false, false, {5}, {}, 0, true},
        {"two without signal: still counting", {0, 0}, false, false, {}, {}, 0, false},
        {"signal twice: only the first handled", {2, 2}, false, false, {1}, {}, 2, true},
        {"signal with -A presents", {2}, true, false, {}, {"Play"}, 2, true},
        {"signal with -A while locked reports Stop", {2}, true, true, {1}, {}, 2, true},
        {"1 first: data seen, nothing else", {1}, false, false, {}, {}, 0, true},
        {"signal then lost: stop and state 5", {2, 0}, false, false, {1, 5}, {"Stop"}, 0, true},
        {"lost again is ignored", {2, 0, 0}, false, false, {1, 5}, {"Stop"}, 0, true},
        {"back after a loss", {2, 0, 2}, false, false, {1, 5, 1}, {"Stop"}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshCase();
        gKivo.commandLine.IsBYODAutoPresent = c.autoPresent;
        gKivo.IsLock = c.locked;
        for (int e : c.events) {
            SourceEngineEvent(e);
            // Joined after every event, so that a Stop started by a loss is recorded before the
            // next event arrives and the order of calls is fixed.
            JoinWorkers();
        }
        EXPECT_EQ(c.states, Reported());
        EXPECT_EQ(c.calls, facade_.calls());
        EXPECT_EQ(c.status, gKivo.SourceEngineStatus.load());
        EXPECT_EQ(c.hasData, gKivo.HasReceivedData.load());
    }
}

TEST_F(KivoHandlers, ASignalLostWhilePresentingStopsThroughAWorkerAfterItsPause) {
    // These two values put the handler straight into the state that a handled signal leaves,
    // without delivering that event and its own report first.
    gKivo.HasReceivedData = true;
    gKivo.SourceEngineStatus = 2;
    SourceEngineEvent(0);
    JoinWorkers();
    EXPECT_EQ(Strings{"ThreadStop"}, WorkerNames());
    EXPECT_EQ(Strings{"Stop"}, facade_.calls());
    // The handler's own 200 ms and the worker's 100 ms.
    std::vector<int> pauses = Pauses();
    // The handler and the worker pause on different threads, so either value can be recorded
    // first. Sorting makes the comparison independent of that.
    std::sort(pauses.begin(), pauses.end());
    EXPECT_EQ((std::vector<int>{100, 200}), pauses);
    EXPECT_TRUE(log_.Has("Change LED event with iDB_Unsupport"));
}

// Presenting needs -A, a connection and an open stream together; if one is missing, Unlocked only
// clears the flags and starts no worker. With all three, ThreadFunWaiting is started in any case,
// but ThreadFunUnlock, which makes the Play request, only when no key action holds the key flag.
TEST_F(KivoHandlers, UnlockedPresentsOnlyWithAutoPresentOnAnOpenStream) {
    struct Case {
        const char* what;
        bool autoPresent, connected, streamOpened, keyFlag;
        Strings workers;
        Strings calls;
        const char* log;
    };
    const Case cases[] = {
        {"-A, connected, stream open", true, true, true, false, {"ThreadFunUnlock", "ThreadFunWaiting"}, {"Play"},
         "Switching to Play"},
        {"a key action already runs", true, true, true, true, {"ThreadFunWaiting"}, {}, "Unlock action is running"},
        {"without -A only the flags", false, true, true, false, {}, {}, "Unlocked"},
        {"stream not open", true, true, false, false, {}, {}, "Unlocked"},
        {"not connected", true, false, true, false, {}, {}, "Unlocked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshCase();
        gKivo.commandLine.IsBYODAutoPresent = c.autoPresent;
        gKivo.IsConnected = c.connected;
        gKivo.IsStreamOpened = c.streamOpened;
        gKivo.IsLock = true;
        // With false, the unlock worker takes the flag and must return it; with true, it belongs
        // to another key action and must still be set at the end. Both cases therefore expect the
        // starting value.
        SetMutex(c.keyFlag);
        Unlocked();
        // Read before the join, because the handler itself clears both flags and does not leave
        // that to a worker.
        EXPECT_FALSE(gKivo.IsModeratorMode.load());
        EXPECT_FALSE(gKivo.IsLock.load());
        JoinWorkers();
        EXPECT_EQ(c.workers, WorkerNames());
        EXPECT_EQ(c.calls, facade_.calls());
        EXPECT_TRUE(log_.Has(c.log));
        // The unlock worker hands the key flag back when it is done.
        EXPECT_EQ(c.keyFlag, GetMutex());
    }
}

TEST_F(KivoHandlers, RelockedWhileTheUnlockWaitsGivesTheScreenBack) {
    gKivo.commandLine.IsBYODAutoPresent = true;
    gKivo.IsModeratorMode = false;
    gKivo.PlayState = 1;
    // A taken key flag stands for an unlock worker that is still busy, which is what
    // ThreadFunWaiting waits for.
    SetMutex(true);
    // The moderator locks again and the unlock worker finishes at the first
    // check's pause.
    OnPause([](int) {
        // The hook runs at each pause, but releasing the flag makes this condition false from the
        // second pause on, so the relock happens once.
        if (GetMutex()) {
            Locked();
            SetMutex(false);
        }
    });
    ThreadFunWaiting();
    EXPECT_EQ((Strings{"Stop", kForwardedModeratorControl}), facade_.calls());
    // The first pause is the check during which the relock lands; the other two follow it. If the
    // wait had gone on for its full five checks, there would be more.
    EXPECT_EQ((std::vector<int>{100, 100, 100}), Pauses());
}

TEST_F(KivoHandlers, TheUnlockWaitEndsAfterFiveChecksAndLeavesAnUnlockedDeviceAlone) {
    gKivo.commandLine.IsBYODAutoPresent = true;
    gKivo.IsModeratorMode = false;
    gKivo.PlayState = 1;
    // Nobody releases the flag in this test, so the wait can end only through its limit: five
    // checks of 100 ms, 500 ms in all. The device is not under moderator control then, so nothing
    // is asked of the facade.
    SetMutex(true);
    ThreadFunWaiting();
    EXPECT_EQ((std::vector<int>(5, 100)), Pauses());
    EXPECT_TRUE(facade_.calls().empty());
    // Without -A it does not wait at all.
    ClearRecords();
    gKivo.commandLine.IsBYODAutoPresent = false;
    // ClearRecords leaves gKivo alone, so the key flag is still taken and PlayState is still 1.
    // With moderator mode on as well, the missing -A is the only thing that keeps the worker from
    // acting.
    gKivo.IsModeratorMode = true;
    ThreadFunWaiting();
    EXPECT_TRUE(Pauses().empty());
    EXPECT_TRUE(facade_.calls().empty());
}

TEST_F(KivoHandlers, AKickOutStopsAndDisconnectsAndItsStopReportsNothing) {
    gKivo.PlayState = 1;
    // The receiver answers the stop at once.
    facade_.onCall = [](const std::string& call) {
        if (call == "Stop") StopResult(0);
    };
    // The facade runs onCall inside Stop, so StopResult(0) arrives while the kick-out is still in
    // progress and IsModeratorKickOut is set. That flag keeps the stop from reporting state 1,
    // which leaves the 6 of the kick-out as the only report.
    OnKickOut();
    JoinWorkers();
    EXPECT_EQ((Strings{"Stop", "Disconnect"}), facade_.calls());
    EXPECT_EQ(States{6}, Reported());
    EXPECT_FALSE(gKivo.IsModeratorKickOut.load());
    EXPECT_EQ(0, gKivo.PlayState.load());
    // A later stop reports Stop again; a failed one only answers.
    facade_.onCall = nullptr;
    StopResult(0);
    EXPECT_EQ((States{6, 1}), Reported());
    // A failed stop must also release the key flag, although it reports no state.
    SetMutex(true);
    StopResult(1);
    EXPECT_EQ(1, gKivo.iResult.load());
    EXPECT_FALSE(GetMutex());
    EXPECT_EQ((States{6, 1}), Reported());
}

// Starting a stream sets the opened flag even when a non-zero curMTRState holds back state 11.
// Stopping keeps the stream opened and marks it stopped, while closing clears the opened flag.
// Stop and close events do nothing when no stream was open.
TEST_F(KivoHandlers, ConferenceStreamReports) {
    struct Case {
        const char* what;
        std::function<void()> given;
        void (*event)();
        States states;
        bool opened, stopped, interrupted;
    };
    const auto open = [] { gKivo.IsVCStreamOpened = true; };
    const Case cases[] = {
        {"camera started", [] {}, UVCStarted, {11}, true, false, false},
        {"speaker started while the room system runs", [] { gKivo.curMTRState = 2; }, SpeakerStarted, {}, true,
         false, false},
        {"camera started while the room system runs", [] { gKivo.curMTRState = 1; }, UVCStarted, {}, true, false,
         false},
        {"stopped", open, UVCStopped, {14}, true, true, false},
        {"stopped without a stream", [] {}, SpeakerStopped, {}, false, false, false},
        {"speaker closed", open, SpeakerStreamClosed, {9}, false, false, false},
        {"camera closed without a stream", [] {}, UACStreamClosed, {}, false, false, false},
        {"projection closed loses the conference", open, ProjectionClosed, {9}, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshCase();
        c.given();
        c.event();
        EXPECT_EQ(c.states, Reported());
        EXPECT_EQ(c.opened, gKivo.IsVCStreamOpened.load());
        EXPECT_EQ(c.stopped, gKivo.IsVCStreamStopped.load());
        EXPECT_EQ(c.interrupted, gKivo.IsVCFunctionInterrupt.load());
    }
}

// The watch pauses 500 ms at a time, up to 20 times, so it gives up after 10 seconds. What is
// still open then counts as lost: the screen reports 6 (not with the network down) and its flag is
// cleared, the conference reports 9 and is marked interrupted.
TEST_F(KivoHandlers, ErrorOccurredWatchesOnAWorkerAndEndsWhenWhatWasOpenCloses) {
    struct Case {
        const char* what;
        // Built conference devices count as an open conference even without a stream, so the last
        // row reports 6 and 9.
        bool stream, vc, deviceBuilt, network;
        // Closed at the first pause of the watch.
        bool closeStream, closeVc;
        const char* log;
        size_t pauses;
        States states;
        bool streamAfter, interrupted;
    };
    const Case cases[] = {
        {"nothing open", false, false, false, true, false, false, "BYOM and BYOD are all closed", 0, {}, false,
         false},
        {"screen closes", true, false, false, true, true, false, "BYOD is closed", 1, {}, false, false},
        {"conference closes", false, true, false, true, false, true, "BYOM is closed", 1, {}, false, false},
        {"both close", true, true, false, true, true, true, "All is closed", 1, {}, false, false},
        {"of both only the screen closes", true, true, false, true, true, false,
         "for BYOM closed Accidentally", 20, {9}, false, true},
        {"the screen stays open", true, false, false, true, false, false, "for BYOD closed Accidentally", 20, {6},
         false, false},
        {"the screen stays open, network down", true, false, false, false, false, false,
         "for BYOD closed Accidentally", 20, {}, false, false},
        {"the screen stays open, devices built", true, false, true, true, false, false,
         "for BYOM closed Accidentally", 20, {6, 9}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshCase();
        gKivo.IsStreamOpened = c.stream;
        gKivo.IsVCStreamOpened = c.vc;
        gKivo.IsVCDeviceInitialed = c.deviceBuilt;
        gKivo.IsNetworkAlive = c.network;
        const bool closeStream = c.closeStream, closeVc = c.closeVc;
        // Runs on the watch's thread at every pause. Repeating the assignments is harmless, and
        // copies are captured so that the hook does not refer to the table row.
        OnPause([closeStream, closeVc](int) {
            if (closeStream) gKivo.IsStreamOpened = false;
            if (closeVc) gKivo.IsVCStreamOpened = false;
        });
        ErrorOccurred();
        JoinWorkers();
        // Nothing blocked the delivering thread.
        EXPECT_EQ(0u, PausesHere());
        // FreshCase does not remove the hook, so it is taken off here before the next row.
        OnPause(nullptr);
        EXPECT_TRUE(log_.Has(c.log)) << log_.Text();
        EXPECT_EQ(c.pauses, Pauses().size());
        for (int ms : Pauses()) EXPECT_EQ(500, ms);
        EXPECT_EQ(c.states, Reported());
        EXPECT_EQ(c.streamAfter, gKivo.IsStreamOpened.load());
        EXPECT_EQ(c.interrupted, gKivo.IsVCFunctionInterrupt.load());
        // With nothing open the handler logs and returns without starting the watch, hence no
        // worker in the row without pauses.
        EXPECT_EQ(c.pauses > 0 ? Strings{"ThreadErrorWatch"} : Strings{}, WorkerNames());
    }
}

TEST_F(KivoHandlers, LayoutAndLockHandlers) {
    SetMutex(true);
    // Only a request that reports true releases the key flag; false leaves the running key action
    // in place.
    SpecialRequest(false);
    EXPECT_TRUE(GetMutex());
    SpecialRequest(true);
    EXPECT_FALSE(GetMutex());
    StreamLayoutChanged(true);
    EXPECT_TRUE(gKivo.IsFullScreen.load());
    EXPECT_TRUE(log_.Has("StreamLayoutChanged: Full Screen"));
    StreamLayoutChanged(false);
    EXPECT_FALSE(gKivo.IsFullScreen.load());
    gKivo.IsModeratorMode = false;
    Locked();
    EXPECT_TRUE(gKivo.IsModeratorMode.load());
    EXPECT_TRUE(gKivo.IsLock.load());
}

TEST_F(KivoHandlers, WorkersWithoutAFacadeCallNothing) {
    // The worker bodies run here on the test thread without a facade, so each has to check the
    // pointer before using it.
    gKivo.FacadeImp = nullptr;
    for (void (*worker)() : {ThreadPlay, ThreadStop, ThreadDisconnect, ThreadFunUnlock, ThreadFunForwardMsg,
                             ThreadLogout, ThreadPause, ThreadResume})
        worker();
    EXPECT_TRUE(facade_.calls().empty());
    gKivo.FacadeImp = &facade_;
    gKivo.IsFullScreen = true;
    ThreadDisconnect();
    ThreadResume();
    ThreadFunForwardMsg();
    // Four requests from three workers: ThreadDisconnect makes both Stop and Logout. ThreadResume
    // passes on the current IsFullScreen, hence Resume(true).
    EXPECT_EQ((Strings{"Stop", "Logout", "Resume(true)", kForwardedModeratorControl}), facade_.calls());
}

// After the restart, state 1 and Play exclude each other: without -A the device reports 1, with it
// the worker asks for Play and reports nothing.
TEST_F(KivoHandlers, RestartingTheSourcePresentsAgainOnlyWithAutoPresent) {
    ThreadRestartSE();
    EXPECT_EQ(Strings{"RestartMediaProvider"}, facade_.calls());
    EXPECT_EQ(States{1}, Reported());
    ClearRecords();
    gKivo.commandLine.IsBYODAutoPresent = true;
    ThreadRestartSE();
    EXPECT_EQ((Strings{"RestartMediaProvider", "Play"}), facade_.calls());
    EXPECT_TRUE(Reported().empty());
    ThreadKivoRestar();
    EXPECT_EQ(States{7}, Reported());
}

using KivoHandlersDeath = KivoHandlers;

TEST_F(KivoHandlersDeath, AnUnsupportedSourceSizeEndsTheProcessWithOne) {
    // The fast style forks and runs the statement in the child, so the exit with code 1 ends only
    // the child and the test process goes on.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(SpecailErrorOccurred(), testing::ExitedWithCode(1), "");
}

}  // namespace
