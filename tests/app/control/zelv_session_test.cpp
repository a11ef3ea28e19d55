// The controller against the test receiver on loopback: presenting end to
// end (the H.264 the receiver gets is read back by ffprobe), every command's
// request on the wire, refusals that end a client, the connection limits and
// the log-in's PIN proof.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/command_runner.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/h264_nal.h"
#include "zelv_fixture.h"

namespace {

using namespace kivo_zelv_test;
using kivo_client_test::Last;
using kivo_client_test::Notify;
using kivo_test::DataPacket;
using kivo_test::kTagVideo;

// Serves in two roles: the answer or notification text the receiver sends, and the exact
// parameters expected of requests that carry only the stream id. Changing the 77 means changing
// the literals with a POSITION as well, since they name the same stream.
constexpr char kStreamResult[] = "{\"STREAM_ID\":77}";

// A client whose posting calls answer a chosen code (0 goes to the real one).
class RefusingClient : public VXP::Client {
public:
    // The pointer is borrowed and read again on each call, so a test can let the session come up
    // with 0 and switch to a refusal later. The atomic has to outlive every client made with it.
    explicit RefusingClient(std::atomic<int>* code) : code_(code) {}
    // The loop ends before this part of the object does.
    ~RefusingClient() override { close(); }
    int logOut() override { return pick(&VXP::Client::logOut); }
    int disconnect() override { return pick(&VXP::Client::disconnect); }
    // The qualified base call bypasses virtual dispatch; an unqualified one would come straight
    // back into this override.
    int forwardMessage(const char* text) override {
        return code_->load() != 0 ? code_->load() : VXP::Client::forwardMessage(text);
    }
    int startStream(uint32_t sid, VXP::_StreamLayoutPosition p) override {
        return code_->load() != 0 ? code_->load() : VXP::Client::startStream(sid, p);
    }

private:
    int pick(int (VXP::Client::*real)()) { return code_->load() != 0 ? code_->load() : (this->*real)(); }
    std::atomic<int>* code_;
};

// Scripts the receiver's side first and drives the controller second. A test queues its script,
// makes the controller, then calls Present, and only after that issues commands for the returned
// uid.
class ZelvSession : public ZelvTest {
protected:
    // Greeting, log-in, the screen stream's open and ready.
    void ScriptToReady(ReceiverRig& r) {
        // The steps are queued in the order the session goes through them, so this runs before the
        // client connects. Expectations a test adds afterwards follow StreamReady, which is where
        // the id 77 is announced.
        Greet(r).expect("LogIn");
        Accept(r);
        r.session.expect("OpenStream");
        AnswerOpenStream(r);
        r.session.send(Notify("StreamReady", kStreamResult));
    }
    // Connects, logs in and waits for the screen stream to be current.
    std::string Present(ReceiverRig& r, const char* password = "1234") {
        const std::string uid = Connect(r);
        LogIn(r, uid, password);
        // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in
        // a function that returns a string. After a failure here the test goes on with the uid.
        EXPECT_TRUE(members_.waitFor("StreamOpened(")) << Dump(r);
        // The opened report alone is not taken as proof that the current stream is set, so that is
        // awaited separately. Callers may dereference current() right after this returns.
        EXPECT_TRUE(kivo_test::WaitUntil([&] { return Peer().current() != nullptr; }, kWaitMs));
        return uid;
    }
};

TEST_F(ZelvSession, PresentingSendsTheConfigurationThenValidH264AndDropsFramesBeforeTheOpen) {
    kivo::mediakit::SetVencBackend(kivo::mediakit::VencBackend::kX264);
    ReceiverRig r;
    ScriptToReady(r);
    r.session.expect("StartStream").answerResult("StartStream", kStreamResult);
    Zelv& z = Make(false);
    // Capture runs from init on; whatever came before the open is not counted.
    std::atomic<int> countedAtOpen{-1};
    // This replaces the handler Present depends on, so it has to add the StreamOpened event to
    // members_ itself; without that line Present would wait until its timeout. The lambda holds a
    // reference to a local of this test.
    z.m_onClientStreamOpened = [&](const char* uid, int sid) {
        countedAtOpen.store(int(Peer().videoFrames()));
        members_.add(Ev("StreamOpened", uid, sid));
    };
    const std::string uid = Present(r);
    // The counter starts at -1, so this fails both when a frame was counted too early and when the
    // handler never ran.
    EXPECT_EQ(0, countedAtOpen.load());
    EXPECT_EQ(Ev("LoggedIn", uid), members_.texts().front()) << "the login is told before the stream";

    z.play(uid.c_str(), 1);
    // Only packets of the data class count towards the eight; the configuration packet does not.
    ASSERT_TRUE(data_.waitPackets(kTagVideo, 8, kivo_test::kDataClassData)) << data_.info(kTagVideo).error;
    // The finished script proves that StartStream arrived, which is why its entry is dereferenced
    // below without a null check.
    ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);
    const auto got = r.session.result().received;
    ASSERT_NE(nullptr, Last(got, "OpenStream"));
    const std::string open = Last(got, "OpenStream")->params;
    for (const char* field : {"\"TYPE\":1", "\"WIDTH\":640", "\"HEIGHT\":360", "\"VIDEO_CODEC\":2",
                              "\"SAMPLE_RATE\":48000", "\"FRAMES_PER_CHUNK\":4800", "\"ENCRYPTION_TYPE\":1"})
        EXPECT_NE(std::string::npos, open.find(field)) << field << " in " << open;
    EXPECT_EQ("{\"STREAM_ID\":77,\"POSITION\":1}", Last(got, "StartStream")->params);

    const std::vector<DataPacket> packets = data_.packets(kTagVideo);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(kivo_test::kDataClassVideoConfig, packets.front().c) << "configuration first";
    // Only data packets go into the file and the configuration packet is left out. The picture
    // size that ffprobe reports must therefore come from parameter sets carried within the frame
    // packets themselves.
    std::string h264;
    for (const DataPacket& p : packets)
        if (p.c == kivo_test::kDataClassData) h264.append(p.payload.begin(), p.payload.end());
    root_.write("received.h264", h264);
    std::string out;
    // Counting frames makes ffprobe decode the stream instead of just reading its headers. The
    // compact format without a section prefix prints key=value pairs, which is the form the
    // searches below look for.
    ASSERT_EQ(0, kivo::RunCommand({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                   "stream=codec_name,width,height,nb_read_frames", "-of", "compact=p=0",
                                   root_.file("received.h264")},
                                  kivo::CommandOptions(), &out));
    EXPECT_NE(std::string::npos, out.find("codec_name=h264")) << out;
    EXPECT_NE(std::string::npos, out.find("width=640")) << out;
    EXPECT_NE(std::string::npos, out.find("height=360")) << out;
    // Completes the check of zero at the open: a counter that never moved would pass that one and
    // fail here.
    EXPECT_GT(Peer().videoFrames() + 0u, 0u);
}

// One table: each command, the request the receiver gets and its parameters.
TEST_F(ZelvSession, EveryCommandReachesTheReceiverAsItsRequest) {
    ReceiverRig r;
    ScriptToReady(r);
    struct Row {
        const char* name;
        std::function<void(Zelv&, const char*)> run;
        const char* method;
        const char* params;  // null: not compared
        const char* answer;  // null: the receiver does not answer
    };
    // The rows are both the receiver's script and the order in which the commands run, so a new
    // command needs just one row. Layouts 0, 15 and -1 all go out as position 1, while 2 is sent
    // unchanged.
    const Row rows[] = {
        {"play layout 0", [](Zelv& z, const char* u) { z.play(u, 0); }, "StartStream",
         "{\"STREAM_ID\":77,\"POSITION\":1}", kStreamResult},
        {"play layout 15", [](Zelv& z, const char* u) { z.play(u, 15); }, "StartStream",
         "{\"STREAM_ID\":77,\"POSITION\":1}", kStreamResult},
        {"play layout -1", [](Zelv& z, const char* u) { z.play(u, -1); }, "StartStream",
         "{\"STREAM_ID\":77,\"POSITION\":1}", kStreamResult},
        {"play layout 2", [](Zelv& z, const char* u) { z.play(u, 2); }, "StartStream",
         "{\"STREAM_ID\":77,\"POSITION\":2}", kStreamResult},
        {"pause", [](Zelv& z, const char* u) { z.pause(u); }, "PauseStream", kStreamResult, nullptr},
        {"resume", [](Zelv& z, const char* u) { z.resume(u, 2); }, "ResumeStream", nullptr, kStreamResult},
        {"mute", [](Zelv& z, const char* u) { z.mute(u); }, "MuteStream", kStreamResult, nullptr},
        {"unmute", [](Zelv& z, const char* u) { z.unmute(u); }, "UnmuteStream", kStreamResult, kStreamResult},
        {"full screen", [](Zelv& z, const char* u) { z.fullScreen(u); }, "FullScreen", kStreamResult, nullptr},
        {"auto layout", [](Zelv& z, const char* u) { z.autoLayout(u); }, "AutoLayout", kStreamResult, nullptr},
        {"forward",
         [](Zelv& z, const char* u) { EXPECT_EQ(0, z.forwardMessage(u, "{\"method\":\"hello\"}")); },
         "ForwardMessage", nullptr, nullptr},
        {"stop", [](Zelv& z, const char* u) { z.stop(u); }, "StopStream", kStreamResult, nullptr},
        {"log out", [](Zelv& z, const char* u) { z.logOut(u); }, "LogOut", nullptr, nullptr},
    };
    // The whole script is queued before the controller connects, in table order. An answer is
    // added right behind its own expectation, so a row without one leaves the request unanswered
    // and the script moves on.
    for (const Row& row : rows) {
        r.session.expect(row.method);
        if (row.answer != nullptr) r.session.answerResult(row.method, row.answer);
    }
    Zelv& z = Make(false);
    const std::string uid = Present(r);
    std::map<std::string, size_t> seen;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.run(z, uid.c_str());
        // Four rows send StartStream, so waiting for any one of them would be met by an earlier
        // row. The count per method starts at 0 and is raised first: the fourth play row waits for
        // the fourth StartStream, and its parameters are then the last ones received.
        ASSERT_TRUE(r.session.waitReceived(row.method, ++seen[row.method])) << Dump(r);
        if (row.params != nullptr) {
            const auto got = r.session.result().received;
            EXPECT_EQ(row.params, Last(got, row.method)->params);
        }
    }
    ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);
    // The key-frame request names the receiver's stream; 0 names none, so
    // the client queues it and sends nothing.
    EXPECT_EQ(0, z.reqKeyFrame(uid.c_str()));
    EXPECT_NE(nullptr, Peer().client(uid)) << "accepted requests keep the client";
}

TEST_F(ZelvSession, ARefusedRequestReleasesTheClientAndTheNextCommandFindsNone) {
    ReceiverRig r;
    Greet(r);
    std::atomic<int> code{0};
    Zelv& z = Make();
    // The factory has to be in place before Connect, because that is when the client is created.
    z.setClientFactory([&code] { return new RefusingClient(&code); });
    const std::string uid = Connect(r);
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return Peer().client(uid) != nullptr; }, kWaitMs));
    // A weak reference lets the test see the deletion; a strong one would keep the client alive
    // and the wait for expiry below would never succeed.
    std::weak_ptr<VXP::Client> watch = Peer().client(uid);
    code.store(VXP::eErrorCodeNotInitialized);
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, z.forwardMessage(uid.c_str(), "{}"));
    // The controller drops its entry before forwardMessage returns, so this needs no wait. The
    // object itself goes later, which is why its expiry is polled.
    EXPECT_EQ(nullptr, Peer().client(uid));
    EXPECT_TRUE(kivo_test::WaitUntil([&] { return watch.expired(); }, kWaitMs)) << "handed to the recycler";
    EXPECT_EQ(VXP::eErrorCodeNotExist, z.forwardMessage(uid.c_str(), "{}"));
    EXPECT_EQ(VXP::eErrorCodeNotExist, z.reqKeyFrame(uid.c_str()));
    // An empty uid is told apart from an unknown one: the former answers invalid, the latter
    // not-exist.
    EXPECT_EQ(VXP::eErrorCodeInvalid, z.reqKeyFrame(""));
    EXPECT_EQ(VXP::eErrorCodeInvalid, z.forwardMessage("", "{}"));
    z.play(uid.c_str(), 1);  // only logged
    EXPECT_EQ(0u, Peer().clientCount());
}

TEST_F(ZelvSession, ConnectRefusesTheBusyLimitAKnownUidAndAnUnlistedReceiver) {
    ReceiverRig r;
    Greet(r);
    Zelv& z = Make();
    const std::string uid = Connect(r);
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return Peer().client(uid) != nullptr; }, kWaitMs));
    // A strong reference keeps the object alive, so the comparison below is with the very same
    // client and not with a new one at a reused address.
    Zelv::ClientRef first = Peer().client(uid);

    z.connect(uid.c_str());
    EXPECT_EQ(first, Peer().client(uid)) << "an existing uid keeps its client";
    z.connect("10.9.8.7");
    EXPECT_EQ(1u, Peer().clientCount()) << "an unlisted receiver gets no client";

    for (const char* busy : {"b1", "b2", "b3"}) Peer().addBusyDevice(busy);
    // With three busy receivers the limit does not apply yet. The address is still unlisted, so
    // the missing error event is what shows that connect got past the limit check.
    z.connect("10.9.8.7");
    EXPECT_EQ(0u, members_.count("One2ManyMaximumError(")) << "three busy receivers: goes on";
    Peer().addBusyDevice("b4");
    // The uid already has a client, yet the limit is reported, so the limit is checked before the
    // known uid. The comparison with the full event list also shows that the earlier connects
    // fired nothing.
    z.connect(uid.c_str());
    EXPECT_EQ((std::vector<std::string>{Ev("One2ManyMaximumError", uid)}), members_.texts());
    first.reset();
}

TEST_F(ZelvSession, FailedAndEndedConnectionsReleaseTheClientAndTellTheFacadeOnce) {
    Zelv& z = Make();
    // Nobody listens on the port: the connection fails.
    z.addManualDevice("127.0.0.1:1");
    // The device is added with its port but addressed by host alone.
    z.connect("127.0.0.1");
    ASSERT_TRUE(members_.waitFor("ConnectionFailed(")) << "client never reported";
    // Read without waiting, so the client must already be out of the registry when the failure is
    // reported.
    EXPECT_EQ(0u, Peer().clientCount());

    // A session the receiver ends: disconnected, released, told once.
    ReceiverRig r;
    Greet(r).expectClosed();
    const std::string uid = Connect(r);
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return Peer().client(uid) != nullptr; }, kWaitMs));
    // The reference keeps the pointer valid for the late reports below, which are made after the
    // controller has released the client.
    Zelv::ClientRef client = Peer().client(uid);
    z.disconnect(uid.c_str());
    ASSERT_TRUE(members_.waitFor("Disconnected(")) << Dump(r);
    EXPECT_EQ(nullptr, Peer().client(uid));
    // A report for a client already released changes nothing.
    z.onClientDisconnected(client.get());
    z.onClientConnectionFailed(client.get(), -1);
    EXPECT_EQ(1u, members_.count("Disconnected("));
    // The one failure counted is from the first half of the test; the late report for the second
    // client must not add another.
    EXPECT_EQ(1u, members_.count("ConnectionFailed("));
    client.reset();
}

// The receiver recomputes the proof from the PIN it expects; the password is
// in no line of the protocol log.
TEST_F(ZelvSession, LogInWithAndWithoutAPasswordAndThePasswordInNoLog) {
    const std::string password = "Secret-Access-42";
    struct Case {
        const char* name;
        std::string password;
    };
    // The events collect in the fixture across both cases, so the second case has to wait for the
    // second LoggedIn; waiting for one would succeed at once on the first case's event.
    size_t logins = 0;
    for (const Case& c : {Case{"with a password", password}, Case{"without", ""}}) {
        SCOPED_TRACE(c.name);
        ReceiverRig r;
        r.expectedPin.assign(c.password.begin(), c.password.end());
        Greet(r).expect("LogIn");
        Accept(r);
        r.session.expect("OpenStream");
        Make();
        // Set before connecting so that the log-in trace ends up in the files read at the end.
        zelv_->setLogPath("/userdata/KivoLog", "KivoClient");
        const std::string uid = Connect(r);
        LogIn(r, uid, c.password.c_str());
        ASSERT_TRUE(members_.waitFor("LoggedIn(", ++logins)) << Dump(r);
        ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);
        {
            // The receiver fills the list under this lock. The front() in the message is evaluated
            // only if the check fails, so it is never called on an empty list.
            std::lock_guard<std::mutex> lock(r.lock);
            EXPECT_TRUE(r.digestErrors.empty()) << r.digestErrors.front();
        }
        // The controller is destroyed while the receiver, local to this pass, still exists, and
        // before the next pass makes another.
        zelv_.reset();
    }
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(kivo::DevicePath("/userdata/KivoLog"))) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        log += text.str();
    }
    // This also shows that the log was written and found; without it, the absence of the password
    // would hold for an empty log too.
    EXPECT_NE(std::string::npos, log.find(std::string("VXP::Client::logIn() ") + kReceiverUid)) << "the trace without a password";
    EXPECT_EQ(std::string::npos, log.find(password));
}

// ---- Lifetime (run under ASan and TSan) ---------------------------------------

// Counts what the source engine delivers, before the controller's own road.
class CountingZelv : public SessionZelv {
public:
    // Both calls belong in this destructor, not just in a base one: once its body ends, delivered
    // is destroyed and a frame would no longer dispatch to the override below.
    ~CountingZelv() override {
        Shutdown();
        release();
    }
    // Counting comes before the base call, so the number grows even for frames the controller then
    // drops. That is how the test tells a running capture from sent frames.
    void onVideoStreamArrived(VideoMeta* meta, const void* data, int size) override {
        delivered.fetch_add(1);
        SessionZelv::onVideoStreamArrived(meta, data, size);
    }
    std::atomic<int> delivered{0};
};

TEST_F(ZelvSession, ARefusalWhileFramesFlowReleasesTheClientAndNoSendReachesItsFreedStream) {
    ReceiverRig r;
    ScriptToReady(r);
    r.session.expect("StartStream").answerResult("StartStream", kStreamResult);
    CountingZelv& z = Make<CountingZelv>(false);
    const std::string uid = Present(r);
    // Taken while the stream is current, since the id is needed for the registry checks after the
    // stream is gone.
    const uint32_t sid = Peer().current()->streamId();
    z.play(uid.c_str(), 1);
    ASSERT_TRUE(data_.waitPackets(kTagVideo, 3, kivo_test::kDataClassData)) << data_.info(kTagVideo).error;

    std::weak_ptr<VXP::Client> watch = Peer().client(uid);
    // Here the uid is valid and the text is empty, so the refusal costs the client its place, as
    // the next check shows.
    EXPECT_EQ(VXP::eErrorCodeInvalid, z.forwardMessage(uid.c_str(), ""));
    EXPECT_EQ(nullptr, Peer().client(uid)) << "refused: released";
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return watch.expired(); }, kWaitMs)) << "deleted by the recycler";
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return Peer().current() == nullptr; }, kWaitMs))
        << "its stream's close retired the current stream";
    EXPECT_FALSE(Peer().streamListed(sid));
    EXPECT_FALSE(Peer().streamTypeListed(sid));
    // Frames keep coming from the capture; none may reach the freed stream.
    const int after = z.delivered.load();
    // Five more deliveries give a frame already under way time to finish before the sent counter
    // is read. With after at 20, the counter is sampled at 25 or later and compared at 30 or
    // later.
    EXPECT_TRUE(kivo_test::WaitUntil([&] { return z.delivered.load() >= after + 5; }, kWaitMs));
    const uint32_t counted = Peer().videoFrames();
    EXPECT_TRUE(kivo_test::WaitUntil([&] { return z.delivered.load() >= after + 10; }, kWaitMs));
    EXPECT_LE(Peer().videoFrames(), counted) << "nothing counted as sent without a stream";
}

TEST_F(ZelvSession, ThumbnailsFromAnotherThreadWhileTheScreenStreamIsRetiredDoNotHang) {
    ReceiverRig r;
    // Set before the script is built, because the greeting is part of it. The media connection
    // awaited below depends on this session having the feature.
    r.serverCaps.features = VXP::kServerFeatureMediaChannel;
    ScriptToReady(r);
    Zelv& z = Make();
    const std::string uid = Present(r);
    ASSERT_TRUE(data_.waitConnections(kivo_test::kTagMedia, 1)) << Dump(r);

    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    // The thread works on locals by reference and must be joined before they go; destroying a
    // joinable std::thread ends the process. The checks up to the join are therefore EXPECT, as an
    // ASSERT would return past it.
    std::thread feeder([&] {
        ThumbnailMeta meta;
        meta.width = 160;
        meta.height = 90;
        const std::vector<char> jpeg(2000, 0x5A);
        while (!stop.load()) {
            z.onScreenThumbnailArrived(&meta, jpeg.data(), int(jpeg.size()));
            rounds.fetch_add(1);
        }
    });
    // Makes sure thumbnails really get through before the disconnect, so that the retirement
    // happens with the feeder active.
    EXPECT_TRUE(kivo_test::WaitUntil([&] { return Peer().thumbnails() > 0; }, kWaitMs)) << "forwarded";
    // The client's loop retires the stream (through the stream manager and
    // the delegate's write lock) while the feeder waits on that loop.
    z.disconnect(uid.c_str());
    EXPECT_TRUE(members_.waitFor("Disconnected(")) << Dump(r);
    // Sampled after the disconnect was reported. A feeder stuck in a call would stop counting, so
    // with 40 seen the count has to reach 51 before the test accepts that calls still return.
    const int seen = rounds.load();
    EXPECT_TRUE(kivo_test::WaitUntil([&] { return rounds.load() > seen + 10; }, kWaitMs)) << "the feeder hangs";
    stop.store(true);
    feeder.join();
    EXPECT_EQ(nullptr, Peer().current());
}

}  // namespace
