// The conference device bring-up against a recording libvykuvc table and the
// main program's recording facade: the offer table, the room system's states,
// the one bring-up that two racing handlers start, automatic conferencing,
// and the UVC resolution worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/control/vc_device.h"
#include "app/control/vc_timing.h"
#include "fake_vykuvc.h"
#include "support/wait.h"
#include "kivo_app_fixture.h"

namespace {

using Strings = std::vector<std::string>;

bool Has(const Strings& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

size_t CountOf(const Strings& list, const std::string& item) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), item));
}

// One digit for each flag. The table below shows their order: camera, microphone and speaker as
// offered, then a last one that is 1 when a device set was started. An offer without microphone or
// speaker thus gives "1001".
std::string VCStateText() {
    std::string out;
    for (const auto& byte : gKivo.gVCState) out += std::to_string(byte.load());
    return out;
}

// Bring-up runs on worker threads, so a test joins them before it looks at what they did. The
// facade, the log, the reported states and the pauses are recorded by the base fixture.
class VCDevice : public kivo_test::KivoAppTest {
protected:
    void SetUp() override {
        KivoAppTest::SetUp();
        // Pretends that start-up has finished; otherwise every bring-up would keep pausing and
        // retrying.
        gKivo.IsVexaroIniaial = true;
    }
    void TearDown() override {
        // The workers go first, because they still use the state and the timing that are reset
        // next.
        JoinWorkers();
        ResetVCDeviceForTesting();
        VCDeviceTiming::Reset();
        KivoAppTest::TearDown();
    }
    // A fresh process-wide state between the rows of a table.
    void Fresh() {
        // Same order as in TearDown: no worker may run on into the next row's state.
        JoinWorkers();
        ResetVCDeviceForTesting();
        gKivo.Reset();
        // Reset also drops the facade and the start-up flag, so both have to be set again after
        // it.
        gKivo.FacadeImp = &facade_;
        gKivo.IsVexaroIniaial = true;
        // Empties the log as well, so counting lines starts at zero in each part of a test.
        ClearRecords();
    }
    bool Logged(const std::string& text) { return log_.Has("[Implement] " + text); }
};

// ---------------------------------------------------------------------------
// The offer

TEST_F(VCDevice, TheOfferPicksTheDeviceSet) {
    struct Row {
        bool camera, microphone, speaker;
        const char* line;
        const char* vcState;
        const char* worker;  // empty: none
        const char* init;
        std::vector<int> states;
    };
    // A camera needs no speaker, but a speaker without a microphone or a microphone alone fits no
    // set: such offers report no state at all, while the entirely empty one reports 9. A set that
    // is started reports 13 first and 10 once it is ready. Sets with a camera take the init with a
    // size, whose last 0 stands for a model other than 714.
    const Row rows[] = {
        {true, true, true, "Start up the Virtual device of VC by Case 1", "1111", "ThreadInitVCDevice",
         "vyk_usbg_init_res(0,0,0)", {13, 10}},
        {true, true, false, "Start up the Virtual device of VC by Case 2", "1101", "ThreadInitVCDevice",
         "vyk_usbg_init_res(0,0,0)", {13, 10}},
        {false, true, true, "Start up the Virtual device of VC by Case 3", "0111", "ThreadInitACDevice",
         "vyk_usbg_init(2,0)", {13, 10}},
        {true, false, false, "Start up the Virtual device of VC by Case 4", "1001", "ThreadInitOnlyVideoDevice",
         "vyk_usbg_init_res(1,0,0)", {13, 10}},
        {true, false, true, "Unknown Case", "0000", "", "", {}},
        {false, true, false, "Unknown Case", "0000", "", "", {}},
        {false, false, true, "Unknown Case", "0000", "", "", {}},
        {false, false, false, "The VC Device is invalid or unavailable", "0000", "", "", {9}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line + std::string(" ") + std::to_string(row.camera) + std::to_string(row.microphone) +
                     std::to_string(row.speaker));
        Fresh();
        // Created after Fresh and before the offer, so that the bring-up finds this library and
        // its record holds this row alone.
        kivo_test::FakeVykuvc library;
        VCAvailable(row.camera, row.microphone, row.speaker, false);
        // The offer returns while the worker may still be building; everything below reads the
        // worker's results.
        JoinWorkers();
        EXPECT_TRUE(Logged(row.line)) << log_.Text();
        EXPECT_EQ(row.vcState, VCStateText());
        EXPECT_EQ(row.states, Reported());
        if (*row.worker == '\0') {
            EXPECT_EQ(Strings{}, WorkerNames());
            EXPECT_EQ(Strings{}, library.Calls());
            EXPECT_FALSE(gKivo.IsVCDeviceInitialed.load());
            continue;
        }
        EXPECT_EQ(Strings{row.worker}, WorkerNames());
        // An ASSERT, because front() on an empty list is undefined.
        ASSERT_FALSE(library.Calls().empty());
        // The init has to be the library's first call; registering the resolution callback comes
        // after it.
        EXPECT_EQ(row.init, library.Calls().front());
        EXPECT_EQ(1, library.Inits());
        // The touch output is closed around the rebuild; state 10 after the gadget's pause.
        EXPECT_EQ((Strings{"UninitTouchEvent", "ReInitTouchEvent"}), facade_.calls());
        const std::vector<int> pauses = Pauses();
        EXPECT_NE(pauses.end(), std::find(pauses.begin(), pauses.end(), VCDeviceTiming::kDefaultGadgetPauseMs));
        EXPECT_TRUE(gKivo.IsVCDeviceInitialed.load());
        EXPECT_FALSE(gKivo.IsVCDeviceInitializing.load());
        // Only a camera gets the resolution callback.
        const bool camera = row.camera;
        // Holds in both directions: the audio set must leave the callback unregistered.
        EXPECT_EQ(camera, library.HasCallback());
        EXPECT_EQ(camera, Logged("UVC resolution callback registered"));
    }
}

TEST_F(VCDevice, TheFirstEmptyOfferCancelsAutomaticConferencingForGood) {
    // With this option a full offer would normally open the streams by itself, so their absence
    // below is due to the first offer.
    gKivo.commandLine.IsBYOMAutoPresent = true;
    kivo_test::FakeVykuvc library;
    VCAvailable(false, false, false, false);
    EXPECT_TRUE(gKivo.IsInterruptVCAutoPlay.load());
    EXPECT_EQ(std::vector<int>{9}, Reported());
    // The devices are still built, 13 and then 10; only the automatic start is given up.
    VCAvailable(true, true, true, false);
    JoinWorkers();
    EXPECT_EQ((std::vector<int>{9, 13, 10}), Reported());
    EXPECT_TRUE(Logged("Interrupt the AutoPlay")) << log_.Text();
    EXPECT_FALSE(Has(facade_.calls(), "OpenAndStartVCStream"));
    // It is not even started, which is a stronger check than that no stream was opened.
    EXPECT_FALSE(Has(WorkerNames(), "ThreadVCAutoPlay"));
}

TEST_F(VCDevice, OffersOnceTheDevicesExistOrWhileAStreamRuns) {
    kivo_test::FakeVykuvc library;
    VCAvailable(true, true, true, false);
    JoinWorkers();
    // Forgets the first bring-up, so the checks below see only what the repeated offers do. The
    // library's count is not cleared and stays at 1.
    ClearRecords();

    // Built: state 14, nothing rebuilt.
    VCAvailable(true, true, true, false);
    JoinWorkers();
    EXPECT_EQ(std::vector<int>{14}, Reported());
    EXPECT_TRUE(Logged("The Virtual Device of VC is built"));
    EXPECT_EQ(1, library.Inits());

    // The same offer while a stream is open: nothing changes.
    gKivo.IsVCStreamOpened = true;
    ClearRecords();
    VCAvailable(true, true, true, false);
    EXPECT_TRUE(Logged("The VC is running. Please retry"));
    EXPECT_EQ(std::vector<int>{}, Reported());
    EXPECT_EQ(Strings{}, facade_.calls());

    // A changed offer while a stream is open disables the function for good.
    VCAvailable(false, true, true, false);
    EXPECT_TRUE(Logged("The Device State is Change. Disable the VC Feature"));
    // The order is fixed: streams are stopped before they are closed.
    EXPECT_EQ((Strings{"StopAllVCStream", "CloseAllVCStream"}), facade_.calls());
    EXPECT_EQ(std::vector<int>{9}, Reported());
    EXPECT_TRUE(gKivo.IsVCFunctionDisable.load());
    // Even with the stream gone and the full offer back, the disabled function has to refuse.
    gKivo.IsVCStreamOpened = false;
    ClearRecords();
    VCAvailable(true, true, true, false);
    EXPECT_TRUE(Logged("VC Function is Disable"));
    EXPECT_EQ(std::vector<int>{}, Reported());
    EXPECT_EQ(1, library.Inits());
}

TEST_F(VCDevice, OffersThatAreNotLookedAt) {
    struct Row {
        const char* line;
        std::function<void()> set;
    };
    // Each row changes one thing in a state that would otherwise lead to a bring-up, so the
    // refusal can come from that alone.
    const Row rows[] = {
        {"MTR mode is ON, return directly", [] { gKivo.curMTRState = 1; }},
        {"The AUTO Presentation of BYOD is Unsupport VC Feature", [] { gKivo.commandLine.IsBYODAutoPresent = true; }},
        {"The Virtual Device is Building.", [] { gKivo.IsVCDeviceInitializing = true; }},
        {"VC Function is Disable", [] { gKivo.IsVCFunctionDisable = true; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        Fresh();
        kivo_test::FakeVykuvc library;
        row.set();
        // The last argument says that someone occupies the conference function. It is true here so
        // that the check below can tell whether the offer was taken in.
        VCAvailable(true, true, true, true);
        JoinWorkers();
        EXPECT_TRUE(Logged(row.line)) << log_.Text();
        EXPECT_EQ(Strings{}, WorkerNames());
        EXPECT_EQ(std::vector<int>{}, Reported());
        EXPECT_FALSE(gKivo.IsBYOMOccupied.load());  // nothing of the offer was taken
        // A refused offer does not use up the first one; the next offer that is looked at still
        // counts as the first.
        EXPECT_TRUE(gKivo.IsFirstTimeGotVCEvent.load());
    }
}

TEST_F(VCDevice, TheBringUpWaitsForTheEndOfStartUp) {
    gKivo.IsVexaroIniaial = false;
    kivo_test::FakeVykuvc library;
    // The hook below runs on the worker that pauses, hence the atomics. It refers to these locals,
    // so the workers are joined before they go out of scope.
    std::atomic<int> retries{0};
    std::atomic<bool> early{false};
    OnPause([&](int ms) {
        // The hook is told of every pause; only those of the retry loop are of interest.
        if (ms != VCDeviceTiming::kDefaultRetryMs) return;
        // Nothing of the gadget is touched before start-up has finished.
        if (library.Inits() != 0 || !facade_.calls().empty()) early = true;
        // Start-up ends during the third pause, so the worker must find it finished right after it
        // and pause no fourth time.
        if (++retries == 3) gKivo.IsVexaroIniaial = true;
    });
    VCAvailable(true, true, true, false);
    JoinWorkers();
    EXPECT_EQ(3, retries.load());
    EXPECT_FALSE(early.load());
    EXPECT_EQ(1, library.Inits());
    EXPECT_EQ((std::vector<int>{13, 10}), Reported());
}

TEST_F(VCDevice, AnOlderLibraryFallsBackAndKeepsTheCameraSize) {
    kivo_test::FakeVykuvc::Options older;
    older.withInitRes = false;
    older.withRegisterCb = false;
    kivo_test::FakeVykuvc library(older);
    // The model that would get both sizes with the newer library. The choice shows in the log, but
    // the older call has no place for it.
    SetStationModel("ZM-714");
    VCAvailable(true, true, true, false);
    JoinWorkers();
    // The complete list: with no registration entry the library is called just once.
    EXPECT_EQ(Strings{"vyk_usbg_init(0,0)"}, library.Calls());
    EXPECT_TRUE(Logged("UVC init: model_is_714=1 → res_mode=1080P+720P"));
    EXPECT_TRUE(Logged("vyk_usbg_init_res not available in current libvykuvc.so, falling back to vyk_usbg_init "
                       "(advertise both)"));
    EXPECT_FALSE(Logged("UVC resolution callback registered"));
    EXPECT_EQ((std::vector<int>{13, 10}), Reported());
}

// ---------------------------------------------------------------------------
// Two handlers, two threads, one bring-up

TEST_F(VCDevice, AnOfferRacingTheRoomSystemStartsOneGadgetInit) {
    // A race shows only in some runs, so it is repeated, each time from a fresh state and with a
    // new library record.
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Fresh();
        kivo_test::FakeVykuvc library;
        std::atomic<int> ready{0};
        // Both threads spin here until the other has arrived, so the two handlers start as close
        // together as possible.
        auto together = [&ready] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::thread offer([&] {
            together();
            VCAvailable(true, true, true, false);
        });
        std::thread room([&] {
            together();
            MTRStateChange(1);
        });
        offer.join();
        room.join();
        JoinWorkers();
        // Which of the two wins is open. The result may not depend on it, as the room system asks
        // for the same full set as this offer: one init, one worker, one pair of states.
        ASSERT_EQ(1, library.Inits()) << log_.Text();
        ASSERT_EQ(Strings{"ThreadInitVCDevice"}, WorkerNames());
        ASSERT_EQ((std::vector<int>{13, 10}), Reported());
        ASSERT_EQ("1111", VCStateText());
    }
}

// ---------------------------------------------------------------------------
// The room system

TEST_F(VCDevice, RoomSystemStates) {
    kivo_test::FakeVykuvc library;
    // Mode on acts like an offer of camera, microphone and speaker, so no VCAvailable is needed.
    MTRStateChange(1);
    JoinWorkers();
    EXPECT_TRUE(Logged("Start up the Virtual device of VC by Case 1"));
    EXPECT_EQ(1, library.Inits());
    EXPECT_TRUE(gKivo.IsWPSSupportVC.load());
    EXPECT_EQ("1111", VCStateText());
    EXPECT_EQ((std::vector<int>{13, 10}), Reported());
    // The automatic conferencing check stays out while the room system runs.
    EXPECT_TRUE(Logged("The Auto Presentation of BYOM is not Trigger for MTR"));

    // Mode on again (3 -> 1): nothing rebuilt.
    ClearRecords();
    // Set directly, as if a video had been running and had ended; the devices from above still
    // exist.
    gKivo.curMTRState = 3;
    MTRStateChange(1);
    EXPECT_EQ(1, gKivo.curMTRState.load());
    EXPECT_EQ(Strings{}, WorkerNames());

    // The video came: state 11.
    ClearRecords();
    MTRStateChange(3);
    JoinWorkers();
    EXPECT_TRUE(Logged("There may be received the first video data"));
    EXPECT_EQ(3, gKivo.curMTRState.load());
    EXPECT_EQ(std::vector<int>{11}, Reported());

    // Other values change nothing.
    ClearRecords();
    // 0 and 4 lie just outside the known states, and the state must stay at 3.
    MTRStateChange(0);
    MTRStateChange(4);
    JoinWorkers();
    EXPECT_EQ(3, gKivo.curMTRState.load());
    EXPECT_EQ(std::vector<int>{}, Reported());
}

TEST_F(VCDevice, RoomSystemBuiltOrRefused) {
    kivo_test::FakeVykuvc library;
    // Marked as built although the library was never asked, so any init counted below would be a
    // rebuild.
    gKivo.IsVCDeviceInitialed = true;
    MTRStateChange(1);
    EXPECT_TRUE(Logged("The Virtual device is built"));
    EXPECT_EQ(0, library.Inits());

    Fresh();
    gKivo.commandLine.IsBYODAutoPresent = true;
    MTRStateChange(1);
    EXPECT_TRUE(Logged("This version is not support the VC feature"));
    // A refused change leaves the state as it was, so later checks do not take the room system for
    // active.
    EXPECT_EQ(0, gKivo.curMTRState.load());
    EXPECT_EQ(Strings{}, WorkerNames());
}

TEST_F(VCDevice, RoomSystemStreamsThatDoNotComeAreStopped) {
    // State 2 announces a stream: it is reported as 15, and a worker then watches for the video.
    MTRStateChange(2);
    JoinWorkers();
    EXPECT_EQ(std::vector<int>{15}, Reported());
    EXPECT_TRUE(Logged("Waiting for VC stream"));
    EXPECT_TRUE(Logged("The VC Stream is not coming and then stop the VC Stream"));
    EXPECT_EQ(Strings{"StopAllVCStream"}, facade_.calls());
    const std::vector<int> pauses = Pauses();
    // The watch uses up all its rounds, one poll pause in each, before it stops the stream.
    EXPECT_EQ(static_cast<size_t>(VCDeviceTiming::kMTRWatchRounds),
              static_cast<size_t>(std::count(pauses.begin(), pauses.end(), VCDeviceTiming::kDefaultMTRWatchPollMs)));

    // The video comes during the watch: nothing is stopped.
    Fresh();
    // Delivers state 3 from within the watch's own pause, so the next look at the state finds the
    // video there.
    OnPause([](int ms) {
        if (ms == VCDeviceTiming::kDefaultMTRWatchPollMs) MTRStateChange(3);
    });
    MTRStateChange(2);
    JoinWorkers();
    EXPECT_TRUE(Logged("The VC Stream is coming"));
    EXPECT_EQ(Strings{}, facade_.calls());
    EXPECT_TRUE(Has(WorkerNames(), "ThreadSendDBusEvent"));
}

// ---------------------------------------------------------------------------
// Automatic conferencing

TEST_F(VCDevice, AutomaticConferencing) {
    struct Row {
        const char* what;
        std::function<void()> set;
        const char* line;
        bool opens;
    };
    // Each row starts from a case where the streams would open and takes one condition away; the
    // first row changes nothing.
    const Row rows[] = {
        {"-M", [] {}, "ThreadVCAutoPlay", true},
        {"no -M", [] { gKivo.commandLine.IsBYOMAutoPresent = false; }, "The Auto Presentation of BYOM is not Trigger",
         false},
        {"occupied", [] { gKivo.IsBYOMOccupied = true; }, "The VC feature of WPS is Occupied by someone", false},
        {"cancelled", [] { gKivo.IsInterruptVCAutoPlay = true; }, "Interrupt the AutoPlay", false},
        {"room system", [] { gKivo.curMTRState = 2; }, "The Auto Presentation of BYOM is not Trigger for MTR", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fresh();
        gKivo.commandLine.IsBYOMAutoPresent = true;
        // The devices count as built, so the check has nothing to wait for and decides at once.
        gKivo.IsVCDeviceInitialed = true;
        // Runs after the two settings above, since the row without the option has to undo one of
        // them.
        row.set();
        VCAutoPlayCheck();
        JoinWorkers();
        EXPECT_TRUE(Logged(row.line)) << log_.Text();
        // The camera's stream is opened before the speaker's; a refused check may open neither.
        EXPECT_EQ(row.opens ? (Strings{"OpenAndStartVCStream", "OpenAndStartSpeakerStream"}) : Strings{},
                  facade_.calls());
    }
}

TEST_F(VCDevice, AutomaticConferencingGivesUpOnceTheStreamsWereLost) {
    gKivo.commandLine.IsBYOMAutoPresent = true;
    // Devices not built yet; the streams are lost while it waits.
    std::atomic<int> polls{0};
    OnPause([&](int ms) {
        // Raised during the third pause, while the devices are still missing, so the flag is the
        // one thing that can end the waiting.
        if (ms == VCDeviceTiming::kDefaultAutoPlayPollMs && ++polls == 3) gKivo.IsVCFunctionInterrupt = true;
    });
    std::thread check(VCAutoPlayCheck);
    check.join();  // returns: it does not poll on for ever
    JoinWorkers();
    // Exactly three: the flag is looked at after each pause and not only when the devices are
    // ready.
    EXPECT_EQ(3, polls.load());
    EXPECT_TRUE(Logged("Interrupt the AutoPlay"));
    EXPECT_EQ(Strings{}, facade_.calls());

    // Devices built meanwhile: the streams open.
    Fresh();
    gKivo.commandLine.IsBYOMAutoPresent = true;
    // This time the devices appear during the first pause, and the same loop has to go on to open
    // the streams.
    OnPause([](int ms) {
        if (ms == VCDeviceTiming::kDefaultAutoPlayPollMs) gKivo.IsVCDeviceInitialed = true;
    });
    VCAutoPlayCheck();
    JoinWorkers();
    EXPECT_EQ((Strings{"OpenAndStartVCStream", "OpenAndStartSpeakerStream"}), facade_.calls());
}

// ---------------------------------------------------------------------------
// Station model and the UVC resolution worker

TEST_F(VCDevice, TheStationModel) {
    // The digits 714 count wherever they stand in the name: alone, after a prefix, or with more
    // behind them as in ZM-7140. ZM-71 lacks the last digit and does not match.
    const std::pair<const char*, bool> cases[] = {
        {"ZM-714", true}, {"714", true}, {"ZM-7140", true}, {"ZM-71", false}, {"", false}, {"ZM-600", false},
    };
    for (const auto& c : cases) {
        StationInformation("rx", c.first);
        EXPECT_EQ(c.second, IsModel714()) << c.first;
        EXPECT_TRUE(Logged(std::string("Station model updated: '") + c.first + "'"));
    }
    // Set to a 714 first, so that the null which follows has something to clear; keeping the old
    // model would fail here.
    StationInformation("rx", "ZM-714");
    StationInformation("rx", nullptr);
    EXPECT_FALSE(IsModel714());
}

class UvcResolution : public VCDevice {
protected:
    // Starts the worker for a receiver model; the library's callback is then
    // registered.
    void Start(const char* model) {
        // The model comes first because it decides the size the worker takes as already applied:
        // 1920x1080 for a 714, 1280x720 for the others.
        SetStationModel(model);
        StartUvcResolutionWorkerOnce();
        ASSERT_TRUE(library_.HasCallback());
        // Only from here on is a size compared with a known starting value; a request sent sooner
        // could get ahead of it.
        ASSERT_TRUE(log_.WaitFor("UvcResolutionWorker: initial applied"));
    }
    // ReopenVCStream blocks until Release(): requests made meanwhile queue up.
    void HoldReopens() {
        // Runs on the worker's thread, inside the facade call. Calls that do not begin with this
        // name pass through at once.
        facade_.onCall = [this](const std::string& call) {
            if (call.rfind("ReopenVCStream", 0) != 0) return;
            std::unique_lock<std::mutex> lock(gateMutex_);
            // Tells the test that the worker is now stuck in the call, so whatever it requests
            // next really comes in the meantime.
            held_ = true;
            gateChanged_.notify_all();
            gateChanged_.wait(lock, [this] { return open_; });
        };
    }
    void WaitHeld() {
        std::unique_lock<std::mutex> lock(gateMutex_);
        ASSERT_TRUE(gateChanged_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; }));
    }
    void Release() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        // Stays open afterwards, so later reopens are recorded but no longer held.
        open_ = true;
        gateChanged_.notify_all();
    }
    bool WaitReopens(size_t n) {
        return kivo_test::WaitUntil([&] {
            size_t count = 0;
            for (const std::string& c : facade_.calls()) count += c.rfind("ReopenVCStream", 0) == 0 ? 1 : 0;
            return count >= n;
        });
    }
    Strings Reopens() {
        Strings out;
        for (const std::string& c : facade_.calls())
            if (c.rfind("ReopenVCStream", 0) == 0) out.push_back(c);
        return out;
    }
    void TearDown() override {
        // A worker held in the gate would never end, and the base class waits for the workers, so
        // the gate has to open first.
        Release();
        VCDevice::TearDown();
        // Cleared only once the workers are gone. The hook uses this object's mutex, which does
        // not outlive the test.
        facade_.onCall = nullptr;
    }

    // A member, so it is in place before the worker starts and is kept over the rows of a table.
    kivo_test::FakeVykuvc library_;
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool held_ = false;
    bool open_ = false;
};

TEST_F(UvcResolution, RequestsWhileOneIsAppliedCollapseIntoTheLast) {
    Start("ZM-714");
    HoldReopens();
    library_.Commit(1280, 720);
    // Without this the second request might arrive before the first is taken up and replace it,
    // and only one reopen would follow.
    WaitHeld();
    library_.Commit(1920, 1080);
    // The third argument makes this a different kind of event. It has the same size as the commit
    // after it, so its own effect would show only if it were the last.
    library_.Commit(1280, 960, 2);  // not a commit: not taken
    library_.Commit(1280, 960);
    Release();
    ASSERT_TRUE(WaitReopens(2));
    // The former size shows that 1920x1080 was never applied in between: the worker went from
    // 1280x720 straight to the newest request.
    EXPECT_TRUE(log_.WaitFor("UvcResolutionWorker: apply 1280x960 (was 1280x720)"));
    EXPECT_EQ((Strings{"ReopenVCStream(1280x720)", "ReopenVCStream(1280x960)"}), Reopens());
}

TEST_F(UvcResolution, SizesThatAreIgnoredOrForced) {
    struct Row {
        const char* model;
        uint32_t width, height;
        const char* line;
        const char* reopen;  // empty: none
    };
    // A 714 starts at 1920x1080, so asking for that is no change, and a size with a zero in it is
    // dropped. Other models start at 1280x720 and may go lower, as 640x360 shows, but a height of
    // 1080 is forced down even at a width of 1280. The forced size is reopened although it equals
    // the applied one, unlike the plain request for 1280x720.
    const Row rows[] = {
        {"ZM-714", 1920, 1080, "ignore 1920x1080 (applied 1920x1080)", ""},
        {"ZM-714", 1280, 0, "ignore 1280x0", ""},
        {"ZM-714", 0, 720, "ignore 0x720", ""},
        {"ZM-714", 1280, 720, "apply 1280x720 (was 1920x1080)", "ReopenVCStream(1280x720)"},
        {"ZM-600", 1280, 720, "ignore 1280x720 (applied 1280x720)", ""},
        // Forced down also when that size is already applied.
        {"ZM-600", 1920, 1080, "model is NOT 714, forcing 1920x1080 -> 1280x720", "ReopenVCStream(1280x720)"},
        {"", 1280, 1080, "model is NOT 714, forcing 1280x1080 -> 1280x720", "ReopenVCStream(1280x720)"},
        {"ZM-600", 640, 360, "apply 640x360 (was 1280x720)", "ReopenVCStream(640x360)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.model) + " " + row.line);
        // Ends the worker of the row before; the next Start then applies the initial size for its
        // own model.
        Fresh();
        Start(row.model);
        library_.Commit(row.width, row.height);
        // The line marks the worker's decision. For the ignored sizes it is the one thing to wait
        // for before checking that nothing was reopened.
        ASSERT_TRUE(log_.WaitFor(std::string("[Implement] UvcResolutionWorker: ") + row.line)) << log_.Text();
        if (*row.reopen != '\0') {
            ASSERT_TRUE(WaitReopens(1));
            EXPECT_EQ(Strings{row.reopen}, Reopens());
        } else {
            EXPECT_EQ(Strings{}, Reopens());
        }
    }
}

TEST_F(UvcResolution, ARequestBeforeStartUpFinishedIsRetried) {
    gKivo.IsVexaroIniaial = false;
    std::atomic<int> retries{0};
    OnPause([&](int ms) {
        // Ends start-up during the third pause; the request has to survive the retries and be
        // applied then.
        if (ms == VCDeviceTiming::kDefaultRetryMs && ++retries == 3) gKivo.IsVexaroIniaial = true;
    });
    Start("ZM-714");
    library_.Commit(1280, 720);
    ASSERT_TRUE(WaitReopens(1));
    EXPECT_EQ(3, retries.load());
    EXPECT_EQ(3u, log_.Count("UvcResolutionWorker: Vexaro not ready, retry in 200ms"));
    EXPECT_EQ(Strings{"ReopenVCStream(1280x720)"}, Reopens());

    // No facade yet is the same.
    Fresh();
    // Has to follow Fresh, which puts the facade back. Start-up counts as finished here, so the
    // missing facade alone causes the retries.
    gKivo.FacadeImp = nullptr;
    retries = 0;
    OnPause([&](int ms) {
        if (ms == VCDeviceTiming::kDefaultRetryMs && ++retries == 2) gKivo.FacadeImp = &facade_;
    });
    Start("ZM-714");
    library_.Commit(1280, 720);
    ASSERT_TRUE(WaitReopens(1));
    // Two and not five: Fresh has emptied the log of the first part.
    EXPECT_EQ(2u, log_.Count("Vexaro not ready"));
}

TEST_F(UvcResolution, TheWorkerStartsOnceAndStops) {
    Start("ZM-714");
    // A second call must neither start another worker nor register the callback again.
    StartUvcResolutionWorkerOnce();
    EXPECT_EQ(1u, log_.Count("UvcResolutionWorker started"));
    EXPECT_EQ(1u, CountOf(library_.Calls(), "vyk_uvc_register_resolution_cb(set)"));
    StopUvcResolutionWorker();
    // Read without waiting, since the stop returns only after the worker has ended.
    EXPECT_TRUE(log_.Has("UvcResolutionWorker exit"));
    StopUvcResolutionWorker();  // harmless twice
}

}  // namespace
