// The facade's workers on the real controller: the laptop's speaker PCM from
// the capture engine over the media-kit stand-in to a recording speaker
// stream, the value workers' merging, and the touch path, first against a
// recording libvykuvc table, then end to end through the real library into
// /dev/hidg0 as a FIFO.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/control/vc_timing.h"
#include "app/control/vexaro_imp.h"
#include "app/media/thread_scheduling.h"
#include "common/device_path.h"
#include "fake_vykuvc.h"
#include "hid_fifo.h"
#include "platform/mediakit/mediakit_control.h"
#include "protocol/base/central_store.h"
#include "support/syslog_lines.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// The controller's speaker stream, which only the controller keeps.
class ZelvTestPeer {
public:
    // Swaps the pointer under the write side of the controller's own lock, so a thread holding the
    // read side never sees it change midway. The stream stays owned by the test; null detaches it.
    static void SetSpeakerStream(Zelv& z, VXP::Stream* stream) {
        z.m_speakerStreamLock.lockWrite();
        z.m_pSpeakerStream = stream;
        z.m_speakerStreamLock.unlockWrite();
    }
};

namespace {

namespace mk = kivo::mediakit;
using Strings = std::vector<std::string>;

// A speaker stream that keeps every packet the controller sends on it.
class RecordingStream : public VXP::Stream {
public:
    // Called on the controller's sending thread. The bytes are copied, so the packet outlives the
    // caller's buffer, and the notify wakes a test blocked in WaitFor.
    int sendAudio(VXP::u64_t, const char* data, int len) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mPackets.emplace_back(data, static_cast<size_t>(len));
        mChanged.notify_all();
        return 0;
    }
    // Returns a copy taken under the lock, so a test can walk the packets while a worker may still
    // be adding to them.
    Strings Packets() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPackets;
    }
    // Waits for at least n packets, not exactly n. Packets that came before the call count too,
    // and after 20 seconds without enough of them the result is false.
    bool WaitFor(size_t n) const {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mPackets.size() >= n; });
    }

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    Strings mPackets;
};

// Takes the place of both scheduling operations and reports success without touching the thread.
int NoScheduling(pthread_t, int) { return 0; }
const kivo::ThreadSchedulingOps kNoScheduling = {NoScheduling, NoScheduling};

// Gives each test a facade of its own over a temporary device root, with the process-wide settings
// put in place before it and taken back after it.
class Workers : public testing::Test {
protected:
    // The facade is built last, so its constructor already finds the device root, the directories,
    // the reset media kit and the scheduling override.
    void SetUp() override {
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        std::filesystem::create_directories(root_.file("etc"));
        std::filesystem::create_directories(root_.file("dev"));
        VXP::CentralStore::SharedInstance()->set(VXP::kDeviceFinderBroadcastOpen, false, true);
        mk::Reset();
        AudioCaptureEngine::m_iChannelNum = 0;  // the kit's device numbers, as a fresh process has them
        kivo::SetThreadSchedulingForTesting(&kNoScheduling);  // no real-time threads on a shared machine
        facade_.reset(new VexaroImp());
    }
    // The order matters: the test's stream is detached first, then the facade goes, and the shared
    // statics are reset only after that, when it can no longer use them. The null check covers a
    // SetUp that ended before building the facade.
    void TearDown() override {
        if (facade_) ZelvTestPeer::SetSpeakerStream(*facade_->controller(), nullptr);
        facade_.reset();
        FacadeWorkerTiming::Reset();
        AudioCaptureEngine::Reset();
        kivo::SetThreadSchedulingForTesting(nullptr);
        mk::Reset();
        unsetenv(kivo::kDeviceRootEnv);
    }

    void SpeakerStream(VXP::Stream* stream) { ZelvTestPeer::SetSpeakerStream(*facade_->controller(), stream); }
    // Hands in the text's bytes without a terminating null, so a recorded packet compares equal to
    // the string it came from.
    void Pcm(const std::string& text) { facade_->OnUACPcmArrived(text.data(), static_cast<int>(text.size())); }
    // Adds the facade's log tag, so the same words logged by another component do not match.
    bool Logged(const std::string& text) { return log_.Has("[VexaroImp] " + text); }

    kivo_test::TempDir root_;
    kivo_test::SyslogLines log_;
    // Outlive the facade, which may still name them.
    RecordingStream first_, second_;
    // Declared last and therefore destroyed first among these members, should TearDown not have
    // released it already.
    std::unique_ptr<VexaroImp> facade_;
};

// ---------------------------------------------------------------------------
// Speaker audio

TEST_F(Workers, SpeakerPcmIsTakenOnlyWhileThePathIsOpenAndTheWorkerRuns) {
    RecordingStream& stream = first_;
    // Attached before anything is handed in, so a missing packet below is due to the flags or the
    // worker and not to a null stream.
    SpeakerStream(&stream);
    facade_->SetDataPassState(true);
    Pcm("before the worker");  // nobody would ever send it
    ASSERT_TRUE(facade_->startVCSpeakerProcessInput());
    // A second start is refused with false and a log line, and the first worker carries on.
    EXPECT_FALSE(facade_->startVCSpeakerProcessInput());
    EXPECT_TRUE(Logged("The VC Speaker Process is Running"));

    // All four combinations of the two flags; only the one with both set may let a packet through.
    // The label is also the payload, so a failed comparison names the row that leaked.
    const struct {
        bool dataPass, playToWPS;
        const char* packet;
    } rows[] = {
        {false, false, "neither"},
        {true, false, "laptop plays to itself"},
        {false, true, "stream not open"},
        {true, true, "open"},
    };
    for (const auto& row : rows) {
        facade_->SetDataPassState(row.dataPass);
        facade_->onUEventPlayToWPS(row.playToWPS);
        Pcm(row.packet);
    }
    Pcm("last");  // still open: after it, every earlier packet was handled
    // Two packets are due, "open" and "last". A leaked one would come ahead of them and show up in
    // the exact comparison below.
    ASSERT_TRUE(stream.WaitFor(2));
    facade_->stopVCSpeakerProcessInput();
    EXPECT_EQ((Strings{"open", "last"}), stream.Packets());
}

TEST_F(Workers, ALaterSpeakerStreamGetsTheLaptopsAudioAndNothingStale) {
    // A continuous source on the gadget card, so the engine produces packets by itself and the
    // test need not call Pcm to get audio.
    mk::AiSource sine;
    sine.kind = mk::AiKind::kSine;
    mk::SetAiSource(AudioCaptureEngine::kGadgetCard, sine);
    AudioCaptureEngine::sCaptureWaitLimitMs = 200;

    RecordingStream& first = first_;
    // The stream is attached before the opened callback, which starts the workers that send on it.
    SpeakerStream(&first);
    facade_->onClientSpeakerStreamOpened("rx", 8);
    ASSERT_TRUE(first.WaitFor(3)) << log_.Text();

    // The close callback runs while the stream is still attached, and only then is the pointer
    // cleared.
    facade_->onClientSpeakerStreamWillBeClosed("rx", 8);
    SpeakerStream(nullptr);
    // Taken after the close and the detach, this is the baseline for the later check that the
    // first stream received nothing more.
    const size_t sentOnFirst = first.Packets().size();
    // The engine runs on; what it and anyone else hand in now is not kept.
    Pcm("stale");

    RecordingStream& second = second_;
    SpeakerStream(&second);
    facade_->onClientSpeakerStreamOpened("rx", 9);
    // Had "stale" been kept in the queue, it would go out ahead of new audio, so waiting for three
    // packets gives it time to appear.
    ASSERT_TRUE(second.WaitFor(3)) << log_.Text();
    facade_->onClientSpeakerStreamWillBeClosed("rx", 9);

    for (const std::string& packet : second.Packets()) EXPECT_NE("stale", packet);
    EXPECT_EQ(sentOnFirst, first.Packets().size());  // nothing after its close
    EXPECT_EQ(1u, log_.Count("[VexaroImp] Initial Speaker Setting"));  // the engine is set up once
    // Each opened stream starts its workers anew, hence two start lines for the two streams
    // against a single engine setup.
    EXPECT_EQ(2u, log_.Count("[VexaroImp] Start the VC Speaker Process"));
    EXPECT_EQ(2u, log_.Count("[VexaroImp] Start the VC Speaker Volume Process"));
    EXPECT_EQ(2u, log_.Count("[VexaroImp] Start the VC Speaker Mute Process"));
    // Opening a speaker stream leaves the microphone worker alone.
    EXPECT_FALSE(Logged("Start the VC Microphone Mute Process"));
}

// A worker applies the first value at once and then pauses; values arriving in the pause overwrite
// each other. Volumes 10, 20, 30 therefore log 10 and 30 but never 20.
TEST_F(Workers, ValueWorkersApplyTheFirstAndTheLatestValue) {
    // A pause long enough that the second and third value surely arrive in it.
    FacadeWorkerTiming::sValuePauseMs = 1000;
    // Member pointers and a setter taking an int let one sequence drive three workers whose real
    // setters take an unsigned or a bool.
    struct Row {
        const char* what;
        bool (VexaroImp::*start)();
        bool (VexaroImp::*stop)();
        std::function<void(VexaroImp&, int)> set;
        const char* line;  // the applied value follows
        const char* running;
        // The middle value must differ from the other two, because the test asserts that it is
        // never applied. Values are matched as text within the log, so none may be the beginning
        // of another, as 1 would be of 10.
        int values[3];
    };
    const Row rows[] = {
        {"volume", &VexaroImp::startVCSpeakerProcessVolume, &VexaroImp::stopVCSpeakerProcessVolume,
         [](VexaroImp& f, int v) { f.onUEventSpeakerSetVolume(static_cast<unsigned>(v)); }, "Set the VC Speaker Volume ",
         "The VC Speaker Volume Process is Running", {10, 20, 30}},
        {"speaker mute", &VexaroImp::startVCSpeakerProcessMute, &VexaroImp::stopVCSpeakerProcessMute,
         [](VexaroImp& f, int v) { f.onUEventSpeakerSetMute(v != 0); }, "Set the VC Speaker Mute ",
         "The VC Speaker Mute Process is Running", {1, 0, 1}},
        {"microphone mute", &VexaroImp::startVCMicrophoneProcessMute, &VexaroImp::stopVCMicrophoneProcessMute,
         [](VexaroImp& f, int v) { f.onUEventVCMicrophoneSetMute(v != 0); }, "Set the VC Microphone Mute ",
         "The VC Microphone Mute Process is Running", {0, 1, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The counts below are per row, so lines from the previous worker must be gone before this
        // one starts.
        log_.Clear();
        ASSERT_TRUE((facade_.get()->*row.start)());
        EXPECT_FALSE((facade_.get()->*row.start)());
        EXPECT_TRUE(Logged(row.running));
        const std::string first = row.line + std::to_string(row.values[0]);
        const std::string last = row.line + std::to_string(row.values[2]);
        row.set(*facade_, row.values[0]);
        // Without this wait the second value could replace the first before the worker had picked
        // it up, and the first would never be logged.
        ASSERT_TRUE(log_.WaitFor(first));
        row.set(*facade_, row.values[1]);
        row.set(*facade_, row.values[2]);
        // With mute values 1, 0, 1 the first and last lines read the same, so the test has to wait
        // for the second occurrence. This also shows that the latest value is applied even when it
        // equals the one applied before.
        ASSERT_TRUE(log_.WaitFor(last, first == last ? 2 : 1));
        EXPECT_EQ(first == last ? 2u : 1u, log_.Count(first));
        EXPECT_EQ(0u, log_.Count(row.line + std::to_string(row.values[1]))) << log_.Text();
        // The stop cuts the pause short and the worker can start again.
        EXPECT_TRUE((facade_.get()->*row.stop)());
        // A start returns false while a worker runs, so true here proves that the stop really
        // ended the previous one.
        ASSERT_TRUE((facade_.get()->*row.start)());
        EXPECT_TRUE((facade_.get()->*row.stop)());
    }
}

TEST_F(Workers, AVolumeBeforeTheWorkerStartsIsAppliedOnceItRuns) {
    // The setter only stores the value; with no worker running nothing is applied, and the value
    // must survive until one starts.
    facade_->onUEventSpeakerSetVolume(42);
    EXPECT_FALSE(log_.Has("Set the VC Speaker Volume"));
    ASSERT_TRUE(facade_->startVCSpeakerProcessVolume());
    EXPECT_TRUE(log_.WaitFor("[VexaroImp] Set the VC Speaker Volume 42"));
    facade_->stopVCSpeakerProcessVolume();
}

// ---------------------------------------------------------------------------
// Touch path against a recording library

VXP::TouchEvent Touch(std::vector<std::tuple<uint32_t, uint32_t, float, float>> contacts) {
    // Each tuple is id, kind, x, y. The count is the full length of the list, including contacts
    // the facade is expected to leave out.
    VXP::TouchEvent event;
    event.count = static_cast<uint32_t>(contacts.size());
    for (size_t k = 0; k < contacts.size(); ++k) {
        event.contacts[k].id = std::get<0>(contacts[k]);
        event.contacts[k].kind = std::get<1>(contacts[k]);
        event.contacts[k].x = std::get<2>(contacts[k]);
        event.contacts[k].y = std::get<3>(contacts[k]);
    }
    return event;
}

// "id/action/contacts_in_frame" of each painted contact.
Strings Painted(const kivo_test::FakeVykuvc& library) {
    // For example "5/0/2" is contact 5 with action 0 in a frame announced as holding two contacts.
    Strings out;
    for (const kivo_test::PaintedContact& p : library.Paints())
        out.push_back(std::to_string(p.id) + "/" + std::to_string(p.action) + "/" + std::to_string(p.contacts));
    return out;
}

class Touches : public Workers {
protected:
    // The base SetUp has to come first, since it creates the dev directory. A plain file is enough
    // for the node here, because the paints go to the recording library.
    void SetUp() override {
        Workers::SetUp();
        root_.write("dev/hidg0", "");
    }
    // Constructed before SetUp builds the facade and destroyed after TearDown has released it, so
    // the table is in place for the facade's whole life.
    kivo_test::FakeVykuvc library_;
};

TEST_F(Touches, TheWorkerPaintsTheContactsItAnnounces) {
    ASSERT_TRUE(facade_->InitTouchEvent());
    // A contact at 0,0 ends the event's list. Here it is the first one, so nothing of this event
    // is painted, not even contact 2.
    const VXP::TouchEvent origin = Touch({{1, 2, 0.0f, 0.0f}, {2, 2, 0.5f, 0.5f}});
    // Contact 4 has kind 3 and is skipped, and the frame must then announce two contacts, not
    // three.
    const VXP::TouchEvent withAction3 = Touch({{3, 2, 0.1f, 0.2f}, {4, 3, 0.3f, 0.4f}, {5, 0, 0.5f, 0.6f}});
    const VXP::TouchEvent single = Touch({{6, 1, 1.0f, 1.0f}});
    facade_->onTouchEvent("rx", &origin);
    facade_->onTouchEvent("rx", &withAction3);
    facade_->onTouchEvent("rx", &single);
    // A null event is ignored and must not disturb the ones already queued.
    facade_->onTouchEvent("rx", nullptr);
    ASSERT_TRUE(library_.WaitForPaints(3));
    facade_->stopTEProcessInput();
    // Nothing from the origin event, two contacts from the second and one from the third, in the
    // order they were handed in.
    EXPECT_EQ((Strings{"3/2/2", "5/0/2", "6/1/1"}), Painted(library_));
    const std::vector<kivo_test::PaintedContact> paints = library_.Paints();
    EXPECT_GT(paints[0].fd, 0);
    // The second paint is contact 5 and must carry its own position; 0.3 and 0.4 would mean that
    // the skipped contact 4 had shifted the coordinates.
    EXPECT_FLOAT_EQ(0.5f, static_cast<float>(paints[1].x));
    EXPECT_FLOAT_EQ(0.6f, static_cast<float>(paints[1].y));
}

TEST_F(Touches, EventsWhileThePathIsClosedAreDropped) {
    ASSERT_TRUE(facade_->InitTouchEvent());
    EXPECT_TRUE(facade_->CloseTouchEvent());
    // Closing a closed path returns false and logs no second success line.
    EXPECT_FALSE(facade_->CloseTouchEvent());
    EXPECT_EQ(1u, log_.Count("Close Touch Event Feature Successfully"));
    const VXP::TouchEvent dropped = Touch({{1, 2, 0.1f, 0.1f}});
    // If this event were merely held back, it would be painted as contact 1 once the path reopens,
    // and the final comparison would show it.
    facade_->onTouchEvent("rx", &dropped);

    ASSERT_TRUE(facade_->ReInitTouchEvent());
    EXPECT_TRUE(Logged("The ability of touch evnet is supported After enable the VC Feature"));
    const VXP::TouchEvent kept = Touch({{2, 2, 0.2f, 0.2f}});
    facade_->onTouchEvent("rx", &kept);
    ASSERT_TRUE(library_.WaitForPaints(1));
    facade_->UninitTouchEvent();
    EXPECT_EQ((Strings{"2/2/1"}), Painted(library_));
}

TEST_F(Touches, StopReturnsPromptlyAlsoWithNothingQueued) {
    ASSERT_TRUE(facade_->InitTouchEvent());
    // InitTouchEvent has already started the worker, so a direct start is refused.
    EXPECT_FALSE(facade_->startTEProcessInput());
    EXPECT_TRUE(Logged("The thread function of Touch Event is already running"));
    // Makes sure the worker is up before the stop, so that the stop has to wake a running worker
    // with an empty queue.
    ASSERT_TRUE(log_.WaitFor("The thread function of Touch Event is Start"));
    // Stopping on another thread lets the test put a time limit on it.
    std::future<bool> stop = std::async(std::launch::async, [this] { return facade_->CloseTouchEvent(); });
    ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(stop.get());
    EXPECT_TRUE(Logged("The thread function of Touch Event is Stop"));

    // With events queued behind a busy worker: each is painted or freed.
    ASSERT_TRUE(facade_->InitTouchEvent());
    const VXP::TouchEvent event = Touch({{7, 2, 0.7f, 0.7f}});
    for (int i = 0; i < 50; ++i) facade_->onTouchEvent("rx", &event);
    stop = std::async(std::launch::async, [this] { return facade_->CloseTouchEvent(); });
    ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(20)));
    // How many of the 50 single-contact events are painted before the stop depends on timing, so
    // only the upper limit is fixed.
    EXPECT_LE(library_.Paints().size(), 50u);
}

TEST_F(Touches, WithoutTheHidNodeTouchesAreDropped) {
    // Undoes what SetUp wrote, so the initialisation finds no node and both Init and ReInit must
    // report failure.
    std::filesystem::remove(root_.file("dev/hidg0"));
    EXPECT_FALSE(facade_->InitTouchEvent());
    EXPECT_TRUE(Logged("Unable to Init Touch Feature"));
    const VXP::TouchEvent event = Touch({{1, 2, 0.1f, 0.1f}});
    facade_->onTouchEvent("rx", &event);
    // Nothing was opened, so there is nothing to close and the result is false.
    EXPECT_FALSE(facade_->CloseTouchEvent());
    EXPECT_FALSE(facade_->ReInitTouchEvent());
    EXPECT_TRUE(Logged("The ability of touch evnet is unsupported After enable the VC Feature"));
    EXPECT_TRUE(library_.Paints().empty());
}

// ---------------------------------------------------------------------------
// End to end: the real libvykuvc writes the reports into the FIFO.

struct ReportContact {
    uint8_t state, id;
    int16_t x, y;
};

ReportContact ContactOf(const kivo_test::HidFifo::Report& r, int k) {
    // Byte 0 precedes the contacts and each contact takes ten bytes, so contact 2 starts at byte
    // 21. The contact count sits at byte 51, right after five such slots, so k runs from 0 to 4.
    const uint8_t* c = r.data() + 1 + 10 * k;
    // Coordinates are stored low byte first: FF 3F gives 0x3FFF, which is 16383.
    return {c[0], c[1], static_cast<int16_t>(c[2] | (c[3] << 8)), static_cast<int16_t>(c[4] | (c[5] << 8))};
}

TEST_F(Workers, ReportsOnTheHidNodeHoldTheirOwnEventsContacts) {
    // Creates the node before InitTouchEvent, which fails without it. The test builds on Workers,
    // not Touches, so neither the recording library nor the plain file stands in the way.
    kivo_test::HidFifo hid;
    ASSERT_TRUE(facade_->InitTouchEvent());
    const VXP::TouchEvent three = Touch({{1, 2, 0.5f, 0.25f}, {2, 2, 1.0f, 0.0001f}, {3, 1, 0.75f, 0.75f}});
    facade_->onTouchEvent("rx", &three);
    ASSERT_TRUE(hid.WaitForReports(1));
    kivo_test::HidFifo::Report r = hid.Reports()[0];
    EXPECT_EQ(0x10, r[0]);
    EXPECT_EQ(3, r[51]);
    const ReportContact c0 = ContactOf(r, 0), c1 = ContactOf(r, 1), c2 = ContactOf(r, 2);
    EXPECT_EQ(1, c0.id);
    EXPECT_EQ(0x07, c0.state);
    // Positions are scaled to 32767 and cut, not rounded: 0.5 gives 16383.5 and so 16383, and 0.25
    // gives 8191.75 and so 8191.
    EXPECT_EQ(16383, c0.x);
    EXPECT_EQ(8191, c0.y);
    EXPECT_EQ(2, c1.id);
    EXPECT_EQ(32767, c1.x);
    EXPECT_EQ(3, c2.id);
    // Kind 1 is reported with state 0x04, while kind 2 above gives 0x07.
    EXPECT_EQ(0x04, c2.state);

    // Its second contact at the origin: one painted contact, one report of its own.
    const VXP::TouchEvent cut = Touch({{4, 2, 0.1f, 0.1f}, {5, 2, 0.0f, 0.0f}, {6, 2, 0.3f, 0.3f}});
    const VXP::TouchEvent next = Touch({{7, 2, 0.2f, 0.2f}, {8, 0, 0.4f, 0.4f}});
    facade_->onTouchEvent("rx", &cut);
    facade_->onTouchEvent("rx", &next);
    // One report for each of the three events, so index 1 belongs to the cut event and index 2 to
    // the next one.
    ASSERT_TRUE(hid.WaitForReports(3));
    const std::vector<kivo_test::HidFifo::Report> reports = hid.Reports();
    EXPECT_EQ(1, reports[1][51]);
    EXPECT_EQ(4, ContactOf(reports[1], 0).id);
    EXPECT_EQ(0, ContactOf(reports[1], 1).id);  // nothing of the next event
    EXPECT_EQ(2, reports[2][51]);
    EXPECT_EQ(7, ContactOf(reports[2], 0).id);
    EXPECT_EQ(8, ContactOf(reports[2], 1).id);
    EXPECT_TRUE(facade_->CloseTouchEvent());
    // Closing the path must not write a further report.
    EXPECT_EQ(3u, hid.Reports().size());
}

}  // namespace
