// The controller without a receiver: its registry (UCIDs, the manual entry,
// the configuration file), its life cycle and log operations, the stream
// delegate's answers per stream type, and the media roads with stream
// doubles (registration, screen gating, the conference camera and playback,
// channel resets, the pointers a closing stream retires).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/command_runner.h"
#include "platform/mediakit/mediakit_control.h"
#include "zelv_fixture.h"

namespace {

using namespace kivo_zelv_test;
namespace mk = kivo::mediakit;

// A client whose channel resets are recorded; never opened.
class ResetRecordingClient : public VXP::Client {
public:
    // Keeps the stream, channel type and reason in one text, so a test can compare whole calls in
    // order. The lock allows resets to arrive on another thread while the test reads.
    int resetChannel(uint32_t sid, VXP::_ChannelType type, int reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        resets.push_back(Ev("Reset", sid, int(type), reason));
        return 0;
    }
    // Code that asks for the state sees a logged-in client, although no connection was ever made.
    VXP::Client::State state() override { return VXP::Client::eStateLoggedIn; }
    // Returns a copy under the lock and leaves the list as it is, so a second call gives the
    // earlier entries again.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return resets;
    }

    std::mutex mutex;
    std::vector<std::string> resets;
};

// ---- Registry ------------------------------------------------------------------

TEST_F(ZelvUnit, UCIDsCycleFromOneSkipLiveOnesAndRunOut) {
    Make();
    struct Case {
        const char* name;
        uint32_t seed;         // 0: the counter as it stands
        std::vector<uint32_t> live;  // registered first (seeded at each)
        std::vector<int> want;       // next registrations
    };
    // The order matters: the first case relies on the untouched counter of a new controller, which
    // starts at 1. After 65535 the counter goes to 1, because 0 is not handed out. With 8 and 9
    // live and the counter at 7, the first registration takes 7 and the next steps over both to
    // 10.
    const Case cases[] = {
        {"fresh", 0, {}, {1, 2}},
        {"wraps after 65535", 65535, {}, {65535, 1}},
        {"skips live values", 7, {8, 9}, {7, 10}},
        {"a released value comes back only on the next round", 5, {}, {5, 6}},
    };
    // One client object serves for every registration. The registry gives it a new UCID each time,
    // so ids belong to registrations and not to clients.
    auto probe = std::make_shared<VXP::Client>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is placed just before each registration to put the client at exactly that
        // value. The assertion stops the test if the value could not be taken, since the case
        // would then check something else.
        for (uint32_t v : c.live) {
            Peer().setNextUCID(v);
            ASSERT_EQ(int(v), Peer().reg(probe));
        }
        // This has to come after the live values are registered, because those registrations move
        // the counter too.
        if (c.seed != 0) Peer().setNextUCID(c.seed);
        std::vector<int> got;
        for (size_t i = 0; i < c.want.size(); ++i) got.push_back(Peer().reg(probe));
        EXPECT_EQ(c.want, got);
        // Leaves the registry empty for the next case. Releasing does not turn the counter back,
        // which the check after the loop depends on.
        for (int v : got) Peer().unreg(uint32_t(v));
        for (uint32_t v : c.live) Peer().unreg(v);
    }
    // Released 5 and 6 above: the counter goes on at 7, not back to 5.
    EXPECT_EQ(7, Peer().reg(probe));
    Peer().unreg(7);
    EXPECT_EQ(-1, Peer().reg(nullptr));

    // Fills the whole range by seeding each value in turn. The registration after that must give
    // up with -1 instead of searching forever for a free value.
    for (uint32_t v = 1; v <= Zelv::kLastUCID; ++v) {
        Peer().setNextUCID(v);
        ASSERT_EQ(int(v), Peer().reg(probe));
    }
    EXPECT_EQ(-1, Peer().reg(probe)) << "every value live";
    EXPECT_EQ(std::string(), zelv_->getUIDByUCID(70000));
    EXPECT_EQ(-1, zelv_->getUCIDByUID("nobody"));
    // Lets go of the whole range again, so the fixture's teardown meets an empty registry.
    for (uint32_t v = 1; v <= Zelv::kLastUCID; ++v) Peer().unreg(v);
}

TEST_F(ZelvUnit, ManualReceiverEntries) {
    Make();
    struct Case {
        const char* text;
        const char* uid;  // null: nothing listed
        uint16_t port;
    };
    // Blanks around the address and the port are dropped. A port that is missing, 0 or not a
    // number becomes 42302. The port is held in 16 bits, so 70000 is listed as 70000 - 65536 =
    // 4464. An empty piece before the colon is skipped, which makes 7000 the address in ":7000"
    // and leaves the port at its default.
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20", 42302},
        {"192.168.1.21:7000", "192.168.1.21", 7000},
        {"  192.168.1.22 :  7000 ", "192.168.1.22", 7000},
        {"192.168.1.23:70000", "192.168.1.23", 4464},
        {"192.168.1.24:0", "192.168.1.24", 42302},
        {"192.168.1.25:abc", "192.168.1.25", 42302},
        {":7000", "7000", 42302},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The device list grows from case to case, so the empty text is judged by an unchanged
        // count and not by an empty list.
        const size_t before = Peer().deviceCount();
        zelv_->addManualDevice(c.text);
        if (c.uid == nullptr) {
            EXPECT_EQ(before, Peer().deviceCount());
            continue;
        }
        std::string address;
        uint16_t port = 0;
        // A manual entry is listed with its address as uid, so the same text serves as the lookup
        // key and as the expected address.
        ASSERT_TRUE(Peer().deviceListed(c.uid, &address, &port));
        EXPECT_EQ(c.uid, address);
        EXPECT_EQ(c.port, port);
    }
}

TEST_F(ZelvUnit, ConferenceAudioConfigurationFile) {
    struct Case {
        const char* name;
        std::string text;  // empty: no file
        int rate, samples;
    };
    // Empty pieces between commas are skipped, so "48000,,4800" still yields two numbers. Without
    // two usable numbers both values fall back to 48000 and 4800; the 12 after "abc" is not used.
    // In the 64-byte case "32000,2048" takes 10 bytes and the 54 spaces fill up the rest, so
    // ",9,9,9" starts just past the limit.
    const Case cases[] = {
        {"two numbers and a line end", "44100,1024\n", 44100, 1024},
        {"empty piece between commas", "48000,,4800", 48000, 4800},
        {"a lone number", "48000", 48000, 4800},
        {"only the first 64 bytes count", "32000,2048" + std::string(54, ' ') + ",9,9,9" + std::string(30, ' '),
         32000, 2048},
        {"not a number", "abc,12", 48000, 4800},
        {"leading spaces", " 22050, 512", 22050, 512},
        {"no file", "", 48000, 4800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(root_.path() + "/etc");
        // Removes the file of the previous case, without which the case with no file would read
        // the old numbers.
        std::filesystem::remove(root_.path() + "/etc/Zelv.cfg");
        if (!c.text.empty()) root_.write("etc/Zelv.cfg", c.text);
        // The file must be in place before this, because the values are checked straight after
        // construction with no init() in between.
        Zelv z;
        ZelvTestPeer peer(z);
        EXPECT_EQ(c.rate, peer.sampleRate());
        EXPECT_EQ(c.samples, peer.frameSamples());
        // The capture size does not depend on the file: it is 3840 by 2160 in each case as long as
        // nobody sets a resolution.
        EXPECT_EQ(3840, peer.width());
        EXPECT_EQ(2160, peer.height());
    }
}

// ---- Life cycle and log ----------------------------------------------------------

TEST_F(ZelvUnit, InitRefusesASecondRunAndConferenceOnlyStartsNoCapture) {
    Zelv& z = Make(true);
    EXPECT_EQ(VXP::eErrorCodeBusy, z.init());
    EXPECT_FALSE(z.IsInitialised()) << "conference-only: no capture";
    z.release();
    z.release();  // again: nothing left but the source engine and the store
    // The first controller is destroyed before the second is made, so the capture run does not
    // start beside a live one.
    zelv_.reset();

    Zelv& capture = Make(false);
    EXPECT_TRUE(capture.IsInitialised());
    capture.release();
    EXPECT_FALSE(capture.IsInitialised());
}

TEST_F(ZelvUnit, TheSourceEngineFailureReachesTheCaller) {
    // Every call of this function fails from here on, so a retry inside the engine could not hide
    // the error.
    mk::InjectResult("RK_MPI_VI_EnableDev", int32_t(0xA0088003), mk::kAlways);
    // Built by hand instead of through Make(), because the result of init() is the very thing
    // under test.
    std::unique_ptr<Zelv> z(new Zelv());
    z->setResolution(640, 360);
    const int rc = z->init();
    EXPECT_EQ(-1098, rc) << "the source engine's own code";
    // A failed init() may leave some parts started, so release() has to cope with a half-built
    // controller.
    z->release();
}

TEST_F(ZelvUnit, LogPathIsMadeWithoutAShellAndTextsAreWrittenVerbatim) {
    std::vector<std::vector<std::string>> commands;
    // Records the arguments of each command started while the hook is in place. The hook refers to
    // the local vector, so it is taken out again before that goes out of scope.
    kivo::SetCommandHookForTesting([&](const kivo::CommandCall& call, int*, std::string*, std::string*) {
        commands.push_back(call.argv);
        return false;
    });
    Zelv& z = Make();
    z.setLogPath("/userdata/KivoLog", "KivoClient");
    kivo::SetCommandHookForTesting(nullptr);
    EXPECT_TRUE(commands.empty()) << "no command runs";
    // The log path is a device path. The test looks where DevicePath maps it, which is also where
    // the directory must have been made.
    const std::string dir = kivo::DevicePath("/userdata/KivoLog");
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    // The texts are full of printf conversions on purpose. Used as a format, %s and %n would read
    // or write through arguments that were not passed; here they must reach the file unchanged.
    z.log(7, "%n%s%d");
    z.logApi("api %n%s");
    z.logCallback("callback %s%%");
    z.logOp(45, "never");
    z.setLogLevel(10);
    z.setLogLevel(-1);
    z.log(12, "never either");
    std::string all;
    size_t files = 0;
    // The texts are gathered from all the files in the directory, so the test depends neither on
    // file names nor on which call writes to which file.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    EXPECT_GT(files, 0u) << "the files lie inside the directory";
    for (const char* want : {"%n%s%d", "api %n%s", "callback %s%%"})
        EXPECT_NE(std::string::npos, all.find(want)) << want;
    // One search covers both unwanted texts, since "never either" also begins with "never".
    EXPECT_EQ(std::string::npos, all.find("never"));
    EXPECT_FALSE(z.CheckLogVerifyFile());
}

// ---- Delegate ----------------------------------------------------------------------

TEST_F(ZelvUnit, DelegateAnswersByStreamTypeAndDrivesOnlyTheScreenSource) {
    Zelv& z = Make(false);
    // The delegate calls get a null manager throughout, so the answers have to come from the
    // controller's own stream entries.
    VXP::StreamManager* m = nullptr;
    FakeStream screen(11, VXP::eStreamTypeScreen), view(12, VXP::eStreamTypeRemoteView),
        vc(13, VXP::eStreamTypeVC), speaker(14, VXP::eStreamTypeSpeaker);
    for (FakeStream* s : {&screen, &view, &vc, &speaker}) Peer().registerStream(s, s->type(), 1);
    const uint32_t unregistered = 15;
    enum Op { kStart, kPause, kResume, kMute, kUnmute, kStop, kKeyFrame, kVolume, kLayout };
    // The stream ids stand for groups: 11 is the screen, 12 the remote view, 13 and 14 share one
    // column, and 15 was not registered.
    struct Row {
        const char* name;
        Op op;
        int screen, view, other, none;  // results for 11, 12, 13 and 14, 15
        int stateAfter;                // source stream state after the screen's call; -1 any
    };
    const int kNE = VXP::eErrorCodeNotExist;
    // The rows form a sequence on one source: start gives state 1, pause 2, resume 1 and stop 0,
    // so they cannot be reordered freely. Resume and unmute answer "not exist" for the conference
    // and speaker streams although these are registered. Volume and layout answer 0 even for the
    // unknown id.
    const Row rows[] = {
        {"start", kStart, 0, 0, 0, kNE, 1},       {"pause", kPause, 0, 0, 0, kNE, 2},
        {"resume", kResume, 0, 0, kNE, kNE, 1},   {"mute", kMute, 0, 0, 0, kNE, -1},
        {"unmute", kUnmute, 0, 0, kNE, kNE, -1},  {"key frame", kKeyFrame, 0, 0, 0, kNE, -1},
        {"stop", kStop, 0, 0, 0, kNE, 0},         {"volume", kVolume, 0, 0, 0, 0, -1},
        {"layout", kLayout, 0, 0, 0, 0, -1},
    };
    const VXP::StreamLayoutRect rect = {1, 2, 3, 4};
    auto call = [&](Op op, uint32_t sid) {
        switch (op) {
            case kStart: return z.startStream(m, sid);
            case kPause: return z.pauseStream(m, sid);
            case kResume: return z.resumeStream(m, sid);
            case kMute: return z.muteStream(m, sid);
            case kUnmute: return z.unmuteStream(m, sid);
            case kStop: return z.stopStream(m, sid);
            case kKeyFrame: return z.reqStreamKeyFrame(m, sid);
            case kVolume: return z.setStreamVolume(m, sid, 30);
            case kLayout: return z.setStreamLayout(m, sid, VXP::_StreamLayoutPosition(2), &rect, 1, 30);
        }
        return 1;
    };
    // The source must be open before the rows run, since the screen calls are expected to move its
    // state.
    ASSERT_EQ(0, z.OpenSource(0));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Streams of the other types leave the source as the screen's call left it.
        const int before = z.GetStreamState();
        // The other streams are called before the screen stream. After it, a wrong call could go
        // unseen because the source would already be in the state it leads to.
        EXPECT_EQ(row.view, call(row.op, 12));
        EXPECT_EQ(row.other, call(row.op, 13));
        EXPECT_EQ(row.other, call(row.op, 14));
        EXPECT_EQ(row.none, call(row.op, unregistered));
        EXPECT_EQ(before, z.GetStreamState()) << "only the screen stream drives the source";
        EXPECT_EQ(row.screen, call(row.op, 11));
        if (row.stateAfter >= 0) {
            EXPECT_EQ(row.stateAfter, z.GetStreamState());
        }
        // Mute is kept apart from the stream state, so these two rows are checked through their
        // own getter: true after mute, false after unmute.
        if (row.op == kMute || row.op == kUnmute) {
            EXPECT_EQ(row.op == kMute, z.GetMuteState());
        }
    }
    // An open is answered from the configuration's type; only type 1 opens the source.
    for (int type : {2, 3, 4}) {
        VXP::StreamConfig config;
        VXP::Reset(&config);
        config.type = VXP::_StreamType(type);
        EXPECT_EQ(0, z.openStream(m, 20, &config)) << type;
    }
    VXP::StreamConfig config;
    VXP::Reset(&config);
    config.type = VXP::eStreamTypeScreen;
    // Id 21 has no entry, and neither had 20 above, yet the answer is 0: an open is not looked up
    // among the registered streams.
    EXPECT_EQ(0, z.openStream(m, 21, &config));
    // A close of the screen stream leaves the source alone and drops the entry.
    const int state = z.GetStreamState();
    EXPECT_EQ(0, z.closeStream(m, 11));
    EXPECT_EQ(state, z.GetStreamState());
    EXPECT_FALSE(Peer().streamListed(11));
    EXPECT_EQ(kNE, z.closeStream(m, unregistered));
}

// ---- Media roads with stream doubles ---------------------------------------------------

class ZelvRoads : public ZelvUnit {
protected:
    void SetUp() override {
        ZelvUnit::SetUp();
        Make();
        client_ = new ResetRecordingClient();
        // The reference owns the client; client_ is only a plain pointer for reaching the
        // recording methods and must not be used once the last reference is gone.
        ref_ = Zelv::ClientRef(client_);
        // Registration comes first because it yields the UCID, which the client and the streams of
        // each test need in order to be matched.
        ucid_ = uint32_t(Peer().reg(ref_));
        client_->setUserClientId(ucid_);
        client_->setUid("room");
    }
    // The client is unregistered while the controller still exists, and the base teardown comes
    // last. The null check covers a test that has already destroyed the controller.
    void TearDown() override {
        if (zelv_ != nullptr) Peer().unreg(ucid_);
        ref_.reset();
        ZelvUnit::TearDown();
    }
    void Open(FakeStream& s) { zelv_->onClientStreamOpened(client_, &s); }

    ResetRecordingClient* client_ = nullptr;
    Zelv::ClientRef ref_;
    uint32_t ucid_ = 0;
};

TEST_F(ZelvRoads, TheFirstScreenStreamStaysCurrentAndFramesWaitForTheOpen) {
    FakeStream first(31, VXP::eStreamTypeScreen, ucid_), second(32, VXP::eStreamTypeScreen, ucid_);
    VideoMeta meta;
    meta.width = 640;
    meta.height = 360;
    const char frame[16] = {};
    zelv_->onVideoStreamArrived(&meta, frame, sizeof frame);
    Open(first);
    EXPECT_EQ(0, first.videoSends.load()) << "before the open: dropped";
    EXPECT_EQ(&first, Peer().current());
    Open(second);
    EXPECT_EQ(&first, Peer().current()) << "a second screen stream does not replace the first";
    Open(second);  // the same sid again: logged, the member still fires
    EXPECT_EQ((std::vector<std::string>{Ev("StreamOpened", "room", 31), Ev("StreamOpened", "room", 32),
                                        Ev("StreamOpened", "room", 32)}),
              members_.texts());

    zelv_->onVideoStreamArrived(&meta, frame, sizeof frame);
    // The stream double counts attempts, the controller only successes. One accepted frame and one
    // answered with "try again" therefore give 2 sends but a frame count of 1.
    first.sendResult = VXP::eErrorCodeTryAgain;
    zelv_->onVideoStreamArrived(&meta, frame, sizeof frame);
    EXPECT_EQ(2, first.videoSends.load());
    EXPECT_EQ(1u, Peer().videoFrames()) << "only sends the stream took are counted";
    EXPECT_EQ(0, second.videoSends.load());
    AudioMeta audio;
    zelv_->onAudioStreamArrived(&audio, frame, sizeof frame);
    EXPECT_EQ(1, first.audioSends.load());

    // The close retires the pointer; later frames find no stream.
    EXPECT_EQ(0, zelv_->closeStream(nullptr, 31));
    // Stream 32 is still open, but it does not move up when 31 closes: there is simply no current
    // stream.
    EXPECT_EQ(nullptr, Peer().current());
    zelv_->onVideoStreamArrived(&meta, frame, sizeof frame);
    EXPECT_EQ(2, first.videoSends.load());
    // Where an arriving frame is dropped silently, the direct send calls tell their caller that no
    // stream exists.
    EXPECT_EQ(VXP::eErrorCodeNotExist, zelv_->sendVideo(0, 0, false, 1, 1, frame, 1));
    EXPECT_EQ(VXP::eErrorCodeNotExist, zelv_->sendThumbnail(0, 1, 1, frame, 1));
}

TEST_F(ZelvRoads, ConferencePicturesReachTheCameraOnlyWhileItAndTheStreamAreReady) {
    FakeStream vc(41, VXP::eStreamTypeVC, ucid_), screen(42, VXP::eStreamTypeScreen, ucid_);
    const std::string jpeg = "\xFF\xD8 a conference picture \xFF\xD9";
    auto push = [&](VXP::Stream* s, const char* data, int size) {
        zelv_->onStreamHandleVideoData(s, 0, true, data, size);
    };
    struct Step {
        const char* name;
        bool uvc, opened;
        VXP::Stream* stream;
        bool empty;
        size_t frames;  // in the sink after the step
    };
    Open(vc);
    EXPECT_EQ(&vc, Peer().vcStream());
    // The expected counts are running totals. Only the "ready" step adds a frame; the steps after
    // it keep both gates open, so the total of 1 shows that the empty data and the wrong stream
    // type were turned away for their own sake.
    const Step steps[] = {
        {"camera not ready", false, true, &vc, false, 0},
        {"stream closed", true, false, &vc, false, 0},
        {"ready", true, true, &vc, false, 1},
        {"empty frame", true, true, &vc, true, 1},
        {"not a conference stream", true, true, &screen, false, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        zelv_->UVCInit(s.uvc);
        Peer().setConferenceOpened(s.opened);
        push(s.stream, s.empty ? nullptr : jpeg.data(), s.empty ? 0 : int(jpeg.size()));
        EXPECT_EQ(s.frames, kivo_test::UvcFrameCount());
    }
    // Fatal, because the next check reads the first frame and would run past the end of an empty
    // list.
    ASSERT_EQ(1u, kivo_test::UvcFrameCount());
    EXPECT_EQ(std::vector<uint8_t>(jpeg.begin(), jpeg.end()), kivo_test::UvcFrames()[0]) << "unchanged";

    // The room-system state moves 2 -> 3 on the first picture only.
    for (uint32_t from : {0u, 1u, 2u, 3u}) {
        // Each starting value gets two pictures: 2 becomes 3 on the first and stays there on the
        // second, while 0, 1 and 3 do not move. Eight pictures in all must therefore raise the
        // state event just once.
        Peer().setMTRState(from);
        push(&vc, jpeg.data(), int(jpeg.size()));
        push(&vc, jpeg.data(), int(jpeg.size()));
        EXPECT_EQ(from == 2 ? 3u : from, Peer().mtrState());
    }
    EXPECT_EQ(1u, members_.count("MTRStateChange(3)"));

    zelv_->ClearVCScreen(nullptr, 10);
    zelv_->ClearVCScreen(jpeg.data(), 0);
    const size_t before = kivo_test::UvcFrameCount();
    // The clearing picture takes the same way to the camera, adding one frame while the camera is
    // ready and none after UVCInit(false).
    zelv_->ClearVCScreen(jpeg.data(), int(jpeg.size()));
    EXPECT_EQ(before + 1, kivo_test::UvcFrameCount());
    zelv_->UVCInit(false);
    zelv_->ClearVCScreen(jpeg.data(), int(jpeg.size()));
    EXPECT_EQ(before + 1, kivo_test::UvcFrameCount());
}

TEST_F(ZelvRoads, ConferenceAudioGoesToPlaybackOnlyWhenTheLaptopListens) {
    FakeStream vc(51, VXP::eStreamTypeVC, ucid_), speaker(52, VXP::eStreamTypeSpeaker, ucid_);
    Open(vc);
    Open(speaker);  // starts the playback engine on its own thread
    EXPECT_EQ(&speaker, Peer().speakerStream());
    // The engine comes up on another thread, so its pointer and its live thread are awaited before
    // the test uses playback() without a null check.
    ASSERT_TRUE(kivo_test::WaitUntil(
        [&] { return Peer().playback() != nullptr && Peer().playback()->IsThreadLive(); }, kWaitMs));
    zelv_->UVCInit(true);
    const std::vector<char> pcm(960, 0x21);
    zelv_->onStreamHandleAudioData(&vc, 0, pcm.data(), int(pcm.size()));
    EXPECT_EQ(0, Peer().playback()->GetDequeueSize()) << "the laptop does not listen: dropped";
    zelv_->PlayToPC(true);
    zelv_->onStreamHandleAudioData(&vc, 0, pcm.data(), int(pcm.size()));
    // The bytes are looked for at the audio output and not in the queue, which the playback thread
    // may already have emptied.
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return mk::AoBytes(0).size() >= pcm.size(); }, kWaitMs))
        << "pushed to playback";
    // The speaker stream carries the laptop's audio.
    EXPECT_EQ(0, zelv_->sendAudio(0, pcm.data(), int(pcm.size())));
    EXPECT_EQ(1, speaker.audioSends.load());
    // Closing the speaker stream clears only its own pointer, so sendAudio() finds nothing to send
    // to although the conference stream is still open.
    EXPECT_EQ(0, zelv_->closeStream(nullptr, 52));
    EXPECT_EQ(nullptr, Peer().speakerStream());
    EXPECT_EQ(VXP::eErrorCodeNotExist, zelv_->sendAudio(0, pcm.data(), int(pcm.size())));
    EXPECT_EQ(0, zelv_->closeStream(nullptr, 51));
    EXPECT_EQ(nullptr, Peer().vcStream());
}

TEST_F(ZelvRoads, ADataErrorResetsTheReportingStreamsOwnClient) {
    FakeStream vc(61, VXP::eStreamTypeVC, ucid_);
    Open(vc);  // conference only: no screen stream is current
    zelv_->onStreamHandleVideoDataError(&vc, -5);
    zelv_->onStreamHandleAudioDataError(&vc, -5);
    zelv_->onStreamHandleAudioConnectionFailed(&vc, -6);
    vc.state = VXP::eStreamStateClosed;
    zelv_->onStreamHandleVideoDataError(&vc, -5);  // closed: only logged
    // Four reports give three resets, as the closed stream causes none. Video errors reset channel
    // type 2; audio errors and a failed audio connection both reset type 3. The reason is -989
    // each time, not the -5 or -6 that was reported.
    EXPECT_EQ((std::vector<std::string>{Ev("Reset", 61, 2, -989), Ev("Reset", 61, 3, -989),
                                        Ev("Reset", 61, 3, -989)}),
              client_->taken());
}

TEST_F(ZelvRoads, SourceEventsAndSizesGoUp) {
    zelv_->onSourceEngineEventNotify(2);
    zelv_->onResolutionChanged(1920, 1080);
    // The reported size is passed up to the member as it came, without becoming the controller's
    // own.
    EXPECT_EQ((std::vector<std::string>{Ev("SourceEngineNotify", 2), Ev("ResolutionChanged", 1920, 1080)}),
              members_.texts());
    EXPECT_EQ(640, Peer().width()) << "the capture size stays";
}

}  // namespace
